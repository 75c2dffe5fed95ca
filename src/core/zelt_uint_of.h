#ifndef ZELT_UINT_OF_H
#define ZELT_UINT_OF_H

// The unsigned integer of N bytes (1, 2, 4 or 8) and its byte swap, for code
// that moves fixed-size elements as one machine access each.

#include <stdint.h>

template <unsigned N>
struct UIntOf {
};
template <>
struct UIntOf<1> {
  typedef uint8_t T;
  static T swap(T v) { return v; }
};
template <>
struct UIntOf<2> {
  typedef uint16_t T;
  static T swap(T v) { return __builtin_bswap16(v); }
};
template <>
struct UIntOf<4> {
  typedef uint32_t T;
  static T swap(T v) { return __builtin_bswap32(v); }
};
template <>
struct UIntOf<8> {
  typedef uint64_t T;
  static T swap(T v) { return __builtin_bswap64(v); }
};

#endif
