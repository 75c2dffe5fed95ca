// Byte streams and commands through a path.
//
// A stream moves whole blocks: for a stream child of a network device one
// frame per read or write, for a memory device the bytes at an offset.
// Stream calls release the interpreter lock while they wait. The caller's
// buffer is held through the buffer protocol for the whole call, so it can
// neither move nor shrink meanwhile, and reads fill it in place.

#include <limits>

#include "zelt_py_gil.h"
#include "zelt_py_held_buffer.h"
#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

class ICommandWrap : public EntryWrap<WrapBase<ICommand> > {
 public:
  void execute() override { callPy<void>("execute"); }
};

// The library moves at most this many bytes per stream call.
const uint64_t MAX_TRANSFER = std::numeric_limits<uint32_t>::max();

// Microseconds as Python passes them: negative waits without limit, 0 not
// at all.
CTimeout timeoutFromUs(long long us)
{
  if (us < 0)
    return TIMEOUT_INDEFINITE;
  if (us == 0)
    return TIMEOUT_NONE;
  return CTimeout(static_cast<uint64_t>(us));
}

// A stream moves the bytes of a buffer as they lie in its memory, which
// must be one block (in any order of the items).
uint8_t *bytesOf(const HeldBuffer &held)
{
  return static_cast<uint8_t *>(held.view().buf);
}

uint64_t sizeOf(const HeldBuffer &held)
{
  return static_cast<uint64_t>(held.view().len);
}

int64_t readInto(IStream &stream, uint8_t *buf, uint64_t size, long long timeoutUs, uint64_t off)
{
  const CTimeout timeout = timeoutFromUs(timeoutUs);
  if (size > MAX_TRANSFER)
    size = MAX_TRANSFER;
  GilRelease unlocked;
  return stream.read(buf, size, timeout, off);
}

bp::object streamRead(IStream &self, uint64_t size, long long timeoutUs, uint64_t off)
{
  IStream &stream = nativeSelf(self, "read");
  if (size > MAX_TRANSFER)
    size = MAX_TRANSFER;
  // Filled in place and cut to what came.
  PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!raw)
    bp::throw_error_already_set();
  bp::handle<> bytes(raw);
  int64_t got = readInto(stream, reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(raw)), size, timeoutUs, off);
  if (static_cast<uint64_t>(got) != size) {
    raw = bytes.release();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) < 0)
      bp::throw_error_already_set();
    bytes = bp::handle<>(raw);
  }
  return bp::object(bytes);
}

int64_t streamReadInto(IStream &self, bp::object buffer, long long timeoutUs, uint64_t off)
{
  IStream &stream = nativeSelf(self, "readinto");
  HeldBuffer held(buffer, true, "readinto");
  held.ensureContiguous('A');
  return readInto(stream, bytesOf(held), sizeOf(held), timeoutUs, off);
}

int64_t streamWrite(IStream &self, bp::object data, long long timeoutUs)
{
  IStream &stream = nativeSelf(self, "write");
  HeldBuffer held(data, false, "write");
  held.ensureContiguous('A');
  uint8_t *bytes = bytesOf(held);
  const uint64_t size = sizeOf(held);
  if (size > MAX_TRANSFER)
    raise(PyExc_ValueError, "a stream write takes at most 4294967295 bytes");
  const CTimeout timeout = timeoutFromUs(timeoutUs);
  GilRelease unlocked;
  return stream.write(bytes, size, timeout);
}

Stream createStream(Path p)
{
  return IStream::create(nativePath(p, "p"));
}

Command createCommand(Path p)
{
  return ICommand::create(nativePath(p, "p"));
}

void commandExecute(ICommand &self)
{
  ICommand &command = nativeSelf(self, "execute");
  // A command may read and write registers of remote hardware.
  GilRelease unlocked;
  command.execute();
}

}  // namespace

void registerStream()
{
  bp::class_<IStream, boost::noncopyable> cls(
      "IStream",
      "Moves blocks of bytes through a path: whole frames of a network device's stream, or the bytes of a "
      "memory device at an offset. Time-outs are in microseconds: negative waits without limit, 0 does not "
      "wait. The interpreter lock is released while a call waits.",
      bp::no_init);
  cls.def("create", &createStream, bp::arg("p"), "A stream through the path p (any entry at its tail).")
      .staticmethod("create")
      .def("read", &streamRead, (bp::arg("size"), bp::arg("timeoutUs"), bp::arg("off") = 0),
           "Waits up to timeoutUs for the next block and returns at most size of its bytes from byte off "
           "on, as bytes; empty when nothing came in time (or the frame was no longer than off). The rest "
           "of a frame is discarded.")
      .def("readinto", &streamReadInto, (bp::arg("buffer"), bp::arg("timeoutUs"), bp::arg("off") = 0),
           "Like read, but fills the writable buffer (bytearray, memoryview, NumPy array, ...) in place, as "
           "many bytes as it holds, and returns the number of bytes read (0: nothing came). Raises "
           "TypeError for a read-only buffer.")
      .def("write", &streamWrite, (bp::arg("data"), bp::arg("timeoutUs")),
           "Sends the bytes of data (any bytes-like object) as one block, waiting up to timeoutUs for the "
           "transport; returns the number of bytes handed over.");
  registerHandle<IStream>();
}

void registerCommand()
{
  bp::class_<ICommandWrap, bp::bases<IEntry>, boost::noncopyable> cls(
      "ICommand", "Runs the action of a command field through a path.", bp::init<>());
  cls.def("create", &createCommand, bp::arg("p"),
          "A command for the path p; raises InterfaceNotImplementedError when its tail is no command field.")
      .staticmethod("create")
      .def("execute", &commandExecute, "Runs the command with the path of the device that holds it.");
  registerHandle<ICommand>();
  acceptHandleAs<ICommand, const IEntry>();
}

}  // namespace zeltpy
