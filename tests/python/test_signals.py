"""Signals during waits of the library, in scripts of their own: Python's
handlers run while a register or stream read waits, what a handler raises
(KeyboardInterrupt for Ctrl-C) comes from the read, and a handler that
returns lets the read go on for the time it has left."""
import os
import subprocess
import sys
import textwrap

import pytest

# The script's head: a register `word` behind the simulator's port, and
# signal_main(delay, signo[, every]), which signals the main thread after
# delay seconds (and then every `every` seconds).
HEAD = """
import os, signal, sys, threading, time
import zelt_api_py as zelt

def signal_main(delay, signo, every=None):
    main = threading.main_thread().ident
    def send():
        time.sleep(delay)
        while True:
            signal.pthread_kill(main, signo)
            if every is None:
                return
            time.sleep(every)
    threading.Thread(target=send, daemon=True).start()

def register(port, timeout_us):
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("word"), 0x10)
    fpga.addAtAddress(regs, dport=port, timeoutUs=timeout_us, retryCnt=0)
    return zelt.IScalVal.create(zelt.IPath.create(fpga).findByName("regs/word")), fpga

handled = []
signal.signal(signal.SIGUSR1, lambda signo, frame: handled.append(signo))
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

CASES = {
    # Ctrl-C while the request goes unanswered: KeyboardInterrupt from the
    # read, and none later.
    "ctrl_c_ends_a_register_read": (["--v2", 0, "--drop-requests", 1], """
        word, fpga = register(PORT, 10000000)
        signal_main(0.2, signal.SIGINT)
        try:
            word.read()
        except KeyboardInterrupt:
            print("interrupted")
        for i in range(100000):
            pass
        print("after")
    """, "interrupted\nafter\n"),
    # A handler that returns while the reply is on its way: the read gets it.
    "handled_signal_lets_a_register_read_get_its_reply": (["--v2", 0, "--delay-us", 600000], """
        word, fpga = register(PORT, 10000000)
        signal_main(0.2, signal.SIGUSR1)
        print(word.read(), handled == [signal.SIGUSR1])
    """, "0 True\n"),
    # What a handler raises comes from the read.
    "handler_exception_comes_from_a_register_read": (["--v2", 0, "--drop-requests", 1], """
        class Stop(Exception):
            pass
        def stop(signo, frame):
            raise Stop()
        signal.signal(signal.SIGUSR1, stop)
        word, fpga = register(PORT, 10000000)
        signal_main(0.2, signal.SIGUSR1)
        try:
            word.read()
        except Stop:
            print("stopped")
    """, "stopped\n"),
    # Signals every 20 ms neither end the wait early nor start it afresh:
    # the read times out when its time-out has passed.
    "register_read_times_out_through_signals": (["--v2", 0, "--drop-requests", 1], """
        word, fpga = register(PORT, 300000)
        signal_main(0.02, signal.SIGUSR1, 0.02)
        start = time.monotonic()
        try:
            word.read()
        except zelt.IOError as e:
            print(str(e).split(":")[0], time.monotonic() - start >= 0.3, len(handled) > 1)
    """, "No response -- timeout True True\n"),
    # A stream read waiting without limit takes the frame that comes after a
    # handled signal.
    "handled_signal_lets_a_stream_read_wait_on": (["--stream", 0, "--frame-size", 10, "--frames", 3, "--rate", 2], """
        fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
        fpga.addAtStream(zelt.IField.create("s"), PORT, 1000000)
        stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
        first = stream.read(100, 10000000)
        signal_main(0.1, signal.SIGUSR1)
        second = stream.read(100, -1)
        print(len(first), len(second), handled == [signal.SIGUSR1])
    """, "19 19 True\n"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_signal_during_a_wait(zelt_sim, case):
    sim_args, body, expected = CASES[case]
    sim = zelt_sim(*sim_args)
    script = HEAD + textwrap.dedent(body).replace("PORT", str(sim.port))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=env)
    assert (done.stdout, done.stderr, done.returncode) == (expected, "", 0)
