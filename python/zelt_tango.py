"""zelt-tango: a TANGO device server for a board described by a zelt description file.

The server loads one description and serves its hierarchy as one TANGO device:

- one attribute per integer register leaf (a scalar for a path of one element,
  a spectrum otherwise), typed by the field's sign and width (see tango_type),
  a DevEnum with the enumeration's names as labels for an enumerated scalar;
- one command per command field (a sequence command of the description
  makes its register writes), and Stats(path), the statistics dump of the
  register or stream client behind a path;
- for every stream child a spectrum attribute with the last complete frame and
  a frame counter attribute, both pushing a change event for every frame.

All hardware access goes through zelt_api_py; errors of the library reach the
clients as DevFailed with the error's class as reason and its text as
description.

    zelt-tango DESCRIPTION [--address [DEVICE=]IP] [--port FILEPORT=PORT] [--max-frame BYTES]
               INSTANCE [TANGO options]
    zelt-tango --help | --version

A wrong command line, a description that does not load and TANGO failing to
start are each one line on standard error and a non-zero exit (2 for the
command line, else 1).
"""
import argparse
import io
import keyword
import re
import signal
import sys
import threading

import numpy
import tango
import tango.server
from tango import AttrWriteType, CmdArgType

import zelt_api_py as zelt
from zelt_version import VERSION

TANGO_CLASS = "ZeltBoard"

# Names TANGO gives every device (attributes State and Status, commands Init,
# State and Status) and the server's own command.
TANGO_NAMES = ("State", "Status", "Init", "Stats")

# The signals on which TANGO shuts a server down.
TANGO_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM}

# How long a stream reader waits for a frame before it looks at the stop flag.
STREAM_POLL_US = 100000

# ---- Names ------------------------------------------------------------------


def base_name(relative_path):
    """The attribute or command name a path relative to the top device asks for.

    Levels are joined with "_", every character other than an ASCII letter,
    digit or "_" becomes "_", and a name that does not start with a letter is
    prefixed with "r".
    """
    name = re.sub(r"[^A-Za-z0-9_]", "_", relative_path.strip("/").replace("/", "_"))
    if not re.match(r"[A-Za-z]", name):
        name = "r" + name
    return name


def reserved_names():
    """Names no derived name may take, lower-cased: TANGO's own, the members of
    the Python device class (attributes and commands become members of it) and
    Python's keywords."""
    names = {n.lower() for n in TANGO_NAMES}
    names.update(n.lower() for n in dir(BoardDevice))
    names.update(n.lower() for n in keyword.kwlist)
    return names


def assign_names(wanted, reserved):
    """Unique names for the wanted ones, in the order given.

    TANGO compares names without case, so uniqueness is without case too. A
    name that is reserved or already taken gets the first free of "_2", "_3",
    ... appended; the order of `wanted` (hierarchy order) decides who keeps
    the plain name, so the result is the same on every start.
    """
    taken = set(reserved)
    result = []
    for name in wanted:
        chosen, n = name, 1
        while chosen.lower() in taken:
            n += 1
            chosen = "%s_%d" % (name, n)
        taken.add(chosen.lower())
        result.append(chosen)
    return result


# ---- Types ------------------------------------------------------------------


def tango_type(is_signed, bits, written_scalar=False):
    """The TANGO type holding every value of a field: the narrowest of
    DevUChar/DevUShort/DevULong/DevULong64 for an unsigned field and of
    DevShort/DevLong/DevLong64 for a signed one (TANGO has no signed 8-bit
    attribute type, so signed fields of up to 16 bits are DevShort); None for
    fields wider than 64 bits.

    A writable scalar is never DevUChar: the installed TANGO (PyTango 9.3.6 on
    libtango 9.3.4) frees the write value of a scalar DevUChar attribute a
    second time when the device is destroyed if any write to it raised, which
    corrupts the heap and ends the server with an abort at exit. DevUShort
    holds the same values and is destroyed soundly."""
    if is_signed:
        table = ((16, CmdArgType.DevShort, numpy.int16), (32, CmdArgType.DevLong, numpy.int32),
                 (64, CmdArgType.DevLong64, numpy.int64))
    else:
        table = ((8, CmdArgType.DevUChar, numpy.uint8), (16, CmdArgType.DevUShort, numpy.uint16),
                 (32, CmdArgType.DevULong, numpy.uint32), (64, CmdArgType.DevULong64, numpy.uint64))
        if written_scalar:
            table = table[1:]
    for width, ttype, dtype in table:
        if bits <= width:
            return ttype, dtype
    return None


