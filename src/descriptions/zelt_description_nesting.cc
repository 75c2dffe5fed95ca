// The chain of open mappings and lists, outermost first, read for where the
// nesting starts (below the top level: at 'device' or at a block) and where
// it passed the loader's limit of nested entries.

#include "zelt_description_nesting.h"

#include <vector>

#include "zelt_description.h"

namespace zeltdesc {

namespace {

std::string place(const YamlMark &m)
{
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

}  // namespace

DeepNesting findDeepNesting(const YamlTooDeep &tooDeep)
{
  const std::vector<YamlOpenNode> &c = tooDeep.chain;
  if (c.empty())
    return DeepNesting{YamlMark(), "nested more deeply than the YAML parser takes"};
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
