"""The network device: registers of remote hardware over the register
protocol, served here by zelt-sim on loopback."""
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US, STALL_PROOF_RETRIES
from ticker import Ticker

VERSIONS = [zelt.INoQvlDev.TKV_UDP_V1, zelt.INoQvlDev.TKV_UDP_V2]
VERSION_IDS = ["V1", "V2"]


def sim_args(version, *extra):
    return ("--v1" if version == zelt.INoQvlDev.TKV_UDP_V1 else "--v2", 0) + extra


def registers(version, port, **placement):
    """fpga (network device) <- regs (memory-mapped) with id at 0x10, a 3-bit
    field at bit 5 of byte 0x21 and a 4-element array at 0x30.

    The time-out is SIM_TIMEOUT_US unless the placement says otherwise."""
    placement.setdefault("timeoutUs", SIM_TIMEOUT_US)
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("id"), 0x10)
    regs.addAtAddress(zelt.IIntField.create("mode", 3, lsBit=5), 0x21)
    regs.addAtAddress(zelt.IIntField.create("arr"), 0x30, 4)
    fpga.addAtAddress(regs, version, port, **placement)
    top = zelt.IDev.create("top")
    top.addAtAddress(fpga)
    return top


def value(top, text):
    return zelt.IScalVal.create(zelt.IPath.create(top).findByName("fpga/regs/" + text))


def read(v):
    return v.get_value_as_uint64()[1][0]


def test_protocol_versions_are_an_enumeration_and_class_attributes():
    assert zelt.INoQvlDev.TKV_UDP_V1 == zelt.INoQvlDev.ProtocolVersion.TKV_UDP_V1 == 1
    assert zelt.INoQvlDev.TKV_UDP_V2 == zelt.INoQvlDev.ProtocolVersion.TKV_UDP_V2 == 2
    with pytest.raises(ValueError, match="3 is not a valid ProtocolVersion"):
        zelt.INoQvlDev.ProtocolVersion(3)


def test_create_keeps_the_address_and_refuses_bad_ones():
    dev = zelt.INoQvlDev.create("fpga", "10.0.0.1")
    assert dev.getIpAddressString() == "10.0.0.1"
    assert dev.getName() == "fpga"
    for bad in ["10.0.0.300", "255.255.255.255", "fpga.local"]:
        with pytest.raises(zelt.InvalidArgError, match="^%s$" % bad.replace(".", r"\.")):
            zelt.INoQvlDev.create("fpga", bad)
    with pytest.raises(TypeError):
        zelt.INoQvlDev.create("fpga")
    with pytest.raises(ValueError, match="embedded null character"):
        zelt.INoQvlDev.create("fpga", "10.0.0.1\x00junk")


@pytest.mark.parametrize("version", VERSIONS, ids=VERSION_IDS)
def test_registers_are_read_and_written_over_the_protocol(zelt_sim, version):
    sim = zelt_sim(*sim_args(version))
    top = registers(version, sim.port)
    ident = value(top, "id")
    ident.setVal(0x12345678)
    assert read(ident) == 0x12345678
    mode = value(top, "mode")
    mode.setVal(5)
    assert read(mode) == 5
    arr = value(top, "arr")
    assert arr.set_value_as_uint32([1, 2, 3, 0xFFFFFFFF], 4) == 4
    assert arr.get_value_as_uint32(4) == (4, [1, 2, 3, 0xFFFFFFFF])
    assert ident.get_value_as_uint32() == (1, [0x12345678])


