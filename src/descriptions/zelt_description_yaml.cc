// Reading YAML text into the description's node tree: libyaml's parser
// hands out events (a scalar, an alias, the start or end of a mapping or a
// list) in the order of the text; each node is appended to one array and
// linked as the next child of the mapping or list it is in, through a slot
// in a second array (an alias's node is its anchor's, in as many lists as
// it is named in). A node is written whole before it is linked, and a
// mapping or list marked ended after its last link, so that a reader on
// another thread may follow the links as they come.

#include "zelt_description_yaml.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <yaml.h>

#include <memory>
#include <new>
#include <system_error>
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
  // The mappings and lists not yet ended, innermost last: where their last
  // child is linked, how many they have, and, for a mapping, its last key.
  struct Open {
    Node *node;
    bool isMap;
    uint32_t key;  // 1 + the key this node is the value of (0: none)
    uint32_t lastSlot = 0;
    uint32_t count = 0;
    uint32_t lastKey = 0;
  };
  std::vector<Open> open_;
  std::unordered_map<std::string, uint32_t> anchors_;

  std::vector<YamlOpenNode> chain() const;
  uint32_t add(uint32_t index);
  // The new node's storage, with its index.
  Node &newNode(uint32_t *index)
  {
    if (open_.size() + 1 >= YAML_MAX_DEPTH)
      throw YamlTooDeep{chain()};
    return doc_.nodes_.append(index);
  }
  uint32_t addNode(Type type, const yaml_mark_t &mark, const yaml_char_t *anchor, const yaml_char_t *value = nullptr,
                   size_t length = 0);

 public:
  explicit Builder(YamlDocument &doc) : doc_(doc) {}
  // Takes one event; false once the first document has ended.
  bool take(const yaml_event_t &e);
};

// Nodes nested too deep are refused before their place is taken: the chain
// of open nodes is then the nesting, each with the key it is the value of.
std::vector<YamlOpenNode> YamlDocument::Builder::chain() const
{
  std::vector<YamlOpenNode> c;
  for (const Open &o : open_) {
    YamlOpenNode on{o.node->mark, o.isMap, ""};
    if (o.key && doc_.nodes_[o.key - 1].type == SCALAR)
      on.key = doc_.nodes_[o.key - 1].scalar;
    c.push_back(on);
  }
  return c;
}

// Links the node as the next child of the innermost open node (or makes it
// the top node); the key it is the value of, if any.
uint32_t YamlDocument::Builder::add(uint32_t index)
{
  if (open_.empty()) {
    doc_.root_.store(index + 1, std::memory_order_release);
    return 0;
  }
  Open &o = open_.back();
  uint32_t place;
  doc_.slots_.append(&place).node = index;
  // The node is complete before it is linked: a reader that sees the link
  // sees the node.
  std::atomic<uint32_t> &link = o.lastSlot ? doc_.slots_[o.lastSlot - 1].next : o.node->first;
  link.store(place + 1, std::memory_order_release);
  o.lastSlot = place + 1;
  if (!o.isMap)
    return ++o.count, 0;
  if (o.count++ % 2 == 0) {
    o.lastKey = index + 1;
    return 0;
  }
  return o.lastKey;
}

uint32_t YamlDocument::Builder::addNode(Type type, const yaml_mark_t &mark, const yaml_char_t *anchor,
                                        const yaml_char_t *value, size_t length)
{
  uint32_t index;
  Node &n = newNode(&index);
  n.type = type;
  n.mark = markOf(mark);
  if (value)
    n.scalar.assign(reinterpret_cast<const char *>(value), length);
  if (type != MAP && type != SEQUENCE)
    n.ended.store(1, std::memory_order_relaxed);
  if (anchor)
    anchors_[text(anchor)] = index;
  const uint32_t key = add(index);
  if (type == MAP || type == SEQUENCE)
    open_.push_back(Open{&n, type == MAP, key});
  return index;
}

bool YamlDocument::Builder::take(const yaml_event_t &e)
{
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      const auto &s = e.data.scalar;
      if (isNullScalar(e))
        addNode(NULL_NODE, e.start_mark, s.anchor);
      else
        addNode(SCALAR, e.start_mark, s.anchor, s.value, s.length);
      return true;
    }
    case YAML_ALIAS_EVENT: {
      auto a = anchors_.find(text(e.data.alias.anchor));
      if (a == anchors_.end())
        throw syntaxError(doc_.given_, markOf(e.start_mark),
                          "no anchor '" + text(e.data.alias.anchor) + "' before its alias");
      if (open_.size() + 1 >= YAML_MAX_DEPTH)
        throw YamlTooDeep{chain()};
      add(a->second);
      return true;
    }
    case YAML_SEQUENCE_START_EVENT:
      addNode(SEQUENCE, e.start_mark, e.data.sequence_start.anchor);
      return true;
    case YAML_MAPPING_START_EVENT:
      addNode(MAP, e.start_mark, e.data.mapping_start.anchor);
      return true;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      const Open &o = open_.back();
      o.node->ended.store(o.count + 1, std::memory_order_release);
      open_.pop_back();
      return true;
    }
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      return false;
    default:
      return true;
  }
}

