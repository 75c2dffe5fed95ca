// Python signatures for the module's functions and methods, in their
// docstrings and in the errors of calls whose arguments fit none of them.
//
// Boost.Python writes signatures in a form of its own ("create( (str)name [,
// (int)sizeBits=32]) -> IIntField") and answers a call that fits no
// registration with the C++ signatures of all of them. Once everything is
// registered, each function's docstring is rewritten with Python signatures
// ("create(name: str, sizeBits: int = 32) -> IIntField") taken from
// Boost.Python's own, so they always agree with the registrations; and each
// function gets one more registration, tried after all others, that accepts
// any arguments and raises TypeError naming the argument that does not fit
// and the type it must have.

#include <boost/python/object/function.hpp>
#include <boost/python/raw_function.hpp>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zelt_py_errors.h"
#include "zelt_py_module.h"
#include "zelt_py_sequence.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

// Pairs (class of objects, class they pass for) beside plain inheritance;
// the classes are looked up when an error needs them, since some are
// registered after the conversions that name them.
typedef std::pair<const bp::converter::registration *, const bp::converter::registration *> Acceptance;

std::vector<Acceptance> &acceptances()
{
  static std::vector<Acceptance> list;
  return list;
}

struct Param {
  std::string type;  // a Python class name, "object" for any
  std::string name;
  std::string dflt;  // Python text of the default; empty when required
};

struct Form {
  std::vector<Param> params;  // a method's first one is the instance
  std::string result;
  std::string doc;
};

// The module's classes by the short names Boost.Python's signatures use,
// and the names Python code uses for them: nested classes by their place
// (Mode is IIntField.Mode).
struct Names {
  std::map<std::string, std::string> qualified;
  std::map<std::string, bp::object> classes;

  std::string of(const std::string &type) const
  {
    auto q = qualified.find(type);
    return q == qualified.end() ? type : q->second;
  }
};

bool isBoostFunction(PyObject *obj)
{
  return std::string(Py_TYPE(obj)->tp_name) == "Boost.Python.function";
}

bool isClass(PyObject *obj)
{
  return PyType_Check(obj);
}

// "zelt_api_py.Mode.RW" names IIntField.Mode.RW.
std::string pythonDefault(std::string text, const Names &names)
{
  static const std::regex member("^zelt_api_py\\.(\\w+)\\.(\\w+)$");
  text.erase(text.find_last_not_of(' ') + 1);
  std::smatch m;
  if (std::regex_match(text, m, member))
    return names.of(m[1]) + "." + std::string(m[2]);
  return text;
}

// The forms of one function from Boost.Python's docstring: blocks of a
// signature line and indented text, one per registration. A default ends at
// the next ',', '[' or ']' outside quotes ('[DEVICE=]IP' is one).
std::vector<Form> parseForms(const std::string &doc, const Names &names)
{
  static const std::regex head("^\\w+\\((.*)\\) -> (\\w+)(?: :)?$");
  static const std::regex param("\\((\\w+)\\)(\\w+)(?:=((?:'[^']*'|\\{\\}|[^\\[\\],])*))?");
  std::vector<Form> forms;
  std::istringstream lines(doc);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      Form f;
      f.result = names.of(m[2]);
      std::string params = m[1];
      for (std::sregex_iterator p(params.begin(), params.end(), param), end; p != end; ++p)
        f.params.push_back(Param{(*p)[1], (*p)[2], pythonDefault((*p)[3], names)});
      forms.push_back(f);
    } else if (!forms.empty() && line.compare(0, 4, "    ") == 0) {
      forms.back().doc += (forms.back().doc.empty() ? "" : "\n") + line;
    }
  }
  return forms;
}

std::string annotation(const Param &p, const Names &names)
{
  if (p.type == "object")
    return "";
  std::string t = names.of(p.type);
  if (p.dflt == "None")
    t += " | None";
  return ": " + t;
}

