"""zelt web, the live web view, against zelt-sim: the page driven in headless
chromium through Selenium, and the server's safety checks through plain HTTP."""
import json
import os
import pathlib
import re
import select
import subprocess
import time
import urllib.error
import urllib.request

import pytest

pytest.importorskip("aiohttp", reason="aiohttp (python3-aiohttp) is not installed")

import zelt_api_py as zelt  # noqa: E402

# Frames of 512 data bytes, 20 per second: the waveform changes with every one.
FRAME_BYTES = 512
WAIT_S = 15

# Registers at the simulator's byte addresses (words little-endian), a command
# of register writes and a stream of 16-bit samples. The address nobody
# answers is moved to the simulator with --address.
DESCRIPTION = """
device:
  name: board
  kind: network
  address: 192.0.2.10
  description: test board
  children:
    - name: regs
      kind: mmio
      size: 0x100
      byte-order: LE
      port: 8192
      timeout-us: 200000
      retries: 2
      children:
        - {name: id, mode: RO, offset: 0x0, description: firmware identifier}
        - {name: control, offset: 0x4}
        - {name: threshold, bits: 12, signed: true, offset: 0x8}
        - {name: state, bits: 3, ls-bit: 4, offset: 0xc, enum: {idle: 0, armed: 1, running: 2, error: 7}}
        - {name: samples, bits: 16, offset: 0x10, count: 4, stride: 2}
        - {name: scratch, offset: 0x20}
        - name: restart
          kind: command
          offset: 0x30
          sequence:
            - {path: control, value: 0}
            - {path: scratch, value: 0xbeef}
            - {path: control, value: 3}
    - name: adc
      kind: field
      stream: {port: 8200, timeout-us: 100000, sample-type: int16}
"""


def tool():
    return str(pathlib.Path(zelt.__file__).resolve().parents[1] / "tools" / "zelt")


class WebServer:
    """`zelt web` serving DESCRIPTION against a simulator; url is the link it printed."""

    def __init__(self, tmp, sim, *options):
        description = tmp / "board.yaml"
        description.write_text(DESCRIPTION)
        overrides = ["--address", "127.0.0.1", "--port", "8192=%d" % sim.ports[0], "--port", "8200=%d" % sim.ports[1]]
        self.proc = subprocess.Popen([tool(), "web", str(description), "--interval", "0.2"] + overrides +
                                     list(options) + (["--listen", "127.0.0.1:0"] if "--listen" not in options else []),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self._first_line()
        m = re.search(r"(http://\S+)", line)
        if not m:
            self.stop()
            raise RuntimeError("zelt web did not start: %r" % line)
        self.url = m.group(1)
        self.port = int(re.search(r":([0-9]+)/", self.url).group(1))

    def _first_line(self):
        fd, seen, end = self.proc.stdout.fileno(), b"", time.monotonic() + WAIT_S
        while not seen.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], max(0, end - time.monotonic()))
            chunk = os.read(fd, 1) if ready else b""
            if not chunk:
                break
            seen += chunk
        return seen.decode(errors="replace")

    def local(self, path, token=None):
        """The URL of path at 127.0.0.1, with the token as a query when given."""
        return "http://127.0.0.1:%d%s" % (self.port, path) + ("?token=" + token if token else "")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.communicate()
        return self.proc.returncode


def request(url, body=None, headers=None):
    """(status, JSON or text of the answer) of a GET, or of a POST of the JSON body."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            status, text = r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def poll(condition, what, timeout=WAIT_S):
    """Waits until condition() is true (returning it), at most timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("not within %d s: %s" % (timeout, what))
        time.sleep(0.1)


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    """A simulator with id 0x5a454c54 and state armed in its memory, and zelt web on it."""
    from sim_process import SimProcess
    tmp = tmp_path_factory.mktemp("web")
    memory = tmp / "memory"
    memory.write_bytes(bytes(4096))
    sim = SimProcess(["--v2", 0, "--stream", 0, "--mem-size", 4096, "--mem-file", memory,
                      "--frame-size", FRAME_BYTES, "--rate", 20])
    sim.memory.set_word(0x0, 0x5a454c54)
    sim.memory.set_word(0xc, 1 << 4)
    server = WebServer(tmp, sim)
    yield sim, server, tmp
    server.stop()
    sim.stop()