def test_child_dump_shows_the_client_statistics(zelt_sim):
    sim = zelt_sim("--v1", 0)
    # A time-out that a loaded machine (or a sanitizer build) does not miss,
    # so that no retry is counted.
    top = registers(zelt.INoQvlDev.TKV_UDP_V1, sim.port, timeoutUs=200000, retryCnt=3, vc=7)
    value(top, "id").setVal(1)
    assert read(value(top, "id")) == 1

    class Out:
        def __init__(self):
            self.text = ""

        def write(self, s):
            self.text += s

    out = Out()
    zelt.IPath.create(top).findByName("fpga/regs").tail().dump(out)
    lines = out.text.splitlines()
    assert lines[:3] == ["CUdpTKVAddressImpl:", "@fpga:regs[1]", "Peer: 127.0.0.1:%d" % sim.port]
    assert lines[3] == "  TKV Protocol Version:        1"
    assert lines[4] == "  Timeout (user)      :   200000us"
    assert lines[8:13] == ["  Retry Limit         :        3", "  # of retried ops    :        0",
                           "  # of writes (OK)    :        1", "  # of reads  (OK)    :        1",
                           "  Virtual Channel     :        7"]
    assert lines[13] == "  In-flight window    :       16"
    assert lines[14:] == ["Replies dropped by this channel:",
                          "  Foreign transaction identifier  :        0",
                          "  Malformed (short or wrong size) :        0",
                          "  Channel queue full              :        0",
                          "Datagrams dropped by the stack (all channels):",
                          "  Not routable (size or channel)  :        0",
                          "  Receive buffer full             :        0"]


def test_add_at_address_defaults_are_v2_port_8192_ten_retries_channel_0(zelt_sim, tmp_path):
    # Port 8192 on an address of its own, so that nothing else on the
    # machine is in the way. Requests are dropped: every attempt shows.
    ip = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
    log = tmp_path / "log"
    sim = zelt_sim("--bind", ip, "--v2", 8192, "--log", str(log), "--drop-requests", 1)
    fpga = zelt.INoQvlDev.create("fpga", ip)
    fpga.addAtAddress(zelt.IIntField.create("r"))
    top = zelt.IDev.create("top")
    top.addAtAddress(fpga)
    r = zelt.IScalVal.create(zelt.IPath.create(top).findByName("fpga/r"))
    with pytest.raises(zelt.IOError, match="No response -- timeout"):
        read(r)
    requests = sim.log("rx", "v2")
    assert len(requests) == 11
    assert all(request[3] == 0 for request in requests)


def test_channels_and_their_refusals(zelt_sim):
    sim = zelt_sim("--v2", 0)
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtAddress(zelt.IIntField.create("a"), dport=sim.port, vc=255)
    with pytest.raises(zelt.ConfigurationError, match="Virtual channel already in use"):
        fpga.addAtAddress(zelt.IIntField.create("b"), dport=sim.port, vc=255)
    for vc in [256, -1]:
        with pytest.raises(zelt.InvalidArgError, match="Virtual channel number out of range"):
            fpga.addAtAddress(zelt.IIntField.create("c"), dport=sim.port, vc=vc)
    assert [c.getName() for c in fpga.getChildren()] == ["a"]
    top = zelt.IDev.create("top")
    top.addAtAddress(fpga)
    with pytest.raises(zelt.InternalError, match="Cannot attach this type of device multiple times"):
        zelt.IDev.create("other").addAtAddress(fpga)


def test_in_flight_window_is_a_keyword_with_limits(zelt_sim):
    sim = zelt_sim("--v2", 0)
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    fpga.addAtAddress(zelt.IIntField.create("a"), dport=sim.port)
    fpga.addAtAddress(zelt.IIntField.create("b"), dport=sim.port, vc=1, inFlight=64)
    assert fpga.getChild("a").getStatistics()["inFlight"] == 16
    assert fpga.getChild("b").getStatistics()["inFlight"] == 64
    for bad in [0, 1025]:
        with pytest.raises(zelt.InvalidArgError, match="In-flight window %d out of range: 1 to 1024" % bad):
            fpga.addAtAddress(zelt.IIntField.create("c"), dport=sim.port, vc=2, inFlight=bad)
    # The refused placement left its channel free.
    fpga.addAtAddress(zelt.IIntField.create("c"), dport=sim.port, vc=2, inFlight=1, timeoutUs=SIM_TIMEOUT_US,
                      retryCnt=STALL_PROOF_RETRIES)
    c = zelt.IScalVal.create(zelt.IPath.create(fpga).findByName("c"))
    c.write(7)
    assert c.read() == 7


