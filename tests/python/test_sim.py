"""The zelt_sim fixture, met with a hand-written socket + struct client."""
import socket
import struct

import pytest


def ask(port, request):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(request, ("127.0.0.1", port))
        return s.recv(2048)


@pytest.mark.parametrize("version, fmt, header", [(2, "<", ()), (1, ">", (7 << 24,))], ids=["V2", "V1"])
def test_write_then_read_one_word(zelt_sim, tmp_path, version, fmt, header):
    sim = zelt_sim("--v%d" % version, 0, "--mem-file", tmp_path / "mem", "--mem-size", 4096)
    assert sim.versions == [version]
    ident = 7 << 24 | 0x123
    write = struct.pack(fmt + "%dI" % (len(header) + 4), *header, ident, 1 << 30 | 0x10, 0xCAFEF00D, 0)
    assert ask(sim.port, write) == write[:-4] + struct.pack(fmt + "I", 0)
    # The memory holds each word little-endian, whatever the wire order.
    assert (tmp_path / "mem").read_bytes()[0x40:0x44] == struct.pack("<I", 0xCAFEF00D)
    read = struct.pack(fmt + "%dI" % (len(header) + 4), *header, ident, 0x10, 0, 0)
    reply = ask(sim.port, read)
    assert struct.unpack(fmt + "%dI" % (len(header) + 4), reply)[len(header):] == (ident, 0x10, 0xCAFEF00D, 0)


def test_ports_in_order_and_clean_stop(zelt_sim):
    sim = zelt_sim("--v2", 0, "--v1", 0)
    assert sim.versions == [2, 1]
    assert all(sim.ports)
    assert sim.stop() == 0
    assert "zelt-sim v1:%d received 0" % sim.ports[1] in sim.output


def test_bad_option_raises(zelt_sim):
    with pytest.raises(RuntimeError, match="did not start"):
        zelt_sim("--mem-size", 6)


def test_kit_shows_the_memory_the_log_and_the_counters(zelt_sim, tmp_path):
    sim = zelt_sim("--v2", 0, "--mem-file", tmp_path / "mem", "--mem-size", 4096, "--log", tmp_path / "log")
    sim.memory.set_word(0x40, 0xCAFEF00D)
    read = struct.pack("<4I", 0x123, 0x10, 0, 0)
    reply = ask(sim.port, read)
    assert struct.unpack("<4I", reply) == (0x123, 0x10, 0xCAFEF00D, 0)
    sim.memory.write(0x44, "<H", 0xBEEF)
    assert (tmp_path / "mem").read_bytes()[0x40:0x46] == bytes.fromhex("0df0feca efbe")
    assert sim.stop() == 0
    assert (sim.log("rx"), sim.log("tx", "v2"), sim.log("tx", "v1")) == ([read], [reply], [])
    assert (sim.counter("received"), sim.counter("sent"), sim.counter("malformed")) == (1, 1, 0)
