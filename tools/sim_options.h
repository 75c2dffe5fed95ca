#ifndef ZELT_SIM_OPTIONS_H
#define ZELT_SIM_OPTIONS_H

// The simulator's command line.

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// What a listening port serves.
enum class PortKind { REGISTER_V1, REGISTER_V2, STREAM };

struct ListenPort {
  PortKind kind;
  uint16_t port;  // 0: the system chooses one
};

// Requests touching byte addresses lo..hi (inclusive) are answered with status.
struct BadStatusRange {
  uint64_t lo, hi;
  uint32_t status;
};

// What goes wrong on purpose, for tests of the client's error handling.
struct FaultOptions {
  uint64_t seed = 1;
  double dropRequests = 0;       // fraction of requests left unanswered
  double dropReplies = 0;        // fraction of executed requests whose reply is not sent
  double duplicateReplies = 0;   // fraction of replies sent twice
  unsigned delayUs = 0;          // every reply leaves this late
  unsigned gapUs = 1000;         // between the two replies to one request (duplicate, foreign first)
  bool foreignTidFirst = false;  // a reply with another transaction identifier goes first
  unsigned truncateBy = 0;       // every reply is this many bytes shorter
  // A misbehaving board, for tests that the client keeps serving good traffic:
  double garbageReplies = 0;    // fraction of requests that first get random bytes of random length
  double oversizedReplies = 0;  // fraction that first get a random datagram larger than any reply
  double misdirectReplies = 0;  // fraction whose reply goes to the sender before (another client)
  unsigned floodCopies = 0;     // copies of every reply sent right behind it
  bool badPeer() const { return garbageReplies || oversizedReplies || misdirectReplies || floodCopies; }
  std::vector<BadStatusRange> badStatus;
};

// What stream ports send and do with what they receive.
struct StreamOptions {
  uint64_t frameSize = 4096;     // data bytes of every generated frame
  unsigned fragSize = 1024;      // data bytes per fragment (the last one may be shorter)
  uint64_t frames = UINT64_MAX;  // generated frames per port (UINT64_MAX: no limit)
  double rate = 1000;            // frames per second; 0: as fast as the socket takes them
  double reorderFrags = 0;       // fraction of fragments sent after their successor
  double duplicateFrags = 0;     // fraction of fragments sent twice
  double dropFrags = 0;          // fraction of fragments not sent
  bool echo = false;             // send every frame received from a client back to it
  std::string recordPath;        // append every frame received from a client here
};

struct SimOptions {
  struct in_addr bind;  // network order
  std::vector<ListenPort> ports;
  uint64_t memSize = 1048576;
  std::string memFile;
  double durationS = 0;  // 0: until SIGTERM/SIGINT
  std::string logPath;
  FaultOptions faults;
  StreamOptions stream;
  // --description: the board the file describes is served besides the
  // ports above, its devices at the addresses and ports given here.
  std::string descriptionPath;
  std::map<std::string, std::string> describedAddresses;  // device name ("*": every other) -> IPv4 text
  std::map<unsigned, unsigned> describedPorts;            // port in the file -> listening port (0: a free one)
};

// The name of a port kind as the first output line and the log show it.
const char *kindName(PortKind k);

// Parses the command line into *opts. Returns 0 to go on, otherwise the exit
// code (0 after --help or --version, 2 after an error, which is printed on
// stderr).
int parseOptions(int argc, char **argv, SimOptions *opts, bool *exitNow);

#endif
