"""zelt-sim, the simulated hardware (register protocol and streams), as a process of a test."""
import os
import pathlib
import select
import subprocess

import zelt_api_py

# A register time-out for clients of a simulator: replies from one built with
# a sanitizer, on a busy machine, can take longer than the default time-out
# allows for with all its retries.
SIM_TIMEOUT_US = 200000


def program():
    """zelt-sim from $ZELT_SIM, else from the build tree holding the module."""
    if os.environ.get("ZELT_SIM"):
        return os.environ["ZELT_SIM"]
    return str(pathlib.Path(zelt_api_py.__file__).resolve().parents[1] / "tools" / "zelt-sim")


class SimProcess:
    """A running zelt-sim, started with command-line options.

    ports      the listening ports, in the order of the --v1/--v2/--stream options
    kinds      what each of them serves: "v1", "v2" or "stream"
    versions   the register protocol version served on each of them (0 for a stream)
    port       the first port
    stop()     ends it with SIGTERM and returns its exit code; afterwards
               output holds what it printed after its first line (counters)
    """

    def __init__(self, args):
        self.args = [str(a) for a in args]
        self.output = ""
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

    def stop(self):
        if self._proc.returncode is None:
            self._proc.terminate()
            rest, _ = self._proc.communicate(timeout=10)
            self.output = rest.decode(errors="replace")
        return self._proc.returncode
