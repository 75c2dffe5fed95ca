"""Fixtures for the tests of the extension module zelt_api_py.

The root device lives as long as the process, so tests build their
hierarchies in devices of their own and look paths up from there; names
placed into the root are made unique per test.
"""
import itertools

import pytest

import zelt_api_py as zelt
from sim_process import SimProcess

_unique = itertools.count()


@pytest.fixture
def unique_name():
    """Returns a function making names that no other test uses."""
    return lambda stem: "%s_%d" % (stem, next(_unique))


class Registers:
    """A memory device holding a memory-mapped device with a few registers.

    mem (0x1000 bytes) <- mmio at byte 0 (0x100 bytes, given byte order):
      reg   32-bit read-write at 0x10
      bytes  8-bit read-only, 4 elements at 0x10 (the bytes of reg)
      arr   32-bit read-write, 4 elements at 0x20
      ro    32-bit read-only at 0x40
      s16   16-bit signed at 0x44
    """

    def __init__(self, byte_order):
        self.byte_order = byte_order
        self.mem = zelt.IMemDev.create("mem", 0x1000)
        self.mmio = zelt.IMMIODev.create("mmio", 0x100, byte_order)
        self.mem.addAtAddress(self.mmio)
        self.mmio.addAtAddress(zelt.IIntField.create("reg"), 0x10)
        self.mmio.addAtAddress(zelt.IIntField.create("bytes", 8, mode=zelt.IIntField.RO), 0x10, 4)
        self.mmio.addAtAddress(zelt.IIntField.create("arr"), 0x20, 4)
        self.mmio.addAtAddress(zelt.IIntField.create("ro", mode=zelt.IIntField.RO), 0x40)
        self.mmio.addAtAddress(zelt.IIntField.create("s16", 16, True), 0x44)

    def path(self, text):
        return zelt.IPath.create(self.mem).findByName("mmio/" + text)

    def value(self, text):
        return zelt.IScalVal.create(self.path(text))

    def ro_value(self, text):
        return zelt.IScalVal_RO.create(self.path(text))

    def reg_bytes(self):
        """The four stored bytes of reg, in memory order."""
        return self.ro_value("bytes").get_value_as_uint8(4)[1]


@pytest.fixture
def regs():
    return Registers(zelt.LE)


@pytest.fixture(params=[zelt.LE, zelt.BE], ids=["LE", "BE"])
def regs_both_orders(request):
    return Registers(request.param)


@pytest.fixture
def zelt_sim():
    """Starts zelt-sim with command-line options, e.g. zelt_sim("--v1", 0).

    Returns a SimProcess (ports, stop()); every simulator started is stopped
    at the end of the test.
    """
    started = []

    def start(*args):
        started.append(SimProcess(args))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()
