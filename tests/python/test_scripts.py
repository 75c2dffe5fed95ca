"""The development scripts' output: a quiet build that shows its failures, and
test stages shown as a progress line with every failure in full."""
import pathlib
import subprocess

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

CTEST_OUTPUT = """\
Test project /x/build
      Start  1: A.Passes
      Start  2: A.Fails
1/3 Test  #1: A.Passes .........   Passed    0.01 sec
      Start  3: A.AlsoPasses
2/3 Test  #2: A.Fails ..........***Failed    0.10 sec
[ RUN      ] A.Fails
a_test.cc:12: Failure

Expected equality of these values
[  FAILED  ] A.Fails (0 ms)
3/3 Test  #3: A.AlsoPasses .....   Passed    0.01 sec

67% tests passed, 1 tests failed out of 3

Label Time Summary:
a_test    =   0.02 sec*proc (3 tests)

Total Test time (real) =   0.20 sec

The following tests FAILED:
\t  2 - A.Fails (Failed)
Errors while running CTest
"""

PYTEST_OUTPUT = """\
........................................................................ [ 50%]
.....F.................................sss.............................. [100%]
=================================== FAILURES ===================================
___________________________________ test_x ____________________________________
>       assert 0
E       assert 0
1 failed, 140 passed, 3 skipped in 3.21s
"""


def progress(kind, text):
    return subprocess.run(["awk", "-v", "kind=" + kind, "-v", "tty=0", "-f", str(SCRIPTS / "test-progress.awk")],
                          input=text, capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("kind,text,shown,hidden", [
    ("ctest", CTEST_OUTPUT,
     "C++ tests: 1 of 3 run, 0 failed\n"
     "2/3 Test  #2: A.Fails ..........***Failed    0.10 sec\n"
     "[ RUN      ] A.Fails\na_test.cc:12: Failure\n\nExpected equality of these values\n[  FAILED  ] A.Fails (0 ms)\n"
     "C++ tests: 3 of 3 run, 1 failed\n"
     "67% tests passed, 1 tests failed out of 3\n"
     "The following tests FAILED:\n\t  2 - A.Fails (Failed)\nErrors while running CTest\n",
     ["Passed", "Start", "Label Time", "Total Test time"]),
    ("pytest", PYTEST_OUTPUT,
     "Python tests: 50% run, 0 failed\nPython tests: 100% run, 1 failed\n" + PYTEST_OUTPUT.split("\n", 2)[2],
     ["....."]),
], ids=["ctest", "pytest"])
def test_test_stages_show_progress_and_every_failure_in_full(kind, text, shown, hidden):
    out = progress(kind, text)
    assert out == shown
    for h in hidden:
        assert h not in out


def test_failed_build_shows_its_messages_and_the_log(tmp_path):
    build_dir = tmp_path / "build"
    # A configuration the project refuses: fails at once, before compiling.
    p = subprocess.run([str(SCRIPTS / "build"), "-DZELT_ASAN=ON", "-DZELT_TSAN=ON"], capture_output=True, text=True,
                       env={"PATH": "/usr/bin:/bin", "ZELT_BUILD_DIR": str(build_dir)}, timeout=120)
    log = build_dir / "build.log"
    assert p.returncode == 1
    assert p.stdout == "== Build into %s (log: %s)\n" % (build_dir, log)
    assert "ZELT_ASAN and ZELT_TSAN exclude each other" in p.stderr
    assert "-- " not in p.stderr and "(the whole log: %s)" % log in p.stderr.splitlines()[-1]
    assert "-- The CXX compiler" in log.read_text()
