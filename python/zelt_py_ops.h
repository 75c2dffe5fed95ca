#ifndef ZELT_PY_OPS_H
#define ZELT_PY_OPS_H

// The method groups that every class of an interface kind registers again
// (entry, field, hub and device operations), so that each Python class
// carries the full set: a wrapper looks overrides up in the class of its own
// interface.

#include "zelt_py_module.h"
#include "zelt_py_text.h"
#include "zelt_py_wrap.h"

namespace zeltpy {

namespace bp = boost::python;

namespace ops {

template <typename I>
void accept(I &self, IVisitor &v, IVisitable::RecursionOrder order, int recursionDepth)
{
  nativeSelf(self, "accept").accept(&v, order, recursionDepth);
}

template <typename I>
void setDescriptionText(I &self, const std::string &d)
{
  nativeSelf(self, "setDescription").setDescription(cText(d));
}

// The library keeps the whole string, but hands it out NUL-terminated.
template <typename I>
void setDescriptionString(I &self, const std::string &d)
{
  cText(d);
  nativeSelf(self, "setDescription").setDescription(d);
}

template <typename I>
bp::object getName(const I &self)
{
  return pythonText(nativeSelf(self, "getName").getName());
}

template <typename I>
bp::object getDescription(const I &self)
{
  return pythonText(nativeSelf(self, "getDescription").getDescription());
}

template <typename I>
Path findByName(const I &self, const std::string &path)
{
  return nativeSelf(self, "findByName").findByName(cText(path));
}

template <typename I>
Child getChild(const I &self, const std::string &name)
{
  return nativeSelf(self, "getChild").getChild(cText(name));
}

// The children in the library's order (ascending by name).
template <typename I>
bp::list getChildren(const I &self)
{
  Children children = nativeSelf(self, "getChildren").getChildren();
  bp::list result;
  for (const Child &c : *children)
    result.append(c);
  return result;
}

}  // namespace ops

// ---- Registration of shared method groups -----------------------------------

template <typename I, typename C>
void defEntryOps(C &cls)
{
  cls.def("getDescription", &ops::getDescription<I>, "The free-text description.")
      .def("getName", &ops::getName<I>, "The name.")
      .def("getSize", pureVirtual(&IEntry::getSize), "The size in bytes.")
      .def("isHub", pureVirtual(&IEntry::isHub), "The entry as an IHub, or None when it is no device.")
      .def("getKind", &IEntry::getKind,
           "What the entry is, an IEntry.Kind: PLAIN_FIELD, INT_FIELD, COMMAND_FIELD, PLAIN_DEV, MMIO_DEV, "
           "MEM_DEV or NETWORK_DEV (OTHER_ENTRY for a Python subclass that does not say).");
}

template <typename I, typename C>
void defFieldOps(C &cls)
{
  cls.def("getCacheable", pureVirtual(&IField::getCacheable), "The cache attribute (a Cacheable).")
      .def("setCacheable", pureVirtual(&IField::setCacheable), bp::arg("arg0"),
           "Sets the cache attribute; refused once the field is placed and the attribute decided.")
      .def("setDescription", &ops::setDescriptionText<I>, bp::arg("arg0"), "Sets the description.")
      .def("setDescription", &ops::setDescriptionString<I>, bp::arg("arg0"), "Sets the description.")
      .def("accept", &ops::accept<I>, (bp::arg("v"), bp::arg("order"), bp::arg("recursionDepth") = -1),
           "Calls v.visit for this field (and, for a device, everything below it in the given order).");
  defEntryOps<I>(cls);
}

template <typename I, typename C>
void defHubOps(C &cls)
{
  cls.def("findByName", &ops::findByName<I>, bp::arg("path"), "The IPath that the path text names, starting here.")
      .def("getChild", &ops::getChild<I>, bp::arg("name"), "The IChild of that name, or None when there is none.")
      .def("getChildren", &ops::getChildren<I>, "A list of the IChild objects in ascending order of their names.");
}

// Field and hub operations of a device class; each device kind registers
// its own addAtAddress.
template <typename I, typename C>
void defDevOps(C &cls)
{
  defHubOps<I>(cls);
  defFieldOps<I>(cls);
}

}  // namespace zeltpy

#endif
