// The hierarchy classes: visitables and visitors, entries, fields, children,
// hubs, devices and paths, with the byte order enumeration.

#include <stdlib.h>

#include "zelt_path.h"
#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_text.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

// ---- Shared helpers ---------------------------------------------------------

static const char PURE_VIRTUAL_CALLED[] = "Pure virtual function called";

void raiseAbstract(PyObject *owner, const char *method)
{
  if (!owner)
    raise(PyExc_RuntimeError, std::string(PURE_VIRTUAL_CALLED) + ": " + method + " is abstract.");
  bp::object cls(bp::handle<>(bp::borrowed(reinterpret_cast<PyObject *>(Py_TYPE(owner)))));
  std::string name = bp::extract<std::string>(cls.attr("__name__"));
  bool isInterface = bp::extract<std::string>(cls.attr("__module__"))() == "zelt_api_py";
  std::string text = std::string(PURE_VIRTUAL_CALLED) + ": " + name + "." + method + " is abstract. ";
  if (isInterface)
    text += name +
            "() makes an empty interface object, only useful as the base of a Python subclass that "
            "defines the methods; use the objects that the library's functions return.";
  else
    text += "The Python subclass " + name + " does not define " + method + ".";
  raise(PyExc_RuntimeError, text);
}

void raisePureVirtualFromLibrary()
{
  raiseFromLibrary(PyExc_RuntimeError, PURE_VIRTUAL_CALLED);
}

void raiseNotPlaceable()
{
  raiseFromLibrary(PyExc_TypeError, "a field implemented in Python cannot be placed into a device");
}

Children childrenFromPython(const bp::object &list)
{
  Children children(new std::vector<Child>());
  bp::stl_input_iterator<bp::object> it(list), end;
  for (; it != end; ++it)
    children->push_back(bp::extract<Child>(*it)());
  return children;
}

// Returns the reference it was given, so the result lives only as long as the caller's handle; the
// thunks below pass their own by-value parameter.
const Path &nativePath(const Path &p, const char *what)
{
  required(p, what);
  // The run-time type of the native object decides, not its Python class. The check for None above
  // guarantees a non-null pointer here.
  if (!dynamic_cast<const IPathImpl *>(p.get()))
    raise(PyExc_TypeError, std::string(what) + " must be a path made by the library, not a Python subclass");
  return p;
}

// Statistics from a Python mapping of names to integers.
static Statistics statisticsFromPython(const bp::object &figures)
{
  Statistics s;
  bp::stl_input_iterator<bp::object> it(figures.attr("items")()), end;
  for (; it != end; ++it)
    s.emplace_back(bp::extract<std::string>((*it)[0])(), bp::extract<uint64_t>((*it)[1])());
  return s;
}

void dumpToPython(const bp::object &out, void (*dump)(const void *, FILE *), const void *obj)
{
  if (!PyObject_HasAttrString(out.ptr(), "write"))
    raise(PyExc_TypeError, "arg0 must have a write method");
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  if (!f)
    raise(PyExc_OSError, "dump: cannot open a memory stream");
  try {
    dump(obj, f);
  } catch (...) {
    fclose(f);
    free(text);
    throw;
  }
  fclose(f);
  std::string result(text, size);
  free(text);
  out.attr("write")(pythonText(result));
}

namespace {

// __new__ of the enumeration classes: the value of that number, or
// ValueError for a number the enumeration does not define.
bp::object enumValueOf(const bp::object &cls, const bp::object &number)
{
  bp::object values = cls.attr("values");
  bp::object known = values.attr("get")(number);
  if (!known.is_none())
    return known;
  std::string text = bp::extract<std::string>(bp::str(number.attr("__repr__")()))();
  text += " is not a valid " + std::string(bp::extract<std::string>(cls.attr("__name__"))) + "; its values are";
  bp::list numbers = bp::list(values.attr("keys")());
  numbers.sort();
  for (Py_ssize_t i = 0; i < bp::len(numbers); ++i) {
    bp::object n = numbers[i];
    text += (i ? ", " : " ") + std::string(bp::extract<std::string>(values[n].attr("name"))) + " (" +
            std::string(bp::extract<std::string>(bp::str(n))) + ")";
  }
  raise(PyExc_ValueError, text);
}

}  // namespace

