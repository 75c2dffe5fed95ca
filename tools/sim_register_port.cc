/*
 * Answers register requests of both protocol versions from a SimMemory and misbehaves as the fault
 * options ask. onDatagram() may drop a request; otherwise answer() checks it, executes it and
 * builds the reply in reply_, which is then sent, perhaps with foreign, random or repeated
 * datagrams around it. The word helpers hide the byte order, so answer() treats both versions
 * alike. Loads and stores hold the memory's lock, while the port's own buffers and counters are
 * used without one.
 */
#include "sim_register_port.h"

#include <string.h>

#include <mutex>

RegisterPort::RegisterPort(PortKind kind, struct in_addr bind, uint16_t port, unsigned index,
                           const FaultOptions &faults, DatagramLog &log, SimMemory &mem)
    : SimUdpPort(kind, bind, port, index, faults, log),
      mem_(mem),
      bigEndian_(kind == PortKind::REGISTER_V1),
      headerBytes_(kind == PortKind::REGISTER_V1 ? 12 : 8),
      readOnlyWrites_(0),
      tooShort_(0),
      malformed_(0),
      outOfRange_(0),
      badStatus_(0),
      droppedRequests_(0),
      droppedReplies_(0),
      garbageSent_(0),
      oversizedSent_(0),
      misdirected_(0),
      floodSent_(0),
      haveSenderBefore_(false)
{
  // The zero port marks lastSender_ as unset, which rememberSender() relies on.
  memset(&lastSender_, 0, sizeof(lastSender_));
  memset(&senderBefore_, 0, sizeof(senderBefore_));
}

