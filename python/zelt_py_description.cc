// Description files from Python: load a hierarchy from a YAML file or text,
// and write a hierarchy back as YAML. Load failures raise
// zelt_api_py.DescriptionError (a ZELTError) with "FILE:LINE:COLUMN: problem".
// A tool's --address and --port values become the load's arguments through
// the library's parser, which the zelt tool uses too.

#include <boost/python.hpp>
#include <string>
#include <vector>

#include "zelt_description.h"
#include "zelt_py_errors.h"
#include "zelt_py_module.h"
#include "zelt_py_sequence.h"
#include "zelt_py_text.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

// An item of the addresses or ports argument, checked by hand (Boost.Python
// does not convert the items of a dict): TypeError naming the argument, the
// item and the type it must have, "ports: key '8192' is "str", not an int".
[[noreturn]] void refuseItem(const char *argument, const std::string &item, const bp::object &o, const char *expected)
{
  raise(PyExc_TypeError, std::string(argument) + ": " + item + " is \"" + pythonTypeName(o) + "\", not " + expected);
}

std::string itemText(const char *argument, const std::string &item, const bp::object &o, const char *expected)
{
  if (!PyUnicode_Check(o.ptr()))
    refuseItem(argument, item, o, expected);
  // A text cut at an embedded NUL would name another file or device.
  return cText(bp::extract<std::string>(o));
}

long itemPort(const char *argument, const std::string &item, const bp::object &o, const char *expected)
{
  if (!PyLong_Check(o.ptr()))
    refuseItem(argument, item, o, expected);
  return bp::extract<long>(o);
}

std::string reprOf(const bp::object &o)
{
  return bp::extract<std::string>(bp::str(o.attr("__repr__")()));
}

// addresses: {device name or "*": IPv4 text}; ports: {file port: port}.
DescriptionOptions optionsFrom(const bp::dict &addresses, const bp::dict &ports)
{
  DescriptionOptions o;
  bp::list names = addresses.keys();
  for (bp::ssize_t i = 0; i < bp::len(names); ++i) {
    bp::object k = names[i], v = addresses[k];
    std::string name = itemText("addresses", "key " + reprOf(k), k, "a str (a device name or \"*\")");
    o.addresses[name] = itemText("addresses", "the value of " + reprOf(k), v, "a str (an IPv4 address)");
  }
  bp::list from = ports.keys();
  for (bp::ssize_t i = 0; i < bp::len(from); ++i) {
    bp::object k = from[i], v = ports[k];
    const long f = itemPort("ports", "key " + reprOf(k), k, "an int (a UDP port of the description)");
    const long t = itemPort("ports", "the value of " + reprOf(k), v, "an int (the UDP port to use)");
    if (f < 0 || f > 65535 || t < 0 || t > 65535)
      raise(PyExc_ValueError, "ports must be in 0..65535");
    o.ports[static_cast<unsigned>(f)] = static_cast<unsigned>(t);
  }
  return o;
}

// The texts of a sequence argument, each checked to be a str; a str itself
// is one text, not a sequence of them.
std::vector<std::string> textItems(const char *argument, const bp::object &seq, const char *expected)
{
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
    raise(PyExc_TypeError, std::string(argument) + " must be a sequence of str, not \"" + pythonTypeName(seq) + "\"");
  std::vector<std::string> texts;
  const Py_ssize_t n = sequenceLength(seq);
  for (Py_ssize_t i = 0; i < n; ++i)
    texts.push_back(itemText(argument, "item " + std::to_string(i), seq[i], expected));
  return texts;
}

