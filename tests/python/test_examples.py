"""The Python examples run to completion; demo.py against a simulated board."""
import pathlib
import struct
import subprocess
import sys

import pytest

EXAMPLES_DIR = pathlib.Path(__file__).resolve().parents[2] / "examples"
# These talk to a board and get the simulator's port.
NEEDS_BOARD = {"demo.py"}
LOCAL_EXAMPLES = sorted(p for p in EXAMPLES_DIR.glob("*.py") if p.name not in NEEDS_BOARD)


def run(script, *args):
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("script", LOCAL_EXAMPLES, ids=[p.name for p in LOCAL_EXAMPLES])
def test_example_runs(script):
    result = run(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout


@pytest.mark.parametrize("version", ["v2", "v1"])
def test_demo_writes_the_simulated_board(zelt_sim, tmp_path, version):
    memory = tmp_path / "memory"
    memory.write_bytes(struct.pack("<I", 0x5A454C54))  # the id register
    sim = zelt_sim("--%s" % version, "0", "--mem-file", str(memory))
    extra = ["--v1"] if version == "v1" else []
    result = run(EXAMPLES_DIR / "demo.py", "--address", "127.0.0.1", "--port", str(sim.ports[0]), *extra)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "id          = 0x5a454c54" in result.stdout
    assert "# of reads  (OK)" in result.stdout
    assert "batch       = id=0x5a454c54, control=0x12300b, trim=-5, scratch=0x600dcafe, thresholds[7]=[800]" \
        in result.stdout

    image = memory.read_bytes()
    word = lambda offset: struct.unpack_from("<I", image, offset)[0]
    assert word(0x04) == 0x0012300B  # enable 1, mode 5, divider 0x123
    assert word(0x08) & 0x3FF == (-5) & 0x3FF
    assert struct.unpack_from("<8H", image, 0x10) == tuple(100 * (i + 1) for i in range(8))
    assert word(0x40) == 0x600DCAFE  # written by the batch after 0xDEADBEEF
    assert [word(0x1000 + 4 * i) for i in range(1024)] == [(i * 0x01010101) & 0xFFFFFFFF for i in range(1024)]
