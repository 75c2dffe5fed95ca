"""Remote registers from Python, checked on the board's side: the
simulator's memory file (the board's memory image) and its datagram log.
"""
import io
import subprocess
import sys
import textwrap
import time

import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US, STALL_PROOF_RETRIES

V1 = zelt.INoQvlDev.TKV_UDP_V1
V2 = zelt.INoQvlDev.TKV_UDP_V2
VERSIONS = [pytest.param(V1, id="v1"), pytest.param(V2, id="v2")]
MEM_SIZE = 0x10000


def dump_text(child):
    out = io.StringIO()
    child.dump(out)
    return out.getvalue()


class Board:
    """A simulated board serving one protocol version, and a network device
    holding a memory-mapped block behind it:

      regs (0x1000 bytes, little-endian), at the board's byte address 0:
        word   32-bit at 0x10
        half   16-bit at 0x21 (bytes 1-2 of the word at 0x20)
        nibble  4 bits at bit 2 of byte 0x30
        neg    12-bit signed at 0x34
        arr    8 x 32-bit at 0x100
        block  600 x 32-bit at 0x400, cacheable (one block, three transactions)
    """

    def __init__(self, zelt_sim, unique_name, tmp_path, version):
        flag = "--v1" if version == V1 else "--v2"
        self.sim = zelt_sim(flag, "0", "--mem-size", str(MEM_SIZE), "--mem-file", str(tmp_path / "memory"))
        self.dev = zelt.INoQvlDev.create(unique_name("board"), "127.0.0.1")
        regs = zelt.IMMIODev.create("regs", 0x1000, zelt.LE)
        regs.addAtAddress(zelt.IIntField.create("word"), 0x10)
        regs.addAtAddress(zelt.IIntField.create("half", 16), 0x21)
        regs.addAtAddress(zelt.IIntField.create("nibble", 4, lsBit=2), 0x30)
        regs.addAtAddress(zelt.IIntField.create("neg", 12, True), 0x34)
        regs.addAtAddress(zelt.IIntField.create("arr"), 0x100, 8)
        block = zelt.IIntField.create("block")
        block.setCacheable(zelt.IField.WT_CACHEABLE)
        regs.addAtAddress(block, 0x400, 600)
        self.dev.addAtAddress(regs, version, self.sim.ports[0], SIM_TIMEOUT_US, STALL_PROOF_RETRIES)
        self.word = self.sim.memory.word
        self.set_word = self.sim.memory.set_word

    def value(self, name):
        return zelt.IScalVal.create(zelt.IPath.create(self.dev).findByName("regs/" + name))


@pytest.fixture(params=VERSIONS)
def board(request, zelt_sim, unique_name, tmp_path):
    return Board(zelt_sim, unique_name, tmp_path, request.param)


# ---- Placement and channels ---------------------------------------------------


def test_client_dump_shows_the_placement_defaults(unique_name):
    dev = zelt.INoQvlDev.create(unique_name("dflt"), "127.0.0.1")
    dev.addAtAddress(zelt.IIntField.create("reg"))
    assert "Peer: 127.0.0.1:8192\n" in dump_text(dev.getChild("reg"))
    figures = dev.getChild("reg").getStatistics()
    defaults = {"port": 8192, "protocolVersion": 2, "timeoutUs": 1000, "dynamicTimeoutUs": 4000, "retryLimit": 10,
                "virtualChannel": 0}
    assert {name: figures[name] for name in defaults} == defaults


def test_two_channels_of_one_port_reach_their_own_registers(zelt_sim, unique_name, tmp_path):
    mem = tmp_path / "memory"
    log = tmp_path / "log"
    sim = zelt_sim("--mem-file", str(mem), "--log", str(log))
    dev = zelt.INoQvlDev.create(unique_name("vcs"), "127.0.0.1")
    for vc, offset in [(0, 0x20), (7, 0x40)]:
        regs = zelt.IMMIODev.create("regs%d" % vc, 0x100, zelt.LE)
        regs.addAtAddress(zelt.IIntField.create("r"), offset)
        dev.addAtAddress(regs, V2, sim.ports[0], timeoutUs=SIM_TIMEOUT_US, vc=vc)
    for vc, v in [(0, 0x11111111), (7, 0x77777777)]:
        zelt.IScalVal.create(zelt.IPath.create(dev).findByName("regs%d/r" % vc)).setVal(v)
    assert sim.memory.word(0x20) == 0x11111111
    assert sim.memory.word(0x40) == 0x77777777
    channels = {request[3] for request in sim.log("rx")}
    assert channels == {0, 7}


# ---- Reads and writes through a memory-mapped block -------------------------


def test_reads_deliver_the_board_memory(board):
    board.set_word(0x10, 0xCAFEF00D)
    board.set_word(0x20, 0x44332211)
    board.set_word(0x30, 0b110100)  # nibble = 0b1101
    board.set_word(0x34, 0x0801)  # neg = -2047
    for i in range(8):
        board.set_word(0x100 + 4 * i, 0x1000 + i)
    for i in range(600):
        board.set_word(0x400 + 4 * i, i * 0x00010001)

    assert board.value("word").get_value_as_uint32() == (1, [0xCAFEF00D])
    assert board.value("half").get_value_as_uint16() == (1, [0x3322])
    assert board.value("nibble").get_value_as_uint8() == (1, [0b1101])
    assert board.value("neg").get_value_as_uint16() == (1, [(-2047) & 0xFFFF])
    assert board.value("arr").get_value_as_uint32(8) == (8, [0x1000 + i for i in range(8)])
    assert board.value("block").get_value_as_uint32(600) == (600, [i * 0x00010001 for i in range(600)])


