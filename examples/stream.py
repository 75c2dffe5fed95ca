#!/usr/bin/python3
"""Receives the frames of a data stream in Python and checks every byte.

The hardware is zelt-sim's stream port, whose frames carry a test pattern:
frame n holds n (little-endian) in its bytes 0..3 and
(n + i + (i >> 8) + (i >> 16)) mod 256 in every byte i from 4 on. Each frame
arrives as the depacketizer delivers it: the 8-byte header of its first
fragment, the data, and the 1-byte tail of its last fragment. Frames are read
with readinto into one preallocated buffer, so nothing is allocated per frame.
A progress line shows the frames, the data rate and the frames lost (gaps in
n); a header, data byte or tail that is not what the simulator sent makes the
program fail.

Without --port the program starts its own simulator (from the build tree next
to the module, or $ZELT_SIM) and runs briefly. Run with the module on the path:
    PYTHONPATH=build/python /usr/bin/python3 examples/stream.py --seconds 5
or against a simulator (or hardware sending the same pattern) of your own:
    zelt-sim --stream 8193 --frame-size 8192 --rate 5000 &
    PYTHONPATH=build/python /usr/bin/python3 examples/stream.py --port 8193
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

import zelt_api_py as zelt

HEADER, TAIL = 8, 1


class Pattern:
    """The expected data of frame n, made from 256 precomputed variants."""

    def __init__(self, size):
        self.size = size
        self._base = bytes((i + (i >> 8) + (i >> 16)) & 0xFF for i in range(size))
        self._variants = {}

    def data(self, n):
        """The bytes from 4 on (bytes 0..3 are n itself)."""
        low = n & 0xFF
        if low not in self._variants:
            table = bytes((k + low) & 0xFF for k in range(256))
            self._variants[low] = self._base.translate(table)[4:]
        return self._variants[low]


def header_is_right(buf, n):
    """Version 0, the 12-bit frame number of frame n, fragment number 0."""
    frame_no = buf[0] >> 4 | buf[1] << 4
    return buf[0] & 0xF == 0 and frame_no == n & 0xFFF and buf[2:5] == b"\0\0\0"


def start_simulator(frame_size, rate):
    program = os.environ.get("ZELT_SIM") or str(
        pathlib.Path(zelt.__file__).resolve().parents[1] / "tools" / "zelt-sim")
    sim = subprocess.Popen([program, "--stream", "0", "--frame-size", str(frame_size), "--rate", str(rate)],
                           stdout=subprocess.PIPE, text=True)
    first = sim.stdout.readline().split()  # "zelt-sim listening stream:PORT"
    return sim, int(first[2].split(":")[1])


def open_stream(host, port):
    """/fpga/data: a stream child of a network device placed into the root."""
    fpga = zelt.INoQvlDev.create("fpga", host)
    # Room for bursts: a frame leaves the hardware as one burst of fragments.
    fpga.addAtStream(zelt.IField.create("data"), port, timeoutUs=100000, inQDepth=1024, outQDepth=64)
    zelt.IDev.getRootDev().addAtAddress(fpga)
    return zelt.IStream.create(zelt.IPath.create("/fpga/data"))


def receive(stream, frame_size, seconds):
    pattern = Pattern(frame_size)
    buf = bytearray(HEADER + frame_size + TAIL)
    frames = drops = bad = 0
    last = None
    start = shown = time.monotonic()
    end = start + seconds
    tty = sys.stdout.isatty()
    while True:
        now = time.monotonic()
        if now >= end:
            break
        got = stream.readinto(buf, 200000)
        if got == 0:
            continue  # nothing within 200 ms
        frames += 1
        n = int.from_bytes(buf[HEADER:HEADER + 4], "little")
        if (got != len(buf) or not header_is_right(buf, n) or buf[-1] != 0x80
                or buf[HEADER + 4:HEADER + frame_size] != pattern.data(n)):
            bad += 1
        if last is not None and n > last + 1:
            drops += n - last - 1
        last = n
        if now - shown >= 0.5:
            shown = now
            line = "frames %8d  %8.1f MB/s  drops %d  bad %d" % (
                frames, frames * frame_size / (now - start) / 1e6, drops, bad)
            print("\r" + line if tty else line, end="" if tty else "\n", flush=True)
    elapsed = time.monotonic() - start
    if tty:
        print()
    return frames, frames * frame_size / elapsed / 1e6, drops, bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="the hardware's IPv4 address")
    parser.add_argument("--port", type=int, help="its stream port (default: start a simulator)")
    parser.add_argument("--frame-size", type=int, default=8192, help="data bytes per frame")
    parser.add_argument("--rate", type=float, default=2000, help="frames per second of the simulator started")
    parser.add_argument("--seconds", type=float, default=1.5, help="how long to receive")
    args = parser.parse_args()

    sim = None
    port = args.port
    if port is None:
        sim, port = start_simulator(args.frame_size, args.rate)
    try:
        stream = open_stream(args.host, port)
        frames, mbps, drops, bad = receive(stream, args.frame_size, args.seconds)
    finally:
        if sim:
            sim.terminate()
            sim.wait()
    print("received %d frames of %d bytes (%.1f MB/s), %d lost, %d with wrong bytes" %
          (frames, args.frame_size, mbps, drops, bad))
    return 0 if frames > 0 and bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
