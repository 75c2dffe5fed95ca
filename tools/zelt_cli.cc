#include "zelt_cli.h"

#include <cxxabi.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <typeinfo>

#include "zelt_noqvl_dev.h"

namespace zeltcli {

static const Option *findOption(const Subcommand &cmd, const std::string &name)
{
  static const Option common[] = {{"--address", true}, {"--port", true}, {nullptr, false}};
  for (const Option *o = common; o->name; ++o)
    if (name == o->name)
      return o;
  for (const Option *o = cmd.options; o && o->name; ++o)
    if (name == o->name)
      return o;
  return nullptr;
}

// "--address fpga=127.0.0.1" for one network device, "--address 127.0.0.1"
// for all of them; "--port 8192=40123" maps one destination port. The
// library checks and words them as for zelt-tango; what it refuses is a
// mistake of the command line.
static void addLoadOption(DescriptionOptions *load, const std::string &option, const std::string &v)
{
  try {
    if (option == "--address")
      addAddressOverride(load, v);
    else
      addPortOverride(load, v);
  } catch (const InvalidArgError &e) {
    throw UsageError(e.getInfo());
  }
}

Args::Args(const Subcommand &cmd, int argc, char **argv) : arguments_(argv, argv + argc)
{
  bool optionsEnd = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && !isalpha(arg[1]))) {
      positional_.push_back(arg);  // also negative numbers such as -5
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Option *o = findOption(cmd, name);
    if (!o)
      throw UsageError("unknown option '" + name + "'");
    if (o->takesValue && eq == std::string::npos) {
      if (i + 1 >= argc)
        throw UsageError("option '" + name + "' needs a value");
      value = argv[++i];
    } else if (!o->takesValue && eq != std::string::npos) {
      throw UsageError("option '" + name + "' takes no value");
    }
    if (name == "--address" || name == "--port")
      addLoadOption(&load_, name, value);
    else
      values_[name] = value;
  }
}

std::string Args::value(const char *option, const std::string &dflt) const
{
  auto it = values_.find(option);
  return it == values_.end() ? dflt : it->second;
}

uint64_t Args::number(const char *option, uint64_t dflt) const
{
  if (!has(option))
    return dflt;
  bool neg = false;
  uint64_t v = 0;
  if (!parseInteger(value(option), &neg, &v) || neg)
    throw UsageError(std::string(option) + " takes a non-negative integer, not '" + value(option) + "'");
  return v;
}

double Args::seconds(const char *option, double dflt) const
{
  if (!has(option))
    return dflt;
  const std::string v = value(option);
  char *end = nullptr;
  const double s = strtod(v.c_str(), &end);
  if (v.empty() || *end || !(s >= 0) || s > 1e9)
    throw UsageError(std::string(option) + " takes a number of seconds, not '" + v + "'");
  return s;
}

bool parseInteger(const std::string &text, bool *negative, uint64_t *magnitude)
{
  size_t i = 0;
  *negative = !text.empty() && text[0] == '-';
  if (*negative || (!text.empty() && text[0] == '+'))
    i = 1;
  int base = 10;
  if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size())
    return false;
  uint64_t r = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(tolower(text[i]));
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (d >= base || r > (~uint64_t(0) - d) / base)
      return false;
    r = r * base + d;
  }
  *magnitude = r;
  return true;
}

std::string libraryErrorText(const ZELTError &e)
{
  int status = 0;
  // typeid on the reference gives the class actually thrown, not just ZELTError. The returned
  // buffer comes from malloc, hence the free below, which also accepts the null of a failed call.
  char *d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : "ZELTError";
  free(d);
  return name + ": " + e.getInfo();
}

Dev loadTop(const Args &a)
{
  Dev top = loadDescription(a.positional().at(0), a.loadOptions());
  IDev::getRootDev()->addAtAddress(top);
  return top;
}

// Whether the process runs threads besides this one.
static bool otherThreadsRun()
{
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f)
    return true;
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  // The number of threads is the 18th field after the command name, which
  // ends at the last ')'.
  const char *at = strrchr(text, ')');
  for (int field = 0; at && field < 18; ++field)
    at = strchr(at + 1, ' ');
  return !at || atoi(at + 1) != 1;
}

#if defined(__SANITIZE_ADDRESS__)
static const bool TEAR_DOWN_AT_EXIT = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
static const bool TEAR_DOWN_AT_EXIT = true;
#else
static const bool TEAR_DOWN_AT_EXIT = false;
#endif
#else
static const bool TEAR_DOWN_AT_EXIT = false;
#endif

// The heap a run builds its hierarchy in: a description of ten thousand
// registers takes some ten megabytes of small objects, and a fresh 4 KiB
// page costs a fault at its first touch. The heap is grown once by
// HEAP_BYTES (kept when freed) and marked for transparent huge pages, which
// the kernel then gives where it offers them on request; elsewhere the
// pages stay small, as before.
static const size_t HEAP_BYTES = size_t(32) << 20;
static const uintptr_t HUGE_PAGE_BYTES = uintptr_t(2) << 20;

void prepareHeap()
{
  if (TEAR_DOWN_AT_EXIT)
    return;
  if (!mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_BYTES)) || !mallopt(M_TOP_PAD, static_cast<int>(HEAP_BYTES)) ||
      !mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * HEAP_BYTES)))
    return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  // A block from the heap's top grows the heap by the top pad; freed, it
  // stays in the heap (volatile: a pair of malloc and free is otherwise
  // left out).
  void *volatile block = malloc(HEAP_BYTES / 2);
  free(block);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t first = (start + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (end > first)
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

// A hierarchy of memory devices and registers owns nothing but memory,
// which the end of the process gives back at once: taking it apart entry
// by entry (milliseconds for ten thousand registers) would only keep the
// caller waiting. So the process leaves without running the exit handlers
// once its output is out. While a network device is alive (it owns the
// threads and sockets of its stacks) or any other thread runs, it ends as
// usual, everything stopped and closed in order; so does a build under
// AddressSanitizer, whose leak check at exit then covers the teardown.
void exitAfterRun(int code)
{
  if (TEAR_DOWN_AT_EXIT || CNoQvlDevImpl::liveCount() > 0 || otherThreadsRun())
    exit(code);
  fflush(nullptr);
  _exit(code);
}

Path lookUp(Dev top, const std::string &text)
{
  // From the root in both cases, so that the path's text form is complete.
  try {
    if (!text.empty() && text[0] == '/')
      return IPath::create(text.c_str());
    return IPath::create(("/" + std::string(top->getName()) + "/" + text).c_str());
  } catch (const ZELTError &e) {
    throw ToolError(text + ": " + libraryErrorText(e));
  }
}

}  // namespace zeltcli
