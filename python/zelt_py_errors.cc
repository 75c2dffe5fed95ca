#include "zelt_py_errors.h"

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <cxxabi.h>
#include <string>

#include "zelt_error.h"
#include "zelt_py_gil.h"
#include "zelt_py_text.h"
#include "zelt_shared_obj.h"

namespace bp = boost::python;

namespace zeltpy {

struct PyCallbackError::State {
  PyObject *type_;
  PyObject *value_;
  PyObject *traceback_;

  State() : type_(nullptr), value_(nullptr), traceback_(nullptr) {}
  ~State()
  {
    if (!Py_IsInitialized())
      return;  // process exit: the objects are gone
    GilGuard gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
};

PyCallbackError PyCallbackError::fetch()
{
  PyCallbackError e;
  e.state_.reset(new State());
  PyErr_Fetch(&e.state_->type_, &e.state_->value_, &e.state_->traceback_);
  if (!e.state_->type_) {
    e.state_->type_ = PyExc_RuntimeError;
    Py_INCREF(e.state_->type_);
    e.state_->value_ = PyUnicode_FromString("error in Python code called by the library");
  }
  return e;
}

void PyCallbackError::restore() const
{
  Py_XINCREF(state_->type_);
  Py_XINCREF(state_->value_);
  Py_XINCREF(state_->traceback_);
  PyErr_Restore(state_->type_, state_->value_, state_->traceback_);
}

boost::python::object callPython(const boost::python::object &callable, const boost::python::tuple &args)
{
  PyObject *result = parkIfEndedAtExit([&]() { return PyObject_Call(callable.ptr(), args.ptr(), nullptr); });
  if (!result)
    bp::throw_error_already_set();
  return bp::object(bp::handle<>(result));
}

void setPythonError(PyObject *type, const std::string &message)
{
  bp::object text = pythonText(message);
  PyErr_SetObject(type, text.ptr());
}

void raise(PyObject *type, const std::string &message)
{
  setPythonError(type, message);
  bp::throw_error_already_set();
  throw 0;  // not reached: the call above always throws
}

void raiseFromLibrary(PyObject *type, const std::string &message)
{
  GilGuard gil;
  setPythonError(type, message);
  throw PyCallbackError::fetch();
}

namespace {

// The Python class of each native error class, set at registration.
template <typename E>
struct ErrorClass {
  static PyObject *type;
};
template <typename E>
PyObject *ErrorClass<E>::type = nullptr;

PyObject *newExceptionClass(const char *name, const char *doc, PyObject *base)
{
  std::string qualified = std::string("zelt_api_py.") + name;
  PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (!type)
    bp::throw_error_already_set();
  bp::scope().attr(name) = bp::object(bp::handle<>(bp::borrowed(type)));
  return type;
}

template <typename E>
void translate(const E &e)
{
  setPythonError(ErrorClass<E>::type, e.getInfo());
}

// BadStatusError also tells the status word the peer returned.
template <>
void translate<BadStatusError>(const BadStatusError &e)
{
  PyObject *type = ErrorClass<BadStatusError>::type;
  bp::object error = bp::object(bp::handle<>(bp::borrowed(type)))(pythonText(e.getInfo()));
  error.attr("status") = e.status_;
  PyErr_SetObject(type, error.ptr());
}

template <typename E>
void registerError(const char *name, const char *doc, PyObject *base)
{
  ErrorClass<E>::type = newExceptionClass(name, doc, base);
  bp::register_exception_translator<E>(&translate<E>);
}

void translateCallbackError(const PyCallbackError &e)
{
  e.restore();
}

// The last resort for a thread that the interpreter ends at exit while Python
// code runs inside a call of the module where no parkIfEndedAtExit guards it
// (a finalizer run by garbage collection): Boost.Python's catch-all would
// swallow the unwind, which aborts the process; the thread is parked here
// instead (see zelt_py_gil.h). The unwind has already released Boost.Python's
// references on its way, so the guarded places stay the ones to rely on.
void parkEndedThread(const abi::__forced_unwind &)
{
  parkThread();
}

// The library reaches an object through a weak handle whose object is gone,
// most often a device that Python code no longer references.
void translateExpiredHandle(const boost::bad_weak_ptr &e)
{
  setPythonError(ErrorClass<boost::bad_weak_ptr>::type,
                 std::string("the object this call needs is gone: keep a reference to a device for as long as its "
                             "children and paths are used (") +
                     e.what() + ")");
}

void translateStolenKey(const CShObj::StolenKeyError &)
{
  PyErr_SetString(PyExc_RuntimeError, "StolenKeyError");
}

void translateCloneNotImplemented(const CShObj::CloneNotImplementedError &)
{
  PyErr_SetString(PyExc_RuntimeError, "CloneNotImplementedError");
}

}  // namespace

// The translator registered last is tried first, so the base class comes
// before the classes derived from it.
void registerErrors()
{
  registerError<ZELTError>("ZELTError", "Base of the library's errors; the message is the error's info text.",
                           PyExc_RuntimeError);
  PyObject *base = ErrorClass<ZELTError>::type;
  registerError<ConfigurationError>("ConfigurationError", "The hierarchy is set up in a way that cannot work.", base);
  registerError<InvalidArgError>("InvalidArgError", "An argument value is out of its allowed range.", base);
  registerError<InvalidIdentError>("InvalidIdentError", "A name holds a character not allowed in entry names.", base);
  registerError<InternalError>("InternalError", "A broken internal invariant or a failed system call.", base);
  registerError<AddressAlreadyAttachedError>("AddressAlreadyAttachedError", "An address already holds an entry.", base);
  registerError<DuplicateNameError>("DuplicateNameError", "A device already has a child of that name.", base);
  registerError<InvalidPathError>("InvalidPathError", "A malformed path or index range, or paths that do not join.",
                                  base);
  registerError<NotFoundError>("NotFoundError", "No child of that name.", base);
  registerError<NotDevError>("NotDevError", "A path continues below an entry that is not a device.", base);
  registerError<ConversionError>("ConversionError", "A value could not be converted (text to number).", base);
  registerError<AddrOutOfRangeError>("AddrOutOfRangeError", "A child does not fit into its device's address range.",
                                     base);
  registerError<IOError>("IOError", "A communication failure: time-out, truncated message, too many retries.", base);
  registerError<IntrError>("IntrError", "A blocking wait was interrupted.", base);
  registerError<InterfaceNotImplementedError>(
      "InterfaceNotImplementedError", "The entry at the end of a path does not offer the requested access.", base);
  registerError<BadStatusError>("BadStatusError", "The remote end returned a non-zero status, kept in .status.", base);
  // Its text may quote bytes of a file that are not UTF-8: they arrive as
  // replacement characters, as in every message.
  registerError<DescriptionError>("DescriptionError",
                                  "A description that cannot be read or built: \"FILE:LINE:COLUMN: problem\".", base);

  ErrorClass<boost::bad_weak_ptr>::type =
      newExceptionClass("ExpiredHandleError",
                        "The object a call needs is gone: a weak handle (such as a child's owner) has expired.", base);
  bp::register_exception_translator<boost::bad_weak_ptr>(&translateExpiredHandle);

  bp::register_exception_translator<CShObj::StolenKeyError>(&translateStolenKey);
  bp::register_exception_translator<CShObj::CloneNotImplementedError>(&translateCloneNotImplemented);
  bp::register_exception_translator<PyCallbackError>(&translateCallbackError);
  bp::register_exception_translator<abi::__forced_unwind>(&parkEndedThread);
}

}  // namespace zeltpy
