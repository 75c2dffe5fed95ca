#ifndef ZELT_SIM_MEMORY_H
#define ZELT_SIM_MEMORY_H

// The simulated memory: one byte image shared by every port, anonymous or
// backed by a file mapped shared (so another process sees and prepares it).

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

class SimMemory {
  uint8_t *p_;
  uint64_t size_;
  std::mutex m_;
  std::vector<uint8_t> readOnly_;  // a set bit keeps its value when written; empty: none

 public:
  // Throws std::runtime_error with the system's text when the memory cannot
  // be set up.
  SimMemory(uint64_t size, const std::string &file);
  ~SimMemory();
  SimMemory(const SimMemory &) = delete;
  SimMemory &operator=(const SimMemory &) = delete;

  uint64_t size() const { return size_; }

  // True when the n bytes at off lie inside the memory.
  bool contains(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }

  // Bytes inside the memory, under the lock that makes each request one
  // indivisible access for the other ports.
  std::mutex &lock() { return m_; }
  uint8_t *at(uint64_t off) { return p_ + off; }

  // The memory of a described board: its bytes after reset, and the bits of
  // read-only registers, which writes leave as they are (as hardware does).
  // Both have size() bytes.
  void reset(const std::vector<uint8_t> &image, const std::vector<uint8_t> &readOnly);
  bool hasReadOnly() const { return !readOnly_.empty(); }

  // Stores the n bytes at off (inside the memory, under lock()) but for the
  // read-only bits; true when the bytes would have changed one of them.
  bool store(uint64_t off, const uint8_t *bytes, size_t n);
};

#endif