uint32_t RegisterPort::word(const uint8_t *p) const
{
  if (bigEndian_)
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void RegisterPort::putWord(uint8_t *p, uint32_t v) const
{
  for (int i = 0; i < 4; ++i)
    p[bigEndian_ ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// The memory holds each word little-endian, so version 2 carries the image
// bytes as they are and version 1 reverses the bytes of every word.
void RegisterPort::imageToWire(const uint8_t *image, uint8_t *wire, size_t n) const
{
  if (!bigEndian_) {
    memcpy(wire, image, n);
    return;
  }
  // Needs n to be a multiple of 4 and two separate buffers; in place, the first assignment would
  // destroy a byte still to be read.
  for (size_t i = 0; i < n; i += 4) {
    wire[i] = image[i + 3];
    wire[i + 1] = image[i + 2];
    wire[i + 2] = image[i + 1];
    wire[i + 3] = image[i];
  }
}

void RegisterPort::wireToImage(const uint8_t *wire, uint8_t *image, size_t n) const
{
  imageToWire(wire, image, n);  // the reversal is its own inverse
}

uint32_t RegisterPort::injectedStatus(uint64_t off, uint64_t n) const
{
  // Both ends are inclusive and n is at least 4 here. Eight bytes at 0x10 cover 0x10..0x17, so
  // they touch a range starting at 0x17 but not one starting at 0x18.
  for (const BadStatusRange &r : faults_.badStatus)
    if (off <= r.hi && off + n - 1 >= r.lo)
      return r.status;
  return 0;
}

// Returns the length of the reply left in reply_, or 0 when the request gets none.
size_t RegisterPort::answer(const uint8_t *req, size_t n)
{
  const size_t head = headerBytes_;
  // The shortest request (a read, or a write of one word) has two more words.
  if (n < head + 8) {
    ++tooShort_;
    return 0;
  }
  memcpy(reply_, req, head);  // channel, identifier and address words echoed
  // Identifier and address are the last two header words in both versions: offsets 0 and 4 of 8
  // bytes, or 4 and 8 of 12.
  const uint32_t id = word(req + head - 8);
  const uint32_t addr = word(req + head - 4);
  const bool isWrite = (addr >> 30) & 1;
  // Version 1's channel word names the identifier's channel and nothing else.
  bool wellFormed = n % 4 == 0 && !(addr >> 31) && (!bigEndian_ || word(req) == (id & 0xff000000u));
  size_t nWords = 0;
  if (wellFormed && !isWrite) {
    // The count word holds the number of words less one, so 0 reads one word.
    nWords = size_t(word(req + head)) + 1;
    wellFormed = n == head + 8 && nWords <= MAX_WORDS && word(req + head + 4) == 0;
  } else if (wellFormed) {
    // A write's length gives its count: 20 bytes in version 2 are 8 of header, two data words and
    // the closing zero word.
    nWords = (n - head - 4) / 4;
    wellFormed = nWords <= MAX_WORDS && word(req + n - 4) == 0;
  }
  if (!wellFormed) {
    ++malformed_;
    putWord(reply_ + head, STATUS_MALFORMED);
    return head + 4;
  }

  const uint64_t off = uint64_t(addr & 0x3fffffffu) * 4;
  const size_t nbytes = nWords * 4;
  uint8_t *data = reply_ + head;
  const uint8_t *reqData = req + head;
  uint32_t status = 0;
  // The range is tested first, so status 1 takes precedence over an injected status.
  if (!mem_.contains(off, nbytes)) {
    ++outOfRange_;
    status = STATUS_OUT_OF_RANGE;
  } else if ((status = injectedStatus(off, nbytes)) != 0) {
    ++badStatus_;
  }

  if (isWrite) {
    // The reply to a write repeats its data even when the status says it was not executed.
    memcpy(data, reqData, nbytes);
    if (!status) {
      wireToImage(reqData, written_, nbytes);
      std::lock_guard<std::mutex> g(mem_.lock());
      if (mem_.store(off, written_, nbytes))
        ++readOnlyWrites_;
    }
  } else if (status == STATUS_OUT_OF_RANGE) {
    // There is no memory to read from here, but the reply keeps its full length.
    memset(data, 0, nbytes);
  } else {
    // A read with an injected status still carries the data.
    std::lock_guard<std::mutex> g(mem_.lock());
    imageToWire(mem_.at(off), data, nbytes);
  }
  putWord(data + nbytes, status);
  return head + nbytes + 4;
}

void RegisterPort::onDatagram(const uint8_t *d, size_t n, const struct sockaddr_in &from)
{
  if (roll(faults_.dropRequests)) {
    ++droppedRequests_;
    return;
  }
  size_t len = answer(d, n);
  if (!len)
    return;
  // Rolled after answer(), so a write has taken effect although its client hears nothing.
  if (roll(faults_.dropReplies)) {
    ++droppedReplies_;
    return;
  }
  if (faults_.badPeer()) {
    sendLikeABadPeer(len, from);
  } else if (faults_.foreignTidFirst) {
    // Same channel, another transaction identifier (bits 0..23).
    memcpy(foreign_, reply_, len);
    uint8_t *idp = foreign_ + headerBytes_ - 8;
    uint32_t id = word(idp);
    // Adding 0x800000 modulo 2^24 flips bit 23, so the identifier is sure to differ: 0x000001
    // becomes 0x800001. The channel in the top byte stays.
    putWord(idp, (id & 0xff000000u) | ((id + 0x800000u) & 0xffffffu));
    emit(foreign_, len, from);
    emit(reply_, len, from, faults_.gapUs);
  } else {
    emit(reply_, len, from);
  }
  // After a foreign reply the real one already waits one gap, so the duplicate waits two, 2000
  // microseconds by default.
  if (roll(faults_.duplicateReplies))
    emit(reply_, len, from, faults_.gapUs * (faults_.foreignTidFirst ? 2 : 1));
}

void RegisterPort::fillGarbage(size_t n)
{
  // The last step copies only what is left: for n = 13, 8 bytes and then 5.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = randomWord();
    memcpy(garbage_ + i, &w, n - i < 8 ? n - i : 8);
  }
}

static bool sameSender(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Keeps the latest sender and the different one before it. After requests from A, A, B, B,
// senderBefore_ is still A.
void RegisterPort::rememberSender(const struct sockaddr_in &from)
{
  if (sameSender(from, lastSender_))
    return;
  if (lastSender_.sin_port) {
    senderBefore_ = lastSender_;
    haveSenderBefore_ = true;
  }
  lastSender_ = from;
}

void RegisterPort::sendLikeABadPeer(size_t len, const struct sockaddr_in &from)
{
  rememberSender(from);
  if (roll(faults_.garbageReplies)) {
    // At least one byte: receivers skip an empty datagram (a keep-alive) unseen.
    size_t n = 1 + randomWord() % (MAX_SEND - 1);
    fillGarbage(n);
    emit(garbage_, n, from);
    ++garbageSent_;
  }
  if (roll(faults_.oversizedReplies)) {
    fillGarbage(MAX_SEND);
    emit(garbage_, MAX_SEND, from);
    ++oversizedSent_;
  }
  struct sockaddr_in to = from;
  // With a single client there is no earlier sender, so the reply goes to the requester.
  if (haveSenderBefore_ && roll(faults_.misdirectReplies)) {
    to = senderBefore_;
    ++misdirected_;
  }
  emit(reply_, len, to);
  for (unsigned i = 0; i < faults_.floodCopies; ++i)
    emit(reply_, len, to);
  floodSent_ += faults_.floodCopies;
}

void RegisterPort::printProtocolCounters(FILE *f) const
{
  // Counters of optional features are printed only when the feature is in use.
  if (faults_.badPeer())
    fprintf(f, " garbage %llu oversized %llu misdirected %llu flooded %llu", (unsigned long long)garbageSent_,
            (unsigned long long)oversizedSent_, (unsigned long long)misdirected_, (unsigned long long)floodSent_);
  fprintf(f, " short %llu malformed %llu out-of-range %llu bad-status %llu dropped-requests %llu dropped-replies %llu",
          (unsigned long long)tooShort_, (unsigned long long)malformed_, (unsigned long long)outOfRange_,
          (unsigned long long)badStatus_, (unsigned long long)droppedRequests_, (unsigned long long)droppedReplies_);
  if (mem_.hasReadOnly())
    fprintf(f, " read-only-writes %llu", (unsigned long long)readOnlyWrites_);
}
