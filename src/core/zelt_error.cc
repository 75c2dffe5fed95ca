#include "zelt_error.h"

#include <string.h>

#include "zelt_api_user.h"

ZELTError::ZELTError(const char *text) : name_(text) {}

ZELTError::ZELTError(const std::string &text) : name_(text) {}

ZELTError::ZELTError(Path p, const std::string &rest) : name_((p ? p->toString() : std::string()) + rest) {}

std::string zeltSystemErrorText(const char *text, int err)
{
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char *msg = strerror_r(err, buf, sizeof(buf));
  return std::string(text) + ": " + msg;
}
