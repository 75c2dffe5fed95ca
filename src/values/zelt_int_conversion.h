#ifndef ZELT_INT_CONVERSION_H
#define ZELT_INT_CONVERSION_H

// The conversion between an integer field's elements as the device holds
// them and the caller's integers (byte order, bit offset, word swap, sign
// extension), for the scalar-value adapters.

#include <stdint.h>

#include "zelt_int_field.h"

// Reverses the order of wlen-byte words inside nbytes bytes; with wlen 1
// it reverses the bytes.
struct Swapper {
  unsigned wlen;
  unsigned nwrds_2;
  unsigned jtop;

  Swapper(unsigned wlen, unsigned nbytes);
  void work(uint8_t *p) const;
};

// Shifts an sbytes-byte integer, held in the host's byte order, by up to 7
// bits.
struct BitShifter {
  int sbytes;
  int shift;
  bool littleEndian;

  BitShifter(int sbytes, int shift, bool littleEndian = hostByteOrder() == LE);
  // Zeros enter at the top.
  void shiftRight(uint8_t *p) const;
  // Bits leaving the most significant byte are lost.
  void shiftLeft(uint8_t *p) const;
};

// How the elements of one integer field at one address map to caller values
// of elsz bytes: the one place where register layouts are converted.
class IntConversion {
  unsigned sbytes_;  // bytes of one element in the device
  unsigned elsz_;    // bytes of one caller value
  uint64_t sizeBits_;
  unsigned dbytes_;  // bytes of the value itself
  bool hostLE_;
  bool targetLE_;
  bool byteSwap_, shift_, wordSwap_;
  // Elements of up to 8 bytes without a word swap are converted as one
  // 64-bit integer; the others byte by byte.
  bool asInteger_;
  int lsBit_;
  Swapper bytes_;
  Swapper words_;
  BitShifter shifter_;

  // The n least significant bytes of an integer of len bytes, in host order.
  uint8_t *low(uint8_t *p, unsigned len, unsigned n) const { return hostLE_ ? p : p + len - n; }

  // toCaller() for elements of up to 8 bytes without a word swap: each is
  // one 64-bit integer.
  void toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const;
  // The same for one caller width and one element size (0: the one given
  // at construction, whatever it is).
  template <unsigned SBYTES, unsigned ELSZ>
  void toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const;
  template <unsigned SBYTES>
  void toCallerAsInteger(const uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const;
  // toDevice() for the same elements. Caller bits above the field land
  // under the masks or are cut.
  void toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const;
  template <unsigned SBYTES, unsigned ELSZ>
  void toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const;
  template <unsigned SBYTES>
  void toDeviceAsInteger(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const;

 public:
  IntConversion(const CIntEntryImpl &f, ByteOrder target, unsigned elsz);

  unsigned sbytes() const { return sbytes_; }
  bool hostLE() const { return hostLE_; }

  // True when the device's bytes and the caller's values are the same: a
  // read needs no conversion, a write can send the caller's buffer.
  bool isIdentity() const { return !byteSwap_ && !shift_ && !wordSwap_ && sizeBits_ == 8u * elsz_; }

  // Converts n raw elements packed at raw into caller values at dst. The
  // two may overlap as the read lays them out (raw at the start of dst on
  // a little-endian host, at the end on a big-endian one), since elements
  // are visited in the order that never overwrites unconverted raw bytes.
  void toCaller(uint8_t *raw, uint8_t *dst, unsigned n, bool isSigned) const;

  // Converts n caller values at src into device elements at out; the bits
  // outside the field are left to the write masks.
  void toDevice(const uint8_t *src, uint8_t *out, unsigned n, bool isSigned) const;

  // Bits of the first and last byte of an element, in device order, that
  // belong to neighbouring fields.
  void masks(uint8_t *msk1, uint8_t *mskn) const;
};

#endif
