#!/usr/bin/python3
"""Reads and writes the registers of a remote board over the register protocol.

The board is described in Python: a network device for the board's IP
address holding, behind the register protocol, a little-endian register block
with an identification register, a control register made of bit fields, a
signed trim value, an array of thresholds, a scratch register and a window of
1024 samples. The demo writes and reads them, one by one and in a batch,
prints what it got and the client's statistics.

Against the simulator (./scripts/demo starts one):
    build/tools/zelt-sim            # prints "zelt-sim listening v2:PORT"
    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py --port PORT
Against hardware: give its address and port (and --v1 for protocol version 1):
    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py --address 192.168.2.10 --port 8192
The demo writes to the control, trim, thresholds, scratch and samples
registers: check the register map below against your board first.
"""
import argparse
import array
import sys

import zelt_api_py as zelt

SAMPLES = 1024
ID_BOARD = 0x5A454C54  # "ZELT": what ./scripts/demo puts into the simulator's id register


def register_block():
    """The board's register map (byte offsets, little-endian words)."""
    regs = zelt.IMMIODev.create("regs", 0x2000, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("id", mode=zelt.IIntField.RO), 0x00)
    # The control word at 0x04 as a whole, and its bit fields.
    regs.addAtAddress(zelt.IIntField.create("control"), 0x04)
    regs.addAtAddress(zelt.IIntField.create("enable", 1), 0x04)
    regs.addAtAddress(zelt.IIntField.create("mode", 3, lsBit=1), 0x04)
    regs.addAtAddress(zelt.IIntField.create("divider", 12, lsBit=4), 0x05)  # bits 12..23 of the word
    # A signed 10-bit trim value in the low bits of the word at 0x08.
    regs.addAtAddress(zelt.IIntField.create("trim", 10, True), 0x08)
    regs.addAtAddress(zelt.IIntField.create("thresholds", 16), 0x10, 8)  # 8 x 16 bits, 2 bytes apart
    regs.addAtAddress(zelt.IIntField.create("scratch"), 0x40)
    # A sample window: cacheable, so the whole array moves as one block, which
    # the client splits into transactions of at most 1024 bytes.
    samples = zelt.IIntField.create("samples")
    samples.setCacheable(zelt.IField.WT_CACHEABLE)
    regs.addAtAddress(samples, 0x1000, SAMPLES)
    return regs


def board(name, address, port, version):
    """The network device for the board, with the register block behind the protocol."""
    dev = zelt.INoQvlDev.create(name, address)
    dev.addAtAddress(register_block(), version=version, dport=port)
    zelt.IDev.getRootDev().addAtAddress(dev)  # so paths can start at the root: /fpga/regs/...
    return dev


def value(path, read_only=False):
    kind = zelt.IScalVal_RO if read_only else zelt.IScalVal
    return kind.create(zelt.IPath.create(path))


def run(address, port, version):
    fpga = board("fpga", address, port, version)
    print("board %s:%d, protocol version %d" % (fpga.getIpAddressString(), port, int(version)))

    ident = value("/fpga/regs/id", read_only=True).read()
    print("id          = 0x%08x%s" % (ident, " (the simulated board)" if ident == ID_BOARD else ""))

    # Each bit-field write is a read-modify-write of the control word: the
    # other fields keep their bits.
    value("/fpga/regs/control").setVal(0)
    value("/fpga/regs/enable").setVal(1)
    value("/fpga/regs/mode").setVal(5)
    value("/fpga/regs/divider").setVal(0x123)
    read = lambda name: value("/fpga/regs/" + name, read_only=True).read()
    fields = ", ".join("%s=%#x" % (f, read(f)) for f in ("enable", "mode", "divider"))
    print("control     = 0x%08x (%s)" % (read("control"), fields))

    trim = value("/fpga/regs/trim")
    trim.write(-5)  # signed: -512 to 511, anything else is refused before writing
    raw = trim.get_value_as_uint16()[1][0]  # the bit pattern, sign-extended to 16 bits
    print("trim        = %d (read as 0x%04x, sign-extended from 10 bits)" % (trim.read(), raw))

    thresholds = value("/fpga/regs/thresholds")
    thresholds.write([100 * (i + 1) for i in range(8)])
    middle = thresholds.read(zelt.IndexRange(2, 5))
    print("thresholds  = %s, [2-5] = %s" % (thresholds.read(), middle))

    scratch = value("/fpga/regs/scratch")
    scratch.write(0xDEADBEEF)
    print("scratch     = 0x%08x" % scratch.read())

    samples = value("/fpga/regs/samples")
    ramp = [(i * 0x01010101) & 0xFFFFFFFF for i in range(SAMPLES)]
    samples.writefrom(array.array("I", ramp))
    back = array.array("I", bytes(4 * SAMPLES))  # or a NumPy array: read straight into its memory
    count = samples.readinto(back)
    print("samples     = %d read, %s ... 0x%08x, %s" % (
        count, ["0x%08x" % v for v in back[:3]], back[-1], "as written" if back.tolist() == ramp else "DIFFERENT"))

    # Many scattered registers at once: a batch runs its reads and writes
    # together (several at a time per address, every address at once)
    # instead of one round trip after another. Items on the same bytes keep
    # their order: the read of scratch sees the write before it.
    with zelt.Batch() as batch:
        batch.write(scratch, 0x600DCAFE)
        handles = {name: batch.read(value("/fpga/regs/" + name, read_only=True))
                   for name in ("id", "control", "trim", "scratch")}
        handles["thresholds[7]"] = batch.read(thresholds, zelt.IndexRange(7))
    shown = lambda v: "%#x" % v if isinstance(v, int) and v >= 0 else str(v)
    print("batch       = " + ", ".join("%s=%s" % (name, shown(h.value)) for name, h in handles.items()))

    print()
    print("client statistics:")
    fpga.getChild("regs").dump(sys.stdout)
    return 0 if back.tolist() == ramp else 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1",
                        help="the board's IPv4 address (default: %(default)s)")
    parser.add_argument("--port", type=int, default=8192,
                        help="its register-protocol UDP port (default: %(default)s)")
    parser.add_argument("--v1", action="store_true", help="use protocol version 1 (default: version 2)")
    args = parser.parse_args(argv)
    version = zelt.INoQvlDev.TKV_UDP_V1 if args.v1 else zelt.INoQvlDev.TKV_UDP_V2
    try:
        return run(args.address, args.port, version)
    except zelt.IOError as e:
        print("no answer from %s:%d: %s" % (args.address, args.port, e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
