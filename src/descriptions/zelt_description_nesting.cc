// The text is parsed a second time with an event handler that keeps the
// chain of open mappings and lists; when the parser's guard stops it again,
// the chain is the nesting that was too deep.

#include "zelt_description_nesting.h"

#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "zelt_description.h"

namespace zeltdesc {

namespace {

class NestingTracker : public YAML::EventHandler {
 public:
  struct Open {
    YAML::Mark mark;
    bool isMap;
    std::string key;      // the key it is the value of; empty in a list
    bool keyNext = true;  // in a mapping: the next node is a key
    std::string lastKey;
  };
  std::vector<Open> chain;

  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t) override { node(""); }
  void OnAlias(const YAML::Mark &, YAML::anchor_t) override { node(""); }
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &value) override
  {
    node(value);
  }
  void OnSequenceStart(const YAML::Mark &m, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override
  {
    open(m, false);
  }
  void OnSequenceEnd() override { chain.pop_back(); }
  void OnMapStart(const YAML::Mark &m, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override
  {
    open(m, true);
  }
  void OnMapEnd() override { chain.pop_back(); }

 private:
  // Keys and values alternate in a mapping; returns the key a value belongs to.
  std::string node(const std::string &scalar)
  {
    if (chain.empty() || !chain.back().isMap)
      return "";
    Open &m = chain.back();
    m.keyNext = !m.keyNext;
    if (!m.keyNext)
      m.lastKey = scalar;  // this node was the key
    return m.keyNext ? m.lastKey : "";
  }
  void open(const YAML::Mark &m, bool isMap)
  {
    const std::string key = node("");
    chain.push_back(Open{m, isMap, key, true, ""});
  }
};

std::string place(const YAML::Mark &m)
{
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

}  // namespace

DeepNesting findDeepNesting(const std::string &text)
{
  std::istringstream in(text);
  NestingTracker t;
  try {
    YAML::Parser p(in);
    p.HandleNextDocument(t);
  } catch (const YAML::Exception &) {
    // Stopped where it stopped the first time; the chain is still open.
  }
  const std::vector<NestingTracker::Open> &c = t.chain;
  if (c.empty())
    return DeepNesting{YAML::Mark(), "nested more deeply than the YAML parser takes"};
  // The nesting starts below the top level: at 'device' or at a block.
  size_t s = c.size() > 1 ? 1 : 0;
  if (c[s].key == "blocks" && c.size() > s + 1)
    ++s;
  const std::string name = c[s].key.empty() ? "" : s == 2 ? ": block '" + c[s].key + "'" : ": '" + c[s].key + "'";
  const std::string from = " (the nesting starts at " + place(c[s].mark) + name + ")";
  // Entries are mappings: the first one past the limit is where the loader
  // would have refused the nesting.
  unsigned maps = 0;
  for (size_t i = s; i < c.size(); ++i)
    if (c[i].isMap && ++maps > DESCRIPTION_MAX_NESTING)
      return DeepNesting{c[i].mark,
                         "nested more than " + std::to_string(DESCRIPTION_MAX_NESTING) + " levels deep" + from};
  return DeepNesting{c.back().mark, "nested more deeply than the YAML parser takes" + from};
}

}  // namespace zeltdesc
