"""zelt-sim --description: the board of examples/board.yaml served as the file
describes it, met with the library loading the same file (ports overridden to
the simulator's): reset values, writes, read-only registers, the stream, and
the refusals of a description the simulator cannot serve."""
import pathlib
import re
import subprocess

import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US, STALL_PROOF_RETRIES, program

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
BOARD = EXAMPLES / "board.yaml"
FRAME_SIZE = 100


def client_file(tmp_path, writable=False):
    """The example as a client under test loads it: the simulator's common
    time-out and retries; with writable, every read-only register declared
    read-write, as a program that writes them by mistake would have it."""
    text = (BOARD.read_text().replace("timeout-us: 2000\n", "timeout-us: %d\n" % SIM_TIMEOUT_US)
            .replace("retries: 5\n", "retries: %d\n" % STALL_PROOF_RETRIES))
    if writable:
        text = text.replace("mode: RO", "mode: RW")
    f = tmp_path / ("writable.yaml" if writable else "board.yaml")
    f.write_text(text)
    return str(f)


@pytest.fixture
def board(zelt_sim):
    """The simulator serving the example on free ports, and the ports for the
    client: the stream port first (the hierarchy lists adc before regs)."""
    sim = zelt_sim("--description", BOARD, "--port", "8192=0", "--port", "8200=0",
                   "--frame-size", FRAME_SIZE, "--rate", 200)
    assert sim.kinds == ["stream", "v2"]
    return sim, {8200: sim.ports[0], 8192: sim.ports[1]}


def values(top, *paths):
    root = zelt.IPath.create(top)
    return [zelt.IScalVal_RO.create(root.findByName(p)).read() for p in paths]


def test_reads_give_the_reset_values_and_writes_land(board, tmp_path):
    sim, ports = board
    top = zelt.loadDescription(client_file(tmp_path), ports=ports)
    # Given values (an enumeration name, a signed 12-bit field placed twice by
    # its block), and 0 where the file gives none.
    assert values(top, "regs/id", "regs/ready", "regs/overflow", "regs/control", "regs/ch0/count") == \
        [0x00020001, 1, 0, 0, 0]
    state = zelt.IScalVal.create(zelt.IPath.create(top).findByName("regs/state"))
    assert state.read_strings() == ["idle"]
    threshold = zelt.IScalVal.create(zelt.IPath.create(top).findByName("regs/ch1/threshold"))
    assert threshold.read() == -100 and values(top, "regs/ch0/threshold") == [-100]

    state.setVal("running")
    threshold.write(7)
    assert state.read_strings() == ["running"]
    assert values(top, "regs/ch1/threshold", "regs/ch0/threshold", "regs/ready") == [7, -100, 1]
    assert sim.stop() == 0
    # Writing state rewrote its word with ready's bit as read: no refused write.
    assert sim.counter("read-only-writes") == 0


def test_read_only_registers_keep_their_value_and_refused_writes_are_counted(board, tmp_path):
    sim, ports = board
    top = zelt.loadDescription(client_file(tmp_path, writable=True), ports=ports)
    root = zelt.IPath.create(top)
    for path, value in [("regs/id", 5), ("regs/ready", 0), ("regs/ch0/count", 9), ("regs/id", 0x00020001)]:
        zelt.IScalVal.create(root.findByName(path)).write(value)
    # The writable neighbour in the word of ready lands; ready stays.
    zelt.IScalVal.create(root.findByName("regs/state")).write(2)
    assert values(top, "regs/id", "regs/ready", "regs/ch0/count", "regs/state") == [0x00020001, 1, 0, 2]
    assert sim.stop() == 0
    # The last write to id would change nothing: not counted.
    assert sim.counter("read-only-writes") == 3


def test_the_stream_port_of_the_file_sends_frames(board, tmp_path):
    _, ports = board
    top = zelt.loadDescription(client_file(tmp_path), ports=ports)
    stream = zelt.IStream.create(zelt.IPath.create(top).findByName("adc"))
    frame = stream.read(2 * FRAME_SIZE, SIM_TIMEOUT_US * 10)
    assert len(frame) == 8 + FRAME_SIZE + 1


# Placements the image must follow as the library does: a big-endian block
# behind protocol version 1, a field by its bit within a register, a word
# swap, a little-endian field in a big-endian block, an array of blocks, and a
# plain device passing its block's addresses on.
PLACED = """
device:
  name: b
  kind: network
  children:
    - name: r
      kind: mmio
      size: 0x40
      byte-order: BE
      port: 9100
      protocol: 1
      timeout-us: %d
      children:
        - {name: lane, bits: 8, ls-bit: 8, offset: 0x4, mode: %s, reset: 0xab}
        - {name: swapped, word-swap: 2, offset: 0x8, reset: 0x11223344}
        - name: chan
          kind: mmio
          size: 8
          offset: 0x10
          count: 2
          stride: 0x10
          children:
            - {name: v, bits: 16, offset: 2, byte-order: LE, mode: %s, reset: 0x1234}
            - {name: f, bits: 3, ls-bit: 5, offset: 0, reset: 5}
        - name: group
          kind: dev
          offset: 0x30
          children:
            - {name: g, bits: 8, mode: %s, reset: 0x5a}
"""


