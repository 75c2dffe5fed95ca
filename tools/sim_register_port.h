#ifndef ZELT_SIM_REGISTER_PORT_H
#define ZELT_SIM_REGISTER_PORT_H

// A port serving the register protocol, version 1 or 2, on the simulated
// memory. The wire format is written out here on its own, word by word, so
// that the library's client and this peer check each other.
//
// Messages (words of 32 bits; big-endian in version 1, little-endian in 2):
//   read request   [channel] identifier address size zero
//   write request  [channel] identifier address data... zero
//   reply          [channel] identifier address data... status
// The channel word exists in version 1 only. The identifier word carries the
// virtual channel in its top byte; the address word the word address in bits
// 0..29 and the write flag in bit 30; the size word the number of words - 1.
// A reply echoes the channel, identifier and address words as received; a
// write reply echoes the data words.

#include <stdint.h>

#include "sim_memory.h"
#include "sim_udp_port.h"

class RegisterPort : public SimUdpPort {
 public:
  // Status words of the replies the simulator makes up by itself.
  static const uint32_t STATUS_OUT_OF_RANGE = 1;  // the request reaches beyond the memory
  static const uint32_t STATUS_MALFORMED = 2;     // the request breaks the message layout

  // Most data words of one request.
  static const unsigned MAX_WORDS = 256;

  RegisterPort(PortKind kind, struct in_addr bind, uint16_t port, unsigned index, const FaultOptions &faults,
               DatagramLog &log, SimMemory &mem);

 protected:
  void onDatagram(const uint8_t *d, size_t n, const struct sockaddr_in &from) override;
  void printProtocolCounters(FILE *f) const override;

 private:
  SimMemory &mem_;
  bool bigEndian_;      // version 1
  size_t headerBytes_;  // [channel], identifier, address
  uint8_t reply_[MAX_SEND];
  uint8_t foreign_[MAX_SEND];
  uint8_t garbage_[MAX_SEND];
  uint8_t written_[MAX_WORDS * 4];  // a write's data as memory image
  // Writes that would have changed a read-only bit of a described board.
  uint64_t readOnlyWrites_;
  uint64_t tooShort_, malformed_, outOfRange_, badStatus_, droppedRequests_, droppedReplies_;
  // The bad-peer modes: what was sent besides the replies.
  uint64_t garbageSent_, oversizedSent_, misdirected_, floodSent_;
  struct sockaddr_in lastSender_;
  struct sockaddr_in senderBefore_;  // the last one different from lastSender_
  bool haveSenderBefore_;

  // Random bytes of length n into garbage_.
  void fillGarbage(size_t n);
  // The bad-peer modes around one reply of len bytes to a request from `from`.
  void sendLikeABadPeer(size_t len, const struct sockaddr_in &from);
  void rememberSender(const struct sockaddr_in &from);

  uint32_t word(const uint8_t *p) const;
  void putWord(uint8_t *p, uint32_t v) const;

  // Builds the reply to the request into reply_ and returns its size, or 0
  // when the request is too short to answer.
  size_t answer(const uint8_t *req, size_t n);
  // The status that --bad-status gives to the n bytes at off (0: none).
  uint32_t injectedStatus(uint64_t off, uint64_t n) const;
  // Memory image <-> data words in wire order.
  void imageToWire(const uint8_t *image, uint8_t *wire, size_t n) const;
  void wireToImage(const uint8_t *wire, uint8_t *image, size_t n) const;
};

#endif
