#!/usr/bin/python3
"""Single-register reads from Python over the register protocol (V2), against
zelt-sim on loopback:

  library   get_value_as_uint32() of a 32-bit register behind a network device;
  by hand   a minimal Python client: a connected socket, struct, identifier check;
  raw C     the raw C++ client of bench/tkv_bench (BM_Raw/4, one thread),
            measured by running that program in the same run, which also
            gives the native library's figure (BM_Lib/4, one thread).

The Python clients are measured in turns before and after the C++ program
(the best window of each counts), so that load from other programs meets
them alike. Prints transactions/s, MB/s and the library's ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/tkv_bench.py [--build build]
"""
import argparse
import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time

import zelt_api_py as zelt

# The tests' simulator process helper.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from sim_process import SimProcess  # noqa: E402

REG_OFFSET = 0x10


def library_read(port):
    dev = zelt.INoQvlDev.create("board", "127.0.0.1")
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("reg"), REG_OFFSET)
    dev.addAtAddress(regs, zelt.INoQvlDev.TKV_UDP_V2, port, 100000)
    reg = zelt.IScalVal_RO.create(zelt.IPath.create(dev).findByName("regs/reg"))
    return lambda: reg.get_value_as_uint32()


def hand_written_read(port):
    """One V2 read request (identifier, address, size - 1, zero), the reply
    checked for its size and identifier; sent again after a time-out."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("127.0.0.1", port))
    sock.settimeout(0.2)
    state = {"tid": 0}
    request = struct.Struct("<4I")
    reply = struct.Struct("<4I")

    def read():
        tid = state["tid"] = (state["tid"] + 1) & 0xFFFFFF
        message = request.pack(tid, REG_OFFSET // 4, 0, 0)
        while True:
            sock.send(message)
            try:
                while True:
                    data = sock.recv(1472)
                    if len(data) == reply.size:
                        ident, _, value, status = reply.unpack(data)
                        if ident == tid:
                            if status:
                                raise RuntimeError("status %d" % status)
                            return value
            except socket.timeout:
                continue

    return read


def rate(op, seconds):
    """Calls/s: the best of three windows after a warm-up."""
    for _ in range(2000):
        op()
    best = 0.0
    for _ in range(3):
        n = 0
        t0 = time.perf_counter()
        deadline = t0 + seconds / 3
        while True:
            for _ in range(200):
                op()
            n += 200
            t = time.perf_counter()
            if t >= deadline:
                break
        best = max(best, n / (t - t0))
    return best


def native_rates(bench):
    """items_per_second of the raw C++ client and of the native library, one
    thread, 4-byte reads."""
    out = subprocess.run([str(bench), "--benchmark_filter=^BM_(Raw|Lib)/4/real_time/threads:1$",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    runs = {r["name"].split("/")[0]: r["items_per_second"] for r in json.loads(out)["benchmarks"]}
    return runs["BM_Raw"], runs["BM_Lib"]


def main(argv):
    parser = argparse.ArgumentParser(description="Python single-register reads against the raw clients.")
    parser.add_argument("--build", default=str(pathlib.Path(__file__).resolve().parents[1] / "build"),
                        help="the build directory (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=1.5, help="measuring time per client")
    args = parser.parse_args(argv)
    build = pathlib.Path(args.build)

    os.environ["ZELT_SIM"] = str(build / "tools" / "zelt-sim")
    sim = SimProcess(["--v2", 0])
    try:
        clients = [library_read(sim.port), hand_written_read(sim.port)]
        lib, hand = [rate(op, args.seconds / 2) for op in clients]
        raw, native = native_rates(build / "bench" / "tkv_bench")
        lib, hand = [max(before, rate(op, args.seconds / 2)) for before, op in zip((lib, hand), clients)]
    finally:
        sim.stop()

    print("%-38s %12s %8s" % ("4-byte register reads, one thread", "tx/s", "MB/s"))
    for name, r in [("raw C++ client (bench/tkv_bench)", raw), ("native library (bench/tkv_bench)", native),
                    ("hand-written Python client", hand), ("library from Python", lib)]:
        print("%-38s %12.0f %8.3f" % (name, r, r * 4 / 1e6))
    print("library from Python / raw C++       %6.3f" % (lib / raw))
    print("library from Python / hand-written  %6.3f" % (lib / hand))
    print("library from Python / native        %6.3f" % (lib / native))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