// Must run on a finished enumeration: Boost.Python's value() makes each member by calling the
// class, and with this __new__ in place that call would raise ValueError for a number not yet
// listed.
void refuseUndefinedValues(bp::object enumClass)
{
  bp::objects::add_to_namespace(enumClass, "__new__", bp::make_function(&enumValueOf),
                                "The defined value of that number; ValueError for any other.");
}

namespace {

// ---- Wrappers for Python subclasses -----------------------------------------

typedef VisitableWrap<WrapBase<IVisitable> > IVisitableWrap;
typedef FieldWrap<WrapBase<IField> > IFieldWrap;
typedef DevWrap<WrapBase<IDev> > IDevWrap;
typedef EntryWrap<WrapBase<IEntry> > IEntryWrap;
// The layers nest, so a hub wrapper also inherits what EntryWrap supplies, as IChildWrap does
// below.
typedef HubWrap<EntryWrap<WrapBase<IHub> > > IHubWrap;

class IVisitorWrap : public WrapBase<IVisitor> {
 public:
  void visit(Field field) override { callPy<void>("visit", field); }
  void visit(Dev device) override
  {
    callPyOr(
        "visit", [&]() { IVisitor::visit(device); }, device);
  }
  void defaultVisit(Dev device) { IVisitor::visit(device); }
};

class IChildWrap : public EntryWrap<WrapBase<IChild> > {
 public:
  Hub getOwner() const override { return callPy<Hub>("getOwner"); }
  unsigned getNelms() const override { return callPy<unsigned>("getNelms"); }
  void dump() const override { callPy<void>("dump"); }
  // A Python object cannot write to a native stream.
  void dump(FILE *) const override { raisePureVirtualFromLibrary(); }
  AddressKind getAddressKind() const override { return callPy<AddressKind>("getAddressKind"); }
  Statistics getStatistics() const override
  {
    return callIntoPython([&]() { return statisticsFromPython(callPy<bp::object>("getStatistics")); });
  }
};

class IPathWrap : public WrapBase<IPath> {
 public:
  // text must be a non-null, zero-terminated string, since a std::string is built from it.
  Path findByName(const char *text) const override { return callPy<Path>("findByName", std::string(text)); }
  Child up() override { return callPy<Child>("up"); }
  bool empty() const override { return callPy<bool>("empty"); }
  void clear() override { callPy<void>("clear"); }
  // Shares the Python name with the overload above, so a subclass that supports both defines clear
  // with an optional origin.
  void clear(Hub origin) override { callPy<void>("clear", origin); }
  Hub origin() const override { return callPy<Hub>("origin"); }
  Hub parent() const override { return callPy<Hub>("parent"); }
  Child tail() const override { return callPy<Child>("tail"); }
  std::string toString() const override { return callPy<std::string>("toString"); }
  void dump(FILE *) const override { raisePureVirtualFromLibrary(); }
  bool verifyAtTail(Path p) override { return callPy<bool>("verifyAtTail", p); }
  void append(Path p) override { callPy<void>("append", p); }
  Path concat(Path p) const override { return callPy<Path>("concat", p); }
  Path clone() const override { return callPy<Path>("clone"); }
  unsigned getNelms() const override { return callPy<unsigned>("getNelms"); }
};

// ---- Thunks: the registered methods that need argument checks ---------------

Field createField(const std::string &name, uint64_t size)
{
  return IField::create(cText(name), size);
}

Dev createDev(const std::string &name, uint64_t size)
{
  return IDev::create(cText(name), size);
}

// A None field is refused here with a TypeError that names f, so the library does not get an empty
// handle.
void addAtAddress(IDev &self, Field f, unsigned nelms)
{
  nativeSelf(self, "addAtAddress").addAtAddress(required(f, "f"), nelms);
}

// Prints through C's stdout, which is a different object from sys.stdout: replacing sys.stdout in
// Python does not capture this text, while the overload with an argument can write to any object.
void childDump(const IChild &self)
{
  nativeSelf(self, "dump").dump();
  fflush(stdout);  // keep the order with Python's own output
}

void childDumpTo(const IChild &self, const bp::object &out)
{
  dumpObjectToPython(nativeSelf(self, "dump"), out);
}

bp::dict childStatistics(const IChild &self)
{
  bp::dict figures;
  for (const Statistics::value_type &f : nativeSelf(self, "getStatistics").getStatistics())
    figures[pythonText(f.first)] = f.second;
  return figures;
}

Path createPath()
{
  return IPath::create();
}

Path createPathFromText(const std::string &text)
{
  return IPath::create(cText(text));
}

Path createPathFromHub(Hub origin)
{
  return IPath::create(required(origin, "arg0"));
}

Path pathFindByName(const IPath &self, const std::string &name)
{
  return nativeSelf(self, "findByName").findByName(cText(name));
}

void pathAppend(IPath &self, Path p)
{
  nativeSelf(self, "append").append(nativePath(p, "p"));
}

Path pathConcat(const IPath &self, Path p)
{
  return nativeSelf(self, "concat").concat(nativePath(p, "p"));
}

bool pathVerifyAtTail(IPath &self, Path p)
{
  return nativeSelf(self, "verifyAtTail").verifyAtTail(nativePath(p, "p"));
}

void pathClear(IPath &self)
{
  nativeSelf(self, "clear").clear();
}

void pathClearAt(IPath &self, Hub origin)
{
  nativeSelf(self, "clear").clear(origin);
}

bp::object pathToString(const IPath &self)
{
  return pythonText(nativeSelf(self, "toString").toString());
}

void pathDumpTo(const IPath &self, const bp::object &out)
{
  dumpObjectToPython(nativeSelf(self, "dump"), out);
}

}  // namespace

