#ifndef ZELT_SIM_STREAM_FRAMES_H
#define ZELT_SIM_STREAM_FRAMES_H

// The simulator's side of AXI-Stream framing over UDP, written out here on
// its own so that the library's depacketizer and this peer check each other.
//
// A frame travels as fragments, one datagram each:
//   header (8 bytes) | data | tail (1 byte)
// Header bits, little-endian (bit k is bit k % 8 of byte k / 8):
//   0..3 version (0), 4..15 frame number (modulo 4096), 16..39 fragment
//   number (0, 1, ... within the frame), 40..47 TDEST, 48..55 TID,
//   56..63 TUSR1 (all three 0 here).
// Tail: bit 7 is set on the last fragment of a frame, the other bits are 0.
//
// Frames the simulator makes up carry a test pattern that lets a receiver
// check every byte and tell frames apart (frame n counts the frames the port
// generated, from 0):
//   bytes 0..3  n, little-endian (as far as the frame is long)
//   byte i >= 4 (n + i + (i >> 8) + (i >> 16)) mod 256
// The (i >> 8) and (i >> 16) terms make every 256- and 65536-byte block
// differ, so fragments that swap places never pass for the right order.

#include <stddef.h>
#include <stdint.h>

namespace simstream {

const size_t HEADER_SIZE = 8;
const size_t TAIL_SIZE = 1;
const uint8_t TAIL_EOF = 0x80;
const uint32_t FRAME_NO_MASK = 0xfff;
const uint32_t FRAG_NO_MAX = 0xffffff;

struct FragmentHeader {
  unsigned version;
  uint32_t frameNo;  // 12 bits
  uint32_t fragNo;   // 24 bits
  uint8_t tdest, tid, tusr1;
};

// Writes the 8 header bytes for (frameNo, fragNo); side-band bytes are 0.
void putHeader(uint8_t *p, uint32_t frameNo, uint32_t fragNo);

// Decodes a header; false when fewer than 8 bytes or the version is not 0.
bool getHeader(const uint8_t *p, size_t n, FragmentHeader *h);

// Byte i of generated frame n.
inline uint8_t patternByte(uint64_t n, size_t i)
{
  if (i < 4)
    return static_cast<uint8_t>(n >> (8 * i));
  return static_cast<uint8_t>(n + i + (i >> 8) + (i >> 16));
}

// Fills the size bytes of generated frame n.
void fillPattern(uint8_t *p, size_t size, uint64_t n);

}  // namespace simstream

#endif
