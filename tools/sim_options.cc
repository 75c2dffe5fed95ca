/*
 * Turns the command line into a SimOptions. One table holds each option's name, help, refusal text
 * and a function that checks and stores its argument; the help text and the list for getopt_long
 * are both built from it. parseOptions() finds the table entry from the code getopt_long returns,
 * runs its function and acts on the outcome, then checks the rules that span several options.
 * Options apply in the order given, so a repeated single-valued option keeps its last value, while
 * ports and status ranges accumulate.
 */
#include "sim_options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// A fragment's datagram (header, data, tail) fits the 1472 bytes of an
// Ethernet frame's UDP payload, which is also what the library's receive
// buffers hold.
const uint64_t MAX_FRAG_SIZE = 1463;
// At this size, 268435456 bytes, fragments of 16 bytes make exactly 2^24 fragments, the limit
// parseOptions() enforces; smaller fragments need a smaller frame.
const uint64_t MAX_FRAME_SIZE = 256ull << 20;

// ---- Arguments ---------------------------------------------------------------

// Whole text as an unsigned number (hex with 0x, or decimal) up to max.
bool parseUnsigned(const char *text, uint64_t max, uint64_t *out)
{
  // strtoull would turn "-1" into 2^64 - 1 and read an empty text as 0, so both are refused before
  // it runs.
  if (!*text || *text == '-')
    return false;
  char *end;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" and "16" are both 16, and a leading 0 without x
  // means octal, so "010" is 8.
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end || v > max)
    return false;
  *out = v;
  return true;
}

// Whole text as a real number.
bool parseReal(const char *text, double *out)
{
  char *end;
  double v = strtod(text, &end);
  // *end catches trailing text such as "0.5x" and text that is no number at all. An empty text
  // needs its own test, because end then points at the terminator. "inf" and "nan" pass here, so
  // callers have to test the range.
  if (!*text || *end)
    return false;
  *out = v;
  return true;
}

bool parseFraction(const char *text, double *out)
{
  double v;
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused.
  if (!parseReal(text, &v) || !(v >= 0 && v <= 1))
    return false;
  *out = v;
  return true;
}

// Splits "LO:HI:S" at the first two colons: "0x100:0x1ff:5" gives lo 256, hi 511 and status 5. A
// third colon stays in the status part, where parseUnsigned() refuses it, as it refuses an empty
// part. *out is written only when all three parts are good.
bool parseBadStatus(const char *text, BadStatusRange *out)
{
  std::string s(text);
  size_t c1 = s.find(':');
  // Without a first colon npos is passed on as it is; searching from c1 + 1 would wrap to 0 and
  // start over.
  size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
  if (c2 == std::string::npos)
    return false;
  uint64_t lo, hi, st;
  if (!parseUnsigned(s.substr(0, c1).c_str(), UINT64_MAX, &lo) ||
      !parseUnsigned(s.substr(c1 + 1, c2 - c1 - 1).c_str(), UINT64_MAX, &hi) ||
      !parseUnsigned(s.substr(c2 + 1).c_str(), UINT32_MAX, &st) || hi < lo)
    return false;
  *out = BadStatusRange{lo, hi, static_cast<uint32_t>(st)};
  return true;
}

// ---- Where an option's argument goes -------------------------------------------

// What taking an option came to: go on with the next one, refuse its
// argument, or end the program successfully (after --help).
enum class Outcome { NEXT, REFUSED, EXIT };

// Takes an option's argument (0 for an option without one) into the options.
typedef std::function<Outcome(const char *arg, SimOptions *o)> Apply;

Outcome taken(bool ok)
{
  return ok ? Outcome::NEXT : Outcome::REFUSED;
}

// The part of the options a member belongs to.
template <typename Part>
Part &partOf(SimOptions *o);
// Part appears only in the return type, so callers have to name it, as in partOf<FaultOptions>(o).
// The general template has no body: options kept in a further struct need a specialization of
// their own, or the program does not build.
template <>
SimOptions &partOf(SimOptions *o)
{
  return *o;
}
template <>
FaultOptions &partOf(SimOptions *o)
{
  return o->faults;
}
template <>
StreamOptions &partOf(SimOptions *o)
{
  return o->stream;
}

