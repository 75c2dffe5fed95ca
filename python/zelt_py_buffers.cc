// Transfers between scalar values and objects of Python's buffer protocol
// (bytearray, memoryview, array.array, NumPy arrays): the elements go
// straight into or out of the object's memory through the library's read or
// write of the item width, with no Python object per element and the
// interpreter lock released. The object's layout is checked before any
// transfer.
//
// NumPy is optional: the module never uses its C interface; read_numpy
// imports it when called and fills a new array through the buffer protocol.

#include <string.h>

#include "zelt_py_gil.h"
#include "zelt_py_held_buffer.h"
#include "zelt_py_module.h"
#include "zelt_py_sequence.h"
#include "zelt_py_transfer.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

bool hostIsLittleEndian()
{
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

// Integers in the host's byte order: "B", "@i", "=h", "<q" on a
// little-endian host, ... (no format means unsigned bytes).
bool nativeIntegerFormat(const char *format)
{
  if (!format)
    return true;
  const char *f = format;
  if (*f == '@' || *f == '=' || *f == (hostIsLittleEndian() ? '<' : '>') || (*f == '!' && !hostIsLittleEndian()))
    ++f;
  return f[0] != '\0' && f[1] == '\0' && strchr("bBhHiIlLqQnN", f[0]) != nullptr;
}

// The element count of a contiguous buffer of native integers of 1, 2, 4 or
// 8 bytes that holds exactly the 'selected' elements of the transfer.
unsigned checkedItems(const HeldBuffer &held, unsigned selected)
{
  held.ensureContiguous('C');
  const Py_buffer &view = held.view();
  const std::string &op = held.operation();
  Py_ssize_t size = view.itemsize;
  if (size != 1 && size != 2 && size != 4 && size != 8)
    raise(PyExc_ValueError, op + ": the buffer's items have " + std::to_string(size) + " bytes, not 1, 2, 4 or 8");
  if (!nativeIntegerFormat(view.format))
    raise(PyExc_TypeError,
          op + ": the buffer must hold integers in the host's byte order, not items of format \"" + view.format + "\"");
  Py_ssize_t items = view.len / size;
  if (items != static_cast<Py_ssize_t>(selected))
    raise(PyExc_ValueError, op + ": the buffer holds " + std::to_string(items) + " items of " + std::to_string(size) +
                                (size == 1 ? " byte" : " bytes") + "; the transfer covers " + std::to_string(selected) +
                                " elements");
  return selected;
}

// Runs transfer(pointer of the item width) on the buffer's memory with the
// interpreter lock released.
template <typename F>
unsigned withItemWidth(const Py_buffer &view, F &&transfer)
{
  GilRelease unlocked;
  switch (view.itemsize) {
    case 1:
      return transfer(static_cast<uint8_t *>(view.buf));
    case 2:
      return transfer(static_cast<uint16_t *>(view.buf));
    case 4:
      return transfer(static_cast<uint32_t *>(view.buf));
    default:
      return transfer(static_cast<uint64_t *>(view.buf));
  }
}

unsigned readIntoBuffer(IScalVal_RO &value, const bp::object &buffer, IndexRange *range, const char *operation)
{
  unsigned n = selectedCount(value, range);
  HeldBuffer held(buffer, true, operation);
  checkedItems(held, n);
  return withItemWidth(held.view(), [&](auto *items) { return value.getVal(items, n, range); });
}

unsigned readinto(IScalVal_RO &self, const bp::object &buffer, IndexRange *rangeArg)
{
  IScalVal_RO &value = nativeSelf(self, "readinto");
  RangeArg range(rangeArg);
  return readIntoBuffer(value, buffer, range.get(), "readinto");
}

unsigned writefrom(IScalVal_WO &self, const bp::object &buffer, IndexRange *rangeArg)
{
  IScalVal_WO &value = nativeSelf(self, "writefrom");
  RangeArg range(rangeArg);
  unsigned n = selectedCount(value, range.get());
  HeldBuffer held(buffer, false, "writefrom");
  checkedItems(held, n);
  return withItemWidth(held.view(), [&](auto *items) { return value.setVal(items, n, range.get()); });
}

class ReadInto : public PreparedTransfer {
  ScalVal_RO value_;
  RangeArg range_;
  unsigned n_;
  HeldBuffer held_;

 public:
  ReadInto(const ScalVal_RO &value, const bp::object &buffer, IndexRange *range)
      : value_(value), range_(range), n_(selectedCount(*value, range_.get())), held_(buffer, true, "readinto")
  {
    checkedItems(held_, n_);
  }
  BatchItem addTo(IBatch &batch) override
  {
    void *buf = held_.view().buf;
    switch (held_.view().itemsize) {
      case 1:
        return batch.read(value_, static_cast<uint8_t *>(buf), n_, range_.get());
      case 2:
        return batch.read(value_, static_cast<uint16_t *>(buf), n_, range_.get());
      case 4:
        return batch.read(value_, static_cast<uint32_t *>(buf), n_, range_.get());
      default:
        return batch.read(value_, static_cast<uint64_t *>(buf), n_, range_.get());
    }
  }
  bp::object result(unsigned got) const override { return bp::object(got); }
};

bp::object importNumpy()
{
  PyObject *numpy = parkIfEndedAtExit([]() { return PyImport_ImportModule("numpy"); });
  if (numpy)
    return bp::object(bp::handle<>(numpy));
  if (!PyErr_ExceptionMatches(PyExc_ImportError))
    bp::throw_error_already_set();
  PyErr_Clear();
  raise(PyExc_ImportError, "read_numpy needs NumPy (Debian package python3-numpy); readinto fills other buffers");
}

bp::object readNumpy(IScalVal_RO &self, IndexRange *rangeArg)
{
  IScalVal_RO &value = nativeSelf(self, "read_numpy");
  ensureNaturalWidth(value, "read_numpy");
  RangeArg range(rangeArg);
  unsigned n = selectedCount(value, range.get());
  std::string dtype = withNaturalWidth(value.getSizeBits(), [&](auto width) {
    return std::string(value.isSigned() ? "int" : "uint") + std::to_string(8 * sizeof width);
  });
  bp::object numpy = importNumpy();
  bp::object array = callPython(numpy.attr("empty"), bp::make_tuple(n, dtype));
  readIntoBuffer(value, array, range.get(), "read_numpy");
  return array;
}

}  // namespace

