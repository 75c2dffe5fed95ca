"""zelt-tango, the TANGO device server, against zelt-sim: one server per module
without a database on loopback, and TANGO clients (DeviceProxy) in this process."""
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import threading
import time

import numpy
import pytest

tango = pytest.importorskip("tango", reason="PyTango (python3-tango) is not installed")

import zelt_api_py as zelt  # noqa: E402
import zelt_tango  # noqa: E402
from sim_process import SimProcess  # noqa: E402

FRAME_BYTES = 64

# A board with a register of every TANGO type and access mode (enumerated
# scalars are DevEnum, enumerated arrays integer spectra), names that clash
# with TANGO's own and with each other, commands (one of register writes), a
# stream and a register block nobody answers (port 9999). The address is a
# documentation address nobody answers; the server is pointed at the simulator
# with --address.
DESCRIPTION = """
device:
  name: board
  kind: network
  address: 192.0.2.10
  children:
    - name: regs
      kind: mmio
      size: 0x2000
      byte-order: LE
      port: 8192
      timeout-us: 20000
      retries: 2
      children:
        - {name: id, mode: RO, offset: 0x0, description: firmware identifier}
        - {name: status, bits: 16, offset: 0x4, description: the status word}
        - {name: State, bits: 8, offset: 0x6}
        - {name: trim, bits: 12, signed: true, ls-bit: 4, offset: 0x8}
        - {name: s8, bits: 8, signed: true, offset: 0xa}
        - {name: flag, bits: 1, ls-bit: 3, offset: 0xb}
        - {name: wide, bits: 64, signed: true, offset: 0x10}
        - {name: kick, mode: WO, offset: 0x18}
        - {name: trigger-lo, bits: 16, offset: 0x1c}
        - {name: trigger_lo, bits: 16, offset: 0x1e}
        - {name: samples, offset: 0x100, count: 1024}
        - {name: gains, bits: 12, signed: true, offset: 0x1100, count: 4, stride: 2}
        - {name: go, kind: command, offset: 0x20}
        - name: reset
          kind: command
          offset: 0x24
          sequence:
            - {path: kick, value: 0}
            - {path: status, value: 0x1234}
            - {path: kick, value: 0xcafe}
            - {path: trim, value: -1}
            - {path: "gains[1-2]", value: -7}
        - {name: s32, bits: 32, signed: true, offset: 0x28}
        - {name: u64, bits: 64, offset: 0x30}
        - {name: u20, bits: 20, offset: 0x38}
        - {name: s20, bits: 20, signed: true, offset: 0x3c}
        - {name: u40, bits: 40, offset: 0x40}
        - {name: s40, bits: 40, signed: true, offset: 0x48}
        - {name: nibbles, bits: 4, offset: 0x50, count: 4, stride: 1}
        - {name: mode, bits: 3, offset: 0x58, enum: {idle: 0, armed: 1, running: 2, error: 7}}
        - {name: bias, bits: 4, signed: true, offset: 0x59, enum: {low: -8, zero: 0, high: 7}}
        - {name: lanes, bits: 2, offset: 0x5a, count: 2, stride: 1, enum: {off: 0, on: 1}}
    - name: gone
      kind: mmio
      size: 0x10
      port: 9999
      timeout-us: 2000
      retries: 1
      children:
        - {name: reg, offset: 0x0}
        - {name: mode, bits: 2, offset: 0x4, enum: {a: 0, b: 1}}
    - name: adc
      kind: field
      stream: {port: 8200, timeout-us: 100000}
    - {name: status, mode: RO, port: 8192, vc: 1, timeout-us: 20000, retries: 2}
    - {name: init, kind: command, port: 8192, vc: 2, timeout-us: 20000, retries: 2}
"""


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launcher():
    """zelt-tango from the build tree holding the module."""
    return str(pathlib.Path(zelt.__file__).resolve().parents[1] / "tools" / "zelt-tango")