// An unsigned number in least..most.
template <typename Part, typename T>
Apply number(T Part::*member, uint64_t most, uint64_t least = 0)
{
  // Captures by value, because the function lives on in OPTIONS long after this call has returned.
  // The cast below loses nothing as long as most fits the member's type, so choose the limit in
  // the table with that type in mind.
  return [=](const char *arg, SimOptions *o) {
    uint64_t u;
    if (!parseUnsigned(arg, most, &u) || u < least)
      return Outcome::REFUSED;
    partOf<Part>(o).*member = static_cast<T>(u);
    return Outcome::NEXT;
  };
}

// A fraction in 0..1.
template <typename Part>
Apply fraction(double Part::*member)
{
  // parseFraction() writes through the pointer only on success, so a refused argument leaves the
  // option unchanged.
  return [=](const char *arg, SimOptions *o) { return taken(parseFraction(arg, &(partOf<Part>(o).*member))); };
}

// A real number that passes the test.
template <typename Part>
Apply real(double Part::*member, bool (*test)(double))
{
  // The test pointer is copied into the function; a value is stored only after it passes.
  return [=](const char *arg, SimOptions *o) {
    double v;
    if (!parseReal(arg, &v) || !test(v))
      return Outcome::REFUSED;
    partOf<Part>(o).*member = v;
    return Outcome::NEXT;
  };
}

// Takes the argument as it stands and never refuses, which is why its entries in the table can
// leave the refusal text 0.
template <typename Part>
Apply text(std::string Part::*member)
{
  return [=](const char *arg, SimOptions *o) {
    partOf<Part>(o).*member = arg;
    return Outcome::NEXT;
  };
}

// An option without argument that switches something on.
template <typename Part>
Apply flag(bool Part::*member)
{
  // The argument is null for an option without one, so it is not looked at.
  return [=](const char *, SimOptions *o) {
    partOf<Part>(o).*member = true;
    return Outcome::NEXT;
  };
}

// One more listening port of the kind.
Apply listen(PortKind kind)
{
  // The limit makes the cast to uint16_t lossless. Each use appends, so "--v2 0 --v2 0" asks for
  // two separate free ports, and the list keeps the order of the command line.
  return [=](const char *arg, SimOptions *o) {
    uint64_t u;
    if (!parseUnsigned(arg, 65535, &u))
      return Outcome::REFUSED;
    o->ports.push_back(ListenPort{kind, static_cast<uint16_t>(u)});
    return Outcome::NEXT;
  };
}

Outcome applyBind(const char *arg, SimOptions *o)
{
  // inet_pton returns 1 only for a complete dotted IPv4 address, and it stores the result in
  // network order, as the bind member requires.
  return taken(inet_pton(AF_INET, arg, &o->bind) == 1);
}

Outcome applyMemSize(const char *arg, SimOptions *o)
{
  uint64_t u;
  // Requests address the memory in words of 4 bytes, so a size such as 6 would end in the middle
  // of a word. Zero is refused separately because it passes the remainder test.
  if (!parseUnsigned(arg, UINT64_MAX, &u) || u == 0 || u % 4)
    return Outcome::REFUSED;
  o->memSize = u;
  return Outcome::NEXT;
}

Outcome applyBadStatus(const char *arg, SimOptions *o)
{
  BadStatusRange r;
  if (!parseBadStatus(arg, &r))
    return Outcome::REFUSED;
  // The order matters: RegisterPort::injectedStatus() takes the first range that matches, so where
  // two ranges overlap the earlier option wins.
  o->faults.badStatus.push_back(r);
  return Outcome::NEXT;
}

// "DEVICE=IP" for one network device of the description, "IP" for all.
Outcome applyAddress(const char *arg, SimOptions *o)
{
  std::string s(arg);
  const size_t eq = s.find('=');
  const std::string name = eq == std::string::npos ? "*" : s.substr(0, eq);
  const std::string ip = eq == std::string::npos ? s : s.substr(eq + 1);
  struct in_addr a;
  if (name.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1)
    return Outcome::REFUSED;
  // Naming the same device again replaces its earlier address.
  o->describedAddresses[name] = ip;
  return Outcome::NEXT;
}

