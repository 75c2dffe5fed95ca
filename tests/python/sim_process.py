"""zelt-sim, the simulated hardware (register protocol and streams), as a process of a test,
and what the test sees of it: its memory file, its datagram log and its counters."""
import mmap
import os
import pathlib
import re
import select
import struct
import subprocess

import zelt_api_py

# A register time-out for clients of a simulator: replies from one built with
# a sanitizer, on a busy machine, can take longer than the default time-out
# allows for with all its retries.
SIM_TIMEOUT_US = 200000
# Retries of such a client that bridge a stall of seconds: once the client
# has measured loopback round trips its waits shrink to a few milliseconds
# and grow by about a ninth per expiry, so that a few retries bridge only
# tens of milliseconds. Sanitizer builds stall a thread (the simulator's, or
# the one reading the replies) for a few hundred milliseconds now and then.
STALL_PROOF_RETRIES = 40


def program():
    """zelt-sim from $ZELT_SIM, else from the build tree holding the module."""
    if os.environ.get("ZELT_SIM"):
        return os.environ["ZELT_SIM"]
    return str(pathlib.Path(zelt_api_py.__file__).resolve().parents[1] / "tools" / "zelt-sim")


class SimMemory:
    """A memory file of the simulator, mapped shared: the test sees what the
    simulator writes into it at once, and the simulator what the test writes.

    read(offset, fmt)            the values struct-packed at offset (a single one
                                 alone, else a list)
    write(offset, fmt, *values)  packs them there
    word(offset), set_word(offset, value)
                                 a 32-bit word, stored little-endian as in the
                                 simulator's memory image
    """

    def __init__(self, path):
        with open(path, "r+b") as f:
            self._map = mmap.mmap(f.fileno(), 0)

    def read(self, offset, fmt):
        values = struct.unpack_from(fmt, self._map, offset)
        return values[0] if len(values) == 1 else list(values)

    def write(self, offset, fmt, *values):
        struct.pack_into(fmt, self._map, offset, *values)

    def word(self, offset):
        return self.read(offset, "<I")

    def set_word(self, offset, value):
        self.write(offset, "<I", value)

    def close(self):
        self._map.close()


def read_log(path, direction, kind=None):
    """The datagrams (bytes) that a simulator's --log file holds in one
    direction, "rx" (received) or "tx" (sent), of all ports or of one kind
    ("v1", "v2" or "stream")."""
    datagrams = []
    for line in pathlib.Path(path).read_text().splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == direction and kind in (None, fields[1]):
            datagrams.append(bytes.fromhex(fields[2] if len(fields) > 2 else ""))
    return datagrams


class SimProcess:
    """A running zelt-sim, started with command-line options.

    ports      the listening ports, in the order of the --v1/--v2/--stream options
    kinds      what each of them serves: "v1", "v2" or "stream"
    versions   the register protocol version served on each of them (0 for a stream)
    port       the first port
    memory     its --mem-file as a SimMemory (mapped at the first use)
    log(direction, kind=None)
               the datagrams of its --log file, as read_log gives them
    stop()     ends it with SIGTERM and returns its exit code; afterwards
               output holds what it printed after its first line (counters)
    counter(name)
               after stop(), one counter summed over the ports' counter lines
    """

    def __init__(self, args):
        self.args = [str(a) for a in args]
        self.output = ""
        self._memory = None
        self._proc = subprocess.Popen([program()] + self.args, stdout=subprocess.PIPE)
        line = self._first_line(timeout=10)
        fields = line.split()
        if fields[:2] != ["zelt-sim", "listening"] or len(fields) < 3:
            code = self.stop()
            raise RuntimeError("zelt-sim did not start (first line %r, exit code %s)" % (line, code))
        self.kinds = [f.split(":")[0] for f in fields[2:]]
        self.versions = [int(k[1:]) if k in ("v1", "v2") else 0 for k in self.kinds]
        self.ports = [int(f.split(":")[1]) for f in fields[2:]]

    def _first_line(self, timeout):
        # Byte by byte, so nothing after the line is taken from the pipe.
        fd = self._proc.stdout.fileno()
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], timeout)
            chunk = os.read(fd, 1) if ready else b""
            if not chunk:
                break
            line += chunk
        return line.decode(errors="replace").strip()

    @property
    def port(self):
        return self.ports[0]

    def _option(self, name):
        """The value given to option name (the last one, if given more than once)."""
        values = [b for a, b in zip(self.args, self.args[1:]) if a == name]
        if not values:
            raise RuntimeError("zelt-sim was started without %s" % name)
        return values[-1]

    @property
    def memory(self):
        if self._memory is None:
            self._memory = SimMemory(self._option("--mem-file"))
        return self._memory

    def log(self, direction, kind=None):
        return read_log(self._option("--log"), direction, kind)

    def counter(self, name):
        return sum(int(n) for n in re.findall(r" %s ([0-9]+)" % re.escape(name), self.output))

    def stop(self):
        if self._memory is not None:
            self._memory.close()
            self._memory = None
        if self._proc.returncode is None:
            self._proc.terminate()
            rest, _ = self._proc.communicate(timeout=10)
            self.output = rest.decode(errors="replace")
        return self._proc.returncode
