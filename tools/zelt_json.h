#ifndef ZELT_JSON_H
#define ZELT_JSON_H

// The tool's JSON output (--json), written with nlohmann-json. Objects keep
// their members in the order they were set, as a person reads them.

#include <stdio.h>

#include <nlohmann/json.hpp>

namespace zeltcli {

using Json = nlohmann::ordered_json;

// Prints j on standard output, indented, with a final newline. Names from a
// description are kept as they are; bytes that are no UTF-8 become U+FFFD,
// so the text is valid JSON whatever a name holds.
inline void printJson(const Json &j)
{
  const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
  puts(text.c_str());
}

}  // namespace zeltcli

#endif
