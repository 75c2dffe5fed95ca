#include "sim_options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A fragment's datagram (header, data, tail) fits the 1472 bytes of an
// Ethernet frame's UDP payload, which is also what the library's receive
// buffers hold.
const uint64_t MAX_FRAG_SIZE = 1463;
const uint64_t MAX_FRAME_SIZE = 256ull << 20;

const char *const HELP =
    "Usage: zelt-sim [OPTION]...\n"
    "Simulates remote hardware that answers the register protocol (versions 1 and 2)\n"
    "and sends AXI-Stream frames over UDP, so that programs can be developed and\n"
    "tested without the hardware. Every virtual channel is answered. The first\n"
    "output line names the listening ports, for example\n"
    "\"zelt-sim listening v2:40123 v1:40124 stream:40125\"; at exit one line of\n"
    "counters per port follows. Stops on SIGTERM, SIGINT or after --duration.\n"
    "\n"
    "Ports and memory:\n"
    "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --v1 PORT              serve protocol version 1 on PORT (0: a free port)\n"
    "  --v2 PORT              serve protocol version 2 on PORT (0: a free port)\n"
    "  --stream PORT          serve a stream on PORT (0: a free port)\n"
    "                         (all three repeatable; default: one version-2 port\n"
    "                         chosen by the system)\n"
    "  --mem-size BYTES       size of the simulated memory, a multiple of 4\n"
    "                         (default 1048576); all ports share one memory\n"
    "  --mem-file PATH        back the memory with this file (created or extended\n"
    "                         to the size, mapped shared), so that other programs\n"
    "                         can prepare and inspect the memory image\n"
    "  --duration SECONDS     stop after this time (default: run until stopped)\n"
    "  --log PATH             append one line per datagram, flushed at once:\n"
    "                         \"rx v2 <hex>\" received, \"tx v2 <hex>\" sent (the bytes\n"
    "                         as lower-case hex pairs without separators)\n"
    "\n"
    "Memory image: byte k of the memory is byte address k; the word at word address\n"
    "a holds bytes 4a..4a+3 in little-endian order. Requests reaching beyond the\n"
    "memory are answered with status 1, malformed requests that carry an\n"
    "identifier with status 2 and no data words; shorter ones are dropped.\n"
    "\n"
    "Fault injection (random choices follow --seed):\n"
    "  --seed N               seed of the random choices (default 1)\n"
    "  --drop-requests F      leave fraction F (0..1) of requests unanswered\n"
    "  --drop-replies F       execute fraction F of requests but send no reply\n"
    "  --duplicate-replies F  send fraction F of replies twice\n"
    "  --delay-us N           send every reply N microseconds late (requests are\n"
    "                         still received meanwhile)\n"
    "  --foreign-tid-first    before each reply, send a copy with another\n"
    "                         transaction identifier\n"
    "  --gap-us N             when one request gets two replies (a duplicate, or\n"
    "                         the real one after the foreign one), the second\n"
    "                         leaves N microseconds after the first (default 1000),\n"
    "                         so that the client has taken the first one\n"
    "  --bad-status LO:HI:S   answer requests touching byte addresses LO..HI\n"
    "                         (inclusive, hex with 0x or decimal) with status S;\n"
    "                         such writes are not executed (repeatable)\n"
    "  --truncate-replies N   cut every reply short by N bytes\n"
    "  --garbage-replies F    before the reply to fraction F of requests, send\n"
    "                         random bytes of random length\n"
    "  --oversized-replies F  before the reply to fraction F of requests, send a\n"
    "                         random datagram larger than any reply (2048 bytes)\n"
    "  --misdirect-replies F  send fraction F of replies to the client that sent\n"
    "                         the request before (another client, if there is one)\n"
    "  --flood N              send N copies of every reply right behind it\n"
    "\n"
    "Streams: a stream port learns its client from the client's empty keep-alive\n"
    "datagrams and then sends it frames, each cut into fragments of one datagram:\n"
    "an 8-byte header (bits from 0, little-endian: version 0 in bits 0..3, frame\n"
    "number modulo 4096 in 4..15, fragment number in 16..39, TDEST, TID, TUSR1 0),\n"
    "the data, and a tail byte whose bit 7 marks the frame's last fragment.\n"
    "Frame n (counting the frames the port generated, from 0) carries n\n"
    "little-endian in its bytes 0..3 and (n + i + (i >> 8) + (i >> 16)) mod 256 in\n"
    "every byte i >= 4, so that a receiver can check every byte.\n"
    "  --frame-size BYTES     data bytes of every frame (default 4096)\n"
    "  --frag-size BYTES      data bytes per fragment, 1..1463 (default 1024)\n"
    "  --frames N             frames to send per port (default: no limit; 0: none,\n"
    "                         for example with --echo)\n"
    "  --rate FPS             frames per second (default 1000; 0: as fast as the\n"
    "                         socket takes them)\n"
    "  --reorder-frags F      send fraction F of fragments after their successor\n"
    "  --duplicate-frags F    send fraction F of fragments twice\n"
    "  --drop-frags F         leave fraction F of fragments out\n"
    "  --echo                 send every frame a client sends back to it (with the\n"
    "                         port's own frame numbers)\n"
    "  --record PATH          append one line \"frame <hex>\" per frame a client\n"
    "                         sends (its data, without header and tail)\n"
    "\n"
    "  --help                 show this text\n"
    "  --version              show the version of zelt-sim\n"
    "\n"
    "Example: a board on the client's default port, its memory kept in a file:\n"
    "  zelt-sim --v2 8192 --mem-file /tmp/board.img --mem-size 65536\n"
    "and a stream of 8 KiB frames, 100 per second, on port 8193:\n"
    "  zelt-sim --stream 8193 --frame-size 8192 --rate 100\n";

