#ifndef ZELT_CLI_H
#define ZELT_CLI_H

// What the subcommands of the zelt tool share: their arguments, loading the
// description, looking paths up, and the one way every failure ends the
// program (one line on standard error, a non-zero exit).

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_description.h"

namespace zeltcli {

// A mistake in the command line: exit code 2 and a hint to --help.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string &m) : std::runtime_error(m) {}
};

// A failure with a message of the tool's own: exit code 1.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string &m) : std::runtime_error(m) {}
};

struct Subcommand;

// The parsed command line of one subcommand.
class Args {
  std::map<std::string, std::string> values_;  // option -> last value ("" for a flag)
  std::vector<std::string> positional_;
  std::vector<std::string> arguments_;  // as given, for a subcommand that hands them on
  DescriptionOptions load_;

 public:
  // Options may stand anywhere; "--" ends them.
  Args(const Subcommand &cmd, int argc, char **argv);

  bool has(const char *option) const { return values_.count(option) != 0; }
  std::string value(const char *option, const std::string &dflt = "") const;
  // An option's value as a number (decimal or 0x hexadecimal).
  uint64_t number(const char *option, uint64_t dflt) const;
  double seconds(const char *option, double dflt) const;
  const std::vector<std::string> &positional() const { return positional_; }
  const DescriptionOptions &loadOptions() const { return load_; }
  const std::vector<std::string> &arguments() const { return arguments_; }
};

struct Option {
  const char *name;  // "--count"; null ends a list
  bool takesValue;
};

struct Subcommand {
  const char *name;
  const char *summary;    // one line for the tool's help
  const char *help;       // the subcommand's whole help text
  const Option *options;  // besides --address, --port and --help
  unsigned minPositional;
  int (*run)(const Args &);
};

// Loads the file named by the first positional argument and places its top
// device into the root, so that paths from the root reach it.
Dev loadTop(const Args &a);
// A path given from the root ("/board/regs/x") or from the top device
// ("regs/x"); a ToolError naming the path when the library finds none.
Path lookUp(Dev top, const std::string &text);
// Decimal, 0x hexadecimal or negative decimal text; false when it is none.
bool parseInteger(const std::string &text, bool *negative, uint64_t *magnitude);
std::string libraryErrorText(const ZELTError &e);
// Grows the heap for a hierarchy before the description is loaded.
void prepareHeap();
// Ends the process with code once a subcommand has run; see zelt_cli.cc for
// when it skips taking the hierarchy apart.
[[noreturn]] void exitAfterRun(int code);
// The interface create() makes for the path named text; a library error (a
// read-only field opened for writing, a register executed) becomes a
// ToolError naming the path, with the library's text, which says what the
// path lacks.
template <typename Create>
auto interfaceAt(const std::string &text, Create create) -> decltype(create())
{
  try {
    return create();
  } catch (const ZELTError &e) {
    throw ToolError(text + ": " + libraryErrorText(e));
  }
}

// The subcommands (zelt_tree.cc, zelt_get.cc, zelt_watch.cc, zelt_values.cc,
// zelt_exec.cc, zelt_capture.cc).
int runTree(const Args &a);
int runGet(const Args &a);
int runWatch(const Args &a);
int runSet(const Args &a);
int runExec(const Args &a);
int runStats(const Args &a);
int runCapture(const Args &a);
// Hands the command line to zelt-web, the web server beside this program.
int runWeb(const Args &a);

}  // namespace zeltcli

#endif
