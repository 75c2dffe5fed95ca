#!/usr/bin/python3
"""Array reads from Python, four ways, against the native library in the same
run:

  get_value_as_uint32  the list form, (count, list of ints);
  read                 the natural form, a list of ints;
  readinto             the buffer form, into a preallocated NumPy array;
  native C++           getVal into a native array (bench/values_bench,
                       BM_MemoryRead and BM_NetworkRead), the floor.

  memory   65536 32-bit elements of a block in a memory device;
  network  1024 32-bit elements behind the register protocol (V2) from
           zelt-sim on loopback (the same simulator serves the C++ program).

Both arrays are cacheable, so every read is one block request. The Python
forms are measured in turns before and after the C++ program (the best
window of each counts), so that load from other programs meets them alike.
Prints microseconds per read and each form's ratio to the native read.

    PYTHONPATH=build/python /usr/bin/python3 bench/values_bench.py [--build build]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy

import zelt_api_py as zelt

# The tests' simulator process helper.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from sim_process import SimProcess  # noqa: E402

MEMORY_ELEMENTS = 65536
NETWORK_ELEMENTS = 1024
NETWORK_OFFSET = 0x1000
TIMEOUT_US = 100000


def cacheable_words(name):
    f = zelt.IIntField.create(name)
    f.setCacheable(zelt.IField.WT_CACHEABLE)
    return f


def memory_array():
    block = zelt.IMMIODev.create("block", 4 * MEMORY_ELEMENTS, zelt.LE)
    block.addAtAddress(cacheable_words("samples"), 0, MEMORY_ELEMENTS)
    mem = zelt.IMemDev.create("mem", 4 * MEMORY_ELEMENTS)
    mem.addAtAddress(block)
    return zelt.IScalVal_RO.create(zelt.IPath.create(mem).findByName("block/samples"))


def network_array(port):
    regs = zelt.IMMIODev.create("regs", NETWORK_OFFSET + 4 * NETWORK_ELEMENTS, zelt.LE)
    regs.addAtAddress(cacheable_words("samples"), NETWORK_OFFSET, NETWORK_ELEMENTS)
    board = zelt.INoQvlDev.create("board", "127.0.0.1")
    board.addAtAddress(regs, zelt.INoQvlDev.TKV_UDP_V2, port, TIMEOUT_US)
    return zelt.IScalVal_RO.create(zelt.IPath.create(board).findByName("regs/samples"))


def forms(value):
    n = value.getNelms()
    out = numpy.empty(n, numpy.uint32)
    return {
        "get_value_as_uint32": lambda: value.get_value_as_uint32(n),
        "read": value.read,
        "readinto": lambda: value.readinto(out),
    }


def seconds_per_call(op, seconds):
    """The best of five windows, after a warm-up."""
    for _ in range(20):
        op()
    best = 1e9
    for _ in range(5):
        n = 0
        t0 = time.perf_counter()
        deadline = t0 + seconds / 5
        while True:
            op()
            n += 1
            t = time.perf_counter()
            if t >= deadline:
                break
        best = min(best, (t - t0) / n)
    return best


def native_seconds(bench, port, repetitions):
    """Seconds per read of BM_MemoryRead and BM_NetworkRead: the best
    repetition of each."""
    env = dict(os.environ, ZELT_BENCH_SIM_PORT=str(port))
    out = subprocess.run([str(bench), "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions],
                         capture_output=True, text=True, check=True, env=env).stdout
    best = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = run["name"].split("/")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[run["time_unit"]]
        best[name] = min(best.get(name, 1e9), run["real_time"] * scale)
    return best["BM_MemoryRead"], best["BM_NetworkRead"]


def main(argv):
    parser = argparse.ArgumentParser(description="Python array reads against the native library.")
    parser.add_argument("--build", default=str(pathlib.Path(__file__).resolve().parents[1] / "build"),
                        help="the build directory (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=1.0, help="measuring time per form and turn")
    args = parser.parse_args(argv)
    build = pathlib.Path(args.build)

    os.environ["ZELT_SIM"] = str(build / "tools" / "zelt-sim")
    sim = SimProcess(["--v2", 0, "--mem-size", 65536])
    try:
        cases = {"memory": forms(memory_array()), "network": forms(network_array(sim.port))}
        measured = {(c, f): seconds_per_call(op, args.seconds / 2) for c, ops in cases.items() for f, op in ops.items()}
        memory_native, network_native = native_seconds(build / "bench" / "values_bench", sim.port, 5)
        for (c, f), t in measured.items():
            measured[c, f] = min(t, seconds_per_call(cases[c][f], args.seconds / 2))
    finally:
        sim.stop()

    natives = {"memory": memory_native, "network": network_native}
    print("%-22s %14s %8s   %14s %8s" % ("", "memory 65536", "", "network 1024", ""))
    print("%-22s %14s %8s   %14s %8s" % ("form", "us/read", "/native", "us/read", "/native"))
    for form in ["get_value_as_uint32", "read", "readinto"]:
        print("%-22s %14.1f %8.2f   %14.1f %8.2f" % (
            form, measured["memory", form] * 1e6, measured["memory", form] / memory_native,
            measured["network", form] * 1e6, measured["network", form] / network_native))
    print("%-22s %14.1f %8.2f   %14.1f %8.2f" % ("native C++", memory_native * 1e6, 1.0, network_native * 1e6, 1.0))
    print("targets: readinto within 1.30 (memory) and 1.10 (network) of native")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
