// zelt watch: integer fields read again and again, one line per round with
// the time and every path's values; on a terminal the values that changed
// since the round before are marked.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelt_cli.h"
#include "zelt_values.h"

namespace zeltcli {

namespace {

// Bold reverse video, and back to normal.
const char MARK_ON[] = "\033[1;7m";
const char MARK_OFF[] = "\033[0m";

// A watched path: its value, what the last round read and how it showed.
struct Watched {
  std::string text;  // as given, for errors
  std::string path;  // full form, for the lines
  const CIntEntryImpl *field;
  ScalVal_RO value;
  std::vector<uint64_t> values;
  std::vector<std::string> shown;  // empty before the first round
};

// Reads every watched path once, one after the other. A batch that reads
// them all in one go can take this loop's place.
void readRound(std::vector<Watched> *watched)
{
  for (Watched &w : *watched) {
    try {
      w.value->getVal(w.values.data(), static_cast<unsigned>(w.values.size()));
    } catch (const ZELTError &e) {
      throw ToolError(w.text + ": " + libraryErrorText(e));
    }
  }
}

// The wall-clock time with milliseconds: 2026-01-31 14:05:09.250.
std::string timestamp()
{
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  struct tm local;
  localtime_r(&t.tv_sec, &local);
  char b[64];
  const size_t n = strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(b + n, sizeof b - n, ".%03ld", t.tv_nsec / 1000000);
  return b;
}

// The round's line, as get prints each path, two spaces apart; with mark,
// the values that differ from the round before are marked (none in the
// first round).
std::string roundLine(std::vector<Watched> *watched, const std::string &form, bool mark)
{
  std::string line = timestamp();
  for (Watched &w : *watched) {
    line += "  " + w.path + ":";
    const bool first = w.shown.empty();
    w.shown.resize(w.values.size());
    for (size_t i = 0; i < w.values.size(); ++i) {
      const std::string text = formatValue(w.values[i], w.field, form);
      const bool changed = !first && text != w.shown[i];
      line += " " + (mark && changed ? MARK_ON + text + MARK_OFF : text);
      w.shown[i] = text;
    }
  }
  return line + "\n";
}

timespec monotonicNow()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

double seconds(const timespec &t)
{
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Waits until the monotonic time until (in seconds); false when a stop
// signal came first or was pending already.
bool waitUntil(double until, const sigset_t &stopSignals)
{
  for (;;) {
    const double left = std::max(0.0, until - seconds(monotonicNow()));
    timespec t;
    t.tv_sec = static_cast<time_t>(left);
    t.tv_nsec = static_cast<long>((left - static_cast<double>(t.tv_sec)) * 1e9);
    if (sigtimedwait(&stopSignals, nullptr, &t) > 0)
      return false;
    if (errno != EINTR)
      return true;  // EAGAIN: the time is up
  }
}

Watched watch(Dev top, const std::string &text)
{
  Path p = lookUp(top, text);
  Watched w{text, p->toString(), intFieldAt(p, text), readableValue(p, text), {}, {}};
  w.values.resize(w.value->getNelms());
  return w;
}

}  // namespace

int runWatch(const Args &a)
{
  if (a.positional().size() < 2)
    throw UsageError("watch takes a description file and at least one path");
  const std::string form = valueForm(a);
  const double interval = a.seconds("--interval", 1.0);
  const uint64_t count = a.number("--count", 0);
  if (a.has("--count") && count == 0)
    throw UsageError("--count takes a number of rounds above 0");

  // Ctrl-C and SIGTERM are blocked before the library starts its threads,
  // which inherit the mask: the signal waits, pending, until the pause
  // between rounds takes it. So a round in progress is finished and its
  // line printed whole, and no library call sees its wait interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  Dev top = loadTop(a);
  std::vector<Watched> watched;
  for (size_t i = 1; i < a.positional().size(); ++i)
    watched.push_back(watch(top, a.positional()[i]));
  const bool mark = isatty(STDOUT_FILENO);
  double next = seconds(monotonicNow());
  for (uint64_t round = 1;; ++round) {
    readRound(&watched);
    const std::string line = roundLine(&watched, form, mark);
    if (fputs(line.c_str(), stdout) < 0 || fflush(stdout) != 0)
      throw ToolError(zeltSystemErrorText("cannot write standard output", errno));
    if (round == count)
      break;
    // Rounds start interval apart; one that ends late moves the ones after it.
    next = std::max(next + interval, seconds(monotonicNow()));
    if (!waitUntil(next, stopSignals))
      break;
  }
  return 0;
}

}  // namespace zeltcli
