// Integer fields and their builder, command fields, and the scalar values
// that read and write integer registers through a path.
//
// Reads and writes release the interpreter lock: the devices along a path
// may wait for I/O. Everything they use (the adapter, the buffer, the range)
// is native by then.

#include <algorithm>
#include <sstream>
#include <vector>

#include "zelt_address.h"
#include "zelt_py_enum.h"
#include "zelt_py_gil.h"
#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_sequence.h"
#include "zelt_py_text.h"
#include "zelt_py_transfer.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

// ---- Wrappers for Python subclasses -----------------------------------------

class IIntFieldWrap : public FieldWrap<WrapBase<IIntField> > {
 public:
  // These queries go to the Python method of the same name, and its result must convert to the C++
  // type given to callPy: getMode, for one, has to yield a Mode.
  bool isSigned() const override { return callPy<bool>("isSigned"); }
  int getLsBit() const override { return callPy<int>("getLsBit"); }
  uint64_t getSizeBits() const override { return callPy<uint64_t>("getSizeBits"); }
  Mode getMode() const override { return callPy<Mode>("getMode"); }
  bool isRepeatable() const override { return callPy<bool>("isRepeatable"); }
};

// Lets an object of a Python subclass serve as a builder. Apart from setEnum, the overrides hand
// their arguments to the Python method of the same name and convert what it returns back to a
// Builder or an IntField.
class IBuilderWrap : public WrapBase<IIntField::IBuilder> {
  typedef IIntField::Builder Builder;

 public:
  // The text is copied into a std::string for the call into Python, so n must not be null.
  Builder name(const char *n) override { return callPy<Builder>("name", std::string(n)); }
  Builder sizeBits(uint64_t s) override { return callPy<Builder>("sizeBits", s); }
  Builder isSigned(bool s) override { return callPy<Builder>("isSigned", s); }
  Builder lsBit(int b) override { return callPy<Builder>("lsBit", b); }
  Builder mode(IIntField::Mode m) override { return callPy<Builder>("mode", m); }
  Builder wordSwap(unsigned w) override { return callPy<Builder>("wordSwap", w); }
  Builder repeatable(bool r) override { return callPy<Builder>("repeatable", r); }
  // Enumerations do not cross into Python.
  Builder setEnum(Enum) override { raisePureVirtualFromLibrary(); }
  Builder reset() override { return callPy<Builder>("reset"); }
  IntField build() override { return callPy<IntField>("build"); }
  // Both build overloads call the one Python method "build", this one with the name as an
  // argument. A Python subclass therefore needs a build that works with and without an argument.
  IntField build(const char *n) override { return callPy<IntField>("build", std::string(n)); }
  Builder clone() override { return callPy<Builder>("clone"); }
};

typedef FieldWrap<WrapBase<ICommandField> > ICommandFieldWrap;

// The array forms of getVal and setVal take native arrays, which Python
// code can neither receive nor fill.
std::string notImplementedText(const char *operation)
{
  return std::string("Attempted calling Pure Virtual function that is not implemented :") + operation;
}

// For functions that Python calls directly; the virtual overrides that the library calls use
// notImplementedFromLibrary instead.
[[noreturn]] void raiseNotImplemented(const char *operation)
{
  raise(PyExc_NotImplementedError, notImplementedText(operation));
}

[[noreturn]] void notImplementedFromLibrary(const char *operation)
{
  raiseFromLibrary(PyExc_NotImplementedError, notImplementedText(operation));
}

// Holds the overrides common to the four scalar value interfaces. It is a template over its base
// B, so the read and write layers below can be stacked on it, and since B is a dependent base,
// callPy has to be reached through this->template.
template <typename B>
class ScalValBaseWrap : public EntryWrap<B> {
 public:
  unsigned getNelms() const override { return this->template callPy<unsigned>("getNelms"); }
  uint64_t getSizeBits() const override { return this->template callPy<uint64_t>("getSizeBits"); }
  bool isSigned() const override { return this->template callPy<bool>("isSigned"); }
  Path getPath() const override { return this->template callPy<Path>("getPath"); }
  // An override may return None or an IEnum it got from another value.
  Enum getEnum() const override
  {
    // The whole conversion runs inside callIntoPython, not just the method call, because the None
    // test, the extraction and the error text work on Python objects as well.
    return callIntoPython([this]() {
      bp::object e = this->template callPy<bp::object>("getEnum");
      // None and an empty Enum stand for each other in both directions: the getEnum function
      // registered for Python turns an empty Enum back into None.
      if (e.is_none())
        return Enum();
      // check() is asked before native() converts, so that a wrong type gives the TypeError below,
      // which names the method and the type returned.
      bp::extract<const FieldEnum &> native(e);
      if (!native.check())
        raise(PyExc_TypeError, "getEnum: must return None or an IEnum, not \"" + pythonTypeName(e) + "\"");
      return native().get();
    });
  }
};

