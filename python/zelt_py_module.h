#ifndef ZELT_PY_MODULE_H
#define ZELT_PY_MODULE_H

// The registration steps of the module, in the order the module runs them,
// and helpers the registration units share.

#include <boost/python.hpp>
#include <stdio.h>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_py_errors.h"
#include "zelt_py_handles.h"

namespace zeltpy {

// zelt_py_hierarchy.cc
void registerByteOrder();
void registerVisitable();
void registerField();
void registerDev();
void registerVisitor();
void registerHostByteOrder();
void registerEntry();
void registerChild();
void registerHub();
void registerPath();

// zelt_py_values.cc
void registerCommandField();
void registerIntField();
void registerScalValBase();
void registerScalValRO();
void registerScalValWO();
void registerScalVal();

// zelt_py_index_range.cc
void registerIndexRange();

// zelt_py_enum.cc: IEnum, which getEnum() of the scalar values returns.
void registerEnum();

// zelt_py_natural.cc: read, read_strings of IScalVal_RO; write of
// IScalVal_WO. Called where the class is exposed.
void defNaturalReadOps(const boost::python::object &cls);
void defNaturalWriteOps(const boost::python::object &cls);

// zelt_py_buffers.cc: readinto, read_numpy of IScalVal_RO; writefrom of
// IScalVal_WO. Called where the class is exposed.
void defBufferReadOps(const boost::python::object &cls);
void defBufferWriteOps(const boost::python::object &cls);

// zelt_py_devices.cc
void registerMMIODev();
void registerMemDev();

// zelt_py_network.cc
void registerNoQvlDev();

// Calling the enumeration class with a number it does not define raises
// ValueError, instead of making an unnamed value the library would take at
// face value. Call after the values are added.
void refuseUndefinedValues(boost::python::object enumClass);

// zelt_py_streams.cc
void registerStream();
void registerCommand();

// zelt_py_description.cc
void registerDescription();

// zelt_py_batch.cc: Batch and its item handles.
void registerBatch();

// zelt_py_signatures.cc: the last step, once everything is registered.
// Rewrites the docstrings of the module's functions and methods with
// Python signatures, and makes a call whose arguments fit none of a
// function's forms raise TypeError naming the argument and its type.
void finishSignatures(boost::python::object module);

// Arguments that are library objects of a field kind S also pass as a
// field, a visitable and an entry.
template <typename S>
void acceptFieldKind()
{
  acceptHandleAs<S, IField>();
  acceptHandleAs<S, IVisitable>();
  acceptHandleAs<S, const IEntry>();
}

// ... and those of a device kind also as a device and a hub.
template <typename S>
void acceptDevKind()
{
  acceptFieldKind<S>();
  acceptHandleAs<S, IDev>();
  acceptHandleAs<S, const IHub>();
}

// A handle argument that must not be None.
template <typename H>
const H &required(const H &h, const char *what)
{
  if (!h)
    raise(PyExc_TypeError, std::string(what) + " must not be None");
  return h;
}

// A path argument: a path the library made (Python subclasses of IPath
// cannot take part in the library's path operations).
const Path &nativePath(const Path &p, const char *what);

// Runs dump(FILE*) into a memory stream and writes the text to 'out', any
// Python object with a write method.
void dumpToPython(const boost::python::object &out, void (*dump)(const void *, FILE *), const void *obj);

template <typename T>
void dumpObjectToPython(const T &obj, const boost::python::object &out)
{
  dumpToPython(
      out, [](const void *o, FILE *f) { static_cast<const T *>(o)->dump(f); }, &obj);
}

// A read-only class attribute: cls.add_static_property(name, constant<V, v>()).
template <typename V, V value>
V constantValue()
{
  return value;
}
template <typename V, V value>
boost::python::object constant()
{
  return boost::python::make_function(&constantValue<V, value>);
}

}  // namespace zeltpy

#endif