// "FILEPORT=PORT": a port of the description listens on PORT instead.
Outcome applyPortMap(const char *arg, SimOptions *o)
{
  std::string s(arg);
  const size_t eq = s.find('=');
  uint64_t from, to;
  if (eq == std::string::npos || !parseUnsigned(s.substr(0, eq).c_str(), 65535, &from) ||
      !parseUnsigned(s.substr(eq + 1).c_str(), 65535, &to))
    return Outcome::REFUSED;
  // "8192=0" stores 0 under key 8192, which asks for a free port. A second mapping of the same
  // file port replaces the first.
  o->describedPorts[static_cast<unsigned>(from)] = static_cast<unsigned>(to);
  return Outcome::NEXT;
}

// Declared ahead because OPTIONS refers to it, while its body needs OPTIONS to build the text.
Outcome showHelp(const char *, SimOptions *);

Outcome showVersion(const char *, SimOptions *)
{
  // The text is joined at compile time, so ZELT_VERSION has to be defined as a string literal.
  puts("zelt-sim " ZELT_VERSION);
  return Outcome::EXIT;
}

// Zero is refused here although it is the member's default: running without a limit is chosen by
// leaving the option out. NaN and infinity fail the comparisons too.
bool positiveDuration(double s)
{
  return s > 0 && s < 1e9;
}
// Unlike a duration, 0 is accepted, since it stands for sending without pacing. NaN fails both
// comparisons.
bool frameRate(double fps)
{
  return fps >= 0 && fps <= 1e7;
}

// ---- The options ---------------------------------------------------------------

// One option, or a paragraph of the help text between options.
struct Option {
  const char *name;     // without the leading "--"; 0 for a paragraph
  const char *arg;      // what the help calls its argument; 0: it takes none
  // Each newline inside an option's text starts an indented line in the output; the last line
  // carries none, because helpText() adds it. A paragraph has to bring all its own newlines.
  const char *help;     // what it does (lines after the first are indented under
                        // the first), or the paragraph's text as it stands
  const char *refusal;  // the error text for an argument it refuses
  // Empty for a paragraph. Calling an empty function would throw, but longOptions() leaves
  // paragraphs out, so no option code leads to one.
  Apply apply;
};

Option paragraph(const char *text)
{
  return Option{0, 0, text, 0, Apply()};
}

const char *const NOT_PORT = "not a port number";
const char *const NOT_FRACTION = "not a fraction between 0 and 1";