class Server:
    """zelt-tango serving DESCRIPTION against a simulator, with the overrides to reach it."""

    def __init__(self, tmp, sim):
        self.description = tmp / "board.yaml"
        self.description.write_text(DESCRIPTION)
        self.ports = {8192: sim.ports[0], 8200: sim.ports[1], 9999: free_port(socket.SOCK_DGRAM)}
        self.tcp = free_port(socket.SOCK_STREAM)
        overrides = ["--address", "board=127.0.0.1"] + ["--port=%d=%d" % kv for kv in self.ports.items()]
        # Without PYTHONUNBUFFERED, as on a fresh machine or under a service
        # manager: the server itself must not hold its output back.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        self.proc = subprocess.Popen(
            [launcher(), str(self.description)] + overrides +
            ["test", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.tcp, "-nodb", "-dlist", "test/board/1"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = self._wait_for("Ready to accept request", timeout=20)

    def _wait_for(self, text, timeout):
        fd, seen, end = self.proc.stdout.fileno(), b"", time.monotonic() + timeout
        while text.encode() not in seen:
            ready, _, _ = select.select([fd], [], [], max(0, end - time.monotonic()))
            chunk = os.read(fd, 4096) if ready else b""
            if not chunk:
                self.proc.kill()
                raise RuntimeError("zelt-tango did not start: %r" % seen.decode(errors="replace"))
            seen += chunk
        return seen.decode(errors="replace")

    def proxy(self, name="test/board/1"):
        return tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.tcp, name))

    def kill(self, signo=None):
        """Ends the server with signal signo, else through its admin device's Kill command;
        returns (exit code, output)."""
        if signo:
            self.proc.send_signal(signo)
        else:
            self.proxy("dserver/zelt-tango/test").command_inout("Kill")
        rest, _ = self.proc.communicate(timeout=10)
        return self.proc.returncode, self.output + rest.decode(errors="replace")


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("TANGO (omniORB, ZeroMQ) is not built for ThreadSanitizer, which reports its "
                    "synchronisation as faults")
    mem = tmp_path_factory.mktemp("tango_sim") / "mem"
    mem.write_bytes(bytes(0x2000))
    s = SimProcess(["--v2", 0, "--stream", 0, "--frame-size", FRAME_BYTES, "--rate", 50, "--mem-file", mem,
                    "--mem-size", 0x2000])
    yield s
    s.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory, sim):
    s = Server(tmp_path_factory.mktemp("tango_server"), sim)
    yield s
    code, output = s.kill()
    assert code == 0, output
    assert "stream readers stopped" in output


@pytest.fixture(scope="module")
def board(server):
    return server.proxy()


def library_error(server, action):
    """The error the module raises for action(top) on the server's description, in this process.

    The stream goes to a port nobody serves: the simulator sends its frames to
    the client it heard from last, and would send them here until the
    server's next keep-alive (seconds later)."""
    ports = dict(server.ports)
    ports[8200] = free_port(socket.SOCK_DGRAM)
    # The server's address too: the library's errors name the peer.
    top = zelt.loadDescription(str(server.description), addresses={"board": "127.0.0.1"}, ports=ports)
    with pytest.raises(zelt.ZELTError) as e:
        action(top)
    return e.value


