// The extension module zelt_api_py: registers the enumerations, classes and
// functions in the order users see them in the module.

#include <boost/python.hpp>

#include "zelt_py_errors.h"
#include "zelt_py_module.h"

BOOST_PYTHON_MODULE(zelt_api_py)
{
  using namespace zeltpy;

  // help() shows our one-line texts and the Python signatures.
  boost::python::docstring_options docs(true, true, false);
  boost::python::scope().attr("__doc__") =
      "Hardware access: register hierarchies, paths and scalar values over local and network devices.";

  registerErrors();

  registerByteOrder();
  registerVisitable();
  registerField();
  registerCommandField();
  registerDev();
  registerIntField();
  registerMMIODev();
  registerMemDev();
  registerNoQvlDev();
  registerVisitor();
  registerHostByteOrder();
  registerEntry();
  registerChild();
  registerHub();
  registerPath();
  registerIndexRange();
  registerEnum();
  registerScalValBase();
  registerScalValRO();
  registerScalValWO();
  registerScalVal();
  registerStream();
  registerCommand();
  registerBatch();
  registerDescription();
  finishSignatures(boost::python::scope());
}
