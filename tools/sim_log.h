#ifndef ZELT_SIM_LOG_H
#define ZELT_SIM_LOG_H

// The datagram log for tests: one line per datagram received ("rx") or sent
// ("tx"), the port kind, and the bytes as lower-case hex pairs, e.g.
//   rx v2 01000000400000000000000000000000
// Stream ports log as kind "stream"; their record of received frames uses
// the same class with lines "frame <hex>".
// Each line is flushed as it is written, so a test can read the log while
// the simulator runs. Ports log from their own threads; lines never mix.

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

class DatagramLog {
  FILE *f_;
  std::mutex m_;

 public:
  DatagramLog() : f_(0) {}
  ~DatagramLog();
  DatagramLog(const DatagramLog &) = delete;
  DatagramLog &operator=(const DatagramLog &) = delete;

  // Appends to path; throws std::runtime_error when it cannot be opened.
  void open(const std::string &path);
  bool enabled() const { return f_ != 0; }

  void write(bool tx, const char *kind, const uint8_t *bytes, size_t n);
  // One line "<label> <hex>" (the frame record of stream ports).
  void writeLine(const char *label, const uint8_t *bytes, size_t n);
};

#endif