def test_attributes_follow_the_fields(board):
    D = tango.CmdArgType
    R, W, RW = tango.AttrWriteType.READ, tango.AttrWriteType.WRITE, tango.AttrWriteType.READ_WRITE
    expected = {
        # name: (type, access, elements, description)
        "regs_id": (D.DevULong, R, 1, "firmware identifier"),
        "regs_status": (D.DevUShort, RW, 1, "the status word"),
        "regs_State": (D.DevUShort, RW, 1, None),
        "regs_trim": (D.DevShort, RW, 1, None),
        "regs_s8": (D.DevShort, RW, 1, None),
        "regs_flag": (D.DevUShort, RW, 1, None),
        "regs_wide": (D.DevLong64, RW, 1, None),
        "regs_s32": (D.DevLong, RW, 1, None),
        "regs_u64": (D.DevULong64, RW, 1, None),
        "regs_u20": (D.DevULong, RW, 1, None),
        "regs_s20": (D.DevLong, RW, 1, None),
        "regs_u40": (D.DevULong64, RW, 1, None),
        "regs_s40": (D.DevLong64, RW, 1, None),
        "regs_nibbles": (D.DevUChar, RW, 4, None),
        "regs_mode": (D.DevEnum, RW, 1, None),
        "regs_bias": (D.DevEnum, RW, 1, None),
        "regs_lanes": (D.DevUChar, RW, 2, None),
        "gone_mode": (D.DevEnum, RW, 1, None),
        "regs_kick": (D.DevULong, W, 1, None),
        "regs_trigger_lo": (D.DevUShort, RW, 1, None),
        "regs_trigger_lo_2": (D.DevUShort, RW, 1, None),
        "regs_samples": (D.DevULong, RW, 1024, None),
        "regs_gains": (D.DevShort, RW, 4, None),
        "gone_reg": (D.DevULong, RW, 1, None),
        "status_2": (D.DevULong, R, 1, None),
        "adc": (D.DevUChar, R, 65536, None),
        "adc_frames": (D.DevULong64, R, 1, None),
    }
    assert sorted(board.get_attribute_list()) == sorted(list(expected) + ["State", "Status"])
    for name, (ttype, access, elements, description) in expected.items():
        config = board.get_attribute_config(name)
        assert (config.data_type, config.writable, config.max_dim_x) == (ttype, access, elements), name
        fmt = tango.AttrDataFormat.SCALAR if elements == 1 else tango.AttrDataFormat.SPECTRUM
        assert config.data_format == fmt, name
        if description:
            assert config.description == description
    assert sorted(board.get_command_list()) == ["Init", "State", "Stats", "Status", "init_2", "regs_go",
                                                "regs_reset"]
    assert board.state() == tango.DevState.ON


# attribute, value written, memory offset, struct format, memory expected (after the preset)
WRITES = [
    ("regs_status", 0xbeef, 0x4, "<H", 0xbeef),
    ("regs_State", 0xa5, 0x6, "<B", 0xa5),
    ("regs_trim", -5, 0x8, "<H", 0xffbf),            # bits 4..15, the preset low nibble kept
    ("regs_s8", -128, 0xa, "<B", 0x80),
    ("regs_flag", 1, 0xb, "<B", 0xf7 | 0x08),        # bit 3, the preset other bits kept
    ("regs_wide", -2 ** 63, 0x10, "<Q", 1 << 63),
    ("regs_s32", -2 ** 31, 0x28, "<I", 1 << 31),
    ("regs_u64", 0xfedcba9876543210, 0x30, "<Q", 0xfedcba9876543210),
    ("regs_trigger_lo_2", 0x1234, 0x1e, "<H", 0x1234),
    ("regs_gains", [1, -2, 3, -2048], 0x1100, "<4H", [1, 0xffe, 3, 0x800]),
]


@pytest.mark.parametrize("name,value,offset,fmt,stored", WRITES, ids=[w[0] for w in WRITES])
def test_writes_reach_the_memory_and_read_back(board, sim, name, value, offset, fmt, stored):
    sim.memory.write(0x8, "<H", 0x000f)
    sim.memory.write(0xb, "<B", 0xf7)
    board.write_attribute(name, value)
    assert sim.memory.read(offset, fmt) == stored
    back = board.read_attribute(name).value
    assert (back.tolist() if isinstance(back, numpy.ndarray) else back) == value


def test_spectrum_of_1024_registers_moves_both_ways(board, sim):
    values = numpy.arange(1024, dtype=numpy.uint32) * 0x10001
    board.regs_samples = values
    assert sim.memory.read(0x100, "<1024I") == values.tolist()
    sim.memory.write(0x100, "<I", 0xffffffff)
    back = board.regs_samples
    assert back.dtype == numpy.uint32 and back[0] == 0xffffffff and back[1:].tolist() == values[1:].tolist()


def test_read_only_register_reads_memory_and_refuses_writes(board, sim):
    sim.memory.write(0x0, "<I", 0x5a454c54)
    assert board.regs_id == 0x5a454c54
    with pytest.raises(tango.DevFailed) as e:
        board.regs_id = 1
    assert e.value.args[0].reason == "API_AttrNotWritable"
    assert sim.memory.read(0x0, "<I") == 0x5a454c54


