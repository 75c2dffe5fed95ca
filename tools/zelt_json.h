#ifndef ZELT_JSON_H
#define ZELT_JSON_H

// The tool's JSON output (--json): a small tree of values that prints
// itself as JSON text. Integers keep their exact 64-bit value, signed or
// unsigned, and print as numbers; strings are escaped, and bytes that are no
// UTF-8 become U+FFFD, so the text is valid JSON whatever a name holds.
// Members of an object keep the order they were set in.

#include <stdint.h>

#include <string>
#include <type_traits>
#include <vector>

namespace zeltcli {

class Json {
 public:
  enum Kind { NUL, BOOLEAN, SIGNED, UNSIGNED, STRING, ARRAY, OBJECT };

  Json() : kind_(NUL) {}
  Json(bool b) : kind_(BOOLEAN), unsigned_(b) {}
  template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
  Json(T v) : kind_(std::is_signed<T>::value ? SIGNED : UNSIGNED), signed_(static_cast<int64_t>(v)), unsigned_(static_cast<uint64_t>(v))
  {
  }
  Json(const std::string &s) : kind_(STRING), string_(s) {}
  Json(const char *s) : kind_(STRING), string_(s) {}

  static Json array() { return Json(ARRAY); }
  static Json object() { return Json(OBJECT); }

  Kind kind() const { return kind_; }
  // Appends an element to an array.
  Json &push(const Json &v);
  // Appends a member to an object.
  Json &set(const std::string &key, const Json &v);

  // The JSON text without a final newline. An array or object that holds
  // only numbers, strings, booleans and nulls takes one line; one that holds
  // arrays or objects puts each member on a line of its own, indented by
  // two spaces per level.
  std::string text() const;

 private:
  explicit Json(Kind k) : kind_(k) {}
  bool isContainer() const { return kind_ == ARRAY || kind_ == OBJECT; }
  void write(std::string *out, unsigned indent) const;

  Kind kind_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  std::string string_;
  std::vector<std::string> keys_;  // an object's, one per element of items_
  std::vector<Json> items_;
};

// s as a JSON string literal, quotes included.
std::string jsonQuoted(const std::string &s);

}  // namespace zeltcli

#endif