// The values of a tool's --address and --port options as the addresses and
// ports arguments of loadDescription; the library's InvalidArgError, with
// the line the tool shows, for a value that is none.
bp::tuple parseOverrides(const bp::object &addresses, const bp::object &ports)
{
  DescriptionOptions o;
  for (const std::string &a : textItems("addresses", addresses, "a str ([DEVICE=]IP)"))
    addAddressOverride(&o, a);
  for (const std::string &p : textItems("ports", ports, "a str (FILEPORT=PORT)"))
    addPortOverride(&o, p);
  bp::dict addressesArg, portsArg;
  for (const auto &a : o.addresses)
    addressesArg[pythonText(a.first)] = pythonText(a.second);
  for (const auto &p : o.ports)
    portsArg[p.first] = p.second;
  return bp::make_tuple(addressesArg, portsArg);
}

// maxEntries and maxFileBytes: the bounds of a load.
uint64_t limit(long long value, const char *name)
{
  if (value < 1)
    raise(PyExc_ValueError, std::string(name) + " must be at least 1");
  return static_cast<uint64_t>(value);
}

Dev load(const std::string &fileName, const bp::dict &addresses, const bp::dict &ports, long long maxEntries,
         long long maxFileBytes)
{
  DescriptionOptions o = optionsFrom(addresses, ports);
  o.maxEntries = limit(maxEntries, "maxEntries");
  o.maxFileBytes = limit(maxFileBytes, "maxFileBytes");
  return loadDescription(cText(fileName), o);
}

Dev loadText(const std::string &text, const std::string &sourceName, const bp::dict &addresses, const bp::dict &ports,
             long long maxEntries)
{
  DescriptionOptions o = optionsFrom(addresses, ports);
  o.maxEntries = limit(maxEntries, "maxEntries");
  return loadDescriptionText(text, cText(sourceName), o);
}

// Descriptions loaded from a file may hold texts that are not UTF-8; they
// are written as they are and reach Python with replacement characters.
bp::object write(Dev top)
{
  return pythonText(writeDescription(top));
}

void save(Dev top, const std::string &fileName)
{
  saveDescription(top, cText(fileName));
}

}  // namespace

void registerDescription()
{
  const long long maxEntries = static_cast<long long>(DescriptionOptions::DFLT_MAX_ENTRIES);
  const long long maxFileBytes = static_cast<long long>(DescriptionOptions::DFLT_MAX_FILE_BYTES);
  bp::def("loadDescription", &load,
          (bp::arg("fileName"), bp::arg("addresses") = bp::dict(), bp::arg("ports") = bp::dict(),
           bp::arg("maxEntries") = maxEntries, bp::arg("maxFileBytes") = maxFileBytes),
          "Builds the hierarchy a YAML description file describes and returns its top device, placed nowhere "
          "(place it with IDev.getRootDev().addAtAddress(top)). addresses maps network device names (\"*\": all) "
          "to the IPv4 text to use; ports maps the file's UDP ports to the ports to use. A load builds at most "
          "maxEntries entries and reads at most maxFileBytes bytes of a regular file.");
  bp::def("loadDescriptionText", &loadText,
          (bp::arg("text"), bp::arg("sourceName") = "<text>", bp::arg("addresses") = bp::dict(),
           bp::arg("ports") = bp::dict(), bp::arg("maxEntries") = maxEntries),
          "loadDescription for YAML text; sourceName stands for the file name in errors.");
  bp::def("parseDescriptionOverrides", &parseOverrides,
          (bp::arg("addresses") = bp::tuple(), bp::arg("ports") = bp::tuple()),
          "The values of a tool's --address and --port options, addresses as \"[DEVICE=]IP\" (every network "
          "device without DEVICE=) and ports as \"FILEPORT=PORT\", as the (addresses, ports) arguments of "
          "loadDescription. InvalidArgError with the line a tool shows for a value that is none: \"--port takes "
          "FILEPORT=PORT with ports 0..65535, not '8192'\".");
  bp::def("writeDescription", &write, bp::arg("top"),
          "The YAML description of the hierarchy below the device top, which loads into the same hierarchy.");
  bp::def("saveDescription", &save, (bp::arg("top"), bp::arg("fileName")), "writeDescription into a file.");
}

}  // namespace zeltpy
