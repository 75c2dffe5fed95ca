#!/usr/bin/python3
"""Describes a register block in Python, backs it with process memory and
reads and writes its registers by path.

Run with the module on the path, for example:
    PYTHONPATH=build/python /usr/bin/python3 examples/python_registers.py
"""
import array
import sys

import zelt_api_py as zelt


def build():
    """A big-endian register block of 0x100 bytes inside a memory device."""
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.BE)
    regs.addAtAddress(zelt.IIntField.create("id", mode=zelt.IIntField.RO), 0x00)
    regs.addAtAddress(zelt.IIntField.create("control", 16), 0x04)
    gain = zelt.IIntField.IBuilder.create().sizeBits(12).lsBit(4).isSigned(True).build("gain")
    regs.addAtAddress(gain, 0x10, 4, 4)  # four channels, 4 bytes apart
    board = zelt.IMemDev.create("board", 0x100)
    board.addAtAddress(regs)
    return board


def list_children(hub, depth=1):
    """Prints the children of a hub indented by their depth, a device's
    children after it; [n] marks an array of n elements."""
    for child in hub.getChildren():
        name = child.getName() + ("[%d]" % child.getNelms() if child.getNelms() > 1 else "")
        below = child.isHub()
        print("%s%-*s %-6s %3d bytes" % ("  " * depth, 16 - 2 * depth, name, "device" if below else "field",
                                         child.getSize()))
        if below:
            list_children(below, depth + 1)


class Counter(zelt.IVisitor):
    """Counts the entries a walk reaches."""

    def __init__(self):
        zelt.IVisitor.__init__(self)
        self.entries = 0

    def visit(self, x):
        self.entries += 1


def main():
    board = build()
    print("hierarchy of board (each child indented below its device):")
    list_children(board.isHub())
    counter = Counter()
    board.accept(counter, zelt.IVisitable.RECURSE_DEPTH_AFTER)
    print("a visitor's walk of board reaches %d entries" % counter.entries)

    root = zelt.IPath.create(board)
    control = zelt.IScalVal.create(root.findByName("regs/control"))
    control.write(0x8001)
    print("control =", hex(control.read()))
    print("control as get_value_as_uint16 gives it (count, values):", control.get_value_as_uint16())

    # gain is signed: natural values are negative where the field is.
    gains = zelt.IScalVal.create(root.findByName("regs/gain"))
    gains.write([1, 2, -1, 2047])
    print("%s: %s" % (gains.getPath().toString(), gains.read()))
    print("elements 1 to 2:", gains.read(zelt.IndexRange(1, 2)), "as texts:", gains.read_strings())
    try:
        gains.write(2048)
    except OverflowError as e:
        print("refused:", e)

    # Arrays move straight into buffers (array.array here, NumPy arrays alike).
    raw = array.array("H", [0] * gains.getNelms())
    gains.readinto(raw)
    print("gain bit patterns (16-bit reads):", [hex(v) for v in raw])

    try:
        zelt.IScalVal.create(root.findByName("regs/id"))
    except zelt.InterfaceNotImplementedError:
        print("id is read-only:", zelt.IScalVal_RO.create(root.findByName("regs/id")).read())

    try:
        root.findByName("regs/gain[4]")
    except zelt.InvalidPathError as e:
        print("no such element:", e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