def test_write_only_register_is_written_and_never_read(board, sim):
    board.regs_kick = 0xcafe
    assert sim.memory.read(0x18, "<I") == 0xcafe
    sim.memory.write(0x18, "<I", 7)
    # TANGO answers a read of a WRITE attribute itself, with the value written
    # through it, and asks the server nothing: the register is not read.
    assert board.regs_kick == 0xcafe
    assert sim.memory.read(0x18, "<I") == 7


def test_value_out_of_the_field_range_is_refused_with_the_library_text(board, sim):
    sim.memory.write(0x8, "<H", 0x1230)
    with pytest.raises(tango.DevFailed) as e:
        board.regs_trim = 2048
    assert e.value.args[0].reason == "OverflowError"
    assert "2048" in e.value.args[0].desc and "trim" in e.value.args[0].desc
    assert sim.memory.read(0x8, "<H") == 0x1230


def test_enumerated_register_is_a_dev_enum_of_its_names(board, sim):
    assert list(board.get_attribute_config("regs_mode").enum_labels) == ["idle", "armed", "running", "error"]
    assert list(board.get_attribute_config("regs_bias").enum_labels) == ["low", "zero", "high"]
    # TANGO's value is the label's index; the register holds the item's value.
    sim.memory.write(0x58, "<B", 7)
    assert board.read_attribute("regs_mode").value == 3
    assert board.regs_mode.name == "error"      # the proxy's enum.IntEnum of the labels
    board.regs_mode = "running"                  # the proxy turns a label into its index
    assert sim.memory.read(0x58, "<B") == 2
    board.write_attribute("regs_mode", 1)
    assert sim.memory.read(0x58, "<B") == 1 and board.regs_mode.name == "armed"
    board.regs_bias = "low"
    assert sim.memory.read(0x59, "<B") == 0x08 and board.read_attribute("regs_bias").value == 0
    # Indices outside the labels: TANGO refuses them before the server sees them.
    with pytest.raises(tango.DevFailed) as e:
        board.write_attribute("regs_mode", 4)
    assert e.value.args[0].reason == "API_WAttrOutsideLimit"
    with pytest.raises(AttributeError, match="Invalid enum value stopped"):
        board.regs_mode = "stopped"
    assert sim.memory.read(0x58, "<B") == 1
    # A value no label stands for fails the read, and the server goes on.
    sim.memory.write(0x58, "<B", 5)
    with pytest.raises(tango.DevFailed) as e:
        board.regs_mode
    assert (e.value.args[0].reason, e.value.args[0].desc) == (
        "UnnamedValueError",
        "/regs/mode holds 5, which no label of its enumeration stands for "
        "(idle=0, armed=1, running=2, error=7)")
    sim.memory.write(0x58, "<B", 0)
    assert board.regs_mode.name == "idle" and board.state() == tango.DevState.ON
    # Arrays stay integer spectra of the values.
    board.regs_lanes = [1, 0]
    assert board.regs_lanes.tolist() == [1, 0] and sim.memory.read(0x5a, "<2B") == [1, 0]


def test_dead_peer_fails_with_the_library_error_and_the_server_goes_on(server, board, sim):
    expected = library_error(server, lambda top: zelt.IScalVal.create(top.findByName("gone/reg")).read())
    for _ in range(2):
        with pytest.raises(tango.DevFailed) as e:
            board.gone_reg
        assert (e.value.args[0].reason, e.value.args[0].desc) == (type(expected).__name__, str(expected))
        sim.memory.write(0x4, "<H", 0x4321)
        assert board.regs_status == 0x4321
    assert board.state() == tango.DevState.ON


def test_read_attributes_of_one_request_read_in_one_batch_as_one_by_one(server, board, sim):
    sim.memory.write(0x0, "<I", 0x600DF00D)
    sim.memory.write(0x4, "<H", 0x1234)
    sim.memory.write(0x58, "<B", 2)
    sim.memory.write(0x1100, "<4H", 0xFFF, 1, 2, 0x800)
    names = ["regs_id", "regs_status", "regs_mode", "regs_gains", "gone_reg", "regs_samples", "kick", "status"]
    names = [n for n in names if n in [a.name for a in board.attribute_list_query()]]
    batched = board.read_attributes(names, extract_as=tango.ExtractAs.List)
    expected = library_error(server, lambda top: zelt.IScalVal.create(top.findByName("gone/reg")).read())
    for name, got in zip(names, batched):
        if name == "gone_reg":
            assert got.has_failed
            assert (got.get_err_stack()[0].reason, got.get_err_stack()[0].desc) == (
                type(expected).__name__, str(expected))
            continue
        single = board.read_attribute(name, extract_as=tango.ExtractAs.List)
        assert not got.has_failed and got.value == single.value, name
    by_name = dict(zip(names, batched))
    assert by_name["regs_id"].value == 0x600DF00D and by_name["regs_mode"].value == 2
    assert by_name["regs_gains"].value == [-1, 1, 2, -2048]


