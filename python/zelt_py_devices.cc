// The local device kinds: memory-mapped devices and memory devices.

#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_text.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

class IMMIODevWrap : public DevWrap<WrapBase<IMMIODev> > {
 public:
  // A call made through the C++ interface on an object of this wrapper is passed on to Python
  // under the method's name. All five arguments go along, because the default values exist only in
  // the Python signature registered below.
  void addAtAddress(Field child, uint64_t offset, unsigned nelms, uint64_t stride, ByteOrder byteOrder) override
  {
    callPy<void>("addAtAddress", child, offset, nelms, stride, byteOrder);
  }
};

class IMemDevWrap : public DevWrap<WrapBase<IMemDev> > {
 public:
  // The buffer stays with the library's memory devices.
  const uint8_t *getBufp() const override { raisePureVirtualFromLibrary(); }
};

MMIODev createMMIODev(const std::string &name, uint64_t size, ByteOrder byteOrder)
{
  // A name cut at an embedded NUL would name another device, hence cText.
  return IMMIODev::create(cText(name), size, byteOrder);
}

void mmioAddAtAddress(IMMIODev &self, Field child, uint64_t offset, unsigned nelms, uint64_t stride,
                      ByteOrder byteOrder)
{
  // addAtAddress is virtual: on an IMMIODevWrap it would run the override above and lead back into
  // Python, so self goes through nativeSelf first.
  nativeSelf(self, "addAtAddress").addAtAddress(required(child, "child"), offset, nelms, stride, byteOrder);
}

MemDev createMemDev(const std::string &name, uint64_t size)
{
  return IMemDev::create(cText(name), size);
}

void memAddAtAddress(IMemDev &self, Field child, unsigned nelms)
{
  nativeSelf(self, "addAtAddress").addAtAddress(required(child, "child"), nelms);
}

}  // namespace

void registerMMIODev()
{
  // Boost.Python looks up the base when the class is created, so IDev must be registered before
  // this runs. The empty init lets Python subclasses construct the wrapper, while create returns
  // the library's own device.
  bp::class_<IMMIODevWrap, bp::bases<IDev>, boost::noncopyable> cls(
      "IMMIODev", "A device whose children sit at byte offsets, as arrays with a stride.", bp::init<>());
  // The default UNKNOWN is turned into a Python object right here, so ByteOrder must already have
  // its converter. staticmethod has to follow the def of the name it changes.
  cls.def("create", &createMMIODev, (bp::arg("name"), bp::arg("size"), bp::arg("byteOrder") = UNKNOWN),
          "A new memory-mapped device of size bytes; byteOrder is its children's default.")
      .staticmethod("create")
      .def("addAtAddress", &mmioAddAtAddress,
           (bp::arg("child"), bp::arg("offset"), bp::arg("nelms") = 1, bp::arg("stride") = IMMIODev::STRIDE_AUTO,
            bp::arg("byteOrder") = UNKNOWN),
           "Places child at byte offset as nelms elements stride bytes apart (STRIDE_AUTO: the child's size).")
      .add_static_property("STRIDE_AUTO", constant<uint64_t, IMMIODev::STRIDE_AUTO>());
  defDevOps<IMMIODev>(cls);
  registerHandle<IMMIODev>();
  acceptDevKind<IMMIODev>();
}

void registerMemDev()
{
  bp::class_<IMemDevWrap, bp::bases<IDev>, boost::noncopyable> cls(
      "IMemDev", "A device whose contents live in a byte buffer inside the process.", bp::init<>());
  // Unlike the memory-mapped kind, this one takes neither an offset nor a byte order, only the
  // element count.
  cls.def("create", &createMemDev, (bp::arg("name"), bp::arg("size")), "A new memory device with a size-byte buffer.")
      .staticmethod("create")
      .def("addAtAddress", &memAddAtAddress, (bp::arg("child"), bp::arg("nelms") = 1),
           "Places child at the start of the buffer as nelms elements.");
  defDevOps<IMemDev>(cls);
  registerHandle<IMemDev>();
  acceptDevKind<IMemDev>();
}

}  // namespace zeltpy