// Read layer: gives the native array forms of getVal a body that raises. These overrides do not
// look for a Python getVal, so one defined in a subclass is not used when the library reads
// through the object.
template <typename B>
class ScalValROWrap : public B {
 public:
  unsigned getVal(uint64_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("getVal"); }
  unsigned getVal(uint32_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("getVal"); }
  unsigned getVal(uint16_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("getVal"); }
  unsigned getVal(uint8_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("getVal"); }
  unsigned getVal(CString *, unsigned, IndexRange *) override { notImplementedFromLibrary("getVal"); }
};

// Write layer, the counterpart of ScalValROWrap. The last two forms take a single number or text
// rather than an array, yet they raise as well, so a setVal defined in a Python subclass is not
// reached from the library.
template <typename B>
class ScalValWOWrap : public B {
 public:
  unsigned setVal(uint64_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(uint32_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(uint16_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(uint8_t *, unsigned, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(const char **, unsigned, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(uint64_t, IndexRange *) override { notImplementedFromLibrary("setVal"); }
  unsigned setVal(const char *, IndexRange *) override { notImplementedFromLibrary("setVal"); }
};

typedef ScalValBaseWrap<WrapBase<IScalVal_Base> > IScalVal_BaseWrap;
typedef ScalValROWrap<ScalValBaseWrap<WrapBase<IScalVal_RO> > > IScalVal_ROWrap;
typedef ScalValWOWrap<ScalValBaseWrap<WrapBase<IScalVal_WO> > > IScalVal_WOWrap;
// Stacks the layers from the inside out: the common queries, then the raising reads, then the
// raising writes.
typedef ScalValWOWrap<ScalValROWrap<ScalValBaseWrap<WrapBase<IScalVal> > > > IScalValWrap;

// ---- Integer fields, builder, command fields --------------------------------

IntField createIntField(const std::string &name, uint64_t sizeBits, bool isSigned, int lsBit, IIntField::Mode mode,
                        unsigned wordSwap, bool repeatable)
{
  // cText raises ValueError for a name with an embedded NUL before any field is made. The pointer
  // it returns stays good because name outlives the call.
  return IIntField::create(cText(name), sizeBits, isSigned, lsBit, mode, wordSwap, repeatable);
}

typedef IIntField::IBuilder IBuilder;
typedef IIntField::Builder Builder;

// The builder functions call the virtual on what nativeSelf returns. Called directly on an
// IBuilderWrap, it would go through callPy back into Python. Returning the Builder is what lets
// Python chain calls such as name("a").sizeBits(12).
Builder builderName(IBuilder &self, const std::string &n)
{
  return nativeSelf(self, "name").name(cText(n));
}
Builder builderSizeBits(IBuilder &self, uint64_t s)
{
  return nativeSelf(self, "sizeBits").sizeBits(s);
}
Builder builderIsSigned(IBuilder &self, bool s)
{
  return nativeSelf(self, "isSigned").isSigned(s);
}
Builder builderLsBit(IBuilder &self, int b)
{
  return nativeSelf(self, "lsBit").lsBit(b);
}
Builder builderMode(IBuilder &self, IIntField::Mode m)
{
  return nativeSelf(self, "mode").mode(m);
}
Builder builderWordSwap(IBuilder &self, unsigned w)
{
  return nativeSelf(self, "wordSwap").wordSwap(w);
}
Builder builderRepeatable(IBuilder &self, bool r)
{
  return nativeSelf(self, "repeatable").repeatable(r);
}
Builder builderReset(IBuilder &self)
{
  return nativeSelf(self, "reset").reset();
}
IntField builderBuild(IBuilder &self)
{
  return nativeSelf(self, "build").build();
}
// Separate from builderBuild so that both forms can be registered under the name "build"; the
// number of arguments decides which one a Python call reaches.
IntField builderBuildNamed(IBuilder &self, const std::string &n)
{
  return nativeSelf(self, "build").build(cText(n));
}
Builder builderClone(IBuilder &self)
{
  return nativeSelf(self, "clone").clone();
}

CommandField createCommandField(const std::string &name)
{
  return ICommandField::create(cText(name));
}

// ---- Scalar values ----------------------------------------------------------

ScalVal_RO createScalValRO(Path p)
{
  return IScalVal_RO::create(nativePath(p, "p"));
}
ScalVal_WO createScalValWO(Path p)
{
  return IScalVal_WO::create(nativePath(p, "p"));
}

ScalVal createScalVal(Path p)
{
  return IScalVal::create(nativePath(p, "p"));
}

// Objects of Python subclasses have no native values to read or write.
template <typename I>
I &nativeValue(I &self)
{
  // Without this test, a read or write on such an object would end in the raising overrides of
  // ScalValROWrap or ScalValWOWrap, at a point where the interpreter lock has already been
  // released.
  if (isPythonImplemented(self))
    raiseNotImplemented("getVal");
  return self;
}

template <typename I>
bp::object getEnum(const I &self)
{
  const I &value = nativeSelf(self, "getEnum");
  Enum e = value.getEnum();
  if (!e)
    return bp::object();
  // The Python object carries the field's sign beside the enumeration, both taken from the same
  // value.
  return bp::object(FieldEnum(e, value.isSigned()));
}

// A result list is padded with zeros up to nelms entries beyond the
// elements a path selects, but only up to this many entries: the buffer
// never grows past what the path holds.
const unsigned MAX_PADDED_RESULT = 1000;

// Reads into a buffer of what the path selects, at most nelms values:
// (number read, list of nelms values; those beyond the number read are 0).
template <typename T, typename I>
bp::tuple getValueAs(I &self, unsigned nelms, IndexRange *range)
{
  IScalVal_RO &value = nativeValue(self);
  // The count for the whole path, without the range. A range can narrow the transfer further
  // inside getVal, which is why the number read is returned separately from the list.
  unsigned selected = value.getNelms();
  // Both conditions must hold for a refusal. With 4 elements selected, nelms = 1000 passes and
  // gives 996 zeros of padding, while 1001 is refused. With 5000 selected, nelms = 3000 passes,
  // since nothing needs padding.
  if (nelms > selected && nelms > MAX_PADDED_RESULT) {
    std::ostringstream text;
    text << "nelms is " << nelms << ", but the path selects only " << selected
         << " elements (a result is padded with zeros to at most " << MAX_PADDED_RESULT << " entries)";
    raise(PyExc_ValueError, text.str());
  }
  // Sized by the smaller count, so nelms = 10 on a path of 4 elements allocates 4 entries here and
  // asks the library for 4.
  std::vector<T> buffer(std::min(nelms, selected));
  unsigned got;
  // Must be made before the lock is released, because the IndexRange behind the pointer belongs to
  // a Python object that another thread could change during the read.
  RangeArg copy(range);
  {
    // The inner block ends the release as soon as getVal returns or throws; the list and the tuple
    // below are Python objects and need the lock.
    GilRelease unlocked;
    got = value.getVal(buffer.data(), buffer.size(), copy.get());
  }
  // Only ever grows the buffer, as its size was at most nelms. The entries that resize adds are
  // value-initialised, which gives the zeros of the padding.
  buffer.resize(nelms);
  return bp::make_tuple(got, arrayToList(buffer.data(), buffer.size()));
}

// Takes p as a plain object so that a getVal call from Python gets this explanation whatever it
// passes as p.
template <typename I>
unsigned getValArray(I &, const bp::object &, unsigned, IndexRange *)
{
  raise(PyExc_TypeError, "getVal: p must be a native array of strings, which Python cannot pass");
}

// setVal(5, 3) lands here: the broadcast forms refused 3 as their range.
template <typename I>
unsigned setValArray(I &, const bp::object &p, const bp::object &nelms, IndexRange *)
{
  // An integer or text as p means that a single-value form was intended and its second argument
  // did not convert. For setVal(5, 3), p is 5 and nelms is 3, so the message complains about the
  // type of 3. Something like setVal([1, 2]) goes on to the second error.
  if (PyLong_Check(p.ptr()) || PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr()))
    raise(PyExc_TypeError,
          "setVal(v, range): range must be an IndexRange or None, not \"" + pythonTypeName(nelms) + "\"");
  raise(PyExc_TypeError,
        "setVal: p must be a native array, which Python cannot pass; give an integer or a string, "
        "or use set_value_as_uint32 with a sequence");
}

// A negative v writes its two's complement.
template <typename I>
unsigned setValNumber(I &self, BitPattern64 v, IndexRange *range)
{
  // By now v is a plain 64-bit pattern in which sign is lost: -1 and 2**64 - 1 both arrive as 64
  // one bits.
  IScalVal_WO &value = nativeSelf(self, "setVal");
  RangeArg copy(range);
  // Declared last and so destroyed first: the lock is held again before the range copy goes away
  // and before Boost.Python turns the count into a Python integer.
  GilRelease unlocked;
  return value.setVal(v.bits, copy.get());
}

template <typename I>
unsigned setValText(I &self, const std::string &v, IndexRange *range)
{
  IScalVal_WO &value = nativeSelf(self, "setVal");
  // Has to come before the lock is released, since cText may raise a Python error. The pointer
  // refers to v, a native string that lives until the call returns, so it can be read without the
  // lock.
  const char *text = cText(v);
  RangeArg copy(range);
  GilRelease unlocked;
  return value.setVal(text, copy.get());
}

// The last step of setValueAs and setValueAsUint32Sequence. The buffer must hold at least nelms
// values, because the library gets only the bare pointer and that count. No Python object is
// touched once the lock is released.
template <typename T>
unsigned writeBuffer(IScalVal_WO &value, std::vector<T> &buffer, unsigned nelms, IndexRange *range)
{
  RangeArg copy(range);
  GilRelease unlocked;
  return value.setVal(buffer.data(), nelms, copy.get());
}

// The one value goes into each of the nelms elements. The buffer holds no
// more than the path selects; fewer than that is the library's error.
template <typename T, typename I>
unsigned setValueAs(I &self, T v, unsigned nelms, IndexRange *range)
{
  IScalVal_WO &value = nativeValue(self);
  // Capping the size keeps a huge nelms from allocating memory the path has no use for: with 4
  // elements selected, nelms = 1000000 makes a buffer of 4 and writes 4 values, whereas nelms = 2
  // passes on 2.
  std::vector<T> buffer(std::min(nelms, value.getNelms()), v);
  return writeBuffer(value, buffer, buffer.size(), range);
}

// Exactly nelms items, each an unsigned 32-bit integer, checked before
// anything is written; the length is checked before the buffer is made.
template <typename I>
unsigned setValueAsUint32Sequence(I &self, const bp::object &u32, unsigned nelms, IndexRange *range)
{
  IScalVal_WO &value = nativeValue(self);
  // Afterwards length equals nelms, which is why writeBuffer can be given nelms for a buffer made
  // with length entries.
  Py_ssize_t length = ensureSequence(u32, nelms);
  std::vector<uint32_t> buffer(length);
  ArrayFiller<uint32_t> filler(buffer.data(), buffer.size());
  // Runs with the lock held, as it reads Python items. If one of them is refused, the exception
  // leaves before writeBuffer, so no part of the sequence is written.
  fillFromSequenceItems(filler, u32, length);
  return writeBuffer(value, buffer, nelms, range);
}

// The bit offset within its first byte of the integer field at the value's
// path's tail, as IIntField.getLsBit gives it; 0 for a tail the library did
// not make. A view of the board shows where a bit field lies.
int valueLsBit(const IScalVal_Base &self)
{
  // The path is a temporary; holding its tail in a local keeps the child alive while the raw
  // pointer a is in use.
  Child tail = self.getPath()->tail();
  // A null or foreign tail makes this cast null, and an entry that is not an integer field makes
  // the next one null. Both cases end in 0, so 0 can mean either a field at bit 0 or no integer
  // field at all.
  const IAddress *a = dynamic_cast<const IAddress *>(tail.get());
  const IIntField *f = a ? dynamic_cast<const IIntField *>(a->getEntryImpl().get()) : nullptr;
  return f ? f->getLsBit() : 0;
}

// ---- Registration of shared method groups -----------------------------------

template <typename I, typename C>
void defScalValBaseOps(C &cls)
{
  cls.def("getEnum", &getEnum<I>,
          "The field's enumeration (an IEnum), or None when it has none (fields made in Python have none).")
      .def("getNelms", pureVirtual(&IScalVal_Base::getNelms), "The number of elements the path selects.")
      .def("getPath", pureVirtual(&IScalVal_Base::getPath), "A new copy of the value's IPath.")
      .def("getSizeBits", pureVirtual(&IScalVal_Base::getSizeBits), "The field's size in bits.")
      .def("getLsBit", &valueLsBit, "The field's bit offset within its first byte, as IIntField.getLsBit.")
      .def("isSigned", pureVirtual(&IScalVal_Base::isSigned), "True for a signed field.");
  defEntryOps<I>(cls);
}

// Keywords of the get_value_as_* methods. All three parameters of getValueAs are named, self
// included, and signature() prints "inst" as it stands because it renames only "arg1". The default
// for range is None, which arrives as a null pointer and makes RangeArg hold no range.
bp::detail::keywords<3> readKeywords()
{
  return (bp::arg("inst"), bp::arg("nelms") = 1, bp::arg("range") = bp::object());
}

template <typename I, typename C>
void defReadOps(C &cls)
{
  // The four numeric reads differ only in the element type T of the buffer handed to the library,
  // and that type selects the native getVal overload.
  cls.def("get_value_as_uint64", &getValueAs<uint64_t, I>, readKeywords(),
          "Reads as 64-bit values: (number read, list of nelms values).")
      .def("get_value_as_uint32", &getValueAs<uint32_t, I>, readKeywords(),
           "Reads as 32-bit values: (number read, list of nelms values).")
      .def("get_value_as_uint16", &getValueAs<uint16_t, I>, readKeywords(),
           "Reads as 16-bit values: (number read, list of nelms values).")
      .def("get_value_as_uint8", &getValueAs<uint8_t, I>, readKeywords(),
           "Reads as 8-bit values: (number read, list of nelms values).")
      .def("getVal", &getValArray<I>, (bp::arg("p"), bp::arg("nelms") = 1, bp::arg("range") = bp::object()),
           "The native string read; Python cannot pass its array (use get_value_as_uint64).");
}

template <typename I, typename C>
void defWriteOps(C &cls)
{
  // The order matters: Boost.Python tries the last registration first, so text is tried, then the
  // integer, and setValArray at the end. Its p and nelms accept any object, so registered later it
  // would catch setVal(5) before the form that writes.
  cls.def("setVal", &setValArray<I>, (bp::arg("p"), bp::arg("nelms") = 1, bp::arg("range") = bp::object()),
          "The native array writes; Python cannot pass their arrays.")
      .def("setVal", &setValNumber<I>, (bp::arg("v"), bp::arg("range") = bp::object()),
           "Writes the integer v (a negative one as its two's complement) into every selected element; "
           "returns the number written.")
      .def("setVal", &setValText<I>, (bp::arg("v"), bp::arg("range") = bp::object()),
           "Writes the number (or enumeration name) in text v into every element; returns the number written.");
}

}  // namespace

// ---- Registration -----------------------------------------------------------

void registerCommandField()
{
  // Boost.Python looks up the classes in bp::bases when this object is made, so IField must have
  // been registered before. The same holds for the bases of the other classes below.
  bp::class_<ICommandFieldWrap, bp::bases<IField>, boost::noncopyable> cls(
      "ICommandField", "A field that stands for an action rather than for data.", bp::init<>());
  cls.def("create", &createCommandField, bp::arg("name"), "A new command field (it fails when executed).")
      .staticmethod("create");
  defFieldOps<ICommandField>(cls);
  registerHandle<ICommandField>();
  acceptFieldKind<ICommandField>();
}

void registerIntField()
{
  bp::class_<IIntFieldWrap, bp::bases<IField>, boost::noncopyable> cls(
      "IIntField", "An integer register: bit size, bit offset, sign, access mode and word swap.", bp::init<>());
  // While inClass lives, new classes and enumerations become attributes of IIntField instead of
  // the module. That is how Python gets IIntField.Mode and IIntField.IBuilder.
  bp::scope inClass = cls;
  // Must precede the definition of create below: its default for mode is converted to a Python
  // object at registration, which needs the converter for Mode. export_values also makes the
  // constants reachable as IIntField.RO, IIntField.WO and IIntField.RW.
  refuseUndefinedValues(bp::enum_<IIntField::Mode>("Mode", "Access mode of an integer field.")
                            .value("RO", IIntField::RO)
                            .value("WO", IIntField::WO)
                            .value("RW", IIntField::RW)
                            .export_values());

  bp::class_<IBuilderWrap, boost::noncopyable>("IBuilder", "Collects integer field properties and builds fields.",
                                               bp::init<>())
      .def("create", &IBuilder::create, "A new builder with the default settings.")
      .staticmethod("create")
      .def("name", &builderName, bp::arg("arg0"), "Sets the name; returns the builder.")
      .def("sizeBits", &builderSizeBits, bp::arg("arg0"), "Sets the size in bits; returns the builder.")
      .def("isSigned", &builderIsSigned, bp::arg("arg0"), "Sets the sign; returns the builder.")
      .def("lsBit", &builderLsBit, bp::arg("arg0"), "Sets the bit offset (0 to 7); returns the builder.")
      .def("mode", &builderMode, bp::arg("arg0"), "Sets the access mode (a Mode); returns the builder.")
      .def("wordSwap", &builderWordSwap, bp::arg("arg0"), "Sets the swapped word length; returns the builder.")
      .def("repeatable", &builderRepeatable, bp::arg("arg0"),
           "Sets whether an access may be repeated (False for a FIFO or a clear-on-read register); returns the "
           "builder.")
      .def("reset", &builderReset, "Restores the default settings; returns the builder.")
      .def("build", &builderBuild, "A new IIntField with the settings and the name set.")
      .def("build", &builderBuildNamed, bp::arg("arg0"), "A new IIntField with the settings, named arg0.")
      .def("clone", &builderClone, "A new builder with the same settings.");
  registerHandle<IBuilder>();

  // The keywords pair with the parameters of createIntField by position, so the two lists must
  // change together. Python callers may use the names, including the spelling is_Signed, and
  // renaming one breaks their calls.
  cls.def("create", &createIntField,
          (bp::arg("name"), bp::arg("sizeBits") = IIntField::DFLT_SIZE_BITS,
           bp::arg("is_Signed") = IIntField::DFLT_IS_SIGNED, bp::arg("lsBit") = IIntField::DFLT_LS_BIT,
           bp::arg("mode") = IIntField::DFLT_MODE, bp::arg("wordSwap") = IIntField::DFLT_WORD_SWAP,
           bp::arg("repeatable") = IIntField::DFLT_REPEATABLE),
          "A new integer field.")
      .staticmethod("create")
      .def("getLsBit", pureVirtual(&IIntField::getLsBit), "The bit offset within the first byte.")
      .def("getMode", pureVirtual(&IIntField::getMode), "The access mode (a Mode).")
      .def("getSizeBits", pureVirtual(&IIntField::getSizeBits), "The size in bits.")
      .def("isSigned", pureVirtual(&IIntField::isSigned), "True for a signed field.")
      .def("isRepeatable", pureVirtual(&IIntField::isRepeatable),
           "False when an access must not be repeated: a lost reply then raises instead of being retried.")
      .add_static_property("DFLT_IS_SIGNED", constant<bool, IIntField::DFLT_IS_SIGNED>())
      .add_static_property("DFLT_LS_BIT", constant<int, IIntField::DFLT_LS_BIT>())
      .add_static_property("DFLT_MODE", constant<IIntField::Mode, IIntField::DFLT_MODE>())
      .add_static_property("DFLT_SIZE_BITS", constant<uint64_t, IIntField::DFLT_SIZE_BITS>())
      .add_static_property("DFLT_WORD_SWAP", constant<unsigned, IIntField::DFLT_WORD_SWAP>())
      .add_static_property("DFLT_REPEATABLE", constant<bool, IIntField::DFLT_REPEATABLE>());
  defFieldOps<IIntField>(cls);
  registerHandle<IIntField>();
  acceptFieldKind<IIntField>();
}

void registerScalValBase()
{
  // Has to run before the registrations of IScalVal_RO and IScalVal_WO, which name this class as
  // their base.
  bp::class_<IScalVal_BaseWrap, bp::bases<IEntry>, boost::noncopyable> cls(
      "IScalVal_Base", "What all scalar values have in common.", bp::init<>());
  defScalValBaseOps<IScalVal_Base>(cls);
}

void registerScalValRO()
{
  bp::class_<IScalVal_ROWrap, bp::bases<IScalVal_Base>, boost::noncopyable> cls(
      "IScalVal_RO", "Reads the integer register(s) a path selects.", bp::init<>());
  cls.def("create", &createScalValRO, bp::arg("p"), "A readable value for the path p (its tail a readable field).")
      .staticmethod("create");
  defReadOps<IScalVal_RO>(cls);
  // The natural-value and buffer methods are added here and, for writing, in registerScalValWO.
  // registerScalVal does not add them again; IScalVal gets them by Python inheritance from both
  // classes.
  defNaturalReadOps(cls);
  defBufferReadOps(cls);
  defScalValBaseOps<IScalVal_RO>(cls);
  registerHandle<IScalVal_RO>();
  // Python inheritance covers the objects; these calls add that a handle to an IScalVal_RO may be
  // given where a handle to one of its base interfaces is wanted.
  acceptHandleAs<IScalVal_RO, IScalVal_Base>();
  acceptHandleAs<IScalVal_RO, const IEntry>();
}

void registerScalValWO()
{
  // setValNumber takes its value as a BitPattern64, so integer writes depend on this converter.
  // Converters are global to Boost.Python, so this one registration also serves setVal of
  // IScalVal.
  registerBitPattern64();
  bp::class_<IScalVal_WOWrap, bp::bases<IScalVal_Base>, boost::noncopyable> cls(
      "IScalVal_WO", "Writes the integer register(s) a path selects.", bp::init<>());
  cls.def("create", &createScalValWO, bp::arg("p"), "A writable value for the path p (its tail a writable field).")
      .staticmethod("create");
  defWriteOps<IScalVal_WO>(cls);
  defNaturalWriteOps(cls);
  defBufferWriteOps(cls);
  defScalValBaseOps<IScalVal_WO>(cls);
  registerHandle<IScalVal_WO>();
  acceptHandleAs<IScalVal_WO, IScalVal_Base>();
  acceptHandleAs<IScalVal_WO, const IEntry>();
}

void registerScalVal()
{
  // Needs both IScalVal_RO and IScalVal_WO to be registered already.
  bp::class_<IScalValWrap, bp::bases<IScalVal_RO, IScalVal_WO>, boost::noncopyable> cls(
      "IScalVal", "Reads and writes the integer register(s) a path selects.", bp::init<>());
  // set_value_as_uint32 has two forms under one name. The integer form is registered later and
  // therefore tried first; a list does not convert to uint32_t, so the call falls back to the
  // sequence form.
  cls.def("create", &createScalVal, bp::arg("p"), "A read-write value for the path p (its tail a read-write field).")
      .staticmethod("create")
      .def("set_value_as_uint16", &setValueAs<uint16_t, IScalVal>,
           (bp::arg("inst"), bp::arg("u16"), bp::arg("nelms") = 1, bp::arg("range") = bp::object()),
           "Writes u16 into each of nelms elements; returns the number written.")
      .def("set_value_as_uint32", &setValueAsUint32Sequence<IScalVal>,
           (bp::arg("inst"), bp::arg("u32"), bp::arg("nelms") = 1, bp::arg("range") = bp::object()),
           "Writes the nelms items of the sequence u32; returns the number written.")
      .def("set_value_as_uint32", &setValueAs<uint32_t, IScalVal>,
           (bp::arg("inst"), bp::arg("u32"), bp::arg("nelms") = 1, bp::arg("range") = bp::object()),
           "Writes the integer u32 into each of nelms elements; returns the number written.");
  // Defines the reads, and then the writes, afresh for IScalVal, so attribute lookup finds these
  // before the inherited ones and self is converted to IScalVal directly.
  defReadOps<IScalVal>(cls);
  defWriteOps<IScalVal>(cls);
  defScalValBaseOps<IScalVal>(cls);
  registerHandle<IScalVal>();
  // Every target is listed on its own, the indirect bases IScalVal_Base and IEntry included,
  // rather than left to follow from the entries of IScalVal_RO and IScalVal_WO.
  acceptHandleAs<IScalVal, IScalVal_RO>();
  acceptHandleAs<IScalVal, IScalVal_WO>();
  acceptHandleAs<IScalVal, IScalVal_Base>();
  acceptHandleAs<IScalVal, const IEntry>();
}

}  // namespace zeltpy
