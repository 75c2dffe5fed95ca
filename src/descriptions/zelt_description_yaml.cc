// Reading YAML text into the description's node tree: libyaml's parser
// hands out events (a scalar, an alias, the start or end of a mapping or a
// list) in the order of the text; each node is appended to one array, and
// a mapping's or list's children are collected on one stack and moved
// into the children array when it ends, so that a node's children lie side
// by side.

#include "zelt_description_yaml.h"

#include <stdio.h>
#include <string.h>
#include <yaml.h>

#include <memory>
#include <new>
#include <unordered_map>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace zeltdesc {

namespace {

YamlMark markOf(const yaml_mark_t &m)
{
  YamlMark r;
  r.line = static_cast<int>(m.line);
  r.column = static_cast<int>(m.column);
  return r;
}

std::string text(const yaml_char_t *s)
{
  return s ? reinterpret_cast<const char *>(s) : "";
}

// What a plain scalar without a tag reads as null in, as YAML's core schema
// and yaml-cpp have it; nothing at all (an empty plain scalar) is null
// whatever its tag, a quoted empty text is not.
bool isNullScalar(const yaml_event_t &e)
{
  const auto &s = e.data.scalar;
  if (s.style != YAML_PLAIN_SCALAR_STYLE)
    return false;
  if (s.length == 0)
    return true;
  if (!s.plain_implicit)
    return false;
  const char *v = reinterpret_cast<const char *>(s.value);
  return (s.length == 1 && v[0] == '~') ||
         (s.length == 4 && (!memcmp(v, "null", 4) || !memcmp(v, "Null", 4) || !memcmp(v, "NULL", 4)));
}

// A text libyaml refuses (or that names an anchor it does not have), in
// the words yaml-cpp finds for it: they say what is missing in terms of the
// text ("end of sequence flow not found") and are what descriptions have
// always been refused with. Where yaml-cpp takes the text, libyaml's words.
YamlSyntaxError syntaxError(const std::string &text, const YamlMark &mark, const std::string &problem)
{
  try {
    YAML::Load(text);
  } catch (const YAML::DeepRecursion &) {
    // Not what libyaml met: its own problem is the one to show.
  } catch (const YAML::Exception &e) {
    YamlMark m;
    m.line = e.mark.line;
    m.column = e.mark.column;
    return YamlSyntaxError{m, e.msg};
  }
  return YamlSyntaxError{mark, problem};
}

// The place of a byte of the text: the reader's errors (a character that
// YAML does not allow, bytes that are no UTF-8) give only the byte's offset.
YamlMark placeOfByte(const std::string &text, size_t offset)
{
  YamlMark m;
  m.line = m.column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++m.line;
      m.column = 0;
    } else if (c != '\r' && (c & 0xc0) != 0x80) {  // a character's first byte
      ++m.column;
    }
  }
  return m;
}

// text is what libyaml read (the given text with replacements), given what
// yaml-cpp is asked about.
YamlSyntaxError parserError(const std::string &given, const std::string &text, const yaml_parser_t &p)
{
  if (p.error == YAML_MEMORY_ERROR)
    throw std::bad_alloc();
  std::string problem = p.problem ? p.problem : "unknown error";
  if (p.error == YAML_READER_ERROR) {
    if (p.problem_value >= 0) {
      char value[16];
      snprintf(value, sizeof value, "0x%x", static_cast<unsigned>(p.problem_value));
      problem += std::string(" (") + value + ")";
    }
    return syntaxError(given, placeOfByte(text, p.problem_offset), problem);
  }
  if (p.context)
    problem += std::string(" (") + p.context + " at line " + std::to_string(p.context_mark.line + 1) + ", column " +
               std::to_string(p.context_mark.column + 1) + ")";
  return syntaxError(given, markOf(p.problem_mark), problem);
}

// The length of the UTF-8 sequence at s[i], 0 when it is none (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or
// a code point beyond U+10FFFF).
size_t utf8Length(const std::string &s, size_t i)
{
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80)
    return 1;
  const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
      return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f))
    return 0;
  return n;
}

