#ifndef ZELT_DESCRIPTION_NESTING_H
#define ZELT_DESCRIPTION_NESTING_H

// A text nested deeper than the YAML reader takes (YAML_MAX_DEPTH) is
// refused before any entry is built. This finds, from the mappings and lists
// open at that point, what a reader needs: where the nesting passed the
// loader's own limit and where it started.

#include <string>

#include "zelt_description_yaml.h"

namespace zeltdesc {

struct DeepNesting {
  YamlMark mark;        // where the limit was passed
  std::string problem;  // the message, with where the nesting starts
};

DeepNesting findDeepNesting(const YamlTooDeep &tooDeep);

}  // namespace zeltdesc

#endif