def raise_dev_failed(error, origin):
    """Raises DevFailed carrying a library error: its class as reason, its text as description."""
    tango.Except.throw_exception(type(error).__name__, str(error), origin)


# Errors a transfer can raise: the library's, the range and type checks of
# its natural values (a DevEnum register's value without a label among them).
TRANSFER_ERRORS = (zelt.ZELTError, OverflowError, TypeError, ValueError)


class NoClientError(Exception):
    """Stats of a path that reaches no network device."""


# ---- The hierarchy ----------------------------------------------------------


CLIENT_KINDS = {zelt.IChild.REGISTER_CLIENT: "registers", zelt.IChild.STREAM_ENDPOINT: "stream"}


def client_kind(child):
    """"registers" or "stream" for a child placed in a network device, else None."""
    return CLIENT_KINDS.get(child.getAddressKind())


def reaches_register_client(path):
    """True when the path passes a placement behind the register protocol."""
    path = path.clone()
    child = path.tail()
    while child is not None:
        if client_kind(child) == "registers":
            return True
        path.up()
        child = path.tail()
    return False


# The most labels a DevEnum attribute has: its value, a label index, is a DevShort.
MAX_ENUM_LABELS = 1 << 15


def enum_items(value, nelms, ttype):
    """The (name, value) items that a register serves as DevEnum labels, else None.

    TANGO has DevEnum scalars only, so arrays stay integer spectra; an
    enumeration without items, or with more than a DevEnum can index, and a
    field too wide to be served at all keep the integer type."""
    enumeration = value.getEnum()
    if enumeration is None or nelms != 1 or ttype is None or not 0 < len(enumeration) <= MAX_ENUM_LABELS:
        return None
    return list(enumeration)


class UnnamedValueError(ValueError):
    """A DevEnum register read a value that none of its labels stands for."""


class Register:
    """An integer register leaf: its path, access mode and TANGO type.

    An enumerated scalar is a DevEnum attribute: its labels are the
    enumeration's names in the enumeration's order, and TANGO's value, the
    index of a label (0..n-1), stands for that item's value."""

    def __init__(self, path, child, reader, writer):
        self.path = path
        self.description = child.getDescription()
        self.reader, self.writer = reader, writer
        value = reader or writer
        self.nelms = path.getNelms()
        # Only reads that wait for a board gain from a batch.
        self.remote = reaches_register_client(path)
        self.bits = value.getSizeBits()
        written_scalar = writer is not None and self.nelms == 1
        self.type = tango_type(value.isSigned(), self.bits, written_scalar)
        self.labels = None
        items = enum_items(value, self.nelms, self.type)
        if items:
            self.labels = [name for name, _ in items]
            self.values = [number for _, number in items]
            self.index_of = {number: i for i, number in enumerate(self.values)}
            self.type = (CmdArgType.DevEnum, numpy.int16)

    @property
    def write_type(self):
        if self.reader and self.writer:
            return AttrWriteType.READ_WRITE
        return AttrWriteType.READ if self.reader else AttrWriteType.WRITE

    def read(self):
        if self.labels:
            return self.label_index(self.reader.read())
        if self.nelms == 1:
            return self.reader.read()
        values = numpy.empty(self.nelms, self.type[1])
        self.reader.readinto(values)
        return values

    def queue(self, batch):
        """Adds the read of the register to batch; returns the function that
        gives, after the dispatch, what read() would have returned (or raises
        the read's error)."""
        if self.labels:
            handle = batch.read(self.reader)
            return lambda: self.label_index(handle.value)
        if self.nelms == 1:
            handle = batch.read(self.reader)
            return lambda: handle.value
        values = numpy.empty(self.nelms, self.type[1])
        handle = batch.readinto(self.reader, values)

        def result():
            handle.value  # raises the read's error
            return values
        return result

    def write(self, value):
        if self.labels:
            value = self.label_value(value)
        # The natural write checks the range of every value before writing.
        self.writer.write(value.tolist() if isinstance(value, numpy.ndarray) else value)

    def items_text(self):
        return ", ".join("%s=%d" % item for item in zip(self.labels, self.values))

    def label_index(self, number):
        """The label index of a value read; UnnamedValueError for one no label stands for."""
        index = self.index_of.get(number)
        if index is None:
            raise UnnamedValueError("%s holds %d, which no label of its enumeration stands for (%s)"
                                    % (self.path.toString(), number, self.items_text()))
        return index

    def label_value(self, index):
        """The value a label index stands for. TANGO refuses indices outside
        the labels itself; this check keeps the write sound if it did not."""
        if not 0 <= index < len(self.labels):
            raise ValueError("%s: %d is no label index (0..%d: %s)"
                             % (self.path.toString(), index, len(self.labels) - 1, self.items_text()))
        return self.values[index]