// libyaml refuses bytes that are no UTF-8; descriptions have been taken
// with them (a description in Latin-1), each such byte read as U+FFFD, the
// replacement character. Null when text is UTF-8, or UTF-16 (its byte order
// mark says so), as it is.
std::unique_ptr<std::string> withReplacements(const std::string &text)
{
  if (text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff')))
    return nullptr;
  // Eight bytes at a time while they are ASCII, as descriptions mostly are.
  size_t i = 0;
  for (size_t n; i < text.size(); i += n) {
    uint64_t eight = 0x8080808080808080u;
    if (i + 8 <= text.size())
      memcpy(&eight, text.data() + i, 8);
    n = (eight & 0x8080808080808080u) == 0 ? 8 : utf8Length(text, i);
    if (n == 0)
      break;
  }
  if (i == text.size())
    return nullptr;
  std::unique_ptr<std::string> r(new std::string(text, 0, i));
  while (i < text.size()) {
    const size_t n = utf8Length(text, i);
    if (n)
      r->append(text, i, n);
    else
      r->append("\xef\xbf\xbd");
    i += n ? n : 1;
  }
  return r;
}

struct Parser {
  yaml_parser_t p;
  Parser(const std::string &text)
  {
    if (!yaml_parser_initialize(&p))
      throw std::bad_alloc();
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
};

struct Event {
  yaml_event_t e;
  ~Event() { yaml_event_delete(&e); }
};

}  // namespace

class YamlDocument::Builder {
  YamlDocument &doc_;
  const std::string &text_;
  // The mappings and lists not yet ended, innermost last, with where their
  // children start on the stack.
  struct Open {
    uint32_t node;
    size_t firstChild;
  };
  std::vector<Open> open_;
  std::vector<uint32_t> stack_;
  std::unordered_map<std::string, uint32_t> anchors_;

  std::vector<YamlOpenNode> chain() const;
  void add(uint32_t index);
  uint32_t addNode(Type type, const yaml_mark_t &mark, const yaml_char_t *anchor);

 public:
  Builder(YamlDocument &doc, const std::string &text) : doc_(doc), text_(text) {}
  // Takes one event; false once the first document has ended.
  bool take(const yaml_event_t &e);
};

// Nodes nested too deep are refused before their place is taken: the chain
// of open nodes is then the nesting, each with the key it is the value of.
std::vector<YamlOpenNode> YamlDocument::Builder::chain() const
{
  std::vector<YamlOpenNode> c;
  for (size_t i = 0; i < open_.size(); ++i) {
    const Node &n = doc_.nodes_[open_[i].node];
    YamlOpenNode o{n.mark, n.type == MAP, ""};
    if (i > 0 && doc_.nodes_[open_[i - 1].node].type == MAP) {
      // This node is on its parent's stack just below its own children; a
      // value follows its key.
      const size_t at = open_[i].firstChild - 1, inParent = at - open_[i - 1].firstChild;
      if (inParent % 2 == 1) {
        const Node &key = doc_.nodes_[stack_[at - 1]];
        if (key.type == SCALAR)
          o.key = key.scalar;
      }
    }
    c.push_back(o);
  }
  return c;
}

void YamlDocument::Builder::add(uint32_t index)
{
  if (open_.empty()) {
    doc_.root_ = index;
    doc_.hasRoot_ = true;
  } else {
    stack_.push_back(index);
  }
}

uint32_t YamlDocument::Builder::addNode(Type type, const yaml_mark_t &mark, const yaml_char_t *anchor)
{
  if (open_.size() + 1 >= YAML_MAX_DEPTH)
    throw YamlTooDeep{chain()};
  const uint32_t index = static_cast<uint32_t>(doc_.nodes_.size());
  doc_.nodes_.emplace_back();
  Node &n = doc_.nodes_.back();
  n.type = type;
  n.mark = markOf(mark);
  if (anchor)
    anchors_[text(anchor)] = index;
  add(index);
  return index;
}

bool YamlDocument::Builder::take(const yaml_event_t &e)
{
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      const bool null = isNullScalar(e);
      const uint32_t i = addNode(null ? NULL_NODE : SCALAR, e.start_mark, e.data.scalar.anchor);
      if (!null)
        doc_.nodes_[i].scalar.assign(reinterpret_cast<const char *>(e.data.scalar.value), e.data.scalar.length);
      return true;
    }
    case YAML_ALIAS_EVENT: {
      auto a = anchors_.find(text(e.data.alias.anchor));
      if (a == anchors_.end())
        throw syntaxError(text_, markOf(e.start_mark),
                          "no anchor '" + text(e.data.alias.anchor) + "' before its alias");
      if (open_.size() + 1 >= YAML_MAX_DEPTH)
        throw YamlTooDeep{chain()};
      add(a->second);
      return true;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool map = e.type == YAML_MAPPING_START_EVENT;
      const uint32_t i =
          addNode(map ? MAP : SEQUENCE, e.start_mark, map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
      open_.push_back(Open{i, stack_.size()});
      return true;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      const Open o = open_.back();
      open_.pop_back();
      Node &n = doc_.nodes_[o.node];
      n.first = static_cast<uint32_t>(doc_.children_.size());
      n.count = static_cast<uint32_t>(stack_.size() - o.firstChild);
      doc_.children_.insert(doc_.children_.end(), stack_.begin() + o.firstChild, stack_.end());
      stack_.resize(o.firstChild);
      return true;
    }
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      return false;
    default:
      return true;
  }
}

YamlDocument::YamlDocument(const std::string &given)
{
  const std::unique_ptr<std::string> repaired = withReplacements(given);
  const std::string &text = repaired ? *repaired : given;
  // About one node in six to ten bytes of a description's text.
  nodes_.reserve(text.size() / 6 + 16);
  children_.reserve(text.size() / 6 + 16);
  Parser parser(text);
  Builder builder(*this, given);
  bool ended = false;
  for (;;) {
    Event event;
    if (!yaml_parser_parse(&parser.p, &event.e)) {
      event.e.type = YAML_NO_EVENT;  // nothing to delete
      throw parserError(given, text, parser.p);
    }
    // The first document is the description. What follows it must start
    // another document or end the text ("a: 1 }" is refused), but is not
    // read any further.
    if (ended)
      return;
    ended = !builder.take(event.e);
    if (ended && event.e.type == YAML_STREAM_END_EVENT)
      return;
  }
}

YamlNode YamlNode::operator[](const std::string &key) const
{
  for (const Pair &p : pairs())
    if (p.first.IsScalar() && p.first.Scalar() == key)
      return p.second;
  return YamlNode();
}

}  // namespace zeltdesc