// "create(name: str, sizeBits: int = 32) -> IIntField"
std::string signature(const std::string &name, const Form &f, bool method, const Names &names)
{
  std::string text = name + "(";
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param &p = f.params[i];
    if (i)
      text += ", ";
    if (method && i == 0) {
      text += p.name == "arg1" ? "self" : p.name;
      continue;
    }
    text += p.name + annotation(p, names);
    if (!p.dflt.empty())
      text += (p.type == "object" ? "=" : " = ") + p.dflt;
  }
  text += ")";
  if (f.result != "object")
    text += " -> " + f.result;
  return text;
}

// ---- Arguments that fit no form ---------------------------------------------

struct Function {
  std::string qualname;  // "IIntField.create"
  std::string name;
  bool method;
  std::vector<Form> forms;
  boost::shared_ptr<const Names> names;  // shared by all functions
};

bool passesFor(PyObject *value, PyObject *cls)
{
  if (PyObject_IsInstance(value, cls) == 1)
    return true;
  for (const Acceptance &a : acceptances()) {
    PyTypeObject *target = a.second->m_class_object, *source = a.first->m_class_object;
    if (target && source && reinterpret_cast<PyObject *>(target) == cls &&
        PyObject_IsInstance(value, reinterpret_cast<PyObject *>(source)) == 1)
      return true;
  }
  return false;
}

// Whether Boost.Python converts the value for a parameter of that type
// (integers are only int, as there).
bool fits(const Function &fn, const Param &p, PyObject *value, bool instance)
{
  const std::string &t = p.type;
  if (t == "object")
    return true;
  if (t == "int" || t == "bool")
    return PyLong_Check(value);
  if (t == "float")
    return PyLong_Check(value) || PyFloat_Check(value);
  if (t == "str")
    return PyUnicode_Check(value) || PyBytes_Check(value);
  if (t == "dict")
    return PyDict_Check(value);
  if (t == "list")
    return PyList_Check(value);
  if (t == "tuple")
    return PyTuple_Check(value);
  auto cls = fn.names->classes.find(t);
  if (cls == fn.names->classes.end())
    return true;  // cannot tell
  if (value == Py_None && !instance)
    return true;
  return passesFor(value, cls->second.ptr());
}

std::string typeName(PyObject *value)
{
  return pythonTypeName(bp::object(bp::handle<>(bp::borrowed(value))));
}

// Why the arguments do not fit one form; empty when they seem to.
struct Misfit {
  std::string text;
  // When that is it, the argument of a wrong type, the type it must have
  // and the type it has.
  std::string argument;
  std::string expected;
  std::string given;

  Misfit(std::string t = "", std::string a = "", std::string e = "", std::string g = "")
      : text(std::move(t)), argument(std::move(a)), expected(std::move(e)), given(std::move(g))
  {
  }
};

Misfit misfit(const Function &fn, const Form &f, const bp::tuple &args, const bp::dict &kw)
{
  const size_t given = static_cast<size_t>(bp::len(args)), self = fn.method ? 1 : 0;
  if (given > f.params.size())
    return {"takes at most " + std::to_string(f.params.size() - self) + " arguments (" + std::to_string(given - self) +
            " given)"};
  std::vector<PyObject *> bound(f.params.size(), nullptr);
  for (size_t i = 0; i < given; ++i)
    bound[i] = bp::object(args[i]).ptr();
  bp::list keys = kw.keys();
  for (bp::ssize_t k = 0; k < bp::len(keys); ++k) {
    std::string key = bp::extract<std::string>(bp::str(keys[k]));
    size_t i = 0;
    while (i < f.params.size() && (f.params[i].name != key || (self && i == 0)))
      ++i;
    if (i == f.params.size())
      return {"got an unexpected keyword argument '" + key + "'"};
    if (bound[i])
      return {"got multiple values for argument '" + key + "'"};
    bound[i] = bp::object(kw[keys[k]]).ptr();
  }
  for (size_t i = 0; i < f.params.size(); ++i)
    if (!bound[i] && f.params[i].dflt.empty())
      return {"missing required argument '" + f.params[i].name + "'"};
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param &p = f.params[i];
    if (!bound[i] || fits(fn, p, bound[i], self && i == 0))
      continue;
    std::string name = self && i == 0 ? "self" : p.name;
    std::string expected = fn.names->of(p.type) + (p.dflt == "None" ? " or None" : "");
    std::string given = typeName(bound[i]);
    return {"argument '" + name + "' must be " + expected + ", not " + given, name, expected, given};
  }
  return {};
}

