"""Streams and commands from Python: frames from zelt-sim's stream port
checked byte by byte, reads into buffers of every kind, writes as the
simulator records them, time-outs, the interpreter lock, and exit with live
streams."""
import array
import functools
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zelt_api_py as zelt
from ticker import Ticker

HEADER, TAIL = 8, 1
_SHIFT = [bytes((k + s) & 0xFF for k in range(256)) for s in range(256)]


@functools.lru_cache(maxsize=None)
def _pattern_base(size):
    return bytes((i + (i >> 8) + (i >> 16)) & 0xFF for i in range(size))


def generated_frame(n, size):
    """Data of the simulator's generated frame n: n little-endian in bytes
    0..3, (n + i + (i >> 8) + (i >> 16)) mod 256 in byte i."""
    return (n.to_bytes(4, "little") + _pattern_base(size).translate(_SHIFT[n & 0xFF])[4:])[:size]


def delivered(n, size):
    """The frame as a read delivers it: header of its only or first
    fragment (frame number n mod 4096, fragment 0), data, end-of-frame tail."""
    frame_no = n & 0xFFF
    header = bytes([(frame_no & 0xF) << 4, frame_no >> 4, 0, 0, 0, 0, 0, 0])
    return header + generated_frame(n, size) + b"\x80"


def stream_of(port, timeout_us=100000, **placement):
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtStream(zelt.IField.create("s"), port, timeout_us, **placement)
    return zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))


def sim_stream(zelt_sim, frame_size, frames, rate=1000, *extra):
    return zelt_sim("--stream", 0, "--frame-size", frame_size, "--frames", frames, "--rate", rate, *extra)


def dump_of(fpga):
    out = io.StringIO()
    fpga.getChild("s").dump(out)
    return out.getvalue()


def datagrams_lost(fpga):
    """The stream's count of datagrams lost before reassembly."""
    figures = fpga.getChild("s").getStatistics()
    return figures["receiveBufferFull"] + figures["inputQueueFull"]


@pytest.mark.parametrize("frame_size", [0, 100, 5000, 65536])
def test_every_frame_arrives_with_every_byte_right(zelt_sim, frame_size):
    # A rate at which the socket's buffer bridges a receiver held up by a
    # busy machine or a sanitizer build: losses are not the subject here, so
    # a frame may be missing only when the stream counted datagrams lost
    # before reassembly.
    frames = 16
    sim = sim_stream(zelt_sim, frame_size, frames, 40)
    # Nor is the reassembly time-out: a held-up receiver may pause within a frame.
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtStream(zelt.IField.create("s"), sim.port, 2000000, inQDepth=256)
    stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
    last = -1
    delivered_frames = 0
    while last + 1 < frames:
        got = stream.read(frame_size + 100, 2000000)
        if not got:
            break
        n = (got[0] >> 4) | (got[1] << 4)
        assert last < n < frames, dump_of(fpga)
        assert got == delivered(n, frame_size), "frame %d" % n
        last = n
        delivered_frames += 1
    assert stream.read(100, 50000) == b""
    if datagrams_lost(fpga) == 0:
        assert delivered_frames == frames, dump_of(fpga)


def buffer_kinds():
    kinds = [
        ("bytearray", lambda n: bytearray(n), bytes),
        ("memoryview-slice", lambda n: memoryview(bytearray(n + 20))[10 : 10 + n], bytes),
        ("array", lambda n: array.array("B", bytes(n)), bytes),
    ]
    try:
        import numpy

        kinds.append(("numpy", lambda n: numpy.zeros(n, dtype=numpy.uint8), lambda a: a.tobytes()))
    except ImportError:
        pass
    return kinds


@pytest.mark.parametrize("make,as_bytes", [k[1:] for k in buffer_kinds()], ids=[k[0] for k in buffer_kinds()])
def test_readinto_fills_writable_buffers_in_place(zelt_sim, make, as_bytes):
    sim = sim_stream(zelt_sim, 40, 3)
    stream = stream_of(sim.port)
    whole = make(HEADER + 40 + TAIL)
    assert stream.readinto(whole, 2000000) == len(whole)
    assert as_bytes(whole) == delivered(0, 40)
    # From byte 8 on into 10 bytes: the first 10 data bytes; the rest goes.
    part = make(10)
    assert stream.readinto(part, 2000000, off=HEADER) == 10
    assert as_bytes(part) == generated_frame(1, 10)
    big = make(100)
    assert stream.readinto(big, 2000000, 45) == 4
    assert as_bytes(big)[:5] == delivered(2, 40)[45:] + b"\x00"


