#ifndef ZELT_DESCRIPTION_YAML_H
#define ZELT_DESCRIPTION_YAML_H

// The YAML text of a description as a tree of nodes, read with libyaml's
// event parser into arrays of the nodes and of their children's places: a
// description of many thousand registers parses in a fraction of the time
// a tree of individually allocated nodes takes. An alias is the node of its
// anchor, so that a mapping or list named several times is one node (and an
// alias inside its own anchor makes a cycle, which the loader finds).
// Members are named as in yaml-cpp's node interface.
//
// A large text is parsed on a thread of its own while the caller reads the
// nodes read so far: a list's elements come as the parser reaches them, and
// reading on waits for it. A mapping's keys after a value still being
// parsed (a device's 'children') are taken to be none, so that the loader
// can build a device's children while they are parsed; finish() tells
// whether that held.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltdesc {

// A place in the text, line and column counted from 0; -1 for none.
struct YamlMark {
  int line = -1;
  int column = -1;
};

class YamlDocument;

enum YamlNodeType : uint8_t { YAML_NULL_NODE, YAML_SCALAR, YAML_SEQUENCE, YAML_MAP };

// A node as the document keeps it.
struct YamlNodeData {
  YamlNodeType type;
  YamlMark mark;
  std::string scalar;
  // 1 + the place of its first child in the document's slots (0: none
  // yet); a mapping's children are key, value, key, value...
  std::atomic<uint32_t> first{0};
  // 1 + the number of its children once it has ended (0: not yet).
  std::atomic<uint32_t> ended{0};
};

class YamlNode {
 public:
  struct Pair;
  // The children of a list one by one (STEP 1), of a mapping as pairs of
  // key and value (STEP 2).
  template <unsigned STEP>
  class Children;
  typedef Children<1> Elements;
  typedef Children<2> Pairs;

  YamlNode() {}  // no node: a key a mapping does not have
  YamlNode(const YamlDocument *doc, uint32_t index);

  explicit operator bool() const { return doc_ != nullptr; }
  // A plain "~", "null", "Null", "NULL" or nothing at all.
  bool IsNull() const;
  bool IsScalar() const;
  bool IsMap() const;
  bool IsSequence() const;
  // The text of a scalar; empty for any other node.
  const std::string &Scalar() const;
  // Where the node starts (its anchor, if it has one); none for no node.
  const YamlMark &Mark() const;
  // The elements of a list, the keys of a mapping; 0 for other nodes.
  // Waits for the node's end.
  size_t size() const;
  // The node has been parsed to its end: its size is known at once.
  bool ended() const;
  // The value of a mapping's scalar key; no node when it has no such key.
  YamlNode operator[](const std::string &key) const;
  // The same for an alias as for its anchor.
  uint32_t id() const { return index_; }
  bool operator==(const YamlNode &o) const { return doc_ == o.doc_ && index_ == o.index_; }

  // A list's elements (for (YamlNode e : list.elements())), a mapping's
  // keys and values (for (const YamlNode::Pair &p : map.pairs())); none for
  // other nodes.
  Elements elements() const;
  Pairs pairs() const;

 private:
  const YamlDocument *doc_ = nullptr;
  const YamlNodeData *node_ = nullptr;
  uint32_t index_ = 0;
};

struct YamlNode::Pair {
  YamlNode first;   // the key
  YamlNode second;  // the value
};

// A mapping or list not yet closed when the text was refused for its
// nesting, with the key it is the value of (empty in a list, for the top
// node and for a key that is no scalar).
struct YamlOpenNode {
  YamlMark mark;
  bool isMap;
  std::string key;
};

// The text is not YAML: where and why, in yaml-cpp's words where yaml-cpp
// refuses the text too (its messages say what is missing in terms of the
// text, "end of sequence flow not found"), else in libyaml's.
struct YamlSyntaxError {
  YamlMark mark;
  std::string problem;
};

// The text nests nodes YAML_MAX_DEPTH deep; chain holds the mappings and
// lists around the node that reached the limit, outermost first.
struct YamlTooDeep {
  std::vector<YamlOpenNode> chain;
};

// What reading the nodes raises when the parser on its own thread met an
// error before the node read: finish() raises that error.
struct YamlParseFailed {};

// Nodes (scalars, aliases, mappings and lists) nested this deep are refused
// before anything is built from them.
static const unsigned YAML_MAX_DEPTH = 500;

// Texts of at least this many bytes are parsed on a thread of their own
// when the process may run on more than one processor (a smaller one costs
// less than starting the thread). Tests lower it.
extern size_t yamlParseAlongsideFrom;

