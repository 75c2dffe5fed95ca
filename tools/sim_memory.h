#ifndef ZELT_SIM_MEMORY_H
#define ZELT_SIM_MEMORY_H

// The simulated memory: one byte image shared by every port, anonymous or
// backed by a file mapped shared (so another process sees and prepares it).

#include <stdint.h>

#include <mutex>
#include <string>

class SimMemory {
  uint8_t *p_;
  uint64_t size_;
  std::mutex m_;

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
};

#endif
