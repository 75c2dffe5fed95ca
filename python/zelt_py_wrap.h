#ifndef ZELT_PY_WRAP_H
#define ZELT_PY_WRAP_H

// Wrapper classes that let Python subclass the library's interfaces.
//
// A wrapper implements every operation of its interface by calling the
// method of the same name that the Python subclass defines, looked up at
// each call; without one the call fails with "Pure virtual function called".
// Wrappers are built in layers, one per interface (entry, field, hub, ...),
// each deriving from the one before, so every operation has exactly one
// implementation in the finished class.
//
// Calls into Python take the interpreter lock themselves and convert their
// arguments inside it, so the library may reach them with the lock released.

#include <boost/python.hpp>
#include <string>
#include <type_traits>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_py_errors.h"

namespace zeltpy {

// The error for an operation called on an object of a class that does not
// implement it: an interface object made with the class's own constructor
// (IPath()), or a Python subclass that does not define the method. The text
// names the class, the method and what to do.
[[noreturn]] void raiseAbstract(PyObject *owner, const char *method);

// The same error from an operation the library called on a Python object
// that cannot implement it (it takes native buffers or streams).
[[noreturn]] void raisePureVirtualFromLibrary();

// The Python object of a wrapper instance.
template <typename I>
PyObject *pythonOwner(const I &obj)
{
  return boost::python::detail::wrapper_base_::owner(&obj);
}

// True for objects of Python subclasses (their operations are Python code).
template <typename I>
bool isPythonImplemented(const I &obj)
{
  return dynamic_cast<const boost::python::detail::wrapper_base *>(&obj) != nullptr;
}

// Registered methods that call the library on self refuse Python objects:
// a Python subclass that reached one did not define the method.
template <typename I>
I &nativeSelf(I &self, const char *method)
{
  if (isPythonImplemented(self))
    raiseAbstract(pythonOwner(self), method);
  return self;
}

namespace detail {

// The overload that pureVirtual adds for wrapper objects.
struct AbstractCalled {
  const char *method;
  template <typename W, typename... A>
  void operator()(W &self, const A &...) const
  {
    raiseAbstract(pythonOwner(self), method);
  }
};

template <typename PMF>
class PureVirtual : public boost::python::def_visitor<PureVirtual<PMF> > {
  friend class boost::python::def_visitor_access;
  PMF pmf_;

  template <typename C, typename Options>
  void visit(C &cls, const char *name, const Options &options) const
  {
    cls.def(name, pmf_, options.doc(), options.keywords(), options.policies());
    typedef typename C::metadata::held_type Held;
    cls.def(name, boost::python::make_function(
                      AbstractCalled{name}, boost::python::default_call_policies(),
                      boost::python::detail::error_signature<Held>(boost::python::detail::get_signature(pmf_))));
  }

 public:
  explicit PureVirtual(PMF pmf) : pmf_(pmf) {}
};

}  // namespace detail

// Like boost::python::pure_virtual: registers the library operation, and for
// objects of the wrapper class (interface objects and Python subclasses
// without an override) the error of raiseAbstract.
template <typename PMF>
detail::PureVirtual<PMF> pureVirtual(PMF pmf)
{
  return detail::PureVirtual<PMF>(pmf);
}

template <typename I>
class WrapBase : public I, public boost::python::wrapper<I> {
 protected:
  // Calls the Python method 'name' with the arguments and returns its
  // result converted to R.
  template <typename R, typename... A>
  R callPy(const char *name, const A &...args) const
  {
    return callIntoPython([&]() -> R {
      boost::python::override method = this->get_override(name);
      if (!method)
        raiseAbstract(pythonOwner(*this), name);
      boost::python::object result = callPython(method, boost::python::make_tuple(args...));
      if constexpr (!std::is_void<R>::value)
        return boost::python::converter::return_from_python<R>()(boost::python::incref(result.ptr()));
    });
  }

  // Like callPy, but runs 'fallback' when the subclass does not define the
  // method (for operations with a library default).
  template <typename F, typename... A>
  void callPyOr(const char *name, F fallback, const A &...args) const
  {
    bool overridden = callIntoPython([&]() {
      boost::python::override method = this->get_override(name);
      if (!method)
        return false;
      callPython(method, boost::python::make_tuple(args...));
      return true;
    });
    if (!overridden)
      fallback();
  }
};

template <typename B>
class EntryWrap : public B {
  mutable std::string name_;
  mutable std::string description_;

 public:
  const char *getName() const override
  {
    name_ = this->template callPy<std::string>("getName");
    return name_.c_str();
  }
  uint64_t getSize() const override { return this->template callPy<uint64_t>("getSize"); }
  const char *getDescription() const override
  {
    description_ = this->template callPy<std::string>("getDescription");
    return description_.c_str();
  }
  Hub isHub() const override { return this->template callPy<Hub>("isHub"); }
};

template <typename B>
class VisitableWrap : public B {
 public:
  void accept(IVisitor *v, IVisitable::RecursionOrder order, int recursionDepth) override
  {
    this->template callPy<void>("accept", boost::python::ptr(v), order, recursionDepth);
  }
};

template <typename B>
class FieldWrap : public VisitableWrap<EntryWrap<B> > {
 public:
  IField::Cacheable getCacheable() const override { return this->template callPy<IField::Cacheable>("getCacheable"); }
  void setCacheable(IField::Cacheable c) override { this->template callPy<void>("setCacheable", c); }
  void setDescription(const char *d) override { this->template callPy<void>("setDescription", std::string(d)); }
  void setDescription(const std::string &d) override { this->template callPy<void>("setDescription", d); }
  // The library places entries through this; a Python object has none.
  EntryImpl getSelf() override;
};

template <typename B>
class HubWrap : public B {
 public:
  Path findByName(const char *path) const override
  {
    return this->template callPy<Path>("findByName", std::string(path));
  }
  Child getChild(const char *name) const override
  {
    return this->template callPy<Child>("getChild", std::string(name));
  }
  Children getChildren() const override;
};

template <typename B>
class DevWrap : public HubWrap<FieldWrap<B> > {
 public:
  void addAtAddress(Field child, unsigned nelms) override { this->template callPy<void>("addAtAddress", child, nelms); }
};

// An entry of Python code cannot be placed: placing needs the library's own
// entry object.
[[noreturn]] void raiseNotPlaceable();

template <typename B>
EntryImpl FieldWrap<B>::getSelf()
{
  raiseNotPlaceable();
}

// Children from a Python list of IChild objects.
Children childrenFromPython(const boost::python::object &list);

template <typename B>
Children HubWrap<B>::getChildren() const
{
  return callIntoPython(
      [&]() { return childrenFromPython(this->template callPy<boost::python::object>("getChildren")); });
}

}  // namespace zeltpy

#endif