@pytest.fixture(scope="module")
def browser(board):
    """Headless chromium on the page; skipped where it cannot start."""
    webdriver = pytest.importorskip("selenium.webdriver", reason="Selenium (python3-selenium) is not installed")
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    _, server, tmp = board
    for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(program, os.X_OK):
            pytest.skip("%s is not installed (chromium, chromium-driver)" % program)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--user-data-dir=%s" % (tmp / "chromium")):
        options.add_argument(argument)
    # The browser is no program of ours: a sanitizer runtime preloaded for the module stays out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_path=str(tmp / "chromedriver.log"),
                                                  env=env),
                                  options=options)
    except WebDriverException as e:
        pytest.skip("chromium did not start: %s" % str(e).strip().splitlines()[0])
    driver.set_page_load_timeout(WAIT_S)
    driver.set_script_timeout(WAIT_S)
    driver.get(server.url)
    yield driver
    driver.quit()


def cell(driver, path, kind):
    """The text of a column (hex, dec, name) of the register map's row of path."""
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    try:
        return driver.find_element("css selector", 'tr[data-path="%s"] td.%s' % (path, kind)).text
    except (NoSuchElementException, StaleElementReferenceException):
        return ""


def write_in_page(driver, path, text):
    """Types text into the write field of path's row and clicks its button; returns the row."""
    row = driver.find_element("css selector", 'tr[data-path="%s"]' % path)
    field = row.find_element("css selector", ".value")
    field.clear()
    field.send_keys(text)
    row.find_element("css selector", ".write-button").click()
    return row


def test_register_map_shows_the_simulators_values(browser):
    poll(lambda: cell(browser, "/board/regs/id", "hex") == "0x5a454c54", "id read as 0x5a454c54")
    assert cell(browser, "/board/regs/id", "dec") == str(0x5a454c54)
    assert cell(browser, "/board/regs/state", "name") == "armed"
    row = browser.find_element("css selector", 'tr[data-path="/board/regs/state"]')
    assert [td.text for td in row.find_elements("css selector", "td")[1:4]] == ["0x000c", "6:4", "RW"]
    assert "firmware identifier" in browser.find_element("css selector", 'tr[data-path="/board/regs/id"]').text
    # The read-only register has nothing to write with.
    assert not browser.find_elements("css selector", 'tr[data-path="/board/regs/id"] .value')


def test_typed_values_land_in_the_simulators_memory(board, browser):
    sim, _, _ = board
    cases = [  # path, typed, memory offset, mask, stored, shown decimal
        ("/board/regs/control", "0x1234", 0x4, 0xffffffff, 0x1234, "4660"),
        ("/board/regs/threshold", "-5", 0x8, 0xfff, 0xffb, "-5"),
        ("/board/regs/samples[0-3]", "1 2 3 0xffff", 0x10, 0xffff, 1, "1 2 3 65535"),
    ]
    for path, typed, offset, mask, stored, shown in cases:
        row = write_in_page(browser, path, typed)
        poll(lambda: sim.memory.word(offset) & mask == stored, "%s %s in memory" % (path, typed))
        poll(lambda: cell(browser, path, "dec") == shown, "%s shown as %s" % (path, shown))
        assert "changed" in row.get_attribute("class")
    assert sim.memory.read(0x10, "<4H") == [1, 2, 3, 0xffff]
    # A signed field's hexadecimal form is its bit pattern.
    assert cell(browser, "/board/regs/threshold", "hex") == "0xffb"
    # An enumerated register is written by a name from its list.
    from selenium.webdriver.support.ui import Select
    row = browser.find_element("css selector", 'tr[data-path="/board/regs/state"]')
    Select(row.find_element("css selector", "select.value")).select_by_value("error")
    row.find_element("css selector", ".write-button").click()
    poll(lambda: (sim.memory.word(0xc) >> 4) & 7 == 7, "state error in memory")
    poll(lambda: cell(browser, "/board/regs/state", "name") == "error", "state shown as error")


