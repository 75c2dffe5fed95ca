#ifndef ZELT_DESCRIPTION_NESTING_H
#define ZELT_DESCRIPTION_NESTING_H

// yaml-cpp refuses a text nested deeper than its parser's recursion guard
// with "bad file" at the end of the text. This finds, for that text, what a
// reader needs instead: where the nesting passed the loader's own limit and
// where it started.

#include <string>

#include <yaml-cpp/mark.h>

namespace zeltdesc {

struct DeepNesting {
  YAML::Mark mark;      // where the limit was passed
  std::string problem;  // the message, with where the nesting starts
};

// For a text that yaml-cpp refused with YAML::DeepRecursion.
DeepNesting findDeepNesting(const std::string &text);

}  // namespace zeltdesc

#endif