// "IIntField.create(): argument 'sizeBits' must be int, not str"; for a
// function of several forms, the one argument that fits none of them, or
// the forms.
std::string argumentErrorText(const Function &fn, const bp::tuple &args, const bp::dict &kw)
{
  std::vector<Misfit> misfits;
  for (const Form &f : fn.forms)
    misfits.push_back(misfit(fn, f, args, kw));
  std::string prefix = fn.qualname + "(): ";
  if (misfits.size() == 1 && !misfits[0].text.empty())
    return prefix + misfits[0].text;
  // Several forms: one argument whose type fits none of the forms that
  // take these arguments.
  std::string argument, expected, given;
  bool oneArgument = true;
  for (const Misfit &m : misfits) {
    if (m.argument.empty())
      continue;
    if (!argument.empty() && m.argument != argument)
      oneArgument = false;
    if (argument.empty()) {
      argument = m.argument;
      given = m.given;
    }
    if (expected.find(m.expected) == std::string::npos)
      expected += (expected.empty() ? "" : " or ") + m.expected;
  }
  bool othersDoNotTake = true;
  for (const Misfit &m : misfits)
    if (m.argument.empty() && m.text.empty())
      othersDoNotTake = false;
  if (!argument.empty() && oneArgument && othersDoNotTake)
    return prefix + "argument '" + argument + "' must be " + expected + ", not " + given;
  std::string text = prefix + "the arguments fit none of its forms:";
  for (const Form &f : fn.forms)
    text += "\n    " + signature(fn.name, f, fn.method, *fn.names);
  return text;
}

// The registration tried last: reached only when no other fits.
struct RefuseArguments {
  boost::shared_ptr<const Function> fn;

  bp::object operator()(const bp::tuple &args, const bp::dict &kw) const
  {
    raise(PyExc_TypeError, argumentErrorText(*fn, args, kw));
  }
};

// ---- The pass over the module -----------------------------------------------

Names collectNames(const bp::object &module)
{
  Names names;
  bp::list keys = bp::dict(module.attr("__dict__")).keys();
  for (bp::ssize_t i = 0; i < bp::len(keys); ++i) {
    std::string name = bp::extract<std::string>(keys[i]);
    bp::object obj = module.attr("__dict__")[keys[i]];
    if (!isClass(obj.ptr()))
      continue;
    names.classes[name] = obj;
    bp::list members = bp::dict(obj.attr("__dict__")).keys();
    for (bp::ssize_t j = 0; j < bp::len(members); ++j) {
      bp::object inner = obj.attr("__dict__")[members[j]];
      std::string innerName = bp::extract<std::string>(members[j]);
      if (isClass(inner.ptr()) && innerName != "__class__" &&
          std::string(bp::extract<std::string>(inner.attr("__name__"))) == innerName) {
        names.classes[innerName] = inner;
        names.qualified[innerName] = name + "." + innerName;
      }
    }
  }
  return names;
}

// Forms users need not see: a method registered as pure virtual has a
// second, undocumented form with unnamed parameters, which raises the
// pure-virtual error; one registered for two library variants (a text as
// char* and as string) has two alike.
void dropHiddenForms(std::vector<Form> *forms, bool method, const Names &names)
{
  std::vector<Form> kept;
  std::set<std::string> shown;
  for (const Form &f : *forms) {
    bool shadow = false;
    for (const Form &g : *forms)
      if (&g != &f && f.doc.empty() && !g.doc.empty() && f.params.size() == g.params.size())
        shadow = true;
    if (!shadow && shown.insert(signature("", f, method, names) + f.doc).second)
      kept.push_back(f);
  }
  *forms = kept;
}

// Boost.Python keeps the further registrations of a name (a chain of
// function objects behind the first) private, and composes a docstring from
// the texts of all of them. The chain is reached through an explicit
// instantiation, which C++ allows to name private members.
struct NextInChain {
  typedef bp::handle<bp::objects::function> bp::objects::function::*type;
};
template <typename Tag, typename Tag::type member>
struct ExposeMember {
  friend typename Tag::type exposed(Tag) { return member; }
};
template struct ExposeMember<NextInChain, &bp::objects::function::m_overloads>;
NextInChain::type exposed(NextInChain);

