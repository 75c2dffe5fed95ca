// IEnum: the enumeration of an integer field, which getEnum() of a scalar
// value returns. Its items are (name, value) pairs in the enumeration's own
// order: len(e) counts them, iterating yields them (so dict(e) maps names to
// values), and map() looks an item up by value or by name. Enumerations are
// made by the library (descriptions) or by native code; Python code only
// reads them.

#include "zelt_py_enum.h"

#include "zelt_py_module.h"
#include "zelt_py_text.h"
#include "zelt_py_transfer.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

// A value as the field means it: a signed field's items hold their 64-bit
// two's complement.
bp::object itemValue(uint64_t value, bool isSigned)
{
  PyObject *number = isSigned ? PyLong_FromLongLong(static_cast<long long>(value)) : PyLong_FromUnsignedLongLong(value);
  if (!number)
    bp::throw_error_already_set();
  return bp::object(bp::handle<>(number));
}

bp::tuple pythonItem(const IEnum::Item &item, bool isSigned)
{
  // The interface does not forbid an empty name handle; it must not crash.
  if (!item.first)
    raise(PyExc_ValueError, "the enumeration returned an item without a name");
  return bp::make_tuple(pythonText(*item.first), itemValue(item.second, isSigned));
}

// Walks the items with the enumeration's own iterator; holds the
// enumeration, so it outlives the object it was made from.
class ItemIterator {
  FieldEnum enum_;
  IEnum::iterator at_, end_;

 public:
  explicit ItemIterator(const FieldEnum &e) : enum_(e), at_(e.get()->begin()), end_(e.get()->end()) {}

  bp::tuple next()
  {
    if (at_ == end_) {
      PyErr_SetNone(PyExc_StopIteration);
      bp::throw_error_already_set();
    }
    IEnum::Item item = *at_;
    ++at_;
    return pythonItem(item, enum_.isSigned());
  }
};

bp::object self(const bp::object &o)
{
  return o;
}

ItemIterator iterate(const FieldEnum &e)
{
  return ItemIterator(e);
}

unsigned getNelms(const FieldEnum &e)
{
  return e.get()->getNelms();
}

// A negative value is taken as its two's complement, as the field holds it.
bp::tuple mapValue(const FieldEnum &e, BitPattern64 value)
{
  return pythonItem(e.get()->map(value.bits), e.isSigned());
}

bp::tuple mapName(const FieldEnum &e, const std::string &name)
{
  return pythonItem(e.get()->map(cText(name)), e.isSigned());
}

// IEnum({'idle': 0, 'busy': 5}): the items as the dict that dict(e) makes.
bp::object enumRepr(const FieldEnum &e)
{
  bp::dict items;
  for (IEnum::iterator it = e.get()->begin(); it != e.get()->end(); ++it) {
    bp::tuple item = pythonItem(*it, e.isSigned());
    items[item[0]] = item[1];
  }
  return "IEnum(" + bp::str(items.attr("__repr__")()) + ")";
}

}  // namespace

void registerEnum()
{
  bp::class_<FieldEnum> cls("IEnum",
                            "The enumeration of an integer field: (name, value) items, the values as the "
                            "field means them (negative ones of a signed field negative). len(e) counts the "
                            "items, iterating yields them in order, dict(e) maps names to values.",
                            bp::no_init);
  {
    bp::scope inClass = cls;
    bp::class_<ItemIterator>("iterator", "Yields the items of an IEnum in order.", bp::no_init)
        .def("__next__", &ItemIterator::next)
        .def("__iter__", &self);
  }
  cls.def("getNelms", &getNelms, "The number of items.")
      .def("map", &mapValue, bp::arg("value"),
           "The item (name, value) of the value (a negative one as its two's complement). For a value "
           "without a name the enumeration decides; a description's gives its decimal text and the value.")
      .def("map", &mapName, bp::arg("name"),
           "The item (name, value) of the name; ConversionError for a name the enumeration does not hold.")
      .def("__len__", &getNelms)
      .def("__iter__", &iterate)
      .def("__repr__", &enumRepr);
}

}  // namespace zeltpy
