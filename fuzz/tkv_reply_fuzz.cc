// The register-protocol client fed arbitrary reply datagrams over loopback.
// For every input the client starts one read or write on a network device;
// the fuzzer's peer takes the request and answers with the datagrams the
// input describes, optionally stamped with the request's header (so that
// identifiers match and sizes, status and data get explored). A transaction
// that succeeds must have been answered by a datagram of the right size
// that echoes its identifier with status 0, and a read must return that
// datagram's data. Datagrams of an input can still be on their way when the
// next input starts, and an unstamped one may carry the identifier the next
// transaction draws: those of the previous input count as answers too.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "tail_request.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_buf.h"
#include "zelt_error.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;

const unsigned MAX_WORDS = 64;
// A short nominal time-out and no retries: an input whose replies all miss
// costs a few milliseconds.
const unsigned TIMEOUT_US = 500;
const size_t MAX_DATAGRAM = 2048;
// The UDP module's queue and the ports' queues, with room to spare.
const unsigned MAX_BUFS_IN_USE = 256;

struct Board {
  RawUdpPeer peer;
  NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
  Path v1, v2;

  Board()
  {
    dev->addAtAddress(IField::create("v1", 4 * 256), INoQvlDev::TKV_UDP_V1, peer.port(), TIMEOUT_US, 0, 3);
    dev->addAtAddress(IField::create("v2", 4 * 256), INoQvlDev::TKV_UDP_V2, peer.port(), TIMEOUT_US, 0, 0);
    v1 = dev->findByName("v1");
    v2 = dev->findByName("v2");
  }
};

uint32_t wordAt(const Datagram &d, size_t off, bool v1)
{
  uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i)
    w |= uint32_t(d[off + i]) << (v1 ? 8 * (3 - i) : 8 * i);
  return w;
}

// Does d answer request req with n words of data (or n words written)?
bool answers(const Datagram &d, const Datagram &req, unsigned n, bool v1, const uint8_t *readData)
{
  size_t hdr = v1 ? 12 : 8, tidAt = v1 ? 4 : 0;
  if (d.size() != hdr + 4 * n + 4 || (wordAt(d, tidAt, v1) & 0xffffff) != (wordAt(req, tidAt, v1) & 0xffffff))
    return false;
  if (wordAt(d, d.size() - 4, v1) != 0)
    return false;
  if (!readData)
    return true;
  for (unsigned i = 0; i < 4 * n; ++i) {
    size_t wire = v1 ? (i & ~3u) + 3 - (i & 3) : i;
    if (readData[i] != d[hdr + wire])
      return false;
  }
  return true;
}

}  // namespace

// The buffer pools and the lock-free queues of the receive path hold their
// nodes through packed (tagged) pointers, which LeakSanitizer cannot follow:
// it would report pooled buffers and waiting replies as lost. The target
// checks instead that the buffers in use stay bounded.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Board board;
  if (size < 2)
    return 0;
  const bool v1 = data[0] & 1, isRead = !(data[0] & 2);
  const unsigned nWords = 1 + (data[0] >> 2) % MAX_WORDS;
  const uint64_t off = 4 * uint64_t(data[1] % (256 - MAX_WORDS));
  Path path = v1 ? board.v1 : board.v2;

  // Replies: a flags byte (bit 0: stamp the request's header over the
  // datagram's start; bit 1: cut to the expected size), two length bytes,
  // then the datagram's bytes.
  std::vector<Datagram> replies;
  for (size_t pos = 2; pos + 3 <= size;) {
    uint8_t flags = data[pos];
    size_t n = std::min<size_t>((data[pos + 1] << 8 | data[pos + 2]) % MAX_DATAGRAM, size - pos - 3);
    replies.emplace_back(data + pos + 3, data + pos + 3 + n);
    replies.back().push_back(flags);
    pos += 3 + n;
  }

  std::vector<uint8_t> buf(4 * nWords, 0x5a);
  bool ok = false;
  std::string failure;
  std::thread client([&] {
    try {
      if (isRead)
        readTail(path, 4 * nWords, buf.data(), off);
      else
        writeTail(path, 4 * nWords, buf.data(), 0, 0, off);
      ok = true;
    } catch (IOError &e) {
      failure = e.getInfo();
    } catch (BadStatusError &e) {
      failure = e.getInfo();
    }
  });
  Datagram req;
  bool gotRequest = board.peer.receive(&req, 0, 2000);
  size_t hdr = v1 ? 12 : 8;
  for (Datagram &d : replies) {
    uint8_t flags = d.back();
    d.pop_back();
    if (flags & 2)
      d.resize(hdr + 4 * nWords + 4);
    if ((flags & 1) && gotRequest)
      memcpy(d.data(), req.data(), std::min(d.size(), hdr));
    if (gotRequest)
      board.peer.reply(d);
  }
  client.join();
  if (!gotRequest) {
    fprintf(stderr, "no request reached the peer; the client %s %s\n", ok ? "succeeded" : "failed:", failure.c_str());
    abort();
  }
  static std::vector<Datagram> previous;
  auto answered = [&](const std::vector<Datagram> &sent) {
    return std::any_of(sent.begin(), sent.end(),
                       [&](const Datagram &d) { return answers(d, req, nWords, v1, isRead ? buf.data() : nullptr); });
  };
  if (ok && !answered(replies) && !answered(previous))
    abort();
  previous.swap(replies);
  // Whatever came in, the receive path holds a bounded number of buffers.
  if (IBuf::numBufsInUse() > MAX_BUFS_IN_USE)
    abort();
  return 0;
}