bp::objects::function *nextInChain(bp::objects::function *f)
{
  return (f->*exposed(NextInChain())).get();
}

// Gives the function fn of ns (its qualified name qualPrefix + name) a
// docstring of Python signatures, and appends the registration that refuses
// what fits none of its forms.
void finishFunction(const std::string &qualPrefix, const std::string &name, bp::object fn, bool method,
                    const boost::shared_ptr<const Names> &sharedNames)
{
  const Names &names = *sharedNames;
  // A class may appear under two names (an enumeration exported beside
  // its class); its functions are finished once.
  static std::set<PyObject *> finished;
  if (!finished.insert(fn.ptr()).second)
    return;
  boost::shared_ptr<Function> info(new Function{qualPrefix + name, name, method, {}, sharedNames});
  info->forms = parseForms(bp::extract<std::string>(bp::str(fn.attr("__doc__"))), names);
  if (info->forms.empty())
    return;
  dropHiddenForms(&info->forms, method, names);

  std::string doc;
  for (const Form &f : info->forms)
    doc += (doc.empty() ? "" : "\n\n") + signature(name, f, method, names) + (f.doc.empty() ? "" : "\n" + f.doc);
  bp::objects::function *head = static_cast<bp::objects::function *>(fn.ptr());
  head->doc(bp::str(doc));
  bp::objects::function *last = head;
  // The texts of the others are in the head's now; without one, a
  // registration adds nothing to the docstring.
  for (bp::objects::function *f = nextInChain(head); f; f = nextInChain(f)) {
    f->doc(bp::object());
    last = f;
  }
  bp::object refuse = bp::raw_function(RefuseArguments{info});
  last->*exposed(NextInChain()) =
      bp::handle<bp::objects::function>(bp::borrowed(static_cast<bp::objects::function *>(refuse.ptr())));
}

void finishNamespace(bp::object ns, const std::string &qualPrefix, bool isClassNs,
                     const boost::shared_ptr<const Names> &names)
{
  bp::list keys = bp::dict(ns.attr("__dict__")).keys();
  for (bp::ssize_t i = 0; i < bp::len(keys); ++i) {
    std::string name = bp::extract<std::string>(keys[i]);
    bp::object obj = ns.attr("__dict__")[keys[i]];
    if (isBoostFunction(obj.ptr())) {
      finishFunction(qualPrefix, name, obj, isClassNs, names);
    } else if (PyObject_TypeCheck(obj.ptr(), &PyStaticMethod_Type)) {
      bp::object inner = obj.attr("__func__");
      if (isBoostFunction(inner.ptr()))
        finishFunction(qualPrefix, name, inner, false, names);
    } else if (isClassNs && isClass(obj.ptr()) && name != "__class__") {
      std::string innerName = bp::extract<std::string>(obj.attr("__name__"));
      if (innerName == name)
        finishNamespace(obj, qualPrefix + name + ".", true, names);
    }
  }
}

}  // namespace

void noteAcceptance(const bp::converter::registration &source, const bp::converter::registration &target)
{
  acceptances().push_back(Acceptance(&source, &target));
}

void finishSignatures(bp::object module)
{
  boost::shared_ptr<const Names> names(new Names(collectNames(module)));
  finishNamespace(module, "", false, names);
  bp::list keys = bp::dict(module.attr("__dict__")).keys();
  for (bp::ssize_t i = 0; i < bp::len(keys); ++i) {
    bp::object obj = module.attr("__dict__")[keys[i]];
    std::string name = bp::extract<std::string>(keys[i]);
    if (isClass(obj.ptr()) && std::string(bp::extract<std::string>(obj.attr("__module__"))) == "zelt_api_py" &&
        !PyObject_IsSubclass(obj.ptr(), PyExc_BaseException))
      finishNamespace(obj, name + ".", true, names);
  }
}

}  // namespace zeltpy
