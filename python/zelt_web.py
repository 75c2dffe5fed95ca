"""zelt-web: a live web view of a board described by a zelt description file.

The server loads one description and serves one page (zelt_web_assets/) that
shows the whole board:

- the register map: every integer register with its path, offset, bits,
  mode, value in hexadecimal and decimal, enumeration name and description,
  refreshed every --interval seconds in one batch, changed values marked;
  values are written from the page (decimal, 0x hexadecimal, negative for
  signed fields, enumeration names), and a refused write shows the library's
  error next to the field;
- commands as buttons; each stream's latest frame as a waveform of its
  samples (the description's sample-type); a chosen register over time;
- the statistics of every register client and stream.

Updates reach the page over a WebSocket. All hardware access goes through
zelt_api_py, on one thread, so that refreshes, writes and commands never
interleave.

Safety: the server listens on 127.0.0.1 unless --listen says otherwise. On
any other address every request must carry the token of the link printed at
start (compared in constant time); the page keeps it in a cookie of its own.
On every address, requests must name the listening address in Host (so that
a web page cannot reach the server through a name it made point at it), and
writes, commands and the WebSocket are refused when their Origin is another
site's. --read-only refuses every write and command.

    zelt-web DESCRIPTION [--address [DEVICE=]IP] [--port FILEPORT=PORT] [--listen ADDR:PORT]
             [--read-only] [--interval SECONDS] [--max-frame BYTES]
    zelt-web --help | --version
"""
import argparse
import asyncio
import concurrent.futures
import hmac
import io
import ipaddress
import math
import pathlib
import re
import secrets
import signal
import socket
import sys
import threading
import time

from aiohttp import WSMsgType, web

import zelt_api_py as zelt
from zelt_version import VERSION

ASSETS = pathlib.Path(__file__).resolve().parent / "zelt_web_assets"
DEFAULT_LISTEN = "127.0.0.1:8080"
# How long a stream reader waits for a frame before it looks at the stop flag.
STREAM_POLL_US = 100000
# Seconds between two frames sent to the page per stream.
FRAME_PUSH_S = 0.2
# The most samples of a frame drawn; longer frames are thinned evenly.
MAX_POINTS = 2048
# An AXI-Stream frame as the library reads it: an 8-byte header, the data, a tail byte.
FRAME_HEADER_BYTES, FRAME_TAIL_BYTES = 8, 1
MAX_FRAME_LIMIT = 1 << 26
# How long a stopping server waits for requests in progress.
SHUTDOWN_S = 2

# Errors a transfer can raise: the library's and the range and type checks
# of its natural values.
TRANSFER_ERRORS = (zelt.ZELTError, OverflowError, TypeError, ValueError)

# The struct formats of the sample types a description names (little-endian, as x86-64).
SAMPLE_FORMATS = {"uint8": "B", "int8": "b", "uint16": "H", "int16": "h", "uint32": "I", "int32": "i",
                  "uint64": "Q", "int64": "q", "float32": "f", "float64": "d"}
SAMPLE_BYTES = {"B": 1, "b": 1, "H": 2, "h": 2, "I": 4, "i": 4, "Q": 8, "q": 8, "f": 4, "d": 8}

MODE_NAMES = {zelt.IIntField.RO: "RO", zelt.IIntField.WO: "WO", zelt.IIntField.RW: "RW"}
CLIENT_KINDS = {zelt.IChild.REGISTER_CLIENT: "registers", zelt.IChild.STREAM_ENDPOINT: "stream"}


def error_text(error):
    """The library's words for a failed transfer: its class and its text."""
    return "%s: %s" % (type(error).__name__, error)


# ---- Reading one refresh ------------------------------------------------------