size_t yamlParseAlongsideFrom = 64 * 1024;

namespace {

// The reader waits for this many events more than the parser has counted
// out, which it counts out every PUBLISHED_EVENTS: each wait then covers
// many entries, and the parser seldom has a reader to wake.
const uint64_t READER_LEAD = 4096, PUBLISHED_EVENTS = 256;

bool severalProcessors()
{
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

}  // namespace

// About one node in six to ten bytes of a description's text.
YamlDocument::YamlDocument(const std::string &given)
    : given_(given), repaired_(withReplacements(given)), nodes_(given.size() / 6 + 16), slots_(given.size() / 6 + 16)
{
  if (given.size() >= yamlParseAlongsideFrom && severalProcessors()) {
    alongside_ = true;
    try {
      parser_ = std::thread([this] {
        std::exception_ptr error;
        try {
          parse();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        parsed_ = true;
        error_ = error;
        progress_.notify_all();
      });
      return;
    } catch (const std::system_error &) {
      alongside_ = false;  // no thread to be had: parsed here
    }
  }
  parse();
  parsed_ = true;
}

YamlDocument::~YamlDocument()
{
  stop_ = true;
  if (parser_.joinable())
    parser_.join();
}

void YamlDocument::parse()
{
  const std::string &text = repaired_ ? *repaired_ : given_;
  Parser parser(text);
  Builder builder(*this);
  bool ended = false;
  for (uint64_t events = 1;; ++events) {
    Event event;
    if (!yaml_parser_parse(&parser.p, &event.e)) {
      event.e.type = YAML_NO_EVENT;  // nothing to delete
      throw parserError(given_, text, parser.p);
    }
    // The first document is the description. What follows it must start
    // another document or end the text ("a: 1 }" is refused), but is not
    // read any further.
    if (ended)
      return;
    ended = !builder.take(event.e);
    if (ended && event.e.type == YAML_STREAM_END_EVENT)
      return;
    if (events % PUBLISHED_EVENTS == 0 && alongside_) {
      if (stop_)
        return;
      published(events);
    }
  }
}

void YamlDocument::published(uint64_t events)
{
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = events;
  if (readerWaits_ && published_ >= wanted_)
    progress_.notify_one();
}

bool YamlDocument::waitForParser() const
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (!parsed_) {
    wanted_ = published_ + READER_LEAD;
    readerWaits_ = true;
    progress_.wait(lock, [this] { return parsed_ || published_ >= wanted_; });
    readerWaits_ = false;
  }
  if (parsed_ && error_)
    throw YamlParseFailed();
  return parsed_;
}

void YamlDocument::finish()
{
  if (parser_.joinable())
    parser_.join();
  if (error_)
    std::rethrow_exception(error_);
}

bool YamlDocument::guessesHeld() const
{
  for (uint32_t valuePlace : guesses_)
    if (slots_[valuePlace - 1].next.load(std::memory_order_acquire))
      return false;
  return true;
}

YamlNode YamlDocument::root() const
{
  for (;;) {
    if (const uint32_t r = root_.load(std::memory_order_acquire))
      return YamlNode(this, r - 1);
    if (waitForParser() && !root_.load(std::memory_order_acquire))
      return YamlNode();
  }
}

uint32_t YamlDocument::following(const std::atomic<uint32_t> &link, const Node &parent) const
{
  for (;;) {
    if (const uint32_t place = link.load(std::memory_order_acquire))
      return place;
    // The parent's end comes after its last link.
    if (parent.ended.load(std::memory_order_acquire))
      return link.load(std::memory_order_acquire);
    waitForParser();
  }
}

uint32_t YamlDocument::followingKey(uint32_t valuePlace, uint32_t map) const
{
  const Slot &value = slots_[valuePlace - 1];
  const Node &m = nodes_[map];
  for (;;) {
    if (const uint32_t place = value.next.load(std::memory_order_acquire))
      return place;
    if (m.ended.load(std::memory_order_acquire))
      return value.next.load(std::memory_order_acquire);
    if (!nodes_[value.node].ended.load(std::memory_order_acquire)) {
      guesses_.push_back(valuePlace);
      return 0;
    }
    waitForParser();
  }
}

uint32_t YamlDocument::childCount(const Node &n) const
{
  for (;;) {
    if (const uint32_t e = n.ended.load(std::memory_order_acquire))
      return e - 1;
    waitForParser();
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
