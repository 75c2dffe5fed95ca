#ifndef ZELT_TESTS_CASE_NAME_H
#define ZELT_TESTS_CASE_NAME_H

// Readable names for the cases of parameterised suites, the same in every
// build (GoogleTest would otherwise print a case's raw bytes and pointers).
// caseName("off", 15, "bytes", 1) gives "off_15_bytes_1"; GoogleTest allows
// only letters, digits and underscores in names.

#include <ctype.h>

#include <string>
#include <type_traits>

#include "zelt_api_builder.h"

namespace case_name {

// Every run of characters other than letters and digits becomes one '_'.
inline std::string part(const std::string &text)
{
  std::string s;
  for (char c : text) {
    if (isalnum(static_cast<unsigned char>(c)))
      s += c;
    else if (!s.empty() && s.back() != '_')
      s += '_';
  }
  while (!s.empty() && s.back() == '_')
    s.pop_back();
  return s;
}

inline std::string part(const char *text)
{
  return part(std::string(text));
}

inline std::string part(ByteOrder o)
{
  switch (o) {
    case LE:
      return "LE";
    case BE:
      return "BE";
    case UNKNOWN:
      return "UNKNOWN";
  }
  return "order_" + std::to_string(static_cast<int>(o));
}

inline std::string part(IField::Cacheable c)
{
  switch (c) {
    case IField::UNKNOWN_CACHEABLE:
      return "UNKNOWN_CACHEABLE";
    case IField::NOT_CACHEABLE:
      return "NOT_CACHEABLE";
    case IField::WT_CACHEABLE:
      return "WT_CACHEABLE";
    case IField::WB_CACHEABLE:
      return "WB_CACHEABLE";
  }
  return "cacheable_" + std::to_string(static_cast<int>(c));
}

template <typename N, typename = typename std::enable_if<std::is_integral<N>::value>::type>
std::string part(N n)
{
  if (n < 0)
    return "minus" + std::to_string(-static_cast<long long>(n));
  return std::to_string(n);
}

}  // namespace case_name

template <typename T>
std::string caseName(const T &p)
{
  return case_name::part(p);
}

template <typename T, typename... R>
std::string caseName(const T &p, const R &...rest)
{
  return case_name::part(p) + "_" + caseName(rest...);
}

#endif