def test_stream_placement_needs_port_and_timeout_and_has_keyword_defaults(zelt_sim):
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    with pytest.raises(TypeError):
        fpga.addAtStream(zelt.IField.create("s"))
    with pytest.raises(TypeError):
        fpga.addAtStream(zelt.IField.create("s"), dport=8193)
    sim = zelt_sim("--stream", 0, "--frames", 0)
    fpga.addAtStream(zelt.IField.create("s"), sim.port, 1000)
    fpga.addAtStream(child=zelt.IField.create("t"), dport=sim.port + 1, timeoutUs=1000, inQDepth=8, outQDepth=2,
                     ldFrameWinSize=11, ldFragWinSize=0, nUdpThreads=1)
    with pytest.raises(zelt.InvalidArgError, match="Cannot address same destination port from multiple instances"):
        fpga.addAtStream(zelt.IField.create("u"), sim.port, 1000)
    with pytest.raises(zelt.InvalidArgError, match=r"ldFrameWinSize is 12 \(4096 frames\), must be at most 11"):
        fpga.addAtStream(zelt.IField.create("u"), sim.port + 2, 1000, ldFrameWinSize=12)
    # Each window alone is allowed; together they would take 2^35 places.
    with pytest.raises(zelt.InvalidArgError, match=r"stream windows too large: ldFrameWinSize 11 \+ ldFragWinSize 24"):
        fpga.addAtStream(zelt.IField.create("u"), sim.port + 2, 1000, ldFrameWinSize=11, ldFragWinSize=24)
    assert [c.getName() for c in fpga.getChildren()] == ["s", "t"]
    windows = {}
    for name in ("s", "t"):
        figures = fpga.getChild(name).getStatistics()
        windows[name] = (figures["frameWindowSize"], figures["fragWindowSize"])
    assert windows == {"s": (16, 16), "t": (2048, 1)}


@pytest.mark.parametrize("settings, text", [
    ({"nUdpThreads": 0}, "stream needs at least 1 receiver thread: nUdpThreads"),
    ({"inQDepth": 65535}, "stream input queue too deep: inQDepth must be at most 65534"),
    ({"outQDepth": 65535}, "stream output queue too deep: outQDepth must be at most 65534"),
])
def test_stream_placement_refuses_settings_that_could_never_receive(settings, text):
    fpga = zelt.INoQvlDev.create("fpga", "127.0.0.1")
    with pytest.raises(zelt.InvalidArgError, match=text):
        fpga.addAtStream(zelt.IField.create("s"), 8193, 1000, **settings)
    assert list(fpga.getChildren()) == []


def test_other_threads_run_while_a_transaction_waits(zelt_sim):
    # The simulator never answers: the read waits 4 x 100 ms, then fails.
    sim = zelt_sim("--v2", 0, "--drop-requests", 1)
    top = registers(zelt.INoQvlDev.TKV_UDP_V2, sim.port, timeoutUs=100000, retryCnt=0)
    with Ticker() as ticker:
        start = time.monotonic()
        with pytest.raises(zelt.IOError, match="No response -- timeout"):
            read(value(top, "id"))
        end = time.monotonic()
    assert end - start >= 0.3
    assert len(ticker.between(start, end)) >= 5


EXIT_SCRIPT = """
import sys, threading
import zelt_api_py as zelt
sys.path.insert(0, {here!r})
from test_network import read, registers, value
top = registers(zelt.INoQvlDev.TKV_UDP_V2, {port})
value(top, "id").setVal(7)
assert read(value(top, "id")) == 7
{extra}
"""

EXIT_CASES = {
    # The device stays reachable from a module global until exit.
    "held_by_a_global": "",
    # Placed into the root device, which goes only when the process ends.
    "placed_into_the_root": "zelt.IDev.getRootDev().addAtAddress(top)\ndel top",
    # Another channel of the same stack, busy in another thread at exit.
    "busy_thread_at_exit": textwrap.dedent("""
        def poll():
            v = value(top, "arr")
            while True:
                v.get_value_as_uint32(4)
        threading.Thread(target=poll, daemon=True).start()
        import time
        time.sleep(0.2)
        """),
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_interpreter_exit_with_live_network_devices_is_clean(zelt_sim, case):
    sim = zelt_sim("--v2", 0)
    script = EXIT_SCRIPT.format(here=os.path.dirname(os.path.abspath(__file__)), port=sim.port,
                                extra=EXIT_CASES[case])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