def test_a_refused_write_shows_the_librarys_error(board, browser):
    sim, _, _ = board
    before = sim.memory.word(0x8)
    for typed, error in [("5000", "OverflowError"), ("lots", "'lots' is no number")]:
        row = write_in_page(browser, "/board/regs/threshold", typed)
        span = row.find_element("css selector", ".write-error")
        poll(lambda: error in span.text, "the error %r shown, not %r" % (error, span.text))
    assert sim.memory.word(0x8) == before


def test_a_command_button_makes_its_writes(board, browser):
    sim, _, _ = board
    sim.memory.set_word(0x20, 0)
    browser.find_element("css selector", 'button.command-button[data-path="/board/regs/restart"]').click()
    poll(lambda: sim.memory.word(0x20) == 0xbeef and sim.memory.word(0x4) == 3, "the command's writes")


def test_the_waveform_changes_as_frames_arrive(browser):
    canvas = browser.find_element("css selector", 'canvas.waveform[data-path="/board/adc"]')
    picture = lambda: browser.execute_script("return arguments[0].toDataURL();", canvas)  # noqa: E731
    info = browser.find_element("css selector", ".stream-info")
    poll(lambda: "samples shown" in info.text, "a frame drawn")
    # int16 samples: the frame's data without its 8-byte header and tail byte.
    assert "%d samples shown" % (FRAME_BYTES // 2) in info.text
    first = picture()
    poll(lambda: picture() != first, "the waveform redrawn for a new frame")


def test_statistics_of_every_client(browser):
    # Read in the page at once: the statistics are drawn anew with every refresh.
    text = 'const e = document.querySelector(\'.stats-table[data-path="%s"]\'); return e ? e.textContent : "";'
    for path, figure in [("/board/regs", "reads"), ("/board/adc", "framesAccepted")]:
        poll(lambda: figure in browser.execute_script(text % path), "statistics of %s with %s" % (path, figure))


def test_cross_site_requests_are_refused(board):
    sim, server, _ = board
    before = sim.memory.word(0x20)
    write = {"id": "/board/regs/scratch", "value": "7"}
    status, answer = request(server.local("/api/write"), write, {"Origin": "http://evil.example"})
    assert status == 403 and "another site" in answer["error"]
    status, answer = request(server.local("/ws"), headers={"Origin": "http://evil.example"})
    assert status == 403 and "another site" in answer["error"]
    status, answer = request(server.local("/"), headers={"Host": "evil.example:%d" % server.port})
    assert status == 403 and "not this server's address" in answer["error"]
    assert sim.memory.word(0x20) == before
    # The page's own origin, and a client that sends none, may write.
    status, answer = request(server.local("/api/write"), write, {"Origin": "http://127.0.0.1:%d" % server.port})
    assert (status, answer) == (200, {"ok": True})
    assert sim.memory.word(0x20) == 7


def test_off_loopback_every_request_needs_the_token(board):
    sim, _, tmp = board
    server = WebServer(tmp, sim, "--listen", "0.0.0.0:0")
    try:
        token = re.search(r"token=([A-Za-z0-9_-]+)", server.url).group(1)
        for path in ("/", "/assets/app.js", "/assets/chart.min.js", "/ws"):
            status, answer = request(server.local(path))
            assert status == 403 and "token" in answer["error"], path
            wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
            assert request(server.local(path, wrong))[0] == 403, path
        status, answer = request(server.local("/api/write"), {"id": "/board/regs/control", "value": "9"})
        assert status == 403
        assert sim.memory.word(0x4) != 9
        status, page = request(server.local("/", token))
        assert status == 200 and "<canvas" in page
        status, answer = request(server.local("/api/write", token), {"id": "/board/regs/control", "value": "9"})
        assert (status, answer) == (200, {"ok": True})
        assert sim.memory.word(0x4) == 9
    finally:
        server.stop()


def test_read_only_refuses_writes_and_commands(board):
    sim, _, tmp = board
    server = WebServer(tmp, sim, "--read-only")
    try:
        before = sim.memory.read(0, "<16I")
        for path, body in [("/api/write", {"id": "/board/regs/control", "value": "5"}),
                           ("/api/execute", {"id": "/board/regs/restart"})]:
            status, answer = request(server.local(path), body)
            assert status == 403 and "read-only" in answer["error"]
        assert request(server.local("/"))[0] == 200
        time.sleep(0.3)
        assert sim.memory.read(0, "<16I") == before
    finally:
        server.stop()


def test_stream_sample_type_in_descriptions():
    text = ("device: {name: st, kind: network, address: 127.0.0.1, children: [{name: s, kind: field, "
            "stream: {port: 8200, timeout-us: 1000%s}}]}")
    for given, got in [("", "uint8"), (", sample-type: int16", "int16"), (", sample-type: float64", "float64")]:
        top = zelt.loadDescriptionText(text % given)
        assert top.getChild("s").getSampleType() == got
        written = zelt.writeDescription(top)
        assert ("sample-type: " + got in written) == bool(given)
        assert zelt.loadDescriptionText(written).getChild("s").getSampleType() == got
    with pytest.raises(zelt.DescriptionError, match="'sample-type' must be one of uint8, int8, .*not \"i16\""):
        zelt.loadDescriptionText(text % ", sample-type: i16")


def test_command_line_errors(tmp_path):
    board = tmp_path / "board.yaml"
    board.write_text(DESCRIPTION)
    cases = [  # arguments, exit code, what standard error says
        (["--listen", "127.0.0.1"], 2, "zelt web: argument --listen: takes ADDR:PORT, not '127.0.0.1'"),
        (["--interval", "0"], 2, "zelt web: argument --interval: takes 0.05..3600 seconds"),
        (["--port", "8192"], 2, "zelt web: --port takes FILEPORT=PORT"),
        (["--bogus"], 2, "zelt web: unknown option '--bogus'"),
        (["--listen", "192.0.2.1:0"], 1, "zelt web: cannot listen on 192.0.2.1:0"),
    ]
    for arguments, code, error in cases:
        p = subprocess.run([tool(), "web", str(board)] + arguments, capture_output=True, text=True, timeout=WAIT_S)
        assert (p.returncode, p.stdout) == (code, ""), arguments
        assert p.stderr.startswith(error), (arguments, p.stderr)
    p = subprocess.run([tool(), "web", str(tmp_path / "missing.yaml")], capture_output=True, text=True, timeout=WAIT_S)
    assert p.returncode == 1 and p.stderr.startswith("zelt web: ") and "missing.yaml" in p.stderr


def test_a_refresh_reads_in_one_batch_and_a_dead_register_fails_alone(regs, unique_name):
    import socket
    import threading
    import zelt_web
    regs.value("reg").write(7)
    regs.value("arr").write([1, 2, 3, 4])
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    try:
        dead_dev = zelt.INoQvlDev.create(unique_name("dead"), "127.0.0.1")
        block = zelt.IMMIODev.create("regs", 0x10, zelt.LE)
        block.addAtAddress(zelt.IIntField.create("one"), 0)
        dead_dev.addAtAddress(block, zelt.INoQvlDev.TKV_UDP_V2, silent.getsockname()[1], 2000, 0)
        dead = zelt.IScalVal_RO.create(zelt.IPath.create(dead_dev).findByName("regs/one"))
        readers = [regs.ro_value("reg"), dead, regs.ro_value("arr"), regs.ro_value("s16")]
        stopping = threading.Event()
        got = zelt_web.read_refresh(readers, stopping)
        assert [got[0], got[2], got[3]] == [(7, None), ([1, 2, 3, 4], None), (0, None)]
        assert got[1][0] is None and got[1][1].startswith("IOError: ") and "No response" in got[1][1]
        stopping.set()
        assert zelt_web.read_refresh(readers, stopping) == [(None, "not read: the server is stopping")] * 4
    finally:
        silent.close()


def test_the_printed_link_opens_the_page_off_loopback(board, browser):
    sim, main, tmp = board
    server = WebServer(tmp, sim, "--listen", "0.0.0.0:0")
    try:
        # The link names this machine; the browser reaches it at 127.0.0.1, which
        # a server on every address takes. The page's assets and WebSocket carry
        # the token in the cookie the page got.
        browser.get(re.sub(r"//[^/:]+:", "//127.0.0.1:", server.url))
        poll(lambda: cell(browser, "/board/regs/id", "hex") == "0x5a454c54", "the page live with the token")
        # SIGTERM ends it in order, with the page's WebSocket still open.
        assert server.stop() == 0
    finally:
        server.stop()
        browser.get(main.url)
