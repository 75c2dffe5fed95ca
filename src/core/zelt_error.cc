#include "zelt_error.h"

#include <string.h>

ZELTError::ZELTError(const char *text) : name_(text) {}

ZELTError::ZELTError(const std::string &text) : name_(text) {}

ZELTError::ZELTError(Path) : name_("FIXME") {}

std::string zeltSystemErrorText(const char *text, int err)
{
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char *msg = strerror_r(err, buf, sizeof(buf));
  return std::string(text) + ": " + msg;
}