// ---- Registration -----------------------------------------------------------

void registerByteOrder()
{
  // export_values also puts the names into the current scope, here the module, so zelt_api_py.LE
  // and zelt_api_py.ByteOrder.LE are the same object.
  refuseUndefinedValues(bp::enum_<ByteOrder>("ByteOrder", "Byte order of a device's data.")
                            .value("UNKNOWN", UNKNOWN)
                            .value("LE", LE)
                            .value("BE", BE)
                            .export_values());
}

void registerVisitable()
{
  bp::class_<IVisitableWrap, boost::noncopyable> cls("IVisitable", "Something an IVisitor can visit.", bp::init<>());
  {
    bp::scope inClass = cls;
    refuseUndefinedValues(bp::enum_<IVisitable::RecursionOrder>(
                              "RecursionOrder", "Whether a device is visited before or after its children.")
                              .value("RECURSE_DEPTH_AFTER", IVisitable::RECURSE_DEPTH_AFTER)
                              .value("RECURSE_DEPTH_FIRST", IVisitable::RECURSE_DEPTH_FIRST)
                              .export_values());
  }
  cls.def("accept", &ops::accept<IVisitable>, (bp::arg("v"), bp::arg("order"), bp::arg("recursionDepth") = -1),
          "Calls v.visit for this object and, for a device, for everything below it.")
      .add_static_property("DEPTH_INDEFINITE", constant<int, IVisitable::DEPTH_INDEFINITE>())
      .add_static_property("DEPTH_NONE", constant<int, IVisitable::DEPTH_NONE>());
}

void registerField()
{
  bp::class_<IFieldWrap, bp::bases<IVisitable>, boost::noncopyable> cls(
      "IField", "An entry that can be placed into a device and visited.", bp::init<>());
  {
    // Nests Cacheable and its exported names in IField, by the same scope block as in
    // registerVisitable.
    bp::scope inClass = cls;
    refuseUndefinedValues(bp::enum_<IField::Cacheable>("Cacheable", "How reads and writes of a field may be cached.")
                              .value("UNKNOWN_CACHEABLE", IField::UNKNOWN_CACHEABLE)
                              .value("NOT_CACHEABLE", IField::NOT_CACHEABLE)
                              .value("WT_CACHEABLE", IField::WT_CACHEABLE)
                              .value("WB_CACHEABLE", IField::WB_CACHEABLE)
                              .export_values());
  }
  // staticmethod wraps the function already stored under the name, so it must follow def.
  cls.def("create", &createField, (bp::arg("name"), bp::arg("size") = 0), "A new plain field of size bytes.")
      .staticmethod("create");
  defFieldOps<IField>(cls);
  registerHandle<IField>();
  acceptFieldKind<IField>();
}

