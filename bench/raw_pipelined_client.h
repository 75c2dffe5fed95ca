#ifndef ZELT_BENCH_RAW_PIPELINED_CLIENT_H
#define ZELT_BENCH_RAW_PIPELINED_CLIENT_H

// A minimal register-protocol client (version 2) that keeps several
// requests in flight on one connected UDP socket: the baseline for the
// library's in-flight window, its pipelined block transfers and batches of
// scattered reads. It sends up to `window` requests, then one more for
// every reply; replies are matched by identifier, and when none comes for
// the time-out every request still out is sent again (with its identifier).
// Words are little-endian on the wire and on this host.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw_udp_socket.h"

class RawPipelinedClient {
  int sd_;
  uint32_t tid_;
  uint8_t vc_;
  unsigned window_;

  struct Request {
    uint32_t words[4];
    bool done;
  };

  void sendRequest(const Request &r)
  {
    if (send(sd_, r.words, sizeof(r.words), 0) != sizeof(r.words))
      throw std::runtime_error(std::string("raw pipelined client: send: ") + strerror(errno));
  }

 public:
  static const unsigned MAX_WORDS = 256;

  RawPipelinedClient(const std::string &ip, uint16_t port, uint8_t vc = 0, unsigned window = 16,
                     unsigned timeoutUs = 200000)
      : sd_(connectedUdpSocket(ip, port, timeoutUs)), tid_(0), vc_(vc), window_(window)
  {
  }
  ~RawPipelinedClient() { close(sd_); }
  RawPipelinedClient(const RawPipelinedClient &) = delete;
  RawPipelinedClient &operator=(const RawPipelinedClient &) = delete;

  // Reads nWords[i] words at byte offset offs[i] (a multiple of 4) into
  // dst[i], for i < n, with up to window requests in flight.
  void readMany(size_t n, const uint64_t *offs, const unsigned *nWords, uint8_t *const *dst)
  {
    std::vector<Request> reqs(n);
    const uint32_t first = (tid_ + 1) & 0xFFFFFF;
    for (size_t i = 0; i < n; ++i) {
      tid_ = (tid_ + 1) & 0xFFFFFF;
      Request &r = reqs[i];
      r.words[0] = tid_ | uint32_t(vc_) << 24;
      r.words[1] = uint32_t(offs[i] / 4) & 0x3FFFFFFF;
      r.words[2] = nWords[i] - 1;
      r.words[3] = 0;
      r.done = false;
    }
    uint8_t reply[1472];
    size_t sent = 0, completed = 0, oldest = 0;
    while (completed < n) {
      while (sent < n && sent - oldest < window_)
        sendRequest(reqs[sent++]);
      ssize_t got = recv(sd_, reply, sizeof(reply), 0);
      if (got < 0) {
        // Nothing for the time-out: everything still out goes again.
        for (size_t i = oldest; i < sent; ++i)
          if (!reqs[i].done)
            sendRequest(reqs[i]);
        continue;
      }
      uint32_t echoed;
      memcpy(&echoed, reply, 4);
      const size_t i = ((echoed & 0xFFFFFF) - first) & 0xFFFFFF;
      if (i >= sent || reqs[i].done || size_t(got) != 4 * size_t(nWords[i]) + 12 || echoed != reqs[i].words[0])
        continue;  // late, duplicated or foreign
      memcpy(dst[i], reply + 8, 4 * nWords[i]);
      reqs[i].done = true;
      ++completed;
      while (oldest < sent && reqs[oldest].done)
        ++oldest;
    }
  }

  // Reads nbytes (a multiple of 4) at off (a multiple of 4) into dst, in
  // pieces of MAX_WORDS words kept in flight together.
  void readBlock(uint64_t off, size_t nbytes, uint8_t *dst)
  {
    std::vector<uint64_t> offs;
    std::vector<unsigned> words;
    std::vector<uint8_t *> to;
    for (size_t done = 0; done < nbytes; done += 4 * MAX_WORDS) {
      offs.push_back(off + done);
      words.push_back(static_cast<unsigned>(std::min<size_t>(MAX_WORDS, (nbytes - done) / 4)));
      to.push_back(dst + done);
    }
    readMany(offs.size(), offs.data(), words.data(), to.data());
  }

  // Reads one word at each of the n offsets into dst[i].
  void readScattered(size_t n, const uint64_t *offs, uint32_t *dst)
  {
    std::vector<unsigned> words(n, 1);
    std::vector<uint8_t *> to(n);
    for (size_t i = 0; i < n; ++i)
      to[i] = reinterpret_cast<uint8_t *>(dst + i);
    readMany(n, offs, words.data(), to.data());
  }
};

#endif