def open_values(path):
    """The reader and writer a path's tail allows, (None, None) for a non-integer entry."""
    reader = writer = None
    try:
        reader = zelt.IScalVal_RO.create(path)
    except zelt.InterfaceNotImplementedError:
        pass
    try:
        writer = zelt.IScalVal_WO.create(path)
    except zelt.InterfaceNotImplementedError:
        pass
    return reader, writer


def leaves(hub, prefix=""):
    """(relative path text, child) of every leaf below hub, in hierarchy order."""
    for child in hub.getChildren():
        text = prefix + child.getName()
        inner = child.isHub()
        if inner is not None:
            yield from leaves(inner, text + "/")
        else:
            yield text, child


class Board:
    """What the device serves, collected from a loaded description."""

    def __init__(self, top):
        self.top = top
        self.registers = {}   # attribute name -> Register
        self.commands = {}    # command name -> ICommand
        self.streams = []     # (frame attribute name, counter attribute name, IStream)
        self.skipped = []     # (path text, why)
        # (base names, what to do with the names given) per served leaf.
        served = []
        for text, child in leaves(top):
            entry = self._serve(text, child, zelt.IPath.create(top).findByName(text))
            if entry:
                served.append(entry)
        names = iter(assign_names([n for wanted, _ in served for n in wanted], reserved_names()))
        for wanted, place in served:
            place(*[next(names) for _ in wanted])

    def _serve(self, text, child, path):
        """(base names, placing function) for a leaf that is served, else None."""
        name = base_name(text)
        reader, writer = open_values(path)
        if reader or writer:
            register = Register(path, child, reader, writer)
            if register.type is None:
                self.skipped.append((text, "%d bits: wider than any TANGO integer" % register.bits))
                return None
            return [name], lambda n: self.registers.__setitem__(n, register)
        try:
            command = zelt.ICommand.create(path)
            return [name], lambda n: self.commands.__setitem__(n, command)
        except zelt.InterfaceNotImplementedError:
            pass
        if client_kind(child) == "stream":
            stream = zelt.IStream.create(path)
            return [name, name + "_frames"], lambda n, c: self.streams.append((n, c, stream))
        self.skipped.append((text, "neither an integer register, a command nor a stream"))
        return None

    def path(self, text):
        """The path a Stats argument names: absolute from the root, or relative to the top device."""
        if text.startswith("/"):
            return zelt.IPath.create(text)
        return zelt.IPath.create(self.top).findByName(text)

    def stats(self, text):
        """The statistics dump of the register or stream client behind the path text."""
        path = self.path(text).clone()
        child = path.tail()
        while child is not None:
            if client_kind(child):
                out = io.StringIO()
                child.dump(out)
                return out.getvalue()
            path.up()
            child = path.tail()
        raise NoClientError(text + ": no register or stream client on this path "
                            "(it reaches no network device)")


# ---- The device ---------------------------------------------------------------


class StreamReader(threading.Thread):
    """Reads the frames of one stream and pushes each to the device's clients."""

    def __init__(self, device, frame_name, count_name, stream, max_frame):
        super().__init__(name="stream " + frame_name, daemon=True)
        self.device, self.frame_name, self.count_name, self.stream = device, frame_name, count_name, stream
        self.buffer = bytearray(max_frame)
        self.frame = numpy.zeros(0, numpy.uint8)
        self.count = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                got = self.stream.readinto(self.buffer, STREAM_POLL_US)
            except zelt.ZELTError as e:
                self.device.error_stream("%s: %s: %s" % (self.frame_name, type(e).__name__, e))
                self.stopping.wait(STREAM_POLL_US / 1e6)
                continue
            if got == 0:
                continue
            frame = numpy.frombuffer(self.buffer, numpy.uint8, got).copy()
            with self.lock:
                self.frame, self.count = frame, self.count + 1
                count = self.count
            self.device.push_change_event(self.frame_name, frame)
            self.device.push_change_event(self.count_name, count)

    def stop(self):
        self.stopping.set()
        self.join()


