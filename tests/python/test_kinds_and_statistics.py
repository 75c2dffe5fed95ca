"""What entries and placements are, and the figures of register clients and
streams as numbers: kinds of every entry and placement, and counts that
match the traffic zelt-sim saw."""
import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US

E, C = zelt.IEntry, zelt.IChild


def every_kind(sim):
    """top (plain) <- plain field, mmio, net; mmio <- reg, mem; mem <- cmd;
    net <- remote (registers), frames (stream), bare (no protocol)."""
    top = zelt.IDev.create("top")
    top.addAtAddress(zelt.IField.create("plain"))
    mmio = zelt.IMMIODev.create("mmio", 0x100, zelt.LE)
    mmio.addAtAddress(zelt.IIntField.create("reg"), 0x10)
    mem = zelt.IMemDev.create("mem", 0x10)
    mem.addAtAddress(zelt.ICommandField.create("cmd"))
    mmio.addAtAddress(mem, 0x20)
    top.addAtAddress(mmio)
    net = zelt.INoQvlDev.create("net", "127.0.0.1")
    net.addAtAddress(zelt.IIntField.create("remote"), zelt.INoQvlDev.TKV_UDP_V2, sim.ports[0])
    net.addAtStream(zelt.IField.create("frames"), sim.ports[1], 1000)
    zelt.IDev.addAtAddress(net, zelt.IField.create("bare"))
    top.addAtAddress(net)
    return top


KINDS = [("plain", E.PLAIN_FIELD, C.PLAIN_ADDRESS),
         ("mmio", E.MMIO_DEV, C.PLAIN_ADDRESS),
         ("mmio/reg", E.INT_FIELD, C.MMIO_ADDRESS),
         ("mmio/mem", E.MEM_DEV, C.MMIO_ADDRESS),
         ("mmio/mem/cmd", E.COMMAND_FIELD, C.MEM_ADDRESS),
         ("net", E.NETWORK_DEV, C.PLAIN_ADDRESS),
         ("net/remote", E.INT_FIELD, C.REGISTER_CLIENT),
         ("net/frames", E.PLAIN_FIELD, C.STREAM_ENDPOINT),
         ("net/bare", E.PLAIN_FIELD, C.PLAIN_ADDRESS)]


def test_every_child_tells_its_entrys_kind_and_its_address_kind(zelt_sim):
    top = every_kind(zelt_sim("--v2", 0, "--stream", 0, "--frames", 0))
    seen = [(text, top.findByName(text).tail().getKind(), top.findByName(text).tail().getAddressKind())
            for text, _, _ in KINDS]
    assert seen == KINDS
    for text, _, address_kind in KINDS:
        figures = top.findByName(text).tail().getStatistics()
        assert bool(figures) == (address_kind in (C.REGISTER_CLIENT, C.STREAM_ENDPOINT)), text


def test_entries_values_and_commands_tell_their_kind():
    cases = [(zelt.IDev.getRootDev(), E.PLAIN_DEV), (zelt.IDev.create("d"), E.PLAIN_DEV),
             (zelt.IMMIODev.create("m", 4), E.MMIO_DEV), (zelt.IMemDev.create("m", 4), E.MEM_DEV),
             (zelt.INoQvlDev.create("n", "127.0.0.1"), E.NETWORK_DEV), (zelt.IField.create("f"), E.PLAIN_FIELD),
             (zelt.IIntField.create("i"), E.INT_FIELD), (zelt.ICommandField.create("c"), E.COMMAND_FIELD)]
    assert [entry.getKind() for entry, _ in cases] == [kind for _, kind in cases]
    mem = zelt.IMemDev.create("mem", 8)
    mem.addAtAddress(zelt.IIntField.create("r"))
    mem.addAtAddress(zelt.ICommandField.create("c"))
    assert zelt.IScalVal.create(mem.findByName("r")).getKind() == E.INT_FIELD
    assert zelt.ICommand.create(mem.findByName("c")).getKind() == E.COMMAND_FIELD
    # The kinds are an enumeration with the library's numbers.
    assert E.Kind(2) == E.INT_FIELD and E.INT_FIELD.name == "INT_FIELD"
    with pytest.raises(ValueError, match="8 is not a valid Kind"):
        E.Kind(8)
    assert C.AddressKind(4) == C.STREAM_ENDPOINT


def test_python_entries_are_other_entries_unless_they_say():
    class Own(zelt.IEntry):
        pass

    class Said(zelt.IEntry):
        def getKind(self):
            return zelt.IEntry.INT_FIELD

    assert Own().getKind() == E.OTHER_ENTRY
    assert Said().getKind() == E.INT_FIELD


@pytest.mark.parametrize("version", [zelt.INoQvlDev.TKV_UDP_V1, zelt.INoQvlDev.TKV_UDP_V2], ids=["V1", "V2"])
def test_register_client_figures_count_the_traffic(zelt_sim, version):
    # Every reply comes behind a copy with another transaction identifier.
    sim = zelt_sim("--v1" if version == zelt.INoQvlDev.TKV_UDP_V1 else "--v2", 0, "--foreign-tid-first")
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("r"), 0x10)
    fpga.addAtAddress(regs, version, sim.port, SIM_TIMEOUT_US, 3, 5)
    r = zelt.IScalVal.create(zelt.IPath.create(fpga).findByName("regs/r"))
    for v in (1, 2):
        r.write(v)
    for _ in range(3):
        assert r.read() == 2
    figures = fpga.getChild("regs").getStatistics()
    assert list(figures) == ["port", "protocolVersion", "timeoutUs", "dynamicTimeoutUs", "maxRoundTripUs",
                             "avgRoundTripUs", "retryLimit", "retriedOps", "writes", "reads", "virtualChannel",
                             "inFlight", "foreignReplies", "malformedReplies", "queueFull", "unroutable", "receiveBufferFull"]
    assert all(type(v) is int for v in figures.values())
    expected = {"port": sim.port, "protocolVersion": int(version), "timeoutUs": SIM_TIMEOUT_US, "retryLimit": 3,
                "retriedOps": 0, "writes": 2, "reads": 3, "virtualChannel": 5, "foreignReplies": 5,
                "malformedReplies": 0, "queueFull": 0, "unroutable": 0}
    assert {name: figures[name] for name in expected} == expected
    assert 0 < figures["maxRoundTripUs"] < SIM_TIMEOUT_US


def test_stream_figures_count_the_reads_and_the_reassembly(zelt_sim):
    sim = zelt_sim("--stream", 0, "--frame-size", 10, "--frames", 4, "--rate", 200)
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtStream(zelt.IField.create("s"), sim.port, 100000, ldFrameWinSize=5, ldFragWinSize=2)
    stream = zelt.IStream.create(zelt.IPath.create(fpga).findByName("s"))
    assert len(stream.read(100, 2000000)) == 19
    assert len(stream.read(5, 2000000)) == 5            # cut to the read's size
    assert stream.read(100, 2000000, off=19) == b""     # nothing past the offset
    assert len(stream.read(100, 2000000)) == 19
    assert stream.read(100, 0) == b""                   # none left
    figures = fpga.getChild("s").getStatistics()
    expected = {"port": sim.port, "frameWindowSize": 32, "fragWindowSize": 4, "timeoutUs": 100000,
                "fragsAccepted": 4, "framesAccepted": 4, "framesRead": 4, "timeouts": 1, "shortFrames": 1,
                "cutFrames": 1, "oqueueFullDrops": 0, "incompleteDrops": 0, "receiveBufferFull": 0,
                "inputQueueFull": 0}
    assert {name: figures[name] for name in expected} == expected
