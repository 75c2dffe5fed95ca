#ifndef ZELT_TESTS_HW_KIT_TRAFFIC_H
#define ZELT_TESTS_HW_KIT_TRAFFIC_H

// Register traffic for the soak tests: a register client's channel that owns
// a slice of the simulator's memory, and the loop that writes random bytes to
// random places of the slice and reads each write back at once, keeping a
// model of what the slice must hold.

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>

#include "hw_kit.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_udp_tkv_address.h"

struct TrafficChannel {
  Path path;
  boost::shared_ptr<CUdpTKVAddressImpl> addr;
  uint64_t base;   // first byte of the slice in the memory
  Datagram model;  // what the slice must hold
  // Reads and writes begun, and those that completed (each took exactly one
  // reply).
  unsigned long long attempts = 0, transactions = 0;
  unsigned wrongReads = 0, failures = 0;
  std::string firstError;
  unsigned largestTimeoutUs = 0;  // the client's adaptive time-out, sampled after every pair

  TrafficChannel(const Path &p, const boost::shared_ptr<CUdpTKVAddressImpl> &a, uint64_t b, uint64_t sliceBytes)
      : path(p), addr(a), base(b), model(sliceBytes, 0)
  {
  }
};

// pairs write-then-read pairs of 1..maxWords words at random word places of
// the channel's slice, the random choices following seed.
inline void driveWriteReadPairs(TrafficChannel *ch, unsigned pairs, unsigned maxWords, unsigned seed)
{
  std::mt19937 gen(seed);
  const uint64_t sliceWords = ch->model.size() / 4;
  for (unsigned i = 0; i < pairs; ++i) {
    unsigned words = 1 + gen() % maxWords;
    uint64_t off = 4 * (gen() % (sliceWords - words + 1));
    Datagram data(4 * words), back(4 * words);
    for (uint8_t &b : data)
      b = static_cast<uint8_t>(gen());
    ch->attempts += 2;
    try {
      writeTail(ch->path, static_cast<unsigned>(data.size()), data.data(), 0, 0, ch->base + off);
      std::copy(data.begin(), data.end(), ch->model.begin() + off);
      ++ch->transactions;
      readTail(ch->path, static_cast<unsigned>(back.size()), back.data(), ch->base + off);
      ++ch->transactions;
      if (back != data)
        ++ch->wrongReads;
    } catch (IOError &e) {
      if (!ch->failures++)
        ch->firstError = e.getInfo();
    }
    ch->largestTimeoutUs = std::max(ch->largestTimeoutUs, ch->addr->getDynTimeoutUs());
  }
}

#endif