class BoardDevice(tango.server.Device):
    """Base of the device class made for a description; see make_device_class."""

    board = None
    max_frame = 65536
    readers = ()
    batched = {}  # attribute name -> the result of its read in the request's batch

    def init_device(self):
        super().init_device()
        self.batched = {}
        self.attr_names = {}  # attribute index -> name, as read_attr_hardware meets them
        self.readers = []
        for frame_name, count_name, stream in self.board.streams:
            self.set_change_event(frame_name, True, False)
            self.set_change_event(count_name, True, False)
            self.readers.append(StreamReader(self, frame_name, count_name, stream, self.max_frame))
        for reader in self.readers:
            reader.start()
        self.set_state(tango.DevState.ON)
        self.set_status("Serving " + self.board.top.getName())

    def delete_device(self):
        for reader in self.readers:
            reader.stop()
        self.readers = []
        print("zelt-tango: stream readers stopped", file=sys.stderr, flush=True)

    @tango.server.command(dtype_in=str, dtype_out=str,
                          doc_in="a path, absolute or relative to the top device",
                          doc_out="the statistics dump of the register or stream client behind it")
    def Stats(self, text):
        try:
            return self.board.stats(text)
        except TRANSFER_ERRORS + (NoClientError,) as e:
            raise_dev_failed(e, "Stats")

    def read_attr_hardware(self, attr_list):
        """Reads the registers of one client request that reach a board in one
        batch, before TANGO calls their read methods, which then take the
        values read here: every register of the request and every address at
        once, instead of one round trip after another. Registers in memory
        are read by their read methods, as a batch gains them nothing."""
        batch = zelt.Batch()
        results = {}
        for index in attr_list:
            name = self.attr_names.get(index)
            if name is None:
                name = self.attr_names[index] = self.get_device_attr().get_attr_by_ind(index).get_name()
            register = self.board.registers.get(name)
            if register is not None and register.reader is not None and register.remote:
                results[name] = register.queue(batch)
        if len(results) > 1:
            try:
                batch.dispatch()
            except zelt.ZELTError:
                pass  # each register's read method raises its own error
        else:
            results = {}  # a single read goes the plain way
        self.batched = results

    def batched_read(self, name):
        """What read_attr_hardware read for the attribute name in this
        request, once (None when it did not read it)."""
        return self.batched.pop(name, None)

    def reader_of(self, frame_name):
        """The reader of the stream whose frame attribute is frame_name."""
        return next(r for r in self.readers if r.frame_name == frame_name)


def register_attribute(name, register):
    """The attribute serving a register.

    TANGO answers a read of a write-only (WRITE) attribute itself, with the
    last value written through it (0 before the first write), and consults
    the server in no way: neither the read method, nor read_attr_hardware,
    nor the is_allowed hook (which it calls for writes only) sees the read,
    so the server cannot refuse it."""
    ttype = register.type[0]
    if register.labels:
        dtype, extra = ttype, {"enum_labels": register.labels}
    elif register.nelms == 1:
        dtype, extra = ttype, {}
    else:
        dtype, extra = (ttype,), {"max_dim_x": register.nelms}

    def read(device):
        try:
            batched = device.batched_read(name)
            return batched() if batched else register.read()
        except TRANSFER_ERRORS as e:
            raise_dev_failed(e, "read " + register.path.toString())

    def write(device, value):
        try:
            register.write(value)
        except TRANSFER_ERRORS as e:
            raise_dev_failed(e, "write " + register.path.toString())

    access = register.write_type
    attr = tango.server.attribute(name=name, dtype=dtype, access=access, doc=register.description,
                                  fget=read if access != AttrWriteType.WRITE else None, **extra)
    return attr.setter(write) if access != AttrWriteType.READ else attr


def command_method(name, command):
    """The command executing a command field."""

    def execute(device):
        try:
            command.execute()
        except zelt.ZELTError as e:
            raise_dev_failed(e, name)
    execute.__name__ = name
    return tango.server.command(execute)


def stream_attributes(frame_name, count_name, max_frame):
    """The attributes of a stream: its last frame and its frame counter."""

    def read_frame(device):
        reader = device.reader_of(frame_name)
        with reader.lock:
            return reader.frame

    def read_count(device):
        reader = device.reader_of(frame_name)
        with reader.lock:
            return reader.count

    return {
        frame_name: tango.server.attribute(name=frame_name, dtype=(CmdArgType.DevUChar,), max_dim_x=max_frame,
                                           doc="the last complete frame (header, data, tail byte)",
                                           fget=read_frame),
        count_name: tango.server.attribute(name=count_name, dtype=CmdArgType.DevULong64,
                                           doc="frames received on " + frame_name, fget=read_count),
    }


def make_device_class(board, max_frame):
    """The TANGO device class serving board: one member per attribute and command."""
    members = {"board": board, "max_frame": max_frame}
    for name, register in board.registers.items():
        members[name] = register_attribute(name, register)
    for name, command in board.commands.items():
        members[name] = command_method(name, command)
    for frame_name, count_name, _ in board.streams:
        members.update(stream_attributes(frame_name, count_name, max_frame))
    return type(TANGO_CLASS, (BoardDevice,), members)