def read_refresh(readers, stopping):
    """Reads every register of one refresh in one batch; returns (value, None) or
    (None, error text) per reader, in order.

    A register that fails has its own error in its handle, and the others their
    values, so one dead register does not blank the map. Once the event stopping
    is set (the server is stopping) nothing is read any more."""
    if stopping.is_set():
        return [(None, "not read: the server is stopping")] * len(readers)
    batch = zelt.Batch()
    handles = [_add_read(batch, r) for r in readers]
    try:
        batch.dispatch()
    except TRANSFER_ERRORS:
        pass  # every handle holds its own outcome
    return [_handle_value(h) for h in handles]


def _add_read(batch, reader):
    try:
        return batch.read(reader)
    except TRANSFER_ERRORS as e:
        return e


def _handle_value(handle):
    if isinstance(handle, Exception):
        return None, error_text(handle)
    try:
        return handle.value, None
    except TRANSFER_ERRORS as e:
        return None, error_text(e)


# ---- The board ----------------------------------------------------------------


def mmio_offset(child):
    """The byte offset and stride of a child placed in a memory-mapped device, from its
    dump ("@dev:child[n]+0x10 (stride 4)"); (0, size) for other placements."""
    if child.getAddressKind() != zelt.IChild.MMIO_ADDRESS:
        return 0, child.getSize()
    out = io.StringIO()
    child.dump(out)
    m = re.search(r"\+0x([0-9a-fA-F]+) \(stride (-?[0-9]+)\)", out.getvalue())
    return (int(m.group(1), 16), int(m.group(2))) if m else (0, child.getSize())


def open_values(path):
    """The reader and writer a path's tail allows, (None, None) for a non-integer entry."""
    return opened(zelt.IScalVal_RO, path), opened(zelt.IScalVal_WO, path)


def opened(value_class, path):
    try:
        return value_class.create(path)
    except zelt.InterfaceNotImplementedError:
        return None