// The command line, in the order of the help text: parsing and help both
// come from here.
const std::vector<Option> OPTIONS = {
    paragraph("Usage: zelt-sim [OPTION]...\n"
              "Simulates remote hardware that answers the register protocol (versions 1 and 2)\n"
              "and sends AXI-Stream frames over UDP, so that programs can be developed and\n"
              "tested without the hardware. Every virtual channel is answered. The first\n"
              "output line names the listening ports, for example\n"
              "\"zelt-sim listening v2:40123 v1:40124 stream:40125\"; at exit one line of\n"
              "counters per port follows. Stops on SIGTERM, SIGINT or after --duration.\n"
              "\n"
              "Ports and memory:\n"),
    {"bind", "ADDR", "IPv4 address to listen on (default 127.0.0.1)", "not an IPv4 address", applyBind},
    {"v1", "PORT", "serve protocol version 1 on PORT (0: a free port)", NOT_PORT, listen(PortKind::REGISTER_V1)},
    {"v2", "PORT", "serve protocol version 2 on PORT (0: a free port)", NOT_PORT, listen(PortKind::REGISTER_V2)},
    {"stream", "PORT",
     "serve a stream on PORT (0: a free port)\n"
     "(all three repeatable; default without --description:\n"
     "one version-2 port chosen by the system)",
     NOT_PORT, listen(PortKind::STREAM)},
    {"mem-size", "BYTES",
     "size of the simulated memory, a multiple of 4\n"
     "(default 1048576); all ports share one memory\n"
     "(the ports of --description have their own)",
     "memory size must be a positive multiple of 4", applyMemSize},
    {"mem-file", "PATH",
     "back the memory with this file (created or extended\n"
     "to the size, mapped shared), so that other programs\n"
     "can prepare and inspect the memory image",
     0, text(&SimOptions::memFile)},
    {"duration", "SECONDS", "stop after this time (default: run until stopped)", "not a positive duration in seconds",
     real(&SimOptions::durationS, positiveDuration)},
    {"log", "PATH",
     "append one line per datagram, flushed at once:\n"
     "\"rx v2 <hex>\" received, \"tx v2 <hex>\" sent (the bytes\n"
     "as lower-case hex pairs without separators)",
     0, text(&SimOptions::logPath)},
    paragraph("\n"
              "A described board:\n"),
    {"description", "FILE",
     "serve the board a description file describes: each\n"
     "register port of its network devices with a memory of\n"
     "its own, laid out by the file and holding every\n"
     "field's 'reset' value (writes leave the bits of\n"
     "read-only fields as they are, counted as\n"
     "read-only-writes), each stream port of the file\n"
     "sending the frames below; their ports are listed\n"
     "first, in the order of the devices' paths (children\n"
     "by name, as zelt tree lists them)",
     0, text(&SimOptions::descriptionPath)},
    {"address", "[DEVICE=]IP",
     "serve network device DEVICE of the description\n"
     "(without DEVICE: every one not named) on IP\n"
     "(default: --bind); the file's addresses are the\n"
     "boards' (repeatable)",
     "expected [DEVICE=]IPv4-ADDRESS", applyAddress},
    {"port", "FILEPORT=PORT",
     "serve the description's port FILEPORT on PORT instead\n"
     "(0: a free port, the same at every address;\n"
     "repeatable)",
     "expected FILEPORT=PORT with ports 0..65535", applyPortMap},
    paragraph("\n"
              "Memory image: byte k of the memory is byte address k; the word at word address\n"
              "a holds bytes 4a..4a+3 in little-endian order. Requests reaching beyond the\n"
              "memory are answered with status 1, malformed requests that carry an\n"
              "identifier with status 2 and no data words; shorter ones are dropped.\n"
              "\n"
              "Fault injection (random choices follow --seed):\n"),
    {"seed", "N", "seed of the random choices (default 1)", "not a seed", number(&FaultOptions::seed, UINT64_MAX)},
    {"drop-requests", "F", "leave fraction F (0..1) of requests unanswered", NOT_FRACTION,
     fraction(&FaultOptions::dropRequests)},
    {"drop-replies", "F", "execute fraction F of requests but send no reply", NOT_FRACTION,
     fraction(&FaultOptions::dropReplies)},
    {"duplicate-replies", "F", "send fraction F of replies twice", NOT_FRACTION,
     fraction(&FaultOptions::duplicateReplies)},
    {"delay-us", "N",
     "send every reply N microseconds late (requests are\n"
     "still received meanwhile)",
     "not a delay in microseconds (at most 60 s)", number(&FaultOptions::delayUs, 60000000)},
    {"foreign-tid-first", 0,
     "before each reply, send a copy with another\n"
     "transaction identifier",
     0, flag(&FaultOptions::foreignTidFirst)},
    {"gap-us", "N",
     "when one request gets two replies (a duplicate, or\n"
     "the real one after the foreign one), the second\n"
     "leaves N microseconds after the first (default 1000),\n"
     "so that the client has taken the first one",
     "not a gap in microseconds (at most 60 s)", number(&FaultOptions::gapUs, 60000000)},
    {"bad-status", "LO:HI:S",
     "answer requests touching byte addresses LO..HI\n"
     "(inclusive, hex with 0x or decimal) with status S;\n"
     "such writes are not executed (repeatable)",
     "expected LO:HI:STATUS with LO <= HI", applyBadStatus},
    {"truncate-replies", "N", "cut every reply short by N bytes", "not a byte count",
     number(&FaultOptions::truncateBy, 65535)},
    {"garbage-replies", "F",
     "before the reply to fraction F of requests, send\n"
     "random bytes of random length",
     NOT_FRACTION, fraction(&FaultOptions::garbageReplies)},
    {"oversized-replies", "F",
     "before the reply to fraction F of requests, send a\n"
     "random datagram larger than any reply (2048 bytes)",
     NOT_FRACTION, fraction(&FaultOptions::oversizedReplies)},
    {"misdirect-replies", "F",
     "send fraction F of replies to the client that sent\n"
     "the request before (another client, if there is one)",
     NOT_FRACTION, fraction(&FaultOptions::misdirectReplies)},
    {"flood", "N", "send N copies of every reply right behind it", "not a count up to 10000",
     number(&FaultOptions::floodCopies, 10000)},
    paragraph("\n"
              "Streams: a stream port learns its client from the client's empty keep-alive\n"
              "datagrams and then sends it frames, each cut into fragments of one datagram:\n"
              "an 8-byte header (bits from 0, little-endian: version 0 in bits 0..3, frame\n"
              "number modulo 4096 in 4..15, fragment number in 16..39, TDEST, TID, TUSR1 0),\n"
              "the data, and a tail byte whose bit 7 marks the frame's last fragment.\n"
              "Frame n (counting the frames the port generated, from 0) carries n\n"
              "little-endian in its bytes 0..3 and (n + i + (i >> 8) + (i >> 16)) mod 256 in\n"
              "every byte i >= 4, so that a receiver can check every byte.\n"),
    // The largest frame has 2^24 fragments (checked after parsing, with the
    // fragment size); memory sets a lower bound.
    {"frame-size", "BYTES", "data bytes of every frame (default 4096)", "not a frame size in bytes (at most 256 MiB)",
     number(&StreamOptions::frameSize, MAX_FRAME_SIZE)},
    {"frag-size", "BYTES", "data bytes per fragment, 1..1463 (default 1024)", "not a fragment size in bytes (1..1463)",
     number(&StreamOptions::fragSize, MAX_FRAG_SIZE, 1)},
    {"frames", "N",
     "frames to send per port (default: no limit; 0: none,\n"
     "for example with --echo)",
     "not a frame count", number(&StreamOptions::frames, UINT64_MAX)},
    {"rate", "FPS",
     "frames per second (default 1000; 0: as fast as the\n"
     "socket takes them)",
     "not a rate in frames per second (0..1e7)", real(&StreamOptions::rate, frameRate)},
    {"reorder-frags", "F", "send fraction F of fragments after their successor", NOT_FRACTION,
     fraction(&StreamOptions::reorderFrags)},
    {"duplicate-frags", "F", "send fraction F of fragments twice", NOT_FRACTION,
     fraction(&StreamOptions::duplicateFrags)},
    {"drop-frags", "F", "leave fraction F of fragments out", NOT_FRACTION, fraction(&StreamOptions::dropFrags)},
    {"echo", 0,
     "send every frame a client sends back to it (with the\n"
     "port's own frame numbers)",
     0, flag(&StreamOptions::echo)},
    {"record", "PATH",
     "append one line \"frame <hex>\" per frame a client\n"
     "sends (its data, without header and tail)",
     0, text(&StreamOptions::recordPath)},
    paragraph("\n"),
    {"help", 0, "show this text", 0, showHelp},
    {"version", 0, "show the version of zelt-sim", 0, showVersion},
    paragraph("\n"
              "Example: a board on the client's default port, its memory kept in a file:\n"
              "  zelt-sim --v2 8192 --mem-file /tmp/board.img --mem-size 65536\n"
              "and a stream of 8 KiB frames, 100 per second, on port 8193:\n"
              "  zelt-sim --stream 8193 --frame-size 8192 --rate 100\n"
              "and the board of a description file, its register port 8192 on a free port:\n"
              "  zelt-sim --description examples/board.yaml --port 8192=0\n"),
};

