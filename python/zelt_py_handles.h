#ifndef ZELT_PY_HANDLES_H
#define ZELT_PY_HANDLES_H

// Conversions of the library's shared handles.
//
// To Python: a handle becomes an object of the Python class of its declared
// type holding a copy of the handle; an empty handle becomes None. Handles
// to constant objects (Hub, Child) become objects of the class of the
// interface.
//
// From Python: a handle argument accepts an object that holds a library
// handle of its own type or of a type listed with acceptHandleAs. The handle
// is copied out of the object, so the library never keeps a reference to a
// Python object and may drop its handles on any thread. Objects of Python
// subclasses fall back to Boost.Python's own conversion.

#include <boost/python.hpp>
#include <boost/shared_ptr.hpp>
#include <type_traits>
#include <vector>

namespace zeltpy {

namespace detail {

template <typename Target>
class HandleFromPython {
  typedef boost::shared_ptr<Target> Handle;
  typedef bool (*Extract)(PyObject *, Handle *);

  static std::vector<Extract> &sources()
  {
    static std::vector<Extract> list;
    return list;
  }

  // None stays None for handles to constant objects, which have no other
  // conversion; for the others Boost.Python's conversion decides.
  static bool acceptsNone() { return std::is_const<Target>::value; }

  static bool extract(PyObject *obj, Handle *out)
  {
    for (Extract e : sources())
      if (e(obj, out))
        return true;
    return false;
  }

  static void *convertible(PyObject *obj)
  {
    if (obj == Py_None)
      return acceptsNone() ? obj : nullptr;
    Handle probe;
    return extract(obj, &probe) ? obj : nullptr;
  }

  static void construct(PyObject *obj, boost::python::converter::rvalue_from_python_stage1_data *data)
  {
    void *storage =
        reinterpret_cast<boost::python::converter::rvalue_from_python_storage<Handle> *>(data)->storage.bytes;
    Handle *h = new (storage) Handle();
    if (obj != Py_None)
      extract(obj, h);
    data->convertible = storage;
  }

  static PyTypeObject const *pytype()
  {
    return boost::python::converter::registered<typename std::remove_const<Target>::type>::converters
        .get_class_object();
  }

 public:
  static void addSource(Extract e)
  {
    if (sources().empty())
      boost::python::converter::registry::insert(&convertible, &construct, boost::python::type_id<Handle>(), &pytype);
    sources().push_back(e);
  }
};

// The handle held by an object the library made for a Source handle.
template <typename Source, typename Target>
bool extractHeld(PyObject *obj, boost::shared_ptr<Target> *out)
{
  void *held = boost::python::converter::get_lvalue_from_python(
      obj, boost::python::converter::registered<boost::shared_ptr<Source> >::converters);
  if (!held)
    return false;
  *out = *static_cast<boost::shared_ptr<Source> *>(held);
  return true;
}

template <typename T>
struct ConstHandleToPython {
  static PyObject *convert(const boost::shared_ptr<const T> &h)
  {
    if (!h)
      return boost::python::incref(Py_None);
    return boost::python::incref(boost::python::object(boost::const_pointer_cast<T>(h)).ptr());
  }
  static PyTypeObject const *get_pytype()
  {
    return boost::python::converter::registered<T>::converters.get_class_object();
  }
};

}  // namespace detail

// Records that objects of the class of source pass for the class of target,
// for the texts of argument errors (zelt_py_signatures.cc).
void noteAcceptance(const boost::python::converter::registration &source,
                    const boost::python::converter::registration &target);

// Arguments of type shared_ptr<Target> accept objects holding a
// shared_ptr<Source>.
template <typename Source, typename Target>
void acceptHandleAs()
{
  detail::HandleFromPython<Target>::addSource(&detail::extractHeld<Source, Target>);
  noteAcceptance(boost::python::converter::registered<Source>::converters,
                 boost::python::converter::registered<typename std::remove_const<Target>::type>::converters);
}

// Registers shared_ptr<T> in both directions. Call after the class of T.
template <typename T>
void registerHandle()
{
  boost::python::register_ptr_to_python<boost::shared_ptr<T> >();
  acceptHandleAs<T, T>();
}

// Registers shared_ptr<const T> in both directions; T's handle must be
// registered already.
template <typename T>
void registerConstHandle()
{
  boost::python::to_python_converter<boost::shared_ptr<const T>, detail::ConstHandleToPython<T>, true>();
  acceptHandleAs<T, const T>();
}

}  // namespace zeltpy

#endif