# ---- Command line -------------------------------------------------------------

# The largest --max-frame: every stream reader holds a buffer of this size.
MAX_FRAME_LIMIT = 1 << 26


class UsageError(Exception):
    """A command line the server cannot run with."""


class ServerError(Exception):
    """TANGO failed to start or to run the server."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose errors are one line (see main) instead of the usage."""

    def error(self, message):
        raise UsageError(message)


def frame_size(text):
    """The --max-frame value: 1..MAX_FRAME_LIMIT bytes."""
    try:
        value = int(text, 0)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_FRAME_LIMIT:
        raise argparse.ArgumentTypeError("takes 1..%d bytes, not %r" % (MAX_FRAME_LIMIT, text))
    return value


def parse_overrides(args):
    """The address and port overrides of the description loader, from the command line: the
    library checks and words them as for the zelt tool."""
    try:
        return zelt.parseDescriptionOverrides(args.address, args.port)
    except zelt.InvalidArgError as e:
        raise UsageError(str(e)) from None


def parse_command_line(argv):
    """(our options, TANGO's arguments); UsageError for a command line that cannot work."""
    parser = ArgumentParser(
        prog="zelt-tango", add_help=False,
        description="Serves a described board as one TANGO device (class %s)." % TANGO_CLASS,
        epilog="Everything after the description and the options above goes to TANGO: the instance "
        "name, then for example -nodb -port 10000 -dlist test/board/1 (no database) or nothing "
        "(with TANGO_HOST).")
    # Only the long form: TANGO's -host would read as -h with "ost".
    parser.add_argument("--help", action="help", help="show this help and exit")
    parser.add_argument("--version", action="version", version="zelt-tango " + VERSION,
                        help="show the version and exit")
    parser.add_argument("description", help="the description file (YAML)")
    parser.add_argument("--address", action="append", default=[], metavar="[DEVICE=]IP",
                        help="the address of a network device (all of them without DEVICE=)")
    parser.add_argument("--port", action="append", default=[], metavar="FILEPORT=PORT",
                        help="use PORT where the file says FILEPORT")
    parser.add_argument("--max-frame", type=frame_size, default=65536, metavar="BYTES",
                        help="the largest stream frame served (longer ones are cut); default 65536")
    args, tango_args = parser.parse_known_args(argv)
    # TANGO's options have one dash; two are a mistyped option of ours.
    unknown = [a for a in tango_args if a.startswith("--")]
    if unknown:
        raise UsageError("unknown option %s" % unknown[0])
    if not tango_args or tango_args[0].startswith("-"):
        raise UsageError("the TANGO instance name must follow the description and the options")
    return args, tango_args


def serve(args, tango_args):
    """Loads the description and runs the TANGO server until it is stopped."""
    addresses, ports = parse_overrides(args)
    # TANGO takes the signals that end a server in a thread of its own, which
    # shuts the server down in order; every other thread must block them. The
    # library starts its threads when the description is loaded, before TANGO
    # starts: they inherit this mask.
    signal.pthread_sigmask(signal.SIG_BLOCK, TANGO_SIGNALS)
    top = zelt.loadDescription(args.description, addresses=addresses, ports=ports)
    zelt.IDev.getRootDev().addAtAddress(top)
    board = Board(top)
    for text, why in board.skipped:
        print("zelt-tango: not served: %s (%s)" % (text, why), file=sys.stderr)
    device_class = make_device_class(board, args.max_frame)
    try:
        tango.server.run((device_class,), args=["zelt-tango"] + tango_args, raises=True)
    except tango.DevFailed as e:
        error = e.args[0]
        raise ServerError("%s: %s" % (error.reason, " ".join(error.desc.split()))) from None
    except RuntimeError as e:
        # What omniORB raises (an endpoint in use, say) reaches Python as a
        # RuntimeError without the text; omniORB has printed it before.
        raise ServerError(str(e)) from None


def main(argv=None):
    """Runs the server; every failure is one line on standard error and a non-zero exit:
    2 for a wrong command line, 1 for anything else."""
    argv = sys.argv[1:] if argv is None else argv
    # TANGO's "Ready to accept request" goes through sys.stdout: a pipe (a
    # service manager, a log, the program that started the server and waits
    # for the line) must see it when it is printed, not when the server ends.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        serve(*parse_command_line(argv))
    except UsageError as e:
        print("zelt-tango: %s (see zelt-tango --help)" % e, file=sys.stderr)
        return 2
    except zelt.ZELTError as e:
        print("zelt-tango: %s" % e, file=sys.stderr)
        return 1
    except ServerError as e:
        print("zelt-tango: TANGO failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