def test_sequence_command_makes_its_writes_in_order(board, sim):
    sim.memory.write(0x8, "<H", 0x0005)
    sim.memory.write(0x1100, "<4H", 1, 2, 3, 4)
    sim.memory.write(0x18, "<I", 0)
    board.command_inout("regs_reset")
    assert sim.memory.read(0x18, "<I") == 0xcafe            # the second write to kick stayed
    assert sim.memory.read(0x4, "<H") == 0x1234
    assert sim.memory.read(0x8, "<H") == 0xfff5             # -1 in bits 4..15, the low nibble kept
    assert sim.memory.read(0x1100, "<4H") == [1, 0xff9, 0xff9, 4]
    assert board.regs_trim == -1 and board.regs_gains.tolist() == [1, -7, -7, 4]


def test_commands_execute_through_the_library(server, board):
    for command, path in (("regs_go", "regs/go"), ("init_2", "init")):
        expected = library_error(server, lambda top: zelt.ICommand.create(top.findByName(path)).execute())
        with pytest.raises(tango.DevFailed) as e:
            board.command_inout(command)
        assert (e.value.args[0].reason, e.value.args[0].desc) == (type(expected).__name__, str(expected))


def test_stats_returns_the_client_dump_behind_a_path(server, board):
    regs = board.Stats("regs/samples")
    assert regs.startswith("CUdpTKVAddressImpl:\n@board:regs[1]\n")
    assert "Peer: 127.0.0.1:%d" % server.ports[8192] in regs
    assert board.Stats("/board/adc").startswith("CUdpStreamAddressImpl:\n@board:adc[1]\n")
    for text, reason, desc in [("regs/nothing", "NotFoundError", "nothing"),
                               ("/board", "NoClientError", "/board: no register or stream client")]:
        with pytest.raises(tango.DevFailed) as e:
            board.Stats(text)
        assert e.value.args[0].reason == reason and desc in e.value.args[0].desc


def test_stream_frames_arrive_as_change_events(board):
    frames, counts, done = [], [], threading.Event()

    def on_frame(event):
        if not event.err:
            frames.append(event.attr_value.value)

    def on_count(event):
        if not event.err:
            counts.append(event.attr_value.value)
            if len(counts) >= 10:
                done.set()

    ids = [board.subscribe_event("adc", tango.EventType.CHANGE_EVENT, on_frame),
           board.subscribe_event("adc_frames", tango.EventType.CHANGE_EVENT, on_count)]
    try:
        assert done.wait(5), "no stream frames as events (%d counts)" % len(counts)
    finally:
        for i in ids:
            board.unsubscribe_event(i)
    # The first event of each subscription is the value at subscription time,
    # which can be the frame whose own event follows.
    assert counts[1:] == list(range(counts[1], counts[1] + len(counts) - 1))
    for frame in frames[1:]:
        assert frame.dtype == numpy.uint8 and len(frame) == 8 + FRAME_BYTES + 1   # header, data, tail
    # While the subscription is set up TANGO may also deliver a pushed frame
    # twice; after that every frame arrives once.
    data = [frame.tobytes() for frame in frames]
    late_repeats = [i for i in range(4, len(data)) if data[i] in data[:i]]
    assert late_repeats == [], [frame[:9].tolist() for frame in frames]
    assert board.adc_frames >= counts[-1]


# ---- Command line ------------------------------------------------------------

# A description whose block is placed inside itself.
SELF_PLACING = str(pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "regressions" / "description_fuzz" /
                   "block-placed-inside-itself")