enum {
  OPT_BIND = 256,
  OPT_V1,
  OPT_V2,
  OPT_MEM_SIZE,
  OPT_MEM_FILE,
  OPT_DURATION,
  OPT_LOG,
  OPT_SEED,
  OPT_DROP_REQUESTS,
  OPT_DROP_REPLIES,
  OPT_DUPLICATE_REPLIES,
  OPT_DELAY_US,
  OPT_FOREIGN_TID_FIRST,
  OPT_GAP_US,
  OPT_BAD_STATUS,
  OPT_TRUNCATE_REPLIES,
  OPT_GARBAGE_REPLIES,
  OPT_OVERSIZED_REPLIES,
  OPT_MISDIRECT_REPLIES,
  OPT_FLOOD,
  OPT_STREAM,
  OPT_FRAME_SIZE,
  OPT_FRAG_SIZE,
  OPT_FRAMES,
  OPT_RATE,
  OPT_REORDER_FRAGS,
  OPT_DUPLICATE_FRAGS,
  OPT_DROP_FRAGS,
  OPT_ECHO,
  OPT_RECORD,
  OPT_HELP,
  OPT_VERSION,
};

const struct option LONG_OPTIONS[] = {
    {"bind", required_argument, 0, OPT_BIND},
    {"v1", required_argument, 0, OPT_V1},
    {"v2", required_argument, 0, OPT_V2},
    {"mem-size", required_argument, 0, OPT_MEM_SIZE},
    {"mem-file", required_argument, 0, OPT_MEM_FILE},
    {"duration", required_argument, 0, OPT_DURATION},
    {"log", required_argument, 0, OPT_LOG},
    {"seed", required_argument, 0, OPT_SEED},
    {"drop-requests", required_argument, 0, OPT_DROP_REQUESTS},
    {"drop-replies", required_argument, 0, OPT_DROP_REPLIES},
    {"duplicate-replies", required_argument, 0, OPT_DUPLICATE_REPLIES},
    {"delay-us", required_argument, 0, OPT_DELAY_US},
    {"foreign-tid-first", no_argument, 0, OPT_FOREIGN_TID_FIRST},
    {"gap-us", required_argument, 0, OPT_GAP_US},
    {"bad-status", required_argument, 0, OPT_BAD_STATUS},
    {"truncate-replies", required_argument, 0, OPT_TRUNCATE_REPLIES},
    {"garbage-replies", required_argument, 0, OPT_GARBAGE_REPLIES},
    {"oversized-replies", required_argument, 0, OPT_OVERSIZED_REPLIES},
    {"misdirect-replies", required_argument, 0, OPT_MISDIRECT_REPLIES},
    {"flood", required_argument, 0, OPT_FLOOD},
    {"stream", required_argument, 0, OPT_STREAM},
    {"frame-size", required_argument, 0, OPT_FRAME_SIZE},
    {"frag-size", required_argument, 0, OPT_FRAG_SIZE},
    {"frames", required_argument, 0, OPT_FRAMES},
    {"rate", required_argument, 0, OPT_RATE},
    {"reorder-frags", required_argument, 0, OPT_REORDER_FRAGS},
    {"duplicate-frags", required_argument, 0, OPT_DUPLICATE_FRAGS},
    {"drop-frags", required_argument, 0, OPT_DROP_FRAGS},
    {"echo", no_argument, 0, OPT_ECHO},
    {"record", required_argument, 0, OPT_RECORD},
    {"help", no_argument, 0, OPT_HELP},
    {"version", no_argument, 0, OPT_VERSION},
    {0, 0, 0, 0},
};

