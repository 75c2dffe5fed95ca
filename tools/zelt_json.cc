/*
 * Builds JSON arrays and objects from values and turns them into text. push and set add entries to
 * a container, text starts the recursive write at indent 0, and write sends strings and object
 * keys through jsonQuoted, which uses utf8Length to let only well-formed UTF-8 through. In an
 * object, keys_ and items_ run in parallel: the key and value of one member share an index.
 */
#include "zelt_json.h"

#include <stdio.h>

#include <stdexcept>

namespace zeltcli {

Json &Json::push(const Json &v)
{
  if (kind_ != ARRAY) throw std::logic_error("Json::push on a value that is no array");
  items_.push_back(v);
  return *this;
}

Json &Json::set(const std::string &key, const Json &v)
{
  if (kind_ != OBJECT) throw std::logic_error("Json::set on a value that is no object");
  // No search for an equal key comes first, so a key set twice is written twice.
  keys_.push_back(key);
  items_.push_back(v);
  return *this;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are none (a stray continuation byte, a cut or overlong sequence, a
// surrogate or a code point above U+10FFFF).
static size_t utf8Length(const std::string &s, size_t i)
{
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  // Indexed by n, the smallest code point that needs that many bytes: e0 9f bf decodes to 0x7ff,
  // below 0x800, and is refused as overlong.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

std::string jsonQuoted(const std::string &s)
{
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c == '\t') {
      q += "\\t";
    } else if (c == '\r') {
      q += "\\r";
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      q += u;
    } else {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        // Only one byte is skipped, so decoding resumes at the next: e2 82 followed by A gives two
        // replacement characters, then A.
        q += "\\ufffd";
        ++i;
        continue;
      }
      q.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return q + "\"";
}

void Json::write(std::string *out, unsigned indent) const
{
  switch (kind_) {
    case NUL:
      *out += "null";
      return;
    case BOOLEAN:
      *out += unsigned_ ? "true" : "false";
      return;
    case SIGNED:
      *out += std::to_string(signed_);
      return;
    case UNSIGNED:
      *out += std::to_string(unsigned_);
      return;
    case STRING:
      *out += jsonQuoted(string_);
      return;
    case ARRAY:
    case OBJECT:
      break;
  }
  // A container without nested containers stays on one line, as [1, 2], and an empty one gives []
  // or {}; otherwise each item gets its own line, two spaces deeper.
  bool flat = true;
  for (const Json &v : items_) flat = flat && !v.isContainer();
  *out += kind_ == ARRAY ? '[' : '{';
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) *out += ',';
    if (!flat)
      *out += "\n" + std::string(indent + 2, ' ');
    else if (i)
      *out += ' ';
    if (kind_ == OBJECT) *out += jsonQuoted(keys_[i]) + ": ";
    items_[i].write(out, indent + 2);
  }
  if (!flat) *out += "\n" + std::string(indent, ' ');
  *out += kind_ == ARRAY ? ']' : '}';
}

std::string Json::text() const
{
  std::string out;
  write(&out, 0);
  return out;
}

}  // namespace zeltcli