def run_server(tmp_path, *args, timeout=20):
    """(exit code, stdout, stderr) of zelt-tango serving a memory board with args."""
    board = "device: {name: m, kind: mem, size: 16, children: [{name: r%s}]}\n"
    (tmp_path / "mem.yaml").write_text(board % "")
    (tmp_path / "bad.yaml").write_text(board % ", bitz: 1")
    p = subprocess.run([launcher()] + [str(a).replace("DIR", str(tmp_path)) for a in args],
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


@pytest.mark.parametrize("args,code,error", [
    (["DIR/mem.yaml", "--port", "8192=abc", "x"], 2,
     "--port takes FILEPORT=PORT with ports 0..65535, not '8192=abc'"),
    (["DIR/mem.yaml", "--port", "8192", "x"], 2,
     "--port takes FILEPORT=PORT with ports 0..65535, not '8192'"),
    (["DIR/mem.yaml", "--port=8192=65536", "x"], 2,
     "--port takes FILEPORT=PORT with ports 0..65535, not '8192=65536'"),
    (["DIR/mem.yaml", "--address", "board=", "x"], 2, "--address takes [DEVICE=]IP, not 'board='"),
    (["DIR/mem.yaml", "--max-frame", "0", "x"], 2, "argument --max-frame: takes 1..67108864 bytes, not '0'"),
    (["DIR/mem.yaml", "--max-frame", "big", "x"], 2,
     "argument --max-frame: takes 1..67108864 bytes, not 'big'"),
    (["DIR/mem.yaml", "--prot", "1=2", "x"], 2, "unknown option --prot"),
    (["DIR/mem.yaml", "-nodb"], 2, "the TANGO instance name must follow the description and the options"),
    ([], 2, "the following arguments are required: description"),
    (["DIR/bad.yaml", "x"], 1, "DIR/bad.yaml:1:61: unknown key 'bitz'"),
    (["DIR/none.yaml", "x"], 1, "DIR/none.yaml:1:1: cannot open the file"),
    (["/dev/zero", "x"], 1, "/dev/zero:1:1: cannot read the file: a character device, not a regular file"),
    (["DIR", "x"], 1, "DIR:1:1: cannot read the file: a directory, not a regular file"),
    ([SELF_PLACING, "x"], 1, SELF_PLACING + ":1:36: block 'a' is placed inside itself"),
], ids=["port-value", "port-pair", "port-range", "address", "max-frame-0", "max-frame-text", "unknown-option",
        "no-instance", "no-description", "bad-description", "no-file", "device-file", "directory",
        "self-placing-block"])
def test_bad_command_line_is_one_error_line(tmp_path, args, code, error):
    rc, out, err = run_server(tmp_path, *args)
    assert (rc, out) == (code, ""), err
    assert len(err.splitlines()) == 1, err
    assert err.startswith("zelt-tango: " + error.replace("DIR", str(tmp_path))), err


def test_version_is_the_projects(tmp_path):
    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(zelt VERSION ([0-9.]+)", cmake).group(1)
    assert run_server(tmp_path, "--version") == (0, "zelt-tango %s\n" % version, "")


def test_tango_failing_to_start_is_one_error_line(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        rc, out, err = run_server(tmp_path, "DIR/mem.yaml", "x", "-nodb", "-ORBendPoint",
                                  "giop:tcp:127.0.0.1:%d" % taken.getsockname()[1], "-dlist", "test/m/1")
    # omniORB says why before it gives up.
    assert rc == 1 and "Traceback" not in out + err, out + err
    assert err.splitlines()[-1].startswith("zelt-tango: TANGO failed: "), err


def test_tango_options_pass_through_untouched():
    args, tango_args = zelt_tango.parse_command_line(
        ["b.yaml", "--port", "0x2000=9", "--address", "10.0.0.2", "--address", "adc=10.0.0.3", "inst", "-host",
         "127.0.0.1", "-port", "10000", "-nodb", "-v4"])
    assert (args.description, args.port) == ("b.yaml", ["0x2000=9"])
    assert tango_args == ["inst", "-host", "127.0.0.1", "-port", "10000", "-nodb", "-v4"]
    assert zelt_tango.parse_overrides(args) == ({"*": "10.0.0.2", "adc": "10.0.0.3"}, {0x2000: 9})


# A write of each served type that is refused: by the library (a value
# outside its field), else by TANGO (a DevEnum index outside the labels) or
# failing (a DevEnum register nobody answers): attribute, value, reason.
REFUSED_WRITES = [
    ("regs_flag", 2, "OverflowError"),                  # DevUShort, 1 bit
    ("regs_State", 0x100, "OverflowError"),             # DevUShort, 8 bits
    ("regs_trim", 2048, "OverflowError"),               # DevShort
    ("regs_u20", 1 << 20, "OverflowError"),             # DevULong
    ("regs_s20", 1 << 19, "OverflowError"),             # DevLong
    ("regs_u40", 1 << 40, "OverflowError"),             # DevULong64
    ("regs_s40", -(1 << 39) - 1, "OverflowError"),      # DevLong64
    ("regs_nibbles", [1, 2, 3, 16], "OverflowError"),   # DevUChar spectrum
    ("regs_gains", [0, 2048, 0, 0], "OverflowError"),   # DevShort spectrum
    ("regs_mode", 4, "API_WAttrOutsideLimit"),          # DevEnum
    ("gone_mode", 1, "IOError"),                        # DevEnum, its write method raising
]


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_after_refused_writes_stops_the_server_in_order(tmp_path, sim, signo):
    server = Server(tmp_path, sim)
    board = server.proxy()
    for name, value, reason in REFUSED_WRITES:
        with pytest.raises(tango.DevFailed) as e:
            board.write_attribute(name, value)
        assert e.value.args[0].reason == reason, name
    code, output = server.kill(signo)
    assert code == 0, output
    assert "stream readers stopped" in output


# ---- Names ----------------------------------------------------------------------

@pytest.mark.parametrize("path,name", [
    ("regs/status", "regs_status"),
    ("trigger-lo", "trigger_lo"),
    ("a b.c/d:e", "a_b_c_d_e"),
    ("0x10", "r0x10"),
    ("_hidden", "r_hidden"),
    ("ch0/été", "ch0__t_"),
])
def test_base_name_is_a_valid_tango_name(path, name):
    assert zelt_tango.base_name(path) == name


def test_clashing_names_are_resolved_in_hierarchy_order():
    reserved = zelt_tango.reserved_names()
    wanted = ["status", "State", "INIT", "stats", "a_b", "A_B", "a_b", "a_b_2", "init_device", "board",
              "readers", "class", "x"]
    assert zelt_tango.assign_names(wanted, reserved) == [
        "status_2", "State_2", "INIT_2", "stats_2", "a_b", "A_B_2", "a_b_3", "a_b_2_2", "init_device_2",
        "board_2", "readers_2", "class_2", "x"]
    assert zelt_tango.assign_names(wanted, reserved) == zelt_tango.assign_names(wanted, reserved)


@pytest.mark.parametrize("signed,bits,ttype,written_scalar", [
    (False, 1, "DevUChar", "DevUShort"), (False, 8, "DevUChar", "DevUShort"), (False, 9, "DevUShort", "DevUShort"),
    (False, 16, "DevUShort", "DevUShort"), (False, 17, "DevULong", "DevULong"), (False, 32, "DevULong", "DevULong"),
    (False, 33, "DevULong64", "DevULong64"), (False, 64, "DevULong64", "DevULong64"),
    (True, 1, "DevShort", "DevShort"), (True, 8, "DevShort", "DevShort"), (True, 12, "DevShort", "DevShort"),
    (True, 16, "DevShort", "DevShort"), (True, 17, "DevLong", "DevLong"), (True, 32, "DevLong", "DevLong"),
    (True, 33, "DevLong64", "DevLong64"), (True, 64, "DevLong64", "DevLong64"),
])
def test_tango_type_holds_every_value_of_the_field(signed, bits, ttype, written_scalar):
    assert zelt_tango.tango_type(signed, bits)[0] == getattr(tango.CmdArgType, ttype)
    assert zelt_tango.tango_type(signed, bits, written_scalar=True)[0] == getattr(tango.CmdArgType, written_scalar)


def test_fields_wider_than_64_bits_have_no_tango_type():
    assert zelt_tango.tango_type(False, 65) is None
