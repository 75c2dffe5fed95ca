#ifndef ZELT_DESCRIPTION_YAML_H
#define ZELT_DESCRIPTION_YAML_H

// The YAML text of a description as a tree of nodes, read with libyaml's
// event parser into arrays of the nodes and their children: a description
// of many thousand registers parses in a fraction of the time a tree of
// individually allocated nodes takes. An alias is the node of its anchor,
// so that a mapping or list named several times is one node (and an alias
// inside its own anchor makes a cycle, which the loader finds). Members are
// named as in yaml-cpp's node interface.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zeltdesc {

// A place in the text, line and column counted from 0; -1 for none.
struct YamlMark {
  int line = -1;
  int column = -1;
};

class YamlDocument;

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
  YamlNode(const YamlDocument *doc, uint32_t index) : doc_(doc), index_(index) {}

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
  size_t size() const;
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
  const uint32_t *firstChild() const;
  const uint32_t *endOfChildren() const;

  const YamlDocument *doc_ = nullptr;
  uint32_t index_ = 0;
};

struct YamlNode::Pair {
  YamlNode first;   // the key
  YamlNode second;  // the value
};

// Iterates a range of node indices as nodes, or as pairs of key and value.
template <unsigned STEP>
class YamlNode::Children {
  const YamlDocument *doc_;
  const uint32_t *begin_, *end_;

 public:
  class iterator {
    const YamlDocument *doc_;
    const uint32_t *at_;

   public:
    iterator(const YamlDocument *doc, const uint32_t *at) : doc_(doc), at_(at) {}
    auto operator*() const
    {
      if constexpr (STEP == 1)
        return YamlNode(doc_, *at_);
      else
        return Pair{YamlNode(doc_, at_[0]), YamlNode(doc_, at_[1])};
    }
    iterator &operator++()
    {
      at_ += STEP;
      return *this;
    }
    bool operator!=(const iterator &o) const { return at_ != o.at_; }
  };
  Children(const YamlDocument *doc, const uint32_t *b, const uint32_t *e) : doc_(doc), begin_(b), end_(e) {}
  iterator begin() const { return iterator(doc_, begin_); }
  iterator end() const { return iterator(doc_, end_); }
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

// Nodes (scalars, aliases, mappings and lists) nested this deep are refused
// before anything is built from them.
static const unsigned YAML_MAX_DEPTH = 500;

class YamlDocument {
 public:
  enum Type : uint8_t { NULL_NODE, SCALAR, SEQUENCE, MAP };
  struct Node {
    Type type;
    YamlMark mark;
    std::string scalar;
    uint32_t first = 0;  // the children: indices in children_, a mapping's as key, value, key, value...
    uint32_t count = 0;
  };

  // Parses the first document of text, each byte that is no UTF-8 read as
  // U+FFFD. Raises YamlSyntaxError or YamlTooDeep.
  explicit YamlDocument(const std::string &text);

  // The document's top node; no node for a text without a document.
  YamlNode root() const { return hasRoot_ ? YamlNode(this, root_) : YamlNode(); }
  const Node &node(uint32_t index) const { return nodes_[index]; }
  // Every node's id is below this.
  size_t nodeCount() const { return nodes_.size(); }
  const uint32_t *children(const Node &n) const { return children_.data() + n.first; }

 private:
  class Builder;
  std::vector<Node> nodes_;
  std::vector<uint32_t> children_;
  uint32_t root_ = 0;
  bool hasRoot_ = false;
};

inline bool YamlNode::IsNull() const
{
  return doc_ && doc_->node(index_).type == YamlDocument::NULL_NODE;
}

inline bool YamlNode::IsScalar() const
{
  return doc_ && doc_->node(index_).type == YamlDocument::SCALAR;
}

inline bool YamlNode::IsMap() const
{
  return doc_ && doc_->node(index_).type == YamlDocument::MAP;
}

inline bool YamlNode::IsSequence() const
{
  return doc_ && doc_->node(index_).type == YamlDocument::SEQUENCE;
}

inline const std::string &YamlNode::Scalar() const
{
  static const std::string none;
  return IsScalar() ? doc_->node(index_).scalar : none;
}

inline const YamlMark &YamlNode::Mark() const
{
  static const YamlMark none;
  return doc_ ? doc_->node(index_).mark : none;
}

inline size_t YamlNode::size() const
{
  if (!doc_)
    return 0;
  const YamlDocument::Node &n = doc_->node(index_);
  return n.type == YamlDocument::MAP ? n.count / 2 : n.count;
}

inline const uint32_t *YamlNode::firstChild() const
{
  return doc_ ? doc_->children(doc_->node(index_)) : nullptr;
}

inline const uint32_t *YamlNode::endOfChildren() const
{
  return doc_ ? firstChild() + doc_->node(index_).count : nullptr;
}

inline YamlNode::Elements YamlNode::elements() const
{
  return Elements(doc_, firstChild(), IsSequence() ? endOfChildren() : firstChild());
}

inline YamlNode::Pairs YamlNode::pairs() const
{
  return Pairs(doc_, firstChild(), IsMap() ? endOfChildren() : firstChild());
}

}  // namespace zeltdesc

#endif