// The column where the options' help texts start.
const size_t HELP_COLUMN = 25;

// Builds the text in table order. "  --bind ADDR" has 13 characters and is padded with 12 spaces
// to reach the help column. A left part of more than 23 characters still gets two spaces, and its
// first help line then starts further right.
std::string helpText()
{
  std::string out;
  for (const Option &opt : OPTIONS) {
    if (!opt.name) {
      out += opt.help;
      continue;
    }
    std::string line = std::string("  --") + opt.name + (opt.arg ? std::string(" ") + opt.arg : std::string());
    line.resize(std::max(line.size() + 2, HELP_COLUMN), ' ');
    for (const char *c = opt.help; *c; ++c) {
      line += *c;
      // The padding follows the newline, so continuation lines start in the same column as the
      // first.
      if (*c == '\n')
        line.append(HELP_COLUMN, ' ');
    }
    out += line + "\n";
  }
  return out;
}

Outcome showHelp(const char *, SimOptions *)
{
  fputs(helpText().c_str(), stdout);
  return Outcome::EXIT;
}

// getopt_long returns an option's place in OPTIONS, counted from here.
const int FIRST_OPTION_CODE = 256;

// The code is the place in OPTIONS, not in this shorter list: "bind" comes first here but has
// place 1 after the opening paragraph, so its code is 257. Codes from 256 up cannot collide with
// the character '?' that getopt_long returns for errors. The names are borrowed from the table,
// not copied.
std::vector<struct option> longOptions()
{
  std::vector<struct option> out;
  for (size_t i = 0; i < OPTIONS.size(); ++i)
    if (OPTIONS[i].name)
      out.push_back(option{OPTIONS[i].name, OPTIONS[i].arg ? required_argument : no_argument, 0,
                           FIRST_OPTION_CODE + static_cast<int>(i)});
  // getopt_long finds the end of the list by this all-zero entry.
  out.push_back(option{0, 0, 0, 0});
  return out;
}