def test_reset_values_follow_every_placement_and_read_only_bits_stay(zelt_sim, tmp_path):
    served = tmp_path / "served.yaml"
    served.write_text(PLACED % (SIM_TIMEOUT_US, "RO", "RO", "RO"))
    sim = zelt_sim("--description", served, "--port", "9100=0")
    assert sim.kinds == ["v1"]
    client = tmp_path / "client.yaml"
    client.write_text(PLACED % (SIM_TIMEOUT_US, "RW", "RW", "RW"))
    top = zelt.loadDescription(str(client), ports={9100: sim.port})
    root = zelt.IPath.create(top)
    fields = {p: zelt.IScalVal.create(root.findByName(p)) for p in ("r/lane", "r/swapped", "r/chan/v", "r/chan/f", "r/group/g")}
    assert [fields[p].read() for p in ("r/lane", "r/swapped", "r/group/g")] == [0xab, 0x11223344, 0x5a]
    assert [fields[p].read() for p in ("r/chan/v", "r/chan/f")] == [[0x1234, 0x1234], [5, 5]]
    for f in fields.values():
        f.write(0)
    assert [f.read() for f in fields.values()] == [0xab, 0, [0x1234, 0x1234], [0, 0], 0x5a]
    assert sim.stop() == 0
    # lane, v's two elements in one block, and g; f's writes rewrote v's
    # bits as read.
    assert sim.counter("read-only-writes") == 3


# Two boards on one port number at addresses of their own.
TWO_BOARDS = """
device:
  name: lab
  children:
%s
"""
BOARD_AT = """    - name: %s
      kind: network
      address: 10.0.0.%d
      children:
        - {name: regs, kind: mmio, size: 8, port: 9200, timeout-us: %d, children: [{name: id, offset: 0, reset: %d}]}
"""


def two_boards(tmp_path):
    f = tmp_path / "two.yaml"
    f.write_text(TWO_BOARDS % "".join(BOARD_AT % (n, i, SIM_TIMEOUT_US, i) for i, n in ((1, "a"), (2, "b"))))
    return f


def test_every_network_device_is_a_board_of_its_own_at_its_address(zelt_sim, tmp_path):
    f = two_boards(tmp_path)
    overrides = {"a": "127.0.0.1", "b": "127.0.0.2"}
    sim = zelt_sim("--description", f, "--port", "9200=0", *("--address=%s=%s" % o for o in overrides.items()))
    # The free port is one port number at both addresses, as a client moves it.
    assert sim.kinds == ["v2", "v2"] and sim.ports[0] == sim.ports[1]
    top = zelt.loadDescription(str(f), addresses=overrides, ports={9200: sim.port})
    ids = [zelt.IScalVal.create(zelt.IPath.create(top).findByName(n + "/regs/id")) for n in ("a", "b")]
    assert [i.read() for i in ids] == [1, 2]
    ids[0].write(7)
    assert [i.read() for i in ids] == [7, 2]


def run_sim(*args):
    return subprocess.run([program(), "--duration", "5", *map(str, args)], capture_output=True, text=True,
                          timeout=30)


@pytest.mark.parametrize("args, message", [
    (["--port", "8193=0"], re.escape("--port 8193=0: the description has no port 8193")),
    (["--address", "fpgaa=127.0.0.1"], re.escape(str(BOARD)) + r":\d+:\d+: an address is given for 'fpgaa', "
     "but the description has no network device of that name"),
], ids=["port", "address"])
def test_overrides_naming_nothing_in_the_file_are_refused(args, message):
    r = run_sim("--description", BOARD, *args)
    assert (r.returncode, r.stdout) == (2, "")
    assert re.fullmatch("zelt-sim: %s\n" % message, r.stderr), r.stderr


def test_two_network_devices_at_one_address_and_port_are_refused(tmp_path):
    r = run_sim("--description", two_boards(tmp_path))
    assert (r.returncode, r.stderr) == (2, "zelt-sim: port 127.0.0.1:9200 of the description is served for network "
                                           "devices lab/a and lab/b (--address DEVICE=IP gives one an address of its "
                                           "own)\n")


def test_register_children_of_one_port_with_two_versions_are_refused(tmp_path):
    f = tmp_path / "two.yaml"
    f.write_text("device:\n  name: d\n  kind: network\n  children:\n"
                 "    - {name: a, kind: mmio, size: 4, port: 9000, protocol: 1}\n"
                 "    - {name: b, kind: mmio, size: 4, port: 9000, vc: 1}\n")
    r = run_sim("--description", f)
    assert (r.returncode, r.stderr) == (2, "zelt-sim: port 127.0.0.1:9000 of the description is served with "
                                           "protocol versions 1 and 2\n")
