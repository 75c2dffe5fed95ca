// The address and port overrides of a load as a tool's command line gives
// them, checked and worded once for every tool.

#include "zelt_description.h"

#include <ctype.h>

#include <string>

#include "zelt_api_builder.h"
#include "zelt_error.h"

// Whether a network device takes ip: the device's own check, so that a
// command line refuses exactly what the device would, and says so as a
// mistake of the command line rather than of the file's network device.
static bool isNetworkAddress(const std::string &ip)
{
  try {
    INoQvlDev::create("address-check", ip.c_str());
    return true;
  } catch (const InvalidArgError &) {
    return false;
  }
}

void addAddressOverride(DescriptionOptions *options, const std::string &value)
{
  const size_t eq = value.find('=');
  const std::string ip = eq == std::string::npos ? value : value.substr(eq + 1);
  if (!isNetworkAddress(ip))
    throw InvalidArgError("--address takes [DEVICE=]IP, not '" + value + "'" +
                          (eq == std::string::npos ? ", which" : ": '" + ip + "'") + " is no IPv4 address");
  options->addresses[eq == std::string::npos ? "*" : value.substr(0, eq)] = ip;
}

// A UDP port in decimal or 0x hexadecimal, a '+' before it allowed; false
// for anything else and for numbers beyond 65535.
static bool parsePort(const std::string &text, unsigned *port)
{
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  unsigned base = 10;
  if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size())
    return false;
  unsigned long v = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    const unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (d >= base)
      return false;
    v = v * base + d;
    if (v > 65535)
      return false;
  }
  *port = static_cast<unsigned>(v);
  return true;
}

void addPortOverride(DescriptionOptions *options, const std::string &value)
{
  const size_t eq = value.find('=');
  unsigned from = 0, to = 0;
  if (eq == std::string::npos || !parsePort(value.substr(0, eq), &from) || !parsePort(value.substr(eq + 1), &to))
    throw InvalidArgError("--port takes FILEPORT=PORT with ports 0..65535, not '" + value + "'");
  options->ports[from] = to;
}
