"""Reads and writes, in every form, release the interpreter lock while they
are inside the library, so other Python threads keep running."""
import threading
import time

import pytest

import zelt_api_py as zelt
from ticker import Ticker

try:
    import numpy
except ImportError:
    numpy = None

MIN_CALL_SECONDS = 0.2


def slow_value(n):
    """An n-element byte array that the memory-mapped device serves element
    by element (not cacheable), so a transfer takes time in native code
    only."""
    mmio = zelt.IMMIODev.create("mmio", n)
    field = zelt.IIntField.create("a", 8)
    field.setCacheable(zelt.IField.NOT_CACHEABLE)
    mmio.addAtAddress(field, 0, n)
    mem = zelt.IMemDev.create("mem", n)
    mem.addAtAddress(mmio)
    return zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/a"))


def write_broadcast(value):
    value.setVal(0x5A)


def timed(call, value):
    start = time.monotonic()
    call(value)
    return start, time.monotonic()


@pytest.fixture(scope="module")
def slow():
    """A value whose broadcast write takes about MIN_CALL_SECONDS."""
    n = 1 << 16
    value = slow_value(n)
    start, end = timed(write_broadcast, value)
    while end - start < MIN_CALL_SECONDS and n < (1 << 26):
        n *= 4
        value = slow_value(n)
        start, end = timed(write_broadcast, value)
    assert end - start >= MIN_CALL_SECONDS / 2, "could not make a slow enough library call"
    return value


# The get_value_as_*/set_value_as_* broadcast and array forms, the natural forms, the string
# read and the buffer forms; the writes all store 0x5A.
CALLS = [
    pytest.param(write_broadcast, id="setVal"),
    pytest.param(lambda v: v.get_value_as_uint8(v.getNelms()), id="get_value_as_uint8"),
    pytest.param(lambda v: v.write(0x5A), id="write"),
    pytest.param(lambda v: v.read(), id="read"),
    pytest.param(lambda v: v.read_strings(), id="read_strings"),
    pytest.param(lambda v: v.writefrom(bytearray([0x5A]) * v.getNelms()), id="writefrom"),
    pytest.param(lambda v: v.readinto(bytearray(v.getNelms())), id="readinto"),
    pytest.param(lambda v: v.read_numpy(), id="read_numpy",
                 marks=pytest.mark.skipif(numpy is None, reason="NumPy does not import")),
]


@pytest.mark.parametrize("call", CALLS)
def test_python_thread_progresses_while_a_transfer_is_inside_the_library(slow, call):
    # A loaded machine may starve the ticker during one call; the lock
    # being held would starve it during every call.
    inside = []
    for _ in range(3):
        inside = ticks_inside(call, slow)
        if len(inside) >= 5:
            break
    assert len(inside) >= 5
    last = zelt.IPath.create(slow.getPath().origin()).findByName("mmio/a[%d]" % (slow.getNelms() - 1))
    assert zelt.IScalVal_RO.create(last).get_value_as_uint8() == (1, [0x5A])


def ticks_inside(call, value):
    """The times a second Python thread ticked while the call ran."""
    with Ticker(0.001) as ticker:
        ticker.wait_for_first_tick()
        start, end = timed(call, value)
    # Only ticks from the middle of the call count: around its edges the
    # ticker may run even if the call held the lock.
    quarter = (end - start) / 4
    return ticker.between(start + quarter, end - quarter)


def test_threads_writing_their_own_bit_fields_of_one_byte_lose_no_update():
    """Each of two threads owns a 4-bit field of the same bytes (an array of
    them, so that the two threads' writes overlap inside the library) and
    writes it many times per round, both at once; after every round each
    field holds the last value its thread wrote, whatever the other thread
    did meanwhile. (Reads wait for the round's end: a read racing with a
    write of the same byte is not synchronised.)"""
    n = 1000
    regs = zelt.IMMIODev.create("regs", n)
    regs.addAtAddress(zelt.IIntField.create("lo", 4, False, 0), 0, n, 1)
    regs.addAtAddress(zelt.IIntField.create("hi", 4, False, 4), 0, n, 1)
    mem = zelt.IMemDev.create("mem", n)
    mem.addAtAddress(regs)
    root = zelt.IPath.create(mem).findByName("regs")
    rounds, writes = 200, 20
    barrier = threading.Barrier(3, timeout=60)

    def writer(name, first):
        field = zelt.IScalVal.create(root.findByName(name))
        for r in range(rounds):
            for i in range(writes):
                field.write((first + r + i) & 0xF)
            barrier.wait()  # the round's writes are done
            barrier.wait()  # the fields have been read

    threads = [threading.Thread(target=writer, args=args) for args in (("lo", 0), ("hi", 7))]
    for t in threads:
        t.start()
    lo, hi = (zelt.IScalVal_RO.create(root.findByName(name)) for name in ("lo", "hi"))
    lost = 0
    for r in range(rounds):
        barrier.wait()
        last_lo, last_hi = (r + writes - 1) & 0xF, (7 + r + writes - 1) & 0xF
        lost += sum(v != last_lo for v in lo.read()) + sum(v != last_hi for v in hi.read())
        barrier.wait()
    for t in threads:
        t.join(timeout=60)
    assert lost == 0
