#!/usr/bin/python3
"""Register reads through zelt-tango, against zelt-sim on loopback, in one run:

  direct     the register read through the module (IScalVal.read, readinto);
  tango      the same register read as a TANGO attribute through a DeviceProxy
             from zelt-tango, which reads it through the module;
  floor      a plain PyTango attribute with no hardware behind it (a constant
             of the same type and size), TANGO's own cost per request.

Cases: a 32-bit scalar 1000 times, a 1024-element spectrum 500 times, and 100
scalar registers spread over a board of 5000 (--board-registers) read with
read_attributes in one call against 100 single reads; each on a board behind the register protocol (zelt-sim) and on one in
the server's memory, where the hardware costs nothing. Each figure is the
best of a few rounds. Columns: t-d = tango - direct, what serving through
TANGO adds; t-d-f = that minus the floor, what the server adds beyond
TANGO's own request cost.

    PYTHONPATH=build/python /usr/bin/python3 bench/tango_bench.py [--build build] [--board-registers N]
"""
import argparse
import os
import pathlib
import select
import socket
import subprocess
import sys
import tempfile
import time

import numpy
import tango
import tango.server
import tango.test_context

import zelt_api_py as zelt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from sim_process import SimProcess  # noqa: E402

NREGS = 100
WAVE = 1024
WAVE_OFFSET = 0x10000
BOARD_SIZE = 0x20000
board_registers = 5000


def reg_name(i):
    return "r%04d" % i


def read_registers():
    """The NREGS registers read, spread evenly over the board's."""
    return [i * board_registers // NREGS for i in range(NREGS)]


def description(network):
    """The board: a 32-bit scalar, a spectrum and board_registers registers,
    behind the register protocol (network) or in process memory."""
    regs = "\n".join("      - {name: %s, offset: 0x%x}" % (reg_name(i), 0x100 + 4 * i) for i in range(board_registers))
    if network:
        top = "kind: network\n  address: 127.0.0.1\n  children:\n" \
              "    - {use: regs, name: regs, port: 8192, timeout-us: 100000}"
    else:
        top = "kind: mem\n  size: 0x%x\n  children:\n    - {use: regs, name: regs}" % BOARD_SIZE
    return """blocks:
  regs:
    kind: mmio
    size: 0x%x
    byte-order: LE
    children:
      - {name: scalar, offset: 0x0}
      - {name: wave, offset: 0x%x, count: %d}
%s
device:
  name: board
  %s
""" % (BOARD_SIZE, WAVE_OFFSET, WAVE, regs, top)


class Floor(tango.server.Device):
    """Attributes with nothing behind them."""

    wave_value = numpy.zeros(WAVE, numpy.uint32)

    @tango.server.attribute(dtype=tango.CmdArgType.DevULong)
    def scalar(self):
        return 0

    @tango.server.attribute(dtype=(tango.CmdArgType.DevULong,), max_dim_x=WAVE)
    def wave(self):
        return self.wave_value


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, ready, timeout=20):
    """A process started with args, once it has printed the text ready."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen, end = b"", time.monotonic() + timeout
    while ready.encode() not in seen:
        r, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 4096) if r else b""
        if not chunk:
            proc.kill()
            raise RuntimeError("%s did not start: %r" % (args[0], seen))
        seen += chunk
    return proc, seen.decode()


def per_call(fn, n, rounds=5):
    """The best time per call of fn over rounds of n calls, in microseconds."""
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    return best * 1e6


class Server:
    """zelt-tango serving a description text, without a database on 127.0.0.1."""

    def __init__(self, build, tmp, name, text, overrides):
        path = pathlib.Path(tmp) / (name + ".yaml")
        path.write_text(text)
        self.tcp = free_tcp_port()
        self.name = name
        self.proc, _ = start([str(build / "tools" / "zelt-tango"), str(path)] + overrides +
                             [name, "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.tcp, "-nodb",
                              "-dlist", "bench/%s/1" % name], "Ready to accept request")

    def proxy(self, device):
        return tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.tcp, device))

    def stop(self):
        self.proxy("dserver/zelt-tango/" + self.name).command_inout("Kill")
        self.proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build directory (default: build)")
    parser.add_argument("--board-registers", type=int, default=board_registers,
                        help="registers on the board (default: %d), at most %d" % (board_registers, 0x3fc0))
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    globals()["board_registers"] = args.board_registers

    sim = SimProcess(["--v2", 0, "--mem-size", BOARD_SIZE])
    port = sim.port
    servers = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            servers.append(Server(build, tmp, "sim", description(True), ["--port=8192=%d" % port]))
            servers.append(Server(build, tmp, "memory", description(False), []))
        with tango.test_context.DeviceTestContext(Floor, host="127.0.0.1", process=True) as floor:
            print("us per read                  %8s %8s %8s %8s %8s"
                  % ("direct", "tango", "floor", "t-d", "t-d-f"))
            for server, top in zip(servers, [zelt.loadDescriptionText(description(True), ports={8192: port}),
                                             zelt.loadDescriptionText(description(False))]):
                run(server.name, server.proxy("bench/%s/1" % server.name), floor, top)
    finally:
        for server in servers:
            server.stop()
        sim.stop()
    return 0


def run(label, board, floor, top):
    scalar = zelt.IScalVal.create(top.findByName("regs/scalar"))
    wave = zelt.IScalVal.create(top.findByName("regs/wave"))
    buf = numpy.empty(WAVE, numpy.uint32)
    regs = [zelt.IScalVal.create(top.findByName("regs/" + reg_name(i))) for i in read_registers()]
    names = ["regs_" + reg_name(i) for i in read_registers()]

    rows = [
        ("scalar, 1000 reads", per_call(scalar.read, 1000), per_call(lambda: board.regs_scalar, 1000),
         per_call(lambda: floor.scalar, 1000)),
        ("%d-spectrum, 500 reads" % WAVE, per_call(lambda: wave.readinto(buf), 500),
         per_call(lambda: board.regs_wave, 500), per_call(lambda: floor.wave, 500)),
    ]
    for what, direct, through, base in rows:
        print("%-28s %8.1f %8.1f %8.1f %8.1f %8.1f" % ("%s: %s" % (label, what), direct, through, base,
                                                        through - direct, through - direct - base))
    single = per_call(lambda: [board.read_attribute(n) for n in names], 1)
    batch = per_call(lambda: board.read_attributes(names), 1)
    direct = per_call(lambda: [r.read() for r in regs], 1)

    def batched():
        b = zelt.Batch()
        for r in regs:
            b.read(r)
        b.dispatch()
    in_batch = per_call(batched, 1)
    print("%s: %d of %d registers: direct %.0f us, in one zelt.Batch %.0f us, %d single reads %.0f us, "
          "read_attributes %.0f us (%.1fx faster)"
          % (label, NREGS, board_registers, direct, in_batch, NREGS, single, batch, single / batch))


if __name__ == "__main__":
    sys.exit(main())
