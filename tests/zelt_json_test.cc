// The zelt tool's JSON writer: escaping, numbers of every width and sign,
// layout, and that Python's json module reads back exactly what was written.

#include <gtest/gtest.h>
#include <stdint.h>

#include "json_check.h"
#include "zelt_json.h"

using zeltcli::Json;
using zeltcli::jsonQuoted;

namespace {

// One case for jsonQuoted: the raw bytes in and the exact text out, with the surrounding quotes.
// Both are std::string, so an input can carry a NUL in the middle.
struct Quoting {
  std::string in, out;
};

TEST(ToolJson, StringsAreEscapedAndBytesThatAreNoUtf8Replaced)
{
  const std::vector<Quoting> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\n\t\r\x01\x1f\x7f", "\"\\n\\t\\r\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xc2\xb5 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"\xc2\xb5 \xe2\x82\xac \xf0\x9d\x84\x9e\""},  // 2, 3 and 4 bytes
      {"\xff", "\"\\ufffd\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                          // overlong '/'
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},               // overlong in 3 bytes
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},               // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},    // above U+10FFFF
      {"\x80x", "\"\\ufffdx\""},                                   // a stray continuation byte
  };
  // The cases are also joined into one array for Python; at size 1 it holds just the bracket, so
  // the first item gets no comma.
  std::string all = "[";
  for (const Quoting &c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.out) << c.out;
    all += (all.size() > 1 ? "," : "") + jsonQuoted(c.in);
  }
  ScratchDir dir;
  EXPECT_EQ(pythonJsonView(dir, all + "]", "json.dumps(d)"),
            "[\"plain\", \"a\\\"b\\\\c/\", \"\\n\\t\\r\\u0001\\u001f\\u007f\", \"nul\\u0000x\", "
            "\"\\u00b5 \\u20ac \\ud834\\udd1e\", \"\\ufffd\", \"cut \\ufffd\\ufffd\", \"\\ufffd\\ufffd\", "
            "\"\\ufffd\\ufffd\\ufffd\", \"\\ufffd\\ufffd\\ufffd\", \"\\ufffd\\ufffd\\ufffd\\ufffd\", \"\\ufffdx\"]");
}

TEST(ToolJson, NumbersKeepTheirValueAndContainersOfPlainValuesTakeOneLine)
{
  Json doc = Json::object();
  // The values cover both ends of the 64-bit range; uint8_t(200) must come out as a number, not as
  // a character, and a default Json() as null.
  doc.set("min", INT64_MIN)
      .set("max", UINT64_MAX)
      .set("minus one", -1)
      .set("byte", uint8_t(200))
      .set("flags", Json::array().push(true).push(false).push(Json()))
      .set("empty", Json::array())
      .set("none", Json::object())
      .set("rows", Json::array().push(Json::object().set("a", 1).set("b", "x")).push(Json::array()));
  const std::string text = doc.text();
  EXPECT_EQ(text,
            "{\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"minus one\": -1,\n"
            "  \"byte\": 200,\n"
            "  \"flags\": [true, false, null],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"rows\": [\n"
            "    {\"a\": 1, \"b\": \"x\"},\n"
            "    []\n"
            "  ]\n"
            "}");
  ScratchDir dir;
  // Python integers have no size limit, so repr shows the 64-bit limits exactly; a reader that
  // went through doubles would turn 18446744073709551615 into 18446744073709551616.
  EXPECT_EQ(pythonJsonView(dir, text, "repr((d['min'], d['max'], d['minus one'], d['byte'], d['flags'], d['rows']))"),
            "(-9223372036854775808, 18446744073709551615, -1, 200, [True, False, None], [{'a': 1, 'b': 'x'}, []])");
}

}  // namespace
