"""zelt.Batch: reads and writes of many registers run together. Each handle
gives what the value's own method gives; errors belong to their items."""
import array
import threading

import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US, STALL_PROOF_RETRIES

V1 = zelt.INoQvlDev.TKV_UDP_V1
V2 = zelt.INoQvlDev.TKV_UDP_V2


def register_block():
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("word"), 0, 64)
    regs.addAtAddress(zelt.IIntField.create("neg", 12, True, 4), 0, 64, 4)
    regs.addAtAddress(zelt.IIntField.create("one"), 0x80)
    return regs


def values(dev):
    path = zelt.IPath.create(dev)
    return {name: zelt.IScalVal.create(path.findByName("regs/" + name)) for name in ("word", "neg", "one")}


@pytest.fixture
def boards(zelt_sim, unique_name, tmp_path):
    """Two simulated boards (V2 and V1) and a memory device, each holding
    the same register block."""
    found = []
    for i, version in enumerate((V2, V1)):
        flag = "--v2" if version == V2 else "--v1"
        sim = zelt_sim(flag, "0", "--mem-size", "256", "--mem-file", str(tmp_path / ("mem%d" % i)))
        dev = zelt.INoQvlDev.create(unique_name("board"), "127.0.0.1")
        dev.addAtAddress(register_block(), version, sim.ports[0], SIM_TIMEOUT_US, STALL_PROOF_RETRIES)
        found.append(values(dev))
    mem = zelt.IMemDev.create(unique_name("mem"), 0x100)
    mem.addAtAddress(register_block())
    found.append(values(mem))
    return found


def test_handles_give_what_the_values_own_methods_give(boards):
    for i, v in enumerate(boards):
        v["word"].write([i * 100 + k for k in range(64)])
    b = zelt.Batch()
    reads = [(v, b.read(v["word"]), b.read(v["word"], zelt.IndexRange(3)), b.read(v["neg"], zelt.IndexRange(0, 1)),
              b.read(v["one"])) for v in boards]
    assert len(b) == 12
    b.dispatch()
    assert len(b) == 0
    for v, whole, third, negs, one in reads:
        assert whole.done
        assert whole.value == v["word"].read()
        assert third.value == v["word"].read(zelt.IndexRange(3))
        assert negs.value == v["neg"].read(zelt.IndexRange(0, 1))
        assert one.value == v["one"].read()
        assert isinstance(one.value, int)


def test_writes_and_readinto_in_a_with_block_keep_their_order(boards):
    bufs = [array.array("I", [0] * 4) for _ in boards]
    with zelt.Batch() as b:
        written = [b.write(v["word"], [7, 8, 9, 10], zelt.IndexRange(0, 3)) for v in boards]
        # After the write of the same bytes, so it sees the new values.
        into = [b.readinto(v["word"], buf, zelt.IndexRange(0, 3)) for v, buf in zip(boards, bufs)]
        negs = [b.read(v["neg"], zelt.IndexRange(0)) for v in boards]
        b.write(boards[0]["neg"], -1, zelt.IndexRange(1))
        after = b.read(boards[0]["word"], zelt.IndexRange(1))
    assert [h.value for h in written] == [4, 4, 4]
    assert [h.value for h in into] == [4, 4, 4]
    assert [list(buf) for buf in bufs] == [[7, 8, 9, 10]] * 3
    assert [h.value for h in negs] == [[0]] * 3  # 7 >> 4
    assert after.value == [0xFFF8]  # bits 4..15 set, the low nibble of 8 kept


def test_a_block_that_raises_dispatches_nothing(boards):
    word = boards[2]["word"]
    word.write(0)
    with pytest.raises(KeyError):
        with zelt.Batch() as b:
            h = b.write(word, 5)
            raise KeyError("stop")
    assert word.read() == [0] * 64
    with pytest.raises(zelt.InvalidArgError, match="not been dispatched"):
        h.value
    assert not h.done


def test_bad_values_raise_when_added(boards):
    b = zelt.Batch()
    with pytest.raises(OverflowError, match="does not fit"):
        b.write(boards[0]["neg"], 5000)
    with pytest.raises(TypeError, match="must not be None"):
        b.read(None)
    with pytest.raises(TypeError, match="buffer protocol"):
        b.readinto(boards[0]["word"], 5)
    with pytest.raises(zelt.InvalidArgError, match="out of range"):
        b.read(boards[0]["word"], zelt.IndexRange(70))
    assert len(b) == 0


def test_a_dead_board_fails_its_items_only(boards, unique_name):
    import socket
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    dead_dev = zelt.INoQvlDev.create(unique_name("dead"), "127.0.0.1")
    dead_dev.addAtAddress(register_block(), V2, silent.getsockname()[1], 2000, 1)
    dead = values(dead_dev)
    b = zelt.Batch()
    first = b.read(dead["one"])
    live = [b.write(v["one"], 42) for v in boards]
    later = b.write(dead["one"], 1)
    check = [b.read(v["one"]) for v in boards]
    with pytest.raises(zelt.IOError):
        b.dispatch()
    assert [h.value for h in live] == [1, 1, 1]
    assert [h.value for h in check] == [42, 42, 42]
    for h in (first, later):
        assert h.done
        with pytest.raises(zelt.IOError):
            h.value
    silent.close()


def test_dispatch_lets_other_threads_run(boards, unique_name):
    import socket
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    dead_dev = zelt.INoQvlDev.create(unique_name("dead"), "127.0.0.1")
    dead_dev.addAtAddress(register_block(), V2, silent.getsockname()[1], 100000, 1)
    b = zelt.Batch()
    b.read(values(dead_dev)["one"])
    rounds = []
    started = threading.Event()
    stop = threading.Event()

    def other():
        # Reads of a live board while the main thread waits for the dead one.
        started.wait()
        while not stop.is_set():
            boards[0]["one"].read()
            rounds.append(1)

    t = threading.Thread(target=other)
    t.start()
    try:
        started.set()
        with pytest.raises(zelt.IOError):
            b.dispatch()
        during = len(rounds)
    finally:
        stop.set()
        t.join()
        silent.close()
    assert during > 0
