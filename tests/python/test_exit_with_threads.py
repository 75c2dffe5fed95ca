"""The interpreter exits cleanly while daemon threads are inside library
calls: polling and writing registers with the interpreter lock released,
running a Python visitor that the library called, running Python code of
an argument (a sequence's __getitem__) inside a call of the module, or
dispatching batches whose items run on the library's batch workers."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

# Under a sanitizer a child runs tens of times slower: fewer runs there still
# take the instrumented paths.
UNDER_SANITIZER = any(s in os.environ.get("LD_PRELOAD", "") for s in ("libasan", "libtsan"))
RUNS = 10 if UNDER_SANITIZER else 100
PARALLEL = 4
CHILD_TIMEOUT_S = 30

# Each child starts its workers, lets them reach their loops and ends, so
# that every worker is inside its loop when the interpreter exits.
CHILD = r"""
import sys
import threading
import time
import zelt_api_py as zelt

# Each worker has a register of its own: the workers race with the exit, not
# with each other.
WORKERS_MAX = 8
mem = zelt.IMemDev.create("mem", 0x100)
regs = zelt.IMMIODev.create("regs", 0x100)
regs.addAtAddress(zelt.IIntField.create("r"), 0, WORKERS_MAX)
mem.addAtAddress(regs)
registers = [zelt.IScalVal.create(zelt.IPath.create(mem).findByName("regs/r[%d]" % i)) for i in range(WORKERS_MAX)]
go = threading.Event()
# Workers that give the lock away and take it back at once starve the main
# thread at the default interval; hand it over more often.
sys.setswitchinterval(1e-4)


class Names(zelt.IVisitor):
    def visit(self, x):
        x.getName()


class SlowSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        total = 0
        for k in range(2000):
            total += k
        return total


def poll(value):
    while True:
        value.get_value_as_uint32()


def write(value):
    while True:
        value.set_value_as_uint32(7)
        value.setVal(8)


def visit(value):
    while True:
        mem.accept(Names(), zelt.IVisitable.RECURSE_DEPTH_AFTER)


def write_sequence(value):
    items = SlowSequence()
    while True:
        value.set_value_as_uint32(items)


# Batches of a memory register and of registers of a board nobody answers:
# their network reads run on the library's batch workers, which are waiting
# for replies when the interpreter exits.
if "batch" in sys.argv:
    import socket
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    board = zelt.INoQvlDev.create("board", "127.0.0.1")
    far = zelt.IMMIODev.create("far", 0x100)
    far.addAtAddress(zelt.IIntField.create("r"), 0, 8)
    board.addAtAddress(far, zelt.INoQvlDev.TKV_UDP_V2, silent.getsockname()[1], 1000, 0)
    dead = zelt.IScalVal.create(zelt.IPath.create(board).findByName("far/r"))


def batch(value):
    while True:
        b = zelt.Batch()
        b.write(value, 3)
        b.read(value)
        for i in range(8):
            b.read(dead, zelt.IndexRange(i))
        try:
            b.dispatch()
        except zelt.IOError:
            pass


def started(work, value):
    def run():
        go.wait()
        work(value)
    return run


# Dropped while the interpreter exits: its library read and its sleep run on
# the exiting thread and give the lock away, so the workers try to take it back.
class SlowTeardown:
    def __del__(self, value=registers[-1], sleep=time.sleep):
        value.get_value_as_uint32()
        sleep(0.01)


teardown = SlowTeardown()
for name, value in zip(sys.argv[1:], registers):
    threading.Thread(target=started(globals()[name], value), daemon=True).start()
go.set()
time.sleep(0.01)
"""

SCENARIOS = {
    "pollers": ["poll", "poll"],
    "writers_and_poller": ["write", "write", "write", "poll"],
    "visitors": ["visit", "visit"],
    "python_code_inside_a_call": ["write_sequence", "write_sequence"],
    "batches": ["batch", "batch", "poll"],
}


def run_child(workers):
    result = subprocess.run([sys.executable, "-c", CHILD] + workers, capture_output=True, text=True,
                            timeout=CHILD_TIMEOUT_S)
    return result.returncode, result.stderr


@pytest.mark.parametrize("workers", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_exit_is_clean_while_daemon_threads_are_inside_library_calls(workers):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run_child, [workers] * RUNS))
    failures = [(rc, err[-300:]) for rc, err in results if rc != 0 or err]
    assert len(failures) == 0, failures[:3]