// Whole text as an unsigned number (hex with 0x, or decimal) up to max.
bool parseUnsigned(const char *text, uint64_t max, uint64_t *out)
{
  if (!*text || *text == '-')
    return false;
  char *end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end || v > max)
    return false;
  *out = v;
  return true;
}

bool parseFraction(const char *text, double *out)
{
  char *end;
  double v = strtod(text, &end);
  if (!*text || *end || !(v >= 0 && v <= 1))
    return false;
  *out = v;
  return true;
}

bool parseBadStatus(const char *text, BadStatusRange *out)
{
  std::string s(text);
  size_t c1 = s.find(':');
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
  return "?";
}

int parseOptions(int argc, char **argv, SimOptions *o, bool *exitNow)
{
  *exitNow = true;
  o->bind.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t u;
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "", LONG_OPTIONS, 0)) != -1) {
    switch (c) {
      case OPT_BIND:
        if (inet_pton(AF_INET, optarg, &o->bind) != 1)
          return fail("not an IPv4 address", optarg);
        break;
      case OPT_V1:
      case OPT_V2:
        if (!parseUnsigned(optarg, 65535, &u))
          return fail("not a port number", optarg);
        o->ports.push_back(
            ListenPort{c == OPT_V1 ? PortKind::REGISTER_V1 : PortKind::REGISTER_V2, static_cast<uint16_t>(u)});
        break;
      case OPT_MEM_SIZE:
        if (!parseUnsigned(optarg, UINT64_MAX, &u) || u == 0 || u % 4)
          return fail("memory size must be a positive multiple of 4", optarg);
        o->memSize = u;
        break;
      case OPT_MEM_FILE:
        o->memFile = optarg;
        break;
      case OPT_DURATION: {
        char *end;
        double d = strtod(optarg, &end);
        if (!*optarg || *end || !(d > 0 && d < 1e9))
          return fail("not a positive duration in seconds", optarg);
        o->durationS = d;
        break;
      }
      case OPT_LOG:
        o->logPath = optarg;
        break;
      case OPT_SEED:
        if (!parseUnsigned(optarg, UINT64_MAX, &o->faults.seed))
          return fail("not a seed", optarg);
        break;
      case OPT_DROP_REQUESTS:
        if (!parseFraction(optarg, &o->faults.dropRequests))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_DROP_REPLIES:
        if (!parseFraction(optarg, &o->faults.dropReplies))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_DUPLICATE_REPLIES:
        if (!parseFraction(optarg, &o->faults.duplicateReplies))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_DELAY_US:
        if (!parseUnsigned(optarg, 60000000, &u))
          return fail("not a delay in microseconds (at most 60 s)", optarg);
        o->faults.delayUs = static_cast<unsigned>(u);
        break;
      case OPT_GAP_US:
        if (!parseUnsigned(optarg, 60000000, &u))
          return fail("not a gap in microseconds (at most 60 s)", optarg);
        o->faults.gapUs = static_cast<unsigned>(u);
        break;
      case OPT_FOREIGN_TID_FIRST:
        o->faults.foreignTidFirst = true;
        break;
      case OPT_BAD_STATUS: {
        BadStatusRange r;
        if (!parseBadStatus(optarg, &r))
          return fail("expected LO:HI:STATUS with LO <= HI", optarg);
        o->faults.badStatus.push_back(r);
        break;
      }
      case OPT_TRUNCATE_REPLIES:
        if (!parseUnsigned(optarg, 65535, &u))
          return fail("not a byte count", optarg);
        o->faults.truncateBy = static_cast<unsigned>(u);
        break;
      case OPT_GARBAGE_REPLIES:
        if (!parseFraction(optarg, &o->faults.garbageReplies))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_OVERSIZED_REPLIES:
        if (!parseFraction(optarg, &o->faults.oversizedReplies))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_MISDIRECT_REPLIES:
        if (!parseFraction(optarg, &o->faults.misdirectReplies))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_FLOOD:
        if (!parseUnsigned(optarg, 10000, &u))
          return fail("not a count up to 10000", optarg);
        o->faults.floodCopies = static_cast<unsigned>(u);
        break;
      case OPT_STREAM:
        if (!parseUnsigned(optarg, 65535, &u))
          return fail("not a port number", optarg);
        o->ports.push_back(ListenPort{PortKind::STREAM, static_cast<uint16_t>(u)});
        break;
      case OPT_FRAME_SIZE:
        // The largest frame has 2^24 fragments; memory sets a lower bound.
        if (!parseUnsigned(optarg, MAX_FRAME_SIZE, &o->stream.frameSize))
          return fail("not a frame size in bytes (at most 256 MiB)", optarg);
        break;
      case OPT_FRAG_SIZE:
        if (!parseUnsigned(optarg, MAX_FRAG_SIZE, &u) || u == 0)
          return fail("not a fragment size in bytes (1..1463)", optarg);
        o->stream.fragSize = static_cast<unsigned>(u);
        break;
      case OPT_FRAMES:
        if (!parseUnsigned(optarg, UINT64_MAX, &o->stream.frames))
          return fail("not a frame count", optarg);
        break;
      case OPT_RATE: {
        char *end;
        double r = strtod(optarg, &end);
        if (!*optarg || *end || !(r >= 0 && r <= 1e7))
          return fail("not a rate in frames per second (0..1e7)", optarg);
        o->stream.rate = r;
        break;
      }
      case OPT_REORDER_FRAGS:
        if (!parseFraction(optarg, &o->stream.reorderFrags))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_DUPLICATE_FRAGS:
        if (!parseFraction(optarg, &o->stream.duplicateFrags))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_DROP_FRAGS:
        if (!parseFraction(optarg, &o->stream.dropFrags))
          return fail("not a fraction between 0 and 1", optarg);
        break;
      case OPT_ECHO:
        o->stream.echo = true;
        break;
      case OPT_RECORD:
        o->stream.recordPath = optarg;
        break;
      case OPT_HELP:
        fputs(HELP, stdout);
        return 0;
      case OPT_VERSION:
        puts("zelt-sim " ZELT_VERSION);
        return 0;
      default:
        return fail("unknown option or missing value", argv[optind - 1]);
    }
  }
  if (optind < argc)
    return fail("unexpected argument", argv[optind]);
  if ((o->stream.frameSize + o->stream.fragSize - 1) / o->stream.fragSize > (1u << 24))
    return fail("a frame has at most 2^24 fragments; frame size too large for", "--frag-size");
  if (o->ports.empty())
    o->ports.push_back(ListenPort{PortKind::REGISTER_V2, 0});
  *exitNow = false;
  return 0;
}
