"""zelt capture's .npy and HDF5 files read back with NumPy and h5py, as an
analysis would read them: every byte is the simulator's test pattern of its
frame, and the HDF5 file says when and what was captured."""
import pathlib
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

import zelt_api_py

BOARD = pathlib.Path(__file__).resolve().parents[2] / "examples" / "board.yaml"
FRAME = 1000  # data bytes of the simulator's frames
HEADER, TAIL = 8, 1


def tool():
    """The zelt tool of the build tree holding the module."""
    return str(pathlib.Path(zelt_api_py.__file__).resolve().parents[1] / "tools" / "zelt")


def pattern(frame_bytes):
    """The simulator's test pattern for a frame whose first four bytes give its number."""
    n = int.from_bytes(frame_bytes[:4].tobytes(), "little")
    i = np.arange(len(frame_bytes))
    expected = ((n + i + (i >> 8) + (i >> 16)) % 256).astype(np.uint8)
    expected[:4] = np.frombuffer(n.to_bytes(4, "little"), np.uint8)[: len(frame_bytes)]
    return expected


@pytest.fixture
def capture(zelt_sim, tmp_path):
    """Runs zelt capture of examples/board.yaml's stream against a simulator."""
    sim = zelt_sim("--v2", 0, "--stream", 0, "--frame-size", FRAME, "--rate", 2000)
    ports = ["--port", "8192=%d" % sim.ports[0], "--port", "8200=%d" % sim.ports[1]]

    def run(*args, wait=True):
        command = [tool(), "capture", str(BOARD), "adc"] + [str(a) for a in args] + ports
        if not wait:
            return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
        return subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=tmp_path)

    return run


@pytest.mark.parametrize("dtype, samples", [("u1", np.dtype("u1")), ("<i2", np.dtype("<i2")), (">u4", np.dtype(">u4"))])
def test_npy_payloads_are_the_rows_of_a_2d_array_of_the_sample_type(capture, tmp_path, dtype, samples):
    r = capture("--count", 4, "--payload", "--format", "npy", "--dtype", dtype, "-o", "f.npy")
    assert r.returncode == 0, r.stderr
    a = np.load(tmp_path / "f.npy")
    assert a.dtype == samples and a.shape == (4, FRAME // samples.itemsize)
    for row in a:
        raw = np.frombuffer(row.tobytes(), np.uint8)
        assert (raw == pattern(raw)).all()


def test_npy_of_whole_frames_keeps_header_and_tail(capture, tmp_path):
    r = capture("--count", 3, "--format", "npy", "-o", "f.npy")
    assert r.returncode == 0, r.stderr
    a = np.load(tmp_path / "f.npy")
    assert a.dtype == np.uint8 and a.shape == (3, HEADER + FRAME + TAIL)
    for row in a:
        assert (row[HEADER:-TAIL] == pattern(row[HEADER:-TAIL])).all()
        assert row[-1] == 0x80  # the tail of a frame's last fragment


def test_a_frame_of_no_whole_samples_ends_the_capture_with_a_valid_file(capture, tmp_path):
    # A whole frame has an odd size: no 16-bit samples fit it.
    for fmt, name in [("npy", "f.npy"), ("hdf5", "f.h5")]:
        r = capture("--count", 3, "--format", fmt, "--dtype", "u2", "-o", name)
        assert r.returncode == 1
        assert r.stderr.endswith("zelt capture: a frame of %d bytes holds no whole number of <u2 samples\n"
                                 % (HEADER + FRAME + TAIL)), r.stderr
    assert np.load(tmp_path / "f.npy").shape == (0, 0)
    with h5py.File(tmp_path / "f.h5", "r") as f:
        assert len(f["frames"]) == 0 and "statistics" in f


def test_hdf5_holds_frames_receive_times_sizes_and_what_was_captured(capture, tmp_path):
    before = time.time()
    r = capture("--count", 5, "--payload", "--format", "hdf5", "--dtype", "<i2", "-o", "f.h5")
    after = time.time()
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "f.h5", "r") as f:
        assert h5py.check_vlen_dtype(f["frames"].dtype) == np.dtype("<i2")
        frames = f["frames"][:]
        assert len(frames) == 5
        for frame in frames:
            assert len(frame) == FRAME // 2
            raw = np.frombuffer(frame.astype("<i2").tobytes(), np.uint8)
            assert (raw == pattern(raw)).all()
        assert list(f["sizes"][:]) == [FRAME] * 5
        times = f["receive_times"][:]
        assert before <= times[0] and (np.diff(times) >= 0).all() and times[-1] <= after
        assert f["receive_times"].attrs["units"] == "s since 1970-01-01 UTC"
        assert (f.attrs["description_file"], f.attrs["stream_path"], f.attrs["payload"]) == (str(BOARD), "/fpga/adc", 1)
        stats = f["statistics"].attrs
        assert stats["framesRead"] == 5 and stats["framesAccepted"] >= 5
        assert list(stats)[:2] == ["port", "frameWindowSize"]  # in the stream's order
    # A big-endian sample type is declared as such.
    r = capture("--count", 1, "--payload", "--format", "hdf5", "--dtype", ">u4", "-o", "be.h5")
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "be.h5", "r") as f:
        assert h5py.check_vlen_dtype(f["frames"].dtype) == np.dtype(">u4")


def test_ctrl_c_completes_the_hdf5_file(capture, tmp_path):
    p = capture("--duration", 30, "--format", "hdf5", "-o", "f.h5", wait=False)
    # The file is made once Ctrl-C is taken; frames come from then on.
    for _ in range(200):
        if (tmp_path / "f.h5").exists():
            break
        time.sleep(0.05)
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    with h5py.File(tmp_path / "f.h5", "r") as f:
        n = len(f["frames"])
        assert n > 0 and len(f["sizes"]) == n and len(f["receive_times"]) == n
        assert list(f["sizes"][:]) == [HEADER + FRAME + TAIL] * n
        assert f["statistics"].attrs["framesRead"] == n