std::unique_ptr<PreparedTransfer> prepareReadInto(const ScalVal_RO &value, const bp::object &buffer, IndexRange *range)
{
  nativeSelf(*value, "readinto");
  return std::make_unique<ReadInto>(value, buffer, range);
}

void defBufferReadOps(const bp::object &cls)
{
  addMethod(cls, "readinto", &readinto, (bp::arg("self"), bp::arg("buffer"), bp::arg("range") = bp::object()),
            "Reads the selected elements into a writable, contiguous buffer of native integers of 1, 2, 4 or 8 "
            "bytes holding exactly one item per element, with the read of that width (as get_value_as_uint*); "
            "returns the number read.");
  addMethod(cls, "read_numpy", &readNumpy, (bp::arg("self"), bp::arg("range") = bp::object()),
            "Reads the selected elements into a new NumPy array of the field's natural type (uint8 ... int64, "
            "signed for a signed field). Needs NumPy.");
}

void defBufferWriteOps(const bp::object &cls)
{
  addMethod(cls, "writefrom", &writefrom, (bp::arg("self"), bp::arg("buffer"), bp::arg("range") = bp::object()),
            "Writes the selected elements from a contiguous buffer of native integers of 1, 2, 4 or 8 bytes "
            "holding exactly one item per element, with the write of that width (as setVal of an array); "
            "returns the number written.");
}

}  // namespace zeltpy
