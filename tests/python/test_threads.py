"""Reads and writes release the interpreter lock while they are inside the
library, so other Python threads keep running."""
import threading
import time

import zelt_api_py as zelt

MIN_CALL_SECONDS = 0.2


def slow_value(n):
    """An n-element byte array that the memory-mapped device serves element
    by element (not cacheable), so a broadcast write takes time in native
    code only."""
    mmio = zelt.IMMIODev.create("mmio", n)
    field = zelt.IIntField.create("a", 8)
    field.setCacheable(zelt.IField.NOT_CACHEABLE)
    mmio.addAtAddress(field, 0, n)
    mem = zelt.IMemDev.create("mem", n)
    mem.addAtAddress(mmio)
    return zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/a"))


def timed_write(value):
    start = time.monotonic()
    value.setVal(0x5A)
    return start, time.monotonic()


def test_python_thread_progresses_while_a_write_is_inside_the_library():
    n = 1 << 16
    value = slow_value(n)
    start, end = timed_write(value)
    while end - start < MIN_CALL_SECONDS and n < (1 << 26):
        n *= 4
        value = slow_value(n)
        start, end = timed_write(value)
    assert end - start >= MIN_CALL_SECONDS / 2, "could not make a slow enough library call"

    # A loaded machine may starve the ticker during one call; the lock
    # being held would starve it during every call.
    inside = []
    for _ in range(3):
        inside = ticks_inside_write(value)
        if len(inside) >= 5:
            break
    assert len(inside) >= 5
    last = zelt.IPath.create(value.getPath().origin()).findByName("mmio/a[%d]" % (n - 1))
    assert zelt.IScalVal_RO.create(last).get_value_as_uint8() == (1, [0x5A])


def ticks_inside_write(value):
    """The times a second Python thread ticked while the write ran."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        deadline = time.monotonic() + 5
        while not ticks and time.monotonic() < deadline:
            time.sleep(0.001)
        start, end = timed_write(value)
    finally:
        stop.set()
        thread.join(timeout=5)
    # Only ticks from the middle of the call count: around its edges the
    # ticker may run even if the call held the lock.
    quarter = (end - start) / 4
    return [t for t in ticks if start + quarter < t < end - quarter]