def test_readinto_a_slice_leaves_the_rest_of_the_buffer_alone(zelt_sim):
    sim = sim_stream(zelt_sim, 40, 1)
    stream = stream_of(sim.port)
    backing = bytearray(b"\xee" * 30)
    assert stream.readinto(memoryview(backing)[5:25], 2000000) == 20
    assert backing == b"\xee" * 5 + delivered(0, 40)[:20] + b"\xee" * 5


NO_BUFFER = ": buffer must support the buffer protocol (bytearray, memoryview, array.array, NumPy array), not "


def test_readinto_refuses_read_only_and_non_buffers(zelt_sim):
    sim = sim_stream(zelt_sim, 40, 0)
    stream = stream_of(sim.port)
    for bad, error, text in [(b"12345", TypeError, "readinto: the buffer is read-only"),
                             (memoryview(b"12345"), TypeError, "readinto: the buffer is read-only"),
                             ("text", TypeError, "readinto" + NO_BUFFER + '"str"'),
                             (5, TypeError, "readinto" + NO_BUFFER + '"int"'),
                             (memoryview(bytearray(10))[::2], ValueError, "readinto: the buffer is not contiguous")]:
        with pytest.raises(error) as e:
            stream.readinto(bad, 0)
        assert str(e.value) == text


def test_reads_time_out_empty_and_wait_as_asked(zelt_sim):
    sim = sim_stream(zelt_sim, 10, 0)
    stream = stream_of(sim.port)
    start = time.monotonic()
    assert stream.read(100, 0) == b""
    assert stream.readinto(bytearray(10), 0) == 0
    # No wait; the bound is loose against a stall of a sanitizer build.
    assert time.monotonic() - start < 1.5
    start = time.monotonic()
    assert stream.read(100, 100000) == b""
    assert time.monotonic() - start >= 0.09


def test_the_dump_tells_a_time_out_from_a_frame_within_the_offset(zelt_sim):
    sim = sim_stream(zelt_sim, 10, 1)
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtStream(zelt.IField.create("s"), sim.port, 100000)
    stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
    assert stream.read(100, 2000000, off=HEADER + 10 + TAIL) == b""  # the frame, consumed
    assert stream.read(100, 0) == b""  # nothing there
    out = io.StringIO()
    fpga.getChild("s").dump(out)
    assert "  Frames read                     :        1\n" in out.getvalue()
    assert "  Timed out (returned 0)          :        1\n" in out.getvalue()
    assert "  No byte past offset (returned 0):        1\n" in out.getvalue()


def test_negative_timeout_waits_for_the_next_frame(zelt_sim):
    sim = sim_stream(zelt_sim, 10, 1, 1, "--echo")
    stream = stream_of(sim.port)
    assert stream.read(100, 2000000) == delivered(0, 10)
    threading.Timer(0.2, lambda: stream.write(b"late", 1000000)).start()
    assert stream.read(100, -1)[HEADER:] == b"late\x80"