// An array that grows by chunks, each twice the size of the one before, so
// that its elements never move: one thread appends while another reads the
// elements it was given the indices of.
template <typename T>
class YamlStableArray {
  static const unsigned CHUNKS = 40;
  unsigned shift_;  // the first chunk holds 2^shift_ elements
  T *chunks_[CHUNKS] = {};
  uint32_t size_ = 0;

  unsigned chunkOf(uint32_t i) const { return 63 - __builtin_clzll((uint64_t(i) >> shift_) + 1); }
  uint64_t startOf(unsigned chunk) const { return ((uint64_t(1) << chunk) - 1) << shift_; }

 public:
  // The first chunk is taken at once, by the thread that makes the array
  // (the tool has prepared its heap for it).
  explicit YamlStableArray(size_t firstChunk) : shift_(8)
  {
    while (shift_ < 30 && (size_t(1) << shift_) < firstChunk)
      ++shift_;
    chunks_[0] = static_cast<T *>(::operator new(sizeof(T) << shift_));
  }
  ~YamlStableArray()
  {
    for (unsigned c = 0; c < CHUNKS && chunks_[c]; ++c) {
      const uint64_t start = startOf(c), end = std::min<uint64_t>(size_, start + (uint64_t(1) << (shift_ + c)));
      for (T *e = chunks_[c], *last = chunks_[c] + (end > start ? end - start : 0); e != last; ++e)
        e->~T();
      ::operator delete(chunks_[c]);
    }
  }
  YamlStableArray(const YamlStableArray &) = delete;
  YamlStableArray &operator=(const YamlStableArray &) = delete;

  T &operator[](uint32_t i) const
  {
    if (i >> shift_ == 0)  // mostly all of them
      return chunks_[0][i];
    const unsigned c = chunkOf(i);
    return chunks_[c][i - startOf(c)];
  }
  // A new element, default-constructed, and its index.
  T &append(uint32_t *index)
  {
    const unsigned c = chunkOf(size_);
    if (!chunks_[c])
      chunks_[c] = static_cast<T *>(::operator new(sizeof(T) * (size_t(1) << (shift_ + c))));
    *index = size_++;
    return *new (&chunks_[c][*index - startOf(c)]) T();
  }
};

class YamlDocument {
 public:
  typedef YamlNodeType Type;
  static constexpr Type NULL_NODE = YAML_NULL_NODE, SCALAR = YAML_SCALAR, SEQUENCE = YAML_SEQUENCE, MAP = YAML_MAP;
  typedef YamlNodeData Node;
  // A child in its parent's list of children.
  struct Slot {
    uint32_t node;
    std::atomic<uint32_t> next{0};  // 1 + the place of the next child (0: none yet)
  };

  // Parses the first document of text, each byte that is no UTF-8 read as
  // U+FFFD; text must outlive the document. Raises YamlSyntaxError or
  // YamlTooDeep, or, for a text parsed alongside, starts the parser's
  // thread.
  explicit YamlDocument(const std::string &text);
  // Stops and joins the parser's thread.
  ~YamlDocument();
  YamlDocument(const YamlDocument &) = delete;
  YamlDocument &operator=(const YamlDocument &) = delete;

  // Waits for the parser's end and raises its error, if it met one (the
  // error of the text, whichever node was read). Then every node has ended.
  void finish();
  // After finish(): every mapping whose reading stopped at a value still
  // being parsed had no keys after that value.
  bool guessesHeld() const;

  // The document's top node; no node for a text without a document.
  YamlNode root() const;
  const Node &node(uint32_t index) const { return nodes_[index]; }
  const Slot &slot(uint32_t place) const { return slots_[place]; }

  // Reading the nodes as the parser adds them. The place (1 + its index in
  // the slots) that link holds, a child of parent; 0 once parent has ended
  // without it.
  uint32_t following(const std::atomic<uint32_t> &link, const Node &parent) const;
  // The same for the key after a mapping's pair whose value is at
  // valuePlace; 0 also when that value is still being parsed (taken to be
  // the mapping's last).
  uint32_t followingKey(uint32_t valuePlace, uint32_t map) const;
  // Waits for the node's end: its number of children.
  uint32_t childCount(const Node &n) const;

 private:
  class Builder;
  void parse();
  void published(uint64_t events);
  // Waits for more of the parser's events; true once it has parsed the
  // whole text. Raises YamlParseFailed once it has met an error.
  bool waitForParser() const;