void registerDev()
{
  bp::class_<IDevWrap, bp::bases<IField>, boost::noncopyable> cls("IDev", "A field that contains other fields.",
                                                                  bp::init<>());
  cls.def("create", &createDev, (bp::arg("name"), bp::arg("size") = 0), "A new plain device of size bytes.")
      .staticmethod("create")
      .def("getRootDev", &IDev::getRootDev, "The root device, where paths start by default.")
      .staticmethod("getRootDev")
      .def("addAtAddress", &addAtAddress, (bp::arg("f"), bp::arg("nelms") = 1),
           "Places field f into this device as an array of nelms elements.");
  defDevOps<IDev>(cls);
  registerHandle<IDev>();
  acceptDevKind<IDev>();
}

void registerVisitor()
{
  bp::class_<IVisitorWrap, boost::noncopyable>(
      "IVisitor", "Subclass and define visit(self, x) to walk a hierarchy with accept().", bp::init<>())
      .def("visit", pureVirtual(static_cast<void (IVisitor::*)(Field)>(&IVisitor::visit)), bp::arg("arg0"),
           "Called with an IField for each field visited.")
      .def("visit", static_cast<void (IVisitor::*)(Dev)>(&IVisitor::visit), &IVisitorWrap::defaultVisit, bp::arg("d"),
           "Called with an IDev for each device visited; by default visits it as a field.");
}

// The result converts through the ByteOrder enumeration, so registerByteOrder must have run before
// Python calls this.
void registerHostByteOrder()
{
  bp::def("hostByteOrder", &hostByteOrder, "The module-wide host byte order (a ByteOrder).");
}

void registerEntry()
{
  bp::class_<IEntryWrap, boost::noncopyable> cls("IEntry", "Anything with a name, a size and a description.",
                                                 bp::init<>());
  {
    bp::scope inClass = cls;
    refuseUndefinedValues(bp::enum_<IEntry::Kind>("Kind", "What an entry is (getKind).")
                              .value("OTHER_ENTRY", IEntry::OTHER_ENTRY)
                              .value("PLAIN_FIELD", IEntry::PLAIN_FIELD)
                              .value("INT_FIELD", IEntry::INT_FIELD)
                              .value("COMMAND_FIELD", IEntry::COMMAND_FIELD)
                              .value("PLAIN_DEV", IEntry::PLAIN_DEV)
                              .value("MMIO_DEV", IEntry::MMIO_DEV)
                              .value("MEM_DEV", IEntry::MEM_DEV)
                              .value("NETWORK_DEV", IEntry::NETWORK_DEV)
                              .export_values());
  }
  defEntryOps<IEntry>(cls);
}