def recorded(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [bytes.fromhex(line.split()[1]) if len(line.split()) > 1 else b"" for line in f]


def test_writes_take_any_bytes_like_object_and_reach_the_hardware(zelt_sim, tmp_path):
    rec = str(tmp_path / "rec")
    sim = zelt_sim("--stream", 0, "--frames", 0, "--record", rec)
    stream = stream_of(sim.port)
    data = [b"bytes", bytearray(b"bytearray"), memoryview(b"--view--")[2:6], array.array("B", b"array"), b""]
    for d in data:
        assert stream.write(d, 1000000) == len(bytes(d))
    with pytest.raises(zelt.InvalidArgError, match="Outgoing data cannot be fragmented"):
        stream.write(bytes(1410), 1000000)
    with pytest.raises(TypeError) as e:
        stream.write("text", 1000000)
    assert str(e.value) == "write" + NO_BUFFER + '"str"'
    with pytest.raises(ValueError, match="^write: the buffer is not contiguous$"):
        stream.write(memoryview(b"0123456789")[::3], 1000000)
    deadline = time.monotonic() + 5
    while len(recorded(rec)) < len(data) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert recorded(rec) == [bytes(d) for d in data]


def ticks_while(call):
    """The times another Python thread ticked while call ran."""
    with Ticker() as ticker:
        start = time.monotonic()
        try:
            call()
        finally:
            end = time.monotonic()
    return ticker.between(start, end)


@pytest.mark.parametrize("wait", [lambda s: s.read(10, 400000) == b"",
                                  lambda s: s.readinto(bytearray(10), 400000) == 0], ids=["read", "readinto"])
def test_other_threads_run_while_a_read_waits(zelt_sim, wait):
    sim = sim_stream(zelt_sim, 10, 0)
    stream = stream_of(sim.port)
    results = []
    assert len(ticks_while(lambda: results.append(wait(stream)))) >= 5
    assert results == [True]


def test_other_threads_run_while_a_command_runs():
    top = zelt.loadDescriptionText("""
device:
  name: d
  kind: mem
  size: 4
  children:
    - {name: reg, bits: 8}
    - name: slow
      kind: command
      sequence: [{path: reg, value: 7, delay-us: 400000}]
""")
    command = zelt.ICommand.create(zelt.IPath.create(top).findByName("slow"))
    assert len(ticks_while(command.execute)) >= 5
    assert zelt.IScalVal.create(zelt.IPath.create(top).findByName("reg")).read() == 7


def test_commands_run_and_refuse_paths_that_are_no_command():
    dev = zelt.IDev.create("dev")
    dev.addAtAddress(zelt.ICommandField.create("reset"))
    dev.addAtAddress(zelt.IIntField.create("reg"))
    path = zelt.IPath.create(dev)
    command = zelt.ICommand.create(path.findByName("reset"))
    assert command.getName() == "reset"
    # A plain command field stands for no action of its own.
    with pytest.raises(zelt.InterfaceNotImplementedError):
        command.execute()
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.ICommand.create(path.findByName("reg"))
    assert zelt.IStream.create(path.findByName("reg")) is not None


def test_streams_of_a_memory_device_read_its_bytes_at_an_offset():
    mem = zelt.IMemDev.create("mem", 16)
    mem.addAtAddress(zelt.IField.create("bytes", 16))
    stream = zelt.IStream.create(zelt.IPath.create(mem).findByName("bytes"))
    assert stream.write(bytes(range(1, 17)), 0) == 16
    assert stream.read(4, 0, 12) == bytes([13, 14, 15, 16])


def run_python(code, timeout=30):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_interpreter_exits_cleanly_with_live_streams(zelt_sim):
    sim = sim_stream(zelt_sim, 8000, 1000000, 0)
    done = run_python("""
        import zelt_api_py as zelt
        fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
        fpga.addAtStream(zelt.IField.create("s"), %d, 1000)
        fpga.addAtStream(zelt.IField.create("idle"), %d, 1000)
        zelt.IDev.getRootDev().addAtAddress(fpga)
        stream = zelt.IStream.create(zelt.IPath.create("/fpga/s"))
        assert stream.read(10000, 2000000) != b""
        print("read")
    """ % (sim.port, sim.port + 1))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "read\n"
    assert done.stderr == ""


def test_interpreter_exits_cleanly_while_a_daemon_thread_reads(zelt_sim):
    # The reader's calls return while the interpreter shuts down; the
    # interpreter must not end that thread by unwinding it through native code.
    sim = sim_stream(zelt_sim, 100, 1000000, 5000)
    for _ in range(5):
        done = run_python("""
            import threading, time
            import zelt_api_py as zelt
            fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
            fpga.addAtStream(zelt.IField.create("s"), %d, 1000)
            stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
            def reader():
                buf = bytearray(200)
                while True:
                    stream.readinto(buf, -1)
                    stream.read(200, -1)
            threading.Thread(target=reader, daemon=True).start()
            time.sleep(0.1)
            print("exit")
        """ % sim.port)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exit\n", "")


def test_exit_handlers_and_finalization_may_still_use_streams(zelt_sim):
    # Registered before the module's own exit hook, so it runs after it.
    sim = sim_stream(zelt_sim, 10, 1000000, 100)
    done = run_python("""
        import atexit
        atexit.register(lambda: print("at exit", len(stream.read(100, 2000000))))
        import zelt_api_py as zelt
        fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
        fpga.addAtStream(zelt.IField.create("s"), %d, 1000)
        stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
        class ReadsWhenCollected:
            def __del__(self):
                print("collected", len(stream.read(100, 2000000)))
        keep = ReadsWhenCollected()
    """ % sim.port)
    assert (done.returncode, done.stderr) == (0, "")
    assert "at exit 19\n" in done.stdout


def test_ctrl_c_interrupts_a_read_that_waits_without_limit(zelt_sim):
    sim = sim_stream(zelt_sim, 10, 0)
    # Python installs its Ctrl-C handler only where SIGINT is not ignored, and
    # a shell ignores it in what it starts in the background (as a test run
    # may be): the script installs the handler itself.
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import signal
        import zelt_api_py as zelt
        signal.signal(signal.SIGINT, signal.default_int_handler)
        fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
        fpga.addAtStream(zelt.IField.create("s"), %d, 1000)
        stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
        print("reading", flush=True)
        try:
            stream.read(10, -1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """ % sim.port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert proc.stdout.readline() == "reading\n"
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert out == "interrupted\n", err
    assert proc.returncode == 0