class Register:
    """An integer register leaf of the map, with what the page shows of it."""

    def __init__(self, ident, path, child, offset, stride, reader, writer):
        value = reader or writer
        self.ident, self.path, self.reader, self.writer = ident, path, reader, writer
        self.bits = value.getSizeBits()
        self.signed = value.isSigned()
        self.nelms = path.getNelms()
        enumeration = value.getEnum()
        self.enum = list(enumeration) if enumeration is not None else []
        self.names = {number: name for name, number in self.enum}
        self.info = {
            "id": ident, "path": path.toString(), "offset": offset, "stride": stride, "nelms": self.nelms,
            "lsBit": value.getLsBit(), "bits": self.bits, "signed": self.signed,
            "mode": "RW" if reader and writer else ("RO" if reader else "WO"),
            "enum": [[name, number] for name, number in self.enum],
            "description": child.getDescription(),
        }
        self.readable = reader is not None and self.bits <= 64

    def shown(self, value):
        """The value read (an int or a list) as the page shows it."""
        values = value if isinstance(value, list) else [value]
        mask = (1 << self.bits) - 1
        return {"dec": [str(v) for v in values],
                "hex": ["0x%0*x" % ((self.bits + 3) // 4, v & mask) for v in values],
                "names": [self.names.get(v, "") for v in values]}

    def parse(self, text):
        """The value(s) a text written in the page stands for: one for every element or
        one per element, separated by spaces or commas; ValueError for anything else."""
        items = [t for t in re.split(r"[\s,]+", text.strip()) if t]
        if not items:
            raise ValueError("no value given")
        if len(items) not in (1, self.nelms):
            raise ValueError("%d values for %d elements: give one for all or one per element"
                             % (len(items), self.nelms))
        values = [self._parse_one(t) for t in items]
        return values[0] if len(values) == 1 else values

    def _parse_one(self, text):
        by_name = {name: number for name, number in self.enum}
        if text in by_name:
            return by_name[text]
        try:
            return int(text, 0)
        except ValueError:
            pass
        if re.fullmatch(r"[+-]?[0-9]+", text):
            return int(text, 10)   # decimal with leading zeros
        names = " or one of " + ", ".join(by_name) if by_name else ""
        raise ValueError("'%s' is no number (decimal, 0x hexadecimal%s)" % (text, names))


class Stream:
    """A stream child and the latest frame its reader thread received."""

    def __init__(self, ident, path, child, max_frame):
        self.ident, self.path = ident, path
        self.stream = zelt.IStream.create(path)
        self.sample_type = child.getSampleType()
        self.format = SAMPLE_FORMATS.get(self.sample_type, "B")
        self.buffer = bytearray(max_frame)
        self.lock = threading.Lock()
        self.frame, self.count, self.error = b"", 0, ""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="stream " + path.toString(), daemon=True)
        self.info = {"id": ident, "path": path.toString(), "sampleType": self.sample_type,
                     "description": child.getDescription()}

    def _run(self):
        while not self.stopping.is_set():
            try:
                got = self.stream.readinto(self.buffer, STREAM_POLL_US)
            except zelt.ZELTError as e:
                with self.lock:
                    self.error = error_text(e)
                self.stopping.wait(STREAM_POLL_US / 1e6)
                continue
            if got:
                with self.lock:
                    self.frame, self.count = bytes(self.buffer[:got]), self.count + 1

    def latest(self):
        """(frame count, samples of the latest frame, error text)."""
        with self.lock:
            frame, count, error = self.frame, self.count, self.error
        payload = frame[FRAME_HEADER_BYTES:len(frame) - FRAME_TAIL_BYTES] if len(frame) > 9 else b""
        size = SAMPLE_BYTES[self.format]
        usable = len(payload) - len(payload) % size
        samples = memoryview(payload[:usable]).cast(self.format).tolist()
        step = -(-len(samples) // MAX_POINTS)
        if step > 1:
            samples = samples[::step]
        if self.format in "fd":
            # JSON has no NaN or infinity: such samples are gaps in the waveform.
            samples = [x if math.isfinite(x) else None for x in samples]
        return count, samples, error


class Board:
    """What the page shows, collected from a loaded description."""

    def __init__(self, top, max_frame):
        self.top = top
        self.registers, self.commands, self.streams, self.clients = [], [], [], []
        self.stopping = threading.Event()
        # From the root, where the top device is placed: the paths' texts are complete.
        self._collect(zelt.IPath.create("/" + top.getName()), top, 0, max_frame)
        # In the order of their places, as a register map lists them (bit fields of one offset by their bits).
        self.registers.sort(key=lambda r: (r.info["offset"], r.info["lsBit"]))
        self.by_id = {r.ident: r for r in self.registers}
        self.commands_by_id = {c["id"]: c for c in self.commands}

    def _collect(self, dev_path, hub, base, max_frame):
        for child in hub.getChildren():
            path = dev_path.findByName(child.getName())
            offset, stride = mmio_offset(child)
            if child.getAddressKind() in CLIENT_KINDS:
                self.clients.append((path.toString(), CLIENT_KINDS[child.getAddressKind()], child))
            inner = child.isHub()
            if inner is not None:
                # Elements of a device array each hold their children.
                for i in range(child.getNelms()):
                    element = dev_path.findByName("%s[%d]" % (child.getName(), i)) if child.getNelms() > 1 else path
                    self._collect(element, inner, base + offset + i * stride, max_frame)
                continue
            ident = path.toString()
            reader, writer = open_values(path)
            if reader or writer:
                self.registers.append(Register(ident, path, child, base + offset, stride, reader, writer))
            elif child.getKind() == zelt.IEntry.COMMAND_FIELD:
                self.commands.append({"id": ident, "path": path.toString(), "command": zelt.ICommand.create(path),
                                      "description": child.getDescription()})
            elif child.getAddressKind() == zelt.IChild.STREAM_ENDPOINT:
                self.streams.append(Stream(ident, path, child, max_frame))

    def layout(self):
        """The board as the page builds it once."""
        return {"top": self.top.getName(), "description": self.top.getDescription(),
                "registers": [r.info for r in self.registers],
                "commands": [{k: c[k] for k in ("id", "path", "description")} for c in self.commands],
                "streams": [s.info for s in self.streams]}

    def refresh(self):
        """One refresh: every readable register in one batch, and the clients' statistics."""
        readable = [r for r in self.registers if r.readable]
        values = {}
        results = read_refresh([r.reader for r in readable], self.stopping)
        for register, (value, error) in zip(readable, results):
            values[register.ident] = {"error": error} if error else register.shown(value)
        stats = [{"path": p, "kind": kind, "figures": child.getStatistics()} for p, kind, child in self.clients]
        return values, stats

    def write(self, ident, text):
        register = self.by_id.get(ident)
        if register is None or register.writer is None:
            raise ValueError("no writable register %r" % ident)
        register.writer.write(register.parse(text))

    def execute(self, ident):
        command = self.commands_by_id.get(ident)
        if command is None:
            raise ValueError("no command %r" % ident)
        command["command"].execute()


# ---- Safety -------------------------------------------------------------------


class Guard:
    """Who may use the server: the token (off loopback), the Host a request names and
    the Origin of requests that change something."""

    def __init__(self, host, port, needs_token):
        self.host, self.port = host, port
        self.token = secrets.token_urlsafe(24) if needs_token else None
        self.cookie = "zelt_web_token_%d" % port
        if is_any_address(host):
            self.hosts = None   # any name may reach it: the token decides
        else:
            names = {bracketed(host)}
            if is_loopback(host):
                names.update({"127.0.0.1", "localhost", "[::1]"})
            self.hosts = {"%s:%d" % (n, port) for n in names}

    def refusal(self, request, changes):
        """Why the request is refused, or None."""
        if self.hosts is not None and request.host not in self.hosts:
            return "Host %r is not this server's address" % request.host
        if self.token is not None:
            given = (request.query.get("token") or request.headers.get("X-Zelt-Token")
                     or request.cookies.get(self.cookie) or "")
            if not hmac.compare_digest(given.encode(), self.token.encode()):
                return "a valid token is needed: open the link zelt web printed at start"
        origin = request.headers.get("Origin")
        if changes and origin is not None and origin != "http://" + request.host:
            return "Origin %r is another site: writes come from this server's own page only" % origin
        return None


def is_any_address(host):
    return host in ("0.0.0.0", "::", "")


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def bracketed(host):
    return "[%s]" % host if ":" in host else host


# ---- The server ---------------------------------------------------------------


class Server:
    """The web application: the page and its assets, the WebSocket that carries the layout,
    every refresh and the latest frames, and the write and execute requests."""

    def __init__(self, board, guard, read_only, interval):
        self.board, self.guard, self.read_only, self.interval = board, guard, read_only, interval
        # One thread for all hardware access: refreshes, writes and commands in turn.
        self.hardware = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="hardware")
        self.sockets = set()
        self.tasks = []
        self.refresh_now = asyncio.Event()
        self.last = {}

    def app(self):
        app = web.Application(middlewares=[self.check_request])
        app.router.add_get("/", self.page)
        app.router.add_get("/ws", self.websocket)
        app.router.add_post("/api/write", self.write)
        app.router.add_post("/api/execute", self.execute)
        app.router.add_static("/assets/", ASSETS)
        return app

    @web.middleware
    async def check_request(self, request, handler):
        changes = request.method != "GET" or request.path == "/ws"
        why = self.guard.refusal(request, changes)
        if why:
            return web.json_response({"error": why}, status=403)
        return await handler(request)

    async def page(self, request):
        response = web.FileResponse(ASSETS / "index.html")
        if self.guard.token is not None:
            # The page's own requests (assets, API, WebSocket) carry the token from here on;
            # SameSite keeps other sites' requests without it.
            response.set_cookie(self.guard.cookie, self.guard.token, httponly=True, samesite="Strict")
        return response

    async def hardware_call(self, function, *args):
        return await asyncio.get_running_loop().run_in_executor(self.hardware, function, *args)

    async def change(self, request, function):
        if self.read_only:
            return web.json_response({"error": "read-only: writes and commands are switched off (--read-only)"},
                                     status=403)
        try:
            body = await request.json()
        except ValueError:
            return web.json_response({"error": "the request is no JSON object"}, status=400)
        if not isinstance(body, dict):
            return web.json_response({"error": "the request is no JSON object"}, status=400)
        try:
            await self.hardware_call(function, body)
        except TRANSFER_ERRORS as e:
            return web.json_response({"error": error_text(e)}, status=422)
        self.refresh_now.set()
        return web.json_response({"ok": True})

    async def write(self, request):
        return await self.change(request, lambda b: self.board.write(str(b.get("id")), str(b.get("value", ""))))

    async def execute(self, request):
        return await self.change(request, lambda b: self.board.execute(str(b.get("id"))))

    async def websocket(self, request):
        ws = web.WebSocketResponse(heartbeat=30)
        await ws.prepare(request)
        await ws.send_json({"type": "layout", "board": self.board.layout(), "readOnly": self.read_only,
                            "interval": self.interval})
        if self.last:
            await ws.send_json(self.last)
        self.sockets.add(ws)
        try:
            async for message in ws:
                if message.type == WSMsgType.ERROR:
                    break
        finally:
            self.sockets.discard(ws)
        return ws

    async def broadcast(self, message):
        for ws in list(self.sockets):
            try:
                await ws.send_json(message)
            except (ConnectionError, RuntimeError):
                self.sockets.discard(ws)

    async def refresh_loop(self):
        previous = {}
        while True:
            started = time.monotonic()
            try:
                values, stats = await self.hardware_call(self.board.refresh)
            except Exception as e:  # noqa: BLE001 -- the next refresh may succeed; the page keeps its values
                print("zelt web: refresh failed: %s" % error_text(e), file=sys.stderr, flush=True)
                values, stats = previous, []
            changed = [i for i, v in values.items() if i in previous and previous[i] != v]
            previous = values
            self.last = {"type": "values", "time": time.time(), "values": values, "changed": changed,
                         "stats": stats}
            await self.broadcast(self.last)
            self.refresh_now.clear()
            try:
                await asyncio.wait_for(self.refresh_now.wait(),
                                       max(0.0, self.interval - (time.monotonic() - started)))
            except asyncio.TimeoutError:
                pass

    async def frame_loop(self):
        sent = {}
        while True:
            await asyncio.sleep(FRAME_PUSH_S)
            for s in self.board.streams:
                count, samples, error = s.latest()
                if sent.get(s.ident) != (count, error):
                    sent[s.ident] = (count, error)
                    await self.broadcast({"type": "frame", "id": s.ident, "count": count, "samples": samples,
                                          "error": error})

    def start_tasks(self):
        """Starts reading: once the server listens, so that a server that cannot start reads nothing."""
        for s in self.board.streams:
            s.thread.start()
        self.tasks = [asyncio.create_task(self.refresh_loop()), asyncio.create_task(self.frame_loop())]

    async def stop(self):
        """Stops reading and closes the pages' WebSockets, before the server stops: it waits
        for open connections. A refresh in progress ends after the register it is reading."""
        self.board.stopping.set()
        for task in self.tasks:
            task.cancel()
        for ws in list(self.sockets):
            await ws.close()
        for s in self.board.streams:
            s.stopping.set()
        for s in self.board.streams:
            if s.thread.is_alive():
                s.thread.join()
        self.hardware.shutdown(wait=True)


# ---- Command line -------------------------------------------------------------


class UsageError(Exception):
    """A command line the server cannot run with."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose errors are one line (see main) instead of the usage."""

    def error(self, message):
        raise UsageError(message)


def listen_address(text):
    """(host, port) of --listen ADDR:PORT; [::1]:PORT for IPv6."""
    m = re.fullmatch(r"\[([0-9a-fA-F:.]+)\]:([0-9]+)|([^:\[\]]+):([0-9]+)", text)
    if not m:
        raise argparse.ArgumentTypeError("takes ADDR:PORT, not %r" % text)
    host, port = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
    if int(port) > 65535:
        raise argparse.ArgumentTypeError("takes a port of 0..65535, not %s" % port)
    return host, int(port)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0.05 <= value <= 3600:
        raise argparse.ArgumentTypeError("takes 0.05..3600 seconds, not %r" % text)
    return value


def frame_size(text):
    try:
        value = int(text, 0)
    except ValueError:
        value = 0
    if not 16 <= value <= MAX_FRAME_LIMIT:
        raise argparse.ArgumentTypeError("takes 16..%d bytes, not %r" % (MAX_FRAME_LIMIT, text))
    return value


def parse_command_line(argv):
    parser = ArgumentParser(prog="zelt-web", add_help=False,
                            description="Serves a live web view of a described board.")
    parser.add_argument("--help", action="help", help="show this help and exit")
    parser.add_argument("--version", action="version", version="zelt-web " + VERSION,
                        help="show the version and exit")
    parser.add_argument("description", help="the description file (YAML)")
    parser.add_argument("--address", action="append", default=[], metavar="[DEVICE=]IP",
                        help="the address of a network device (all of them without DEVICE=)")
    parser.add_argument("--port", action="append", default=[], metavar="FILEPORT=PORT",
                        help="use PORT where the file says FILEPORT")
    parser.add_argument("--listen", type=listen_address, default=None, metavar="ADDR:PORT",
                        help="listen there instead of %s; off loopback every request needs the token "
                        "printed at start" % DEFAULT_LISTEN)
    parser.add_argument("--read-only", action="store_true", help="refuse every write and command")
    parser.add_argument("--interval", type=seconds, default=1.0, metavar="SECONDS",
                        help="time between two refreshes of the values (default 1)")
    parser.add_argument("--max-frame", type=frame_size, default=65536, metavar="BYTES",
                        help="the largest stream frame drawn whole (default 65536)")
    args = parser.parse_args(argv)
    if args.listen is None:
        args.listen = listen_address(DEFAULT_LISTEN)
    return args


def load_board(args):
    try:
        addresses, ports = zelt.parseDescriptionOverrides(args.address, args.port)
    except zelt.InvalidArgError as e:
        raise UsageError(str(e)) from None
    top = zelt.loadDescription(args.description, addresses=addresses, ports=ports)
    zelt.IDev.getRootDev().addAtAddress(top)
    return Board(top, args.max_frame)


async def serve(args):
    board = load_board(args)
    host, port = args.listen
    server = Server(board, None, args.read_only, args.interval)
    runner = web.AppRunner(server.app(), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host or None, port, shutdown_timeout=SHUTDOWN_S)
    try:
        await site.start()
    except OSError as e:
        await runner.cleanup()
        raise ServerError("cannot listen on %s:%d: %s" % (host, port, e.strerror or e)) from None
    # The guard knows the port only now (--listen ...:0); no request is handled before it is set.
    port = site._server.sockets[0].getsockname()[1]
    guard = server.guard = Guard(host, port, needs_token=not is_loopback(host))
    server.start_tasks()
    # On every address, the link names this machine as others know it.
    shown = socket.gethostname() if is_any_address(host) else bracketed(host)
    link = "http://%s:%d/" % (shown, port) + ("?token=" + guard.token if guard.token else "")
    print("zelt web: serving %s%s at %s" % (board.top.getName(), " (read-only)" if args.read_only else "", link),
          flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(signo, stop.set)
    await stop.wait()
    await server.stop()
    await runner.cleanup()


class ServerError(Exception):
    """The server could not start."""


def main(argv=None):
    """Runs the server; every failure is one line on standard error and a non-zero exit:
    2 for a wrong command line, 1 for anything else."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        asyncio.run(serve(parse_command_line(argv)))
    except UsageError as e:
        print("zelt web: %s (see zelt web --help)" % e, file=sys.stderr)
        return 2
    except (zelt.ZELTError, ServerError) as e:
        print("zelt web: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