  const std::string &given_;
  std::unique_ptr<std::string> repaired_;  // given_ with its bytes that are no UTF-8 replaced
  YamlStableArray<Node> nodes_;
  YamlStableArray<Slot> slots_;
  std::atomic<uint32_t> root_{0};  // 1 + the top node's index (0: none yet)

  // The parser's thread and the reader waiting for it: the parser counts
  // its events out every few hundred (published_), and the reader waits for
  // a number of them (wanted_) or the end (parsed_, the error in error_).
  bool alongside_ = false;  // parsed on parser_
  std::thread parser_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable progress_;
  uint64_t published_ = 0;
  mutable uint64_t wanted_ = 0;
  mutable bool readerWaits_ = false;
  bool parsed_ = false;
  std::exception_ptr error_;

  // The values (as slot places) at which a mapping's reading stopped while
  // they were still being parsed: the mapping had no keys after them, if
  // none follows them once the parse is done.
  mutable std::vector<uint32_t> guesses_;
};

// Iterates a node's children as nodes, or as pairs of key and value.
template <unsigned STEP>
class YamlNode::Children {
  const YamlDocument *doc_;
  uint32_t parent_, first_;

 public:
  class iterator {
    const YamlDocument *doc_;
    uint32_t parent_;
    uint32_t at_;         // 1 + the slot of the element or key; 0 at the end
    uint32_t value_ = 0;  // 1 + the slot of a pair's value

    void settle()
    {
      if constexpr (STEP == 2)
        if (at_)
          value_ = doc_->following(doc_->slot(at_ - 1).next, doc_->node(parent_));
    }

   public:
    iterator(const YamlDocument *doc, uint32_t parent, uint32_t at) : doc_(doc), parent_(parent), at_(at) { settle(); }
    auto operator*() const
    {
      if constexpr (STEP == 1)
        return YamlNode(doc_, doc_->slot(at_ - 1).node);
      else
        return Pair{YamlNode(doc_, doc_->slot(at_ - 1).node), YamlNode(doc_, doc_->slot(value_ - 1).node)};
    }
    iterator &operator++()
    {
      if constexpr (STEP == 1)
        at_ = doc_->following(doc_->slot(at_ - 1).next, doc_->node(parent_));
      else
        at_ = value_ ? doc_->followingKey(value_, parent_) : 0;
      settle();
      return *this;
    }
    bool operator!=(const iterator &o) const { return at_ != o.at_; }
  };
  Children(const YamlDocument *doc, uint32_t parent, uint32_t first) : doc_(doc), parent_(parent), first_(first) {}
  iterator begin() const { return iterator(doc_, parent_, first_); }
  iterator end() const { return iterator(doc_, parent_, 0); }
};

inline YamlNode::YamlNode(const YamlDocument *doc, uint32_t index) : doc_(doc), node_(&doc->node(index)), index_(index)
{
}

inline bool YamlNode::IsNull() const
{
  return doc_ && node_->type == YAML_NULL_NODE;
}

inline bool YamlNode::IsScalar() const
{
  return doc_ && node_->type == YAML_SCALAR;
}

inline bool YamlNode::IsMap() const
{
  return doc_ && node_->type == YAML_MAP;
}

inline bool YamlNode::IsSequence() const
{
  return doc_ && node_->type == YAML_SEQUENCE;
}

inline const std::string &YamlNode::Scalar() const
{
  static const std::string none;
  return IsScalar() ? node_->scalar : none;
}

inline const YamlMark &YamlNode::Mark() const
{
  static const YamlMark none;
  return doc_ ? node_->mark : none;
}

inline size_t YamlNode::size() const
{
  if (!doc_)
    return 0;
  const YamlNodeData &n = *node_;
  const uint32_t count = doc_->childCount(n);
  return n.type == YAML_MAP ? count / 2 : count;
}

inline bool YamlNode::ended() const
{
  return !doc_ || node_->ended.load(std::memory_order_acquire) != 0;
}

inline YamlNode::Elements YamlNode::elements() const
{
  if (!IsSequence())
    return Elements(doc_, index_, 0);
  const YamlNodeData &n = *node_;
  return Elements(doc_, index_, doc_->following(n.first, n));
}

inline YamlNode::Pairs YamlNode::pairs() const
{
  if (!IsMap())
    return Pairs(doc_, index_, 0);
  const YamlNodeData &n = *node_;
  return Pairs(doc_, index_, doc_->following(n.first, n));
}

}  // namespace zeltdesc

#endif
