/*
 * Holds the memory as one writable mapping, anonymous or shared with a file, and applies writes to
 * it through a bit mask. The constructor either completes the mapping or throws, and the
 * destructor unmaps it. Until reset() loads an image and a mask, store() copies bytes straight
 * through.
 */
#include "sim_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace {

std::runtime_error systemError(const std::string &what)
{
  return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

SimMemory::SimMemory(uint64_t size, const std::string &file) : p_(0), size_(size)
{
  void *m;
  if (file.empty()) {
    m = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
      throw systemError("cannot allocate the memory");
  } else {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      throw systemError("cannot open " + file);
    struct stat st;
    // A shorter file is extended; a longer one keeps its tail.
    if (fstat(fd, &st) || (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, size))) {
      std::runtime_error e = systemError("cannot size " + file);
      close(fd);
      throw e;
    }
    m = mmap(0, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Built before close(), which may change errno; it is thrown only if mmap failed.
    std::runtime_error e = systemError("cannot map " + file);
    close(fd);
    if (m == MAP_FAILED)
      throw e;
  }
  p_ = static_cast<uint8_t *>(m);
}

SimMemory::~SimMemory()
{
  munmap(p_, size_);
}

void SimMemory::reset(const std::vector<uint8_t> &image, const std::vector<uint8_t> &readOnly)
{
  memcpy(p_, image.data(), image.size() < size_ ? image.size() : size_);
  readOnly_ = readOnly;
  readOnly_.resize(size_);
}

bool SimMemory::store(uint64_t off, const uint8_t *bytes, size_t n)
{
  if (readOnly_.empty()) {
    memcpy(p_ + off, bytes, n);
    return false;
  }
  uint8_t refused = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t keep = readOnly_[off + i];
    // With keep 0xf0 and old 0xa5, new 0xa7 refuses nothing and stores 0xa7; new 0xb7 gives
    // refused 0x10 and stores 0xa7 too.
    refused |= (p_[off + i] ^ bytes[i]) & keep;
    p_[off + i] = static_cast<uint8_t>((p_[off + i] & keep) | (bytes[i] & ~keep));
  }
  return refused != 0;
}