// Returns the exit code for a bad command line, so that parseOptions() can report and return in
// one statement.
int fail(const char *what, const char *arg)
{
  fprintf(stderr, "zelt-sim: %s: '%s' (see --help)\n", what, arg);
  return 2;
}

}  // namespace

const char *kindName(PortKind k)
{
  switch (k) {
    case PortKind::REGISTER_V1:
      return "v1";
    case PortKind::REGISTER_V2:
      return "v2";
    case PortKind::STREAM:
      return "stream";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compiler
  // warnings can point out a new kind that lacks a case.
  return "?";
}

// A result of 0 can mean both "go on" and "help was shown", so callers have to look at *exitNow.
// It is set first and cleared only once every check has passed, which makes each early return end
// the program.
int parseOptions(int argc, char **argv, SimOptions *o, bool *exitNow)
{
  *exitNow = true;
  // The member has no initializer of its own, so the default address is set here, before --bind
  // can replace it.
  o->bind.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<struct option> longOpts = longOptions();
  int c;
  // Turns off getopt_long's own messages, so that an error prints just the line from fail().
  opterr = 0;
  while ((c = getopt_long(argc, argv, "", longOpts.data(), 0)) != -1) {
    // Undoes the offset added in longOptions(). For '?', which reports an unknown option or a
    // missing value, the result is meaningless, so c itself is tested first.
    const size_t place = static_cast<size_t>(c - FIRST_OPTION_CODE);
    if (c < FIRST_OPTION_CODE || place >= OPTIONS.size())
      return fail("unknown option or missing value", argv[optind - 1]);
    const Option &opt = OPTIONS[place];
    switch (opt.apply(optarg, o)) {
      case Outcome::NEXT:
        break;
      case Outcome::REFUSED:
        // Only options that take an argument can refuse, so both optarg and the refusal text are
        // set here.
        return fail(opt.refusal, optarg);
      case Outcome::EXIT:
        return 0;
    }
  }
  // Whatever is left after the options is a positional argument, and the program takes none.
  if (optind < argc)
    return fail("unexpected argument", argv[optind]);
  // Rounds up: 4096 bytes in fragments of 1000 need (4096 + 999) / 1000 = 5 fragments. This waits
  // until all options are read because the two sizes may come in either order. The table's lower
  // limit of 1 for the fragment size rules out a division by zero.
  if ((o->stream.frameSize + o->stream.fragSize - 1) / o->stream.fragSize > (1u << 24))
    return fail("a frame has at most 2^24 fragments; frame size too large for", "--frag-size");
  // Checked after the loop, so --description may also follow the options that depend on it.
  if (o->descriptionPath.empty() && (!o->describedAddresses.empty() || !o->describedPorts.empty()))
    return fail("--address and --port need", "--description");
  if (o->ports.empty() && o->descriptionPath.empty())
    o->ports.push_back(ListenPort{PortKind::REGISTER_V2, 0});
  *exitNow = false;
  return 0;
}
