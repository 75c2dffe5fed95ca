#include "sim_stream_frames.h"

namespace simstream {

void putHeader(uint8_t *p, uint32_t frameNo, uint32_t fragNo)
{
  frameNo &= FRAME_NO_MASK;
  p[0] = static_cast<uint8_t>((frameNo & 0xf) << 4);  // version 0 in the low nibble
  p[1] = static_cast<uint8_t>(frameNo >> 4);
  p[2] = static_cast<uint8_t>(fragNo);
  p[3] = static_cast<uint8_t>(fragNo >> 8);
  p[4] = static_cast<uint8_t>(fragNo >> 16);
  p[5] = 0;
  p[6] = 0;
  p[7] = 0;
}

bool getHeader(const uint8_t *p, size_t n, FragmentHeader *h)
{
  if (n < HEADER_SIZE)
    return false;
  h->version = p[0] & 0xf;
  if (h->version != 0)
    return false;
  h->frameNo = (p[0] >> 4) | (uint32_t(p[1]) << 4);
  h->fragNo = p[2] | (uint32_t(p[3]) << 8) | (uint32_t(p[4]) << 16);
  h->tdest = p[5];
  h->tid = p[6];
  h->tusr1 = p[7];
  return true;
}

void fillPattern(uint8_t *p, size_t size, uint64_t n)
{
  size_t i = 0;
  for (; i < size && i < 4; ++i)
    p[i] = patternByte(n, i);
  // One block of 256 bytes at a time: within it only the low byte of i moves.
  while (i < size) {
    const uint8_t base = static_cast<uint8_t>(n + (i >> 8) + (i >> 16));
    size_t end = (i | 0xff) + 1;
    if (end > size)
      end = size;
    for (; i < end; ++i)
      p[i] = static_cast<uint8_t>(base + i);
  }
}

}  // namespace simstream
