// The depacketizer fed arbitrary fragment sequences. An input is a list of
// records; each is either a raw fragment (any bytes, any header) or a well
// formed fragment (frame number, fragment number, end-of-frame bit, data
// length) whose data describe it. Every frame delivered must be fragments
// 0, 1, ... of one frame, in order, each whole, and must end with the
// end-of-frame bit; every fragment fed is either accepted or dropped.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zelt_proto_mod_depack.h"

namespace {

typedef CAxisFrameHeader Hdr;

// Depth of the output queue: more than the frame window, so that no single
// fragment can complete more frames than there is room for.
const size_t OQUEUE_DEPTH = 16;
const unsigned LD_FRAME_WIN = 3;
const unsigned LD_FRAG_WIN = 3;

// Data of a well formed fragment: its fragment number, its frame number's
// low byte and its data length, then filler.
const size_t MARK_SIZE = 3;

std::vector<uint8_t> frameBytes(BufChain bc)
{
  std::vector<uint8_t> v(bc->getSize());
  bc->extract(v.data(), 0, v.size());
  return v;
}

// followData: only well formed fragments were fed, so the data can be
// followed fragment by fragment.
void checkFrame(const std::vector<uint8_t> &f, bool followData)
{
  Hdr hdr;
  if (f.size() < hdr.getSize() + hdr.getTailSize() || !hdr.parse(const_cast<uint8_t *>(f.data()), f.size()))
    abort();
  if (!Hdr::getTailEOF(&f.back()) || hdr.getFragNo() != 0)
    abort();
  size_t end = f.size() - hdr.getTailSize();
  size_t pos = hdr.getSize();
  if (!followData)
    return;
  for (unsigned frag = 0; pos < end; ++frag) {
    if (pos + MARK_SIZE > end || f[pos] != (frag & 0xff) || f[pos + 1] != (hdr.getFrameNo() & 0xff))
      abort();
    size_t len = f[pos + 2];
    if (len < MARK_SIZE || pos + len > end)
      abort();
    pos += len;
  }
}

Buf fragment(const uint8_t *p, size_t n)
{
  Buf b = IBuf::getBuf(CBufImpl::CAPACITY);
  b->setSize(n);
  memcpy(b->getPayload(), p, n);
  return b;
}

Buf wellFormed(unsigned frameNo, unsigned fragNo, bool last, size_t dataLen)
{
  Hdr hdr(frameNo, fragNo);
  std::vector<uint8_t> d(hdr.getSize() + dataLen + hdr.getTailSize(), 0xa5);
  hdr.insert(d.data(), hdr.getSize());
  uint8_t *data = d.data() + hdr.getSize();
  data[0] = static_cast<uint8_t>(fragNo);
  data[1] = static_cast<uint8_t>(frameNo);
  data[2] = static_cast<uint8_t>(dataLen);
  d.back() = 0;
  Hdr::setTailEOF(&d.back(), last);
  return fragment(d.data(), d.size());
}

}  // namespace

// The buffer pools hold their free nodes through packed (tagged) pointers,
// which LeakSanitizer cannot follow: it would report pooled buffers as lost.
// The target checks instead that every input gives back all its buffers.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  unsigned bufsBefore = IBuf::numBufsInUse();
  {
    ProtoModDepack dep = CShObj::create<ProtoModDepack>(OQUEUE_DEPTH, LD_FRAME_WIN, LD_FRAG_WIN, 1000000);
    size_t pos = 0;
    bool sawRaw = false;
    while (pos < size) {
      uint8_t kind = data[pos++];
      if (kind & 0x80) {
        // Raw: the low bits and the next byte give the length.
        if (pos >= size)
          break;
        size_t n = ((kind & 0x7f) << 8 | data[pos++]) % CBufImpl::CAPACITY;
        n = n < size - pos ? n : size - pos;
        dep->processBuffer(fragment(data + pos, n));
        sawRaw = true;
        pos += n;
      } else {
        // Well formed: frame number (12 bits), fragment number, data length.
        if (size - pos < 3)
          break;
        unsigned frameNo = (kind & 0x3f) << 6 | (data[pos] >> 2);
        bool last = data[pos] & 1;
        unsigned fragNo = data[pos + 1];
        if (data[pos] & 2)
          fragNo |= Hdr::FRAG_MAX & ~0xffu;  // far ahead of any window
        size_t dataLen = MARK_SIZE + data[pos + 2] % 61;
        pos += 3;
        dep->processBuffer(wellFormed(frameNo, fragNo, last, dataLen));
      }
      while (BufChain frame = dep->tryPop())
        checkFrame(frameBytes(frame), !sawRaw);
    }
    dep->releaseFrames(false);
    while (BufChain frame = dep->tryPop())
      checkFrame(frameBytes(frame), !sawRaw);
  }
  if (IBuf::numBufsInUse() != bufsBefore)
    abort();
  return 0;
}
