// zelt web: the web view of a described board is the program zelt-web (in
// Python, over the module), installed beside zelt. The command line has been
// checked against the subcommand's options already; it goes on unchanged.

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zelt_cli.h"

namespace zeltcli {

// zelt-web in the directory of this program (the build tree's tools/, or the
// installed bin/).
static std::string webProgram()
{
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    throw ToolError(std::string("cannot find this program's directory: ") + strerror(errno));
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + "zelt-web";
}

int runWeb(const Args &a)
{
  const std::string program = webProgram();
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &arg : a.arguments())
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  execv(program.c_str(), argv.data());
  throw ToolError("cannot run " + program + ": " + strerror(errno));
}

}  // namespace zeltcli
