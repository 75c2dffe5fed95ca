// IndexRange as a Python class: narrows the last level of a path for one
// transfer, wherever a value method takes 'range'.

#include <sstream>

#include "zelt_entry_adapt.h"
#include "zelt_py_module.h"
#include "zelt_py_transfer.h"

namespace bp = boost::python;

namespace zeltpy {

unsigned selectedCount(const IScalVal_Base &value, IndexRange *range)
{
  if (!range)
    return value.getNelms();
  Path p = value.getPath();
  SlicedPathIterator narrowed(p, range);
  return narrowed.getNelms();
}

namespace {

IndexRange &advance(IndexRange &r)
{
  return ++r;
}

void setFromTo(IndexRange &r, int from, int to)
{
  r.setFromTo(from, to);
}
void setFromToOne(IndexRange &r, int i)
{
  r.setFromTo(i);
}

std::string rangeRepr(const IndexRange &r)
{
  std::ostringstream text;
  text << "IndexRange(" << r.getFrom() << ", " << r.getTo() << ")";
  return text.str();
}

}  // namespace

void registerIndexRange()
{
  bp::class_<IndexRange>("IndexRange",
                         "Narrows the last level of a path to the indices from..to (relative to the first index "
                         "the path selects) for one transfer; a negative bound keeps the path's own.",
                         bp::init<int>(bp::arg("i"), "Selects the single index i."))
      .def(bp::init<int, int>((bp::arg("from_"), bp::arg("to")),
                              "Selects from_..to; InvalidArgError when both are given and to < from_."))
      .def("getFrom", &IndexRange::getFrom, "The first index.")
      .def("getTo", &IndexRange::getTo, "The last index.")
      .def("setFrom", &IndexRange::setFrom, bp::arg("from_"), "Sets the first index.")
      .def("setTo", &IndexRange::setTo, bp::arg("to"), "Sets the last index.")
      .def("setFromTo", &setFromToOne, bp::arg("i"), "Selects the single index i.")
      .def("setFromTo", &setFromTo, (bp::arg("from_"), bp::arg("to")), "Sets both bounds.")
      .def("advance", &advance, bp::return_self<>(),
           "Moves to the next window of the same width (to + 1 .. to + width); returns the range.")
      .def("__repr__", &rangeRepr);
}

}  // namespace zeltpy
