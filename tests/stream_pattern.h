#ifndef ZELT_TESTS_STREAM_PATTERN_H
#define ZELT_TESTS_STREAM_PATTERN_H

// The frames zelt-sim's stream ports generate, as the tests check them:
// frame n carries n in its first four data bytes and a pattern after them.

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr size_t HEADER = 8, TAIL = 1;

// Byte i of the simulator's generated frame n.
inline uint8_t patternByte(uint64_t n, size_t i)
{
  return i < 4 ? static_cast<uint8_t>(n >> (8 * i)) : static_cast<uint8_t>(n + i + (i >> 8) + (i >> 16));
}

// The 12-bit frame number in a delivered frame's header.
inline unsigned headerFrameNumber(const uint8_t *f)
{
  return (f[0] >> 4) | unsigned(f[1]) << 4;
}

// What a delivered frame (header, data, tail) gets wrong against generated
// frame n of dataSize bytes; empty when every byte is right.
inline std::string frameFault(const uint8_t *f, size_t got, uint64_t n, size_t dataSize)
{
  if (got != HEADER + dataSize + TAIL)
    return "size " + std::to_string(got);
  unsigned frameNo = headerFrameNumber(f);
  if ((f[0] & 0xf) != 0 || frameNo != (n & 0xfff) || f[2] || f[3] || f[4])
    return "header of frame " + std::to_string(frameNo);
  for (size_t i = 0; i < dataSize; ++i)
    if (f[HEADER + i] != patternByte(n, i))
      return "data byte " + std::to_string(i);
  if (f[got - 1] != 0x80)
    return "tail";
  return "";
}

// The frame number n of a delivered frame, from its first data bytes.
inline uint64_t patternNumber(const uint8_t *f)
{
  return f[HEADER] | unsigned(f[HEADER + 1]) << 8 | unsigned(f[HEADER + 2]) << 16 | uint64_t(f[HEADER + 3]) << 24;
}

#endif
