// zelt exec: command fields executed through paths, in the order given.

#include <string>
#include <vector>

#include "zelt_cli.h"

namespace zeltcli {

static Command commandAt(Dev top, const std::string &text)
{
  Path p = lookUp(top, text);
  return interfaceAt(text, [&] { return ICommand::create(p); });
}

int runExec(const Args &a)
{
  const std::vector<std::string> &pos = a.positional();
  if (pos.size() < 2)
    throw UsageError("exec takes a description file and at least one command path");
  Dev top = loadTop(a);
  // Every path is looked up before anything runs, so a mistyped path
  // executes none of the commands.
  std::vector<Command> commands;
  for (size_t i = 1; i < pos.size(); ++i)
    commands.push_back(commandAt(top, pos[i]));
  for (size_t i = 0; i < commands.size(); ++i) {
    try {
      commands[i]->execute();
    } catch (const ZELTError &e) {
      throw ToolError(pos[i + 1] + ": " + libraryErrorText(e));
    }
  }
  return 0;
}

}  // namespace zeltcli