def test_writes_change_only_their_bits_on_the_board(board):
    for offset in (0x10, 0x20, 0x30, 0x34):
        board.set_word(offset, 0xA5A5A5A5)

    board.value("word").setVal(0x01020304)
    board.value("half").setVal(0xBEEF)
    board.value("nibble").setVal(0x3)
    board.value("neg").setVal((-3) & 0xFFF)
    board.value("arr").set_value_as_uint32([7 * i for i in range(8)], 8)
    board.value("block").set_value_as_uint32([0xFFFFFFFF - i for i in range(600)], 600)

    assert board.word(0x10) == 0x01020304
    assert board.word(0x20) == 0xA5BEEFA5  # bytes 0 and 3 of the word kept
    assert board.word(0x30) == 0xA5A5A5A5 & ~(0xF << 2) | (0x3 << 2)
    assert board.word(0x34) == 0xA5A5AFFD  # 12 bits replaced, the top four of byte 1 kept
    assert [board.word(0x100 + 4 * i) for i in range(8)] == [7 * i for i in range(8)]
    assert [board.word(0x400 + 4 * i) for i in range(600)] == [0xFFFFFFFF - i for i in range(600)]
    assert board.word(0x400 + 4 * 600) == 0  # nothing past the block


def test_a_bad_status_from_the_board_raises_with_its_value(zelt_sim, unique_name, tmp_path):
    sim = zelt_sim("--bad-status", "0x100:0x103:5")
    dev = zelt.INoQvlDev.create(unique_name("st"), "127.0.0.1")
    regs = zelt.IMMIODev.create("regs", 0x200, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("r"), 0x100)
    dev.addAtAddress(regs, V2, sim.ports[0], timeoutUs=SIM_TIMEOUT_US)
    value = zelt.IScalVal.create(zelt.IPath.create(dev).findByName("regs/r"))
    with pytest.raises(zelt.BadStatusError, match="reading TKV") as raised:
        value.get_value_as_uint32()
    assert raised.value.status == 5
    with pytest.raises(zelt.BadStatusError, match="writing TKV"):
        value.setVal(1)


# ---- Threads and interpreter exit -------------------------------------------


EXIT_SCRIPT = textwrap.dedent("""
    import atexit, sys, threading, time
    port, mute_port, case = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if case == "exit_function_reads":
        # Registered before the module is imported, so it runs after the
        # module's own exit step.
        atexit.register(lambda: print("last", hex(r0.get_value_as_uint32()[1][0]), flush=True))
    import zelt_api_py as zelt
    V1, V2 = zelt.INoQvlDev.TKV_UDP_V1, zelt.INoQvlDev.TKV_UDP_V2
    dev = zelt.INoQvlDev.create("board", "127.0.0.1")
    for vc in range(3):
        dev.addAtAddress(zelt.IIntField.create("r%d" % vc), V2, port, timeoutUs=200000, vc=vc)
    dev.addAtAddress(zelt.IIntField.create("mute"), V1, mute_port, timeoutUs=10000000, retryCnt=0)
    zelt.IDev.getRootDev().addAtAddress(dev)
    r0 = zelt.IScalVal.create(zelt.IPath.create("/board/r0"))
    r0.setVal(0x1234)
    assert r0.get_value_as_uint32() == (1, [0x1234])
    if case == "read_pending_at_exit":
        # A thread still waiting for a reply when the interpreter exits.
        mute = zelt.IScalVal_RO.create(zelt.IPath.create("/board/mute"))
        threading.Thread(target=mute.get_value_as_uint32, daemon=True).start()
    elif case == "reading_in_a_loop_at_exit":
        # Threads that keep coming back from the library while it exits.
        def poll(value):
            while True:
                value.get_value_as_uint32()
        for vc in (1, 2):
            value = zelt.IScalVal_RO.create(zelt.IPath.create("/board/r%d" % vc))
            threading.Thread(target=poll, args=(value,), daemon=True).start()
        time.sleep(0.05)
    elif case == "released_before_exit":
        del dev, r0   # the stacks go while the interpreter still runs
    print("done", flush=True)
""")

EXIT_OUTPUT = {"exit_function_reads": "done\nlast 0x1234\n"}


@pytest.mark.parametrize("case", ["released_before_exit", "read_pending_at_exit", "reading_in_a_loop_at_exit",
                                  "exit_function_reads"])
def test_interpreter_exits_cleanly_with_live_network_devices(zelt_sim, case):
    sim = zelt_sim()
    mute = zelt_sim("--v1", "0", "--drop-requests", "1")
    for _ in range(3):  # the moment of exit varies from run to run
        start = time.monotonic()
        args = [sys.executable, "-c", EXIT_SCRIPT, str(sim.ports[0]), str(mute.ports[0]), case]
        result = subprocess.run(args, capture_output=True, text=True, timeout=20)
        assert (result.returncode, result.stdout, result.stderr) == (0, EXIT_OUTPUT.get(case, "done\n"), "")
        assert time.monotonic() - start < 5  # nobody waited for the pending read