void registerChild()
{
  bp::class_<IChildWrap, bp::bases<IEntry>, boost::noncopyable> cls(
      "IChild", "One placement of an entry into a device.", bp::init<>());
  {
    bp::scope inClass = cls;
    refuseUndefinedValues(
        bp::enum_<IChild::AddressKind>("AddressKind", "How a placement reaches its entry's data (getAddressKind).")
            .value("PLAIN_ADDRESS", IChild::PLAIN_ADDRESS)
            .value("MMIO_ADDRESS", IChild::MMIO_ADDRESS)
            .value("MEM_ADDRESS", IChild::MEM_ADDRESS)
            .value("REGISTER_CLIENT", IChild::REGISTER_CLIENT)
            .value("STREAM_ENDPOINT", IChild::STREAM_ENDPOINT)
            .export_values());
  }
  cls.def("getOwner", pureVirtual(&IChild::getOwner), "The IHub the entry is placed in.")
      .def("getAddressKind", pureVirtual(&IChild::getAddressKind),
           "How the placement reaches its entry's data, an IChild.AddressKind: PLAIN_ADDRESS, MMIO_ADDRESS, "
           "MEM_ADDRESS, REGISTER_CLIENT or STREAM_ENDPOINT.")
      .def("getStatistics", &childStatistics,
           "The figures of a register client or stream endpoint as a dict of name: int, in the order of its dump "
           "(times in microseconds); empty for any other placement.")
      .def("getNelms", pureVirtual(&IChild::getNelms), "The number of array elements.")
      .def("getSampleType", &IChild::getSampleType,
           "The type of one sample of a stream endpoint's frames, as its description's sample-type names it "
           "(int16, float32, ...; little-endian); 'uint8' (bytes) unless set and for other placements.")
      .def("dump", &childDump, "Prints the placement on standard output.")
      .def("dump", &childDumpTo, bp::arg("arg0"), "Writes the placement to arg0, an object with a write method.");
  defEntryOps<IChild>(cls);
  registerHandle<IChild>();
  registerConstHandle<IChild>();
  acceptHandleAs<IChild, const IEntry>();
}

void registerHub()
{
  bp::class_<IHubWrap, bp::bases<IEntry>, boost::noncopyable> cls(
      "IHub", "A container of children, looked up by name or path text.", bp::init<>());
  defHubOps<IHub>(cls);
  defEntryOps<IHub>(cls);
  registerHandle<IHub>();
  registerConstHandle<IHub>();
  // Lets a hub pass wherever the library takes a const IEntry handle.
  acceptHandleAs<IHub, const IEntry>();
}

// All three create overloads are defined before staticmethod, which wraps them together. Methods
// whose arguments need checks go through the thunks above; those without arguments are bound
// through pureVirtual.
void registerPath()
{
  bp::class_<IPathWrap, boost::noncopyable>(
      "IPath", "A route from an origin device down through child placements, with index ranges.", bp::init<>())
      .def("create", &createPath, "A new, empty path from the root device.")
      .def("create", &createPathFromHub, bp::arg("arg0"), "A new, empty path from the hub or device arg0.")
      .def("create", &createPathFromText, bp::arg("arg0"), "The path that the text arg0 names, from the root.")
      .staticmethod("create")
      .def("findByName", &pathFindByName, bp::arg("name"), "A new IPath: this one extended by the levels name names.")
      .def("append", &pathAppend, bp::arg("p"), "Appends path p, which must start where this one ends.")
      .def("concat", &pathConcat, bp::arg("p"), "A new IPath: this one followed by p.")
      .def("clone", pureVirtual(&IPath::clone), "A new IPath equal to this one.")
      .def("clear", &pathClear, "Removes all levels; the origin becomes the root device.")
      .def("clear", &pathClearAt, bp::arg("arg0"), "Removes all levels; the origin becomes arg0.")
      .def("empty", pureVirtual(&IPath::empty), "True when the path has no levels.")
      .def("verifyAtTail", &pathVerifyAtTail, bp::arg("p"),
           "True when p starts where this path ends; an empty path takes p's origin.")
      .def("getNelms", pureVirtual(&IPath::getNelms), "The number of elements the whole path selects.")
      .def("origin", pureVirtual(&IPath::origin), "The IHub where the path starts.")
      .def("parent", pureVirtual(&IPath::parent), "The IHub holding the last level, or None.")
      .def("tail", pureVirtual(&IPath::tail), "The IChild of the last level, or None.")
      .def("up", pureVirtual(&IPath::up), "Removes the last level and returns its IChild, or None.")
      .def("toString", &pathToString, "The path as text, for example /mmio/arr[0-3].")
      .def("dump", &pathDumpTo, bp::arg("arg0"), "Writes the path text to arg0, an object with a write method.");
  // A Path is a handle to a non-constant object, so None is left to Boost.Python's conversion,
  // which makes an empty handle; nativePath refuses that one.
  registerHandle<IPath>();
}

}  // namespace zeltpy
