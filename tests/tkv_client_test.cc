// The register-protocol client against a hand-driven peer (exact datagrams,
// identifiers, errors, retries) and against zelt-sim (every size class,
// masked writes, channels, faults), asserting on what reached the peer and
// its memory.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "heap_count.h"
#include "hw_kit.h"
#include "printed.h"
#include "lockfree_tsan_suppressions.h"
#include "tail_request.h"
#include "zelt_api_user.h"
#include "zelt_error.h"
#include "zelt_noqvl_dev.h"
#include "zelt_path.h"
#include "zelt_proto_mod_tkvmux.h"
#include "zelt_proto_mod_udp.h"
#include "zelt_udp_tkv_address.h"

namespace {

typedef INoQvlDev::ProtocolVersion Version;
typedef std::chrono::steady_clock Clock;

// Used both as the size of each register field a client adds and as the simulator's --mem-size, so
// a field's last byte is also the last byte of the simulated memory.
const uint64_t MEM_SIZE = 65536;

// Words of the protocol in a version's wire order.
struct Wire {
  Version version;

  bool v1() const { return version == INoQvlDev::TKV_UDP_V1; }
  // The one place that picks the byte order: V1 words go out big-endian, V2 words little-endian.
  // The other helpers build on it or on wordAt().
  Datagram words(std::initializer_list<uint32_t> w) const { return v1() ? beWords(w) : leWords(w); }
  uint32_t wordAt(const Datagram &d, size_t off) const { return v1() ? beWordAt(d, off) : leWordAt(d, off); }
  // [channel,] identifier, address
  Datagram header(uint8_t vc, uint32_t tid, uint32_t addr) const
  {
    // The channel takes the top 8 bits and the identifier the lower 24, so tid must stay below
    // 2^24. Channel 0x5a with tid 1 gives 0x5a000001; V1 puts one more word, 0x5a000000, in front
    // of it.
    uint32_t id = uint32_t(vc) << 24 | tid;
    return v1() ? beWords({uint32_t(vc) << 24, id, addr}) : leWords({id, addr});
  }
  size_t headerBytes() const { return v1() ? 12 : 8; }
  // Byte offset of the identifier word: V1 has its channel word first, V2 starts with the
  // identifier.
  size_t tidAt() const { return v1() ? 4 : 0; }
  // The channel is the identifier word's most significant byte: the first byte of V1's big-endian
  // word at offset 4, the last byte of V2's little-endian word at offset 0.
  size_t vcAt() const { return v1() ? 4 : 3; }
  uint32_t tidOf(const Datagram &d) const { return wordAt(d, tidAt()) & 0xffffff; }
  // A memory image as data words: reversed per word in V1.
  Datagram onWire(Datagram image) const
  {
    // The image is a by-value copy, so the caller's bytes stay as they are. Reversing twice gives
    // the original back, which lets the same function also turn received data words into a memory
    // image. Trailing bytes short of a word would stay in place.
    if (v1())
      for (size_t i = 0; i + 3 < image.size(); i += 4) {
        std::swap(image[i], image[i + 3]);
        std::swap(image[i + 1], image[i + 2]);
      }
    return image;
  }
  // The reply to a request: identifier and address echoed.
  Datagram reply(const Datagram &req, const Datagram &image, uint32_t status) const
  {
    // Copying the header from the request keeps its channel, identifier and, for a write, the
    // 0x40000000 flag in the address word. The request must therefore hold at least headerBytes()
    // bytes.
    Datagram head(req.begin(), req.begin() + headerBytes());
    return head + onWire(image) + words({status});
  }
};

// Gives the instantiated tests the suffix V1 or V2 instead of a running index.
std::string versionName(const testing::TestParamInfo<Version> &info)
{
  return info.param == INoQvlDev::TKV_UDP_V1 ? "V1" : "V2";
}

// The same seed yields the same bytes on each run, since mt19937 is fully specified by the
// standard; each byte is the low 8 bits of one draw.
Datagram pattern(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  Datagram d(n);
  for (uint8_t &b : d)
    b = static_cast<uint8_t>(gen());
  return d;
}

// The text of a transaction that got no reply: what failed, the peer on
// loopback with its port and channel, the retries and the nominal time-out.
std::string unanswered(const char *what, uint16_t port, unsigned retries, unsigned timeoutUs, unsigned vc = 0)
{
  // The time-out in the text is the nominal one the client was given, not the adaptive one in
  // force when the attempt expired. One retry is spelt in the singular, 0 and 3 in the plural.
  return std::string(what) + ": 127.0.0.1:" + std::to_string(port) + " channel " + std::to_string(vc) + ", after " +
         std::to_string(retries) + (retries == 1 ? " retry" : " retries") + ", nominal time-out " +
         std::to_string(timeoutUs) + " us";
}

// The text of a reply with a non-zero status: the peer, the transaction's
// offset and the status.
std::string badStatusText(const char *what, uint16_t port, uint64_t off, unsigned status, unsigned vc = 0)
{
  // Large enough for the widest values: 11 characters of text, 16 hex digits, 11 more characters,
  // 8 hex digits and the terminator make 47.
  char tail[64];
  snprintf(tail, sizeof(tail), ", offset 0x%llx, status 0x%x", static_cast<unsigned long long>(off), status);
  return std::string(what) + ": 127.0.0.1:" + std::to_string(port) + " channel " + std::to_string(vc) + tail;
}

// A network device on loopback with one register child "mem" that covers
// the peer's memory. The default time-out is generous, so that a loaded
// machine causes no retries where a test counts them.
struct Client {
  // Held by its implementation type because the tests go on from here to the address object, whose
  // counters and settings they check.
  NoQvlDevImpl dev;
  Path path;
  boost::shared_ptr<CUdpTKVAddressImpl> addr;

  Client(Version v, uint16_t port, unsigned timeoutUs = SIM_TIMEOUT_US, unsigned retryCnt = STALL_PROOF_RETRIES,
         uint8_t vc = 0)
      : dev(boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", "127.0.0.1")))
  {
    // The child must be added before the next two lines, which look it up by name.
    add("mem", v, port, timeoutUs, retryCnt, vc);
    path = dev->findByName("mem");
    addr = boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress("mem"));
  }
  void add(const char *name, Version v, uint16_t port, unsigned timeoutUs, unsigned retryCnt, uint8_t vc)
  {
    dev->addAtAddress(IField::create(name, MEM_SIZE), v, port, timeoutUs, retryCnt, vc);
  }

  // Reads through "mem" unless another path is given. The expectation covers the returned byte
  // count only; an error raised by the transaction passes through to the caller, which the error
  // tests rely on.
  Datagram read(uint64_t off, unsigned n, Path p = Path()) const
  {
    Datagram d(n);
    EXPECT_EQ(readTail(p ? p : path, n, d.data(), off), n);
    return d;
  }
  // Bits set in msk1 keep their old value in the first byte written, bits set in mskn in the last
  // one; the zero defaults overwrite whole bytes.
  void write(uint64_t off, const Datagram &bytes, uint8_t msk1 = 0, uint8_t mskn = 0, Path p = Path()) const
  {
    EXPECT_EQ(writeTail(p ? p : path, static_cast<unsigned>(bytes.size()), bytes.data(), msk1, mskn, off),
              bytes.size());
  }
};

// ---------------------------------------------------------------- against a raw peer

class RawPeerClient : public testing::TestWithParam<Version> {
 protected:
  Wire wire{GetParam()};
  RawUdpPeer peer;

  // Runs op on another thread while the test plays the peer.
  template <typename F>
  std::future<void> inBackground(F op)
  {
    // The async policy is needed: a deferred task would run only at get(), while the test waits
    // for a request before it gets there. get() also rethrows what op throws, and the future's
    // destructor waits for op, so variables it captured by reference must be declared before the
    // future.
    return std::async(std::launch::async, op);
  }
  Datagram request()
  {
    // A missing request is recorded as a failure and returned as an empty datagram; the test is
    // not aborted here.
    std::optional<Datagram> d = peer.receive(2000);
    EXPECT_TRUE(d) << "no request";
    return d ? *d : Datagram();
  }
};

// Pins the exact bytes with literals instead of the header() helper. With no retries allowed, a
// reply that the client does not accept makes the read throw.
TEST_P(RawPeerClient, ReadOfOneWordIsTheDocumentedDatagram)
{
  Client c(GetParam(), peer.port(), 100000, 0, 0x5a);
  Datagram got;
  std::future<void> op = inBackground([&] { got = c.read(0x100, 4); });
  Datagram req = request();
  // Byte offset 0x100 is word address 0x40. The word after it is the number of words less one, so
  // 0 asks for one word, and a zero word closes the request. The first transaction of a new client
  // carries identifier 1.
  Datagram expected = wire.v1() ? beWords({0x5a000000, 0x5a000001, 0x40, 0, 0}) : leWords({0x5a000001, 0x40, 0, 0});
  EXPECT_EQ(toHex(req), toHex(expected));
  // Data word on the wire: 12 34 56 78.
  peer.reply(wire.header(0x5a, 1, 0x40) + Datagram{0x12, 0x34, 0x56, 0x78} + wire.words({0}));
  // Must come before got is looked at: it waits for the reading thread and raises its exception
  // here, if there was one.
  op.get();
  // Memory bytes are those of a little-endian word. V1 sends the word's most significant byte
  // first, so 12 34 56 78 on the wire lands as 78 56 34 12, while V2 data is copied in order.
  EXPECT_EQ(got, wire.v1() ? Datagram({0x78, 0x56, 0x34, 0x12}) : Datagram({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(c.addr->getNumReads(), 1u);
}

// Offset 8 is word address 2, and 0x40000000 in the address word marks a write. Data follows the
// header directly, without a count, so the peer derives the length from the datagram's size.
TEST_P(RawPeerClient, WriteOfTwoWordsIsTheDocumentedDatagram)
{
  Client c(GetParam(), peer.port(), 100000, 0, 3);
  Datagram src = {1, 2, 3, 4, 5, 6, 7, 8};
  std::future<void> op = inBackground([&] { c.write(8, src); });
  Datagram req = request();
  Datagram expected = wire.header(3, 1, 0x40000002) + wire.onWire(src) + wire.words({0});
  EXPECT_EQ(toHex(req), toHex(expected));
  // Header, two data words and the closing word: 12 + 8 + 4 bytes in V1, 8 + 8 + 4 in V2.
  EXPECT_EQ(req.size(), wire.v1() ? 24u : 20u);
  peer.reply(wire.reply(req, src, 0));
  op.get();
  EXPECT_EQ(c.addr->getNumWrites(), 1u);
  EXPECT_EQ(c.addr->getNumReads(), 0u) << "whole words need no read first";
}

// Bytes 5 and 6 are the middle two of word 1. The client first reads that word under identifier 1,
// then writes it back under identifier 2 with the outer bytes 0x10 and 0x13 as the peer returned
// them.
TEST_P(RawPeerClient, PartialWordAtAnOddOffsetCarriesTheWholeMergedWord)
{
  Client c(GetParam(), peer.port(), 100000, 0);
  std::future<void> op = inBackground([&] { c.write(5, Datagram{0xaa, 0xbb}); });
  Datagram rd = request();
  EXPECT_EQ(toHex(rd), toHex(wire.header(0, 1, 1) + wire.words({0, 0})));
  peer.reply(wire.reply(rd, Datagram{0x10, 0x11, 0x12, 0x13}, 0));
  Datagram wr = request();
  EXPECT_EQ(toHex(wr), toHex(wire.header(0, 2, 0x40000001) + wire.onWire({0x10, 0xaa, 0xbb, 0x13}) + wire.words({0})));
  peer.reply(wire.reply(wr, Datagram{0x10, 0xaa, 0xbb, 0x13}, 0));
  op.get();
}

// Requests beyond 256 words as a peer with a memory sees them: every
// transaction in order and byte for byte, with its identifier, the merge
// reads of partial first and last words, and the masks applied only to the
// first and last byte of the whole request.
TEST_P(RawPeerClient, LongRequestsAreSplitIntoTheDocumentedTransactions)
{
  // One expected datagram, in words: bytes 3 to 1032 of the first case touch words 0 to 258, hence
  // 256 words from word 0 and 3 from word 256.
  struct Txn {
    bool write;
    uint32_t wordAddr;
    unsigned nWords;
  };
  // One request and the transactions it must become. The write of 1026 bytes at 3 ends in byte
  // 1028, inside word 257, so words 0 and 257 are read for merging and the 258 words go out as 256
  // and 2. The write of 2048 bytes at 0 has neither partial words nor masks and so no reads.
  struct Case {
    bool write;
    uint64_t off;
    unsigned n;
    uint8_t msk1, mskn;
    std::vector<Txn> txns;
  } cases[] = {
      {false, 3, 1030, 0, 0, {{false, 0, 256}, {false, 256, 3}}},
      {false, 0, 2048, 0, 0, {{false, 0, 256}, {false, 256, 256}}},
      {true, 0, 2048, 0, 0, {{true, 0, 256}, {true, 256, 256}}},
      // A write of several pieces reads its edge words before it sends any
      // piece, then keeps the pieces in flight together.
      {true, 3, 1026, 0x81, 0x18, {{false, 0, 1}, {false, 257, 1}, {true, 0, 256}, {true, 256, 2}}},
      {true, 3, 1022, 0, 0, {{false, 0, 1}, {false, 256, 1}, {true, 0, 256}, {true, 256, 1}}},
      {true, 1, 2100, 0x0f, 0xf0, {{false, 0, 1}, {false, 525, 1}, {true, 0, 256}, {true, 256, 256}, {true, 512, 14}}},
  };
  // One client serves all the cases, so its identifiers run on from case to case; the expected
  // ones below do the same.
  Client c(GetParam(), peer.port(), 100000, STALL_PROOF_RETRIES, 7);
  // The peer's memory, filled anew for each case; serve reads and changes it through its reference
  // capture.
  Datagram mem;
  // The first datagram of every identifier; a retry must repeat it.
  std::map<uint32_t, Datagram> byTid;
  // First transmissions only, in order of arrival, so that a retry on a slow machine does not
  // disturb the comparison.
  std::vector<Datagram> seen;
  auto serve = [&](const Datagram &req) {
    const size_t at = wire.headerBytes();
    // The shortest request has two words after the header: count and closing word of a read, or
    // one data word and the closing word of a write. A failing ASSERT here leaves just the lambda,
    // and the request goes unanswered.
    ASSERT_GE(req.size(), at + 8);
    // The address is the last header word in both versions, right before offset at.
    const uint32_t addr = wire.wordAt(req, at - 4);
    const bool isWrite = addr & 0x40000000;
    const size_t byteAt = 4 * size_t(addr & 0x3fffffff);
    // A write's length is what remains between header and closing word; a read states its word
    // count less one, so a field of 255 means 1024 bytes.
    const size_t bytes = isWrite ? req.size() - at - 4 : 4 * size_t(wire.wordAt(req, at) + 1);
    ASSERT_LE(byteAt + bytes, mem.size());
    // emplace leaves an existing entry alone, so known.first is the first datagram with this
    // identifier. The map is not cleared between cases because identifiers do not repeat across
    // them.
    auto known = byTid.emplace(wire.tidOf(req), req);
    if (known.second)
      seen.push_back(req);
    else
      EXPECT_EQ(toHex(known.first->second), toHex(req)) << "a retry repeats its datagram";
    if (isWrite) {
      Datagram image = wire.onWire(Datagram(req.begin() + at, req.begin() + at + bytes));
      std::copy(image.begin(), image.end(), mem.begin() + byteAt);
    }
    // A repeated request is answered like a new one, since the reply to its first transmission may
    // have come too late. A write's reply echoes the words just stored.
    peer.reply(wire.reply(req, Datagram(mem.begin() + byteAt, mem.begin() + byteAt + bytes), 0));
  };

  uint32_t tid = 0;
  unsigned seed = 40;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.write ? "write" : "read") + " at " + std::to_string(k.off) + ", " + std::to_string(k.n) +
                 " bytes");
    mem = pattern(4096, seed++);
    // A model of the memory after the request, built byte by byte without any notion of words or
    // transactions.
    Datagram after = mem;
    Datagram data = pattern(k.n, seed++);
    for (unsigned i = 0; k.write && i < k.n; ++i) {
      // Both masks would combine if the request had a single byte. With msk1 0x81, bits 7 and 0 of
      // the first byte stay as they were and the six between them come from data.
      uint8_t keep = (i == 0 ? k.msk1 : 0) | (i == k.n - 1 ? k.mskn : 0);
      uint8_t &e = after[k.off + i];
      e = static_cast<uint8_t>((e & keep) | (data[i] & ~keep));
    }
    seen.clear();
    Datagram got;
    std::future<void> op = inBackground([&] {
      if (k.write)
        c.write(k.off, data, k.msk1, k.mskn);
      else
        got = c.read(k.off, k.n);
    });
    // Bounds the serving loop, so a client that never finishes cannot keep it going. The test
    // plays the peer on its own thread and polls the operation between datagrams.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
    while (op.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < giveUp)
      if (std::optional<Datagram> req = peer.receive(10))
        serve(*req);
    op.get();
    // Takes retries still queued at the peer, so that they are not served against the next case's
    // memory.
    while (std::optional<Datagram> req = peer.receive(0))
      serve(*req);

    // Write data is taken from the model of the finished memory, so the expected edge words
    // already hold the merged neighbours and masked bits.
    std::vector<std::string> expected;
    for (const Txn &t : k.txns) {
      Datagram d = wire.header(7, ++tid, t.write ? t.wordAddr | 0x40000000 : t.wordAddr);
      if (t.write)
        d = d + wire.onWire(Datagram(after.begin() + 4 * t.wordAddr, after.begin() + 4 * (t.wordAddr + t.nWords))) +
            wire.words({0});
      else
        d = d + wire.words({t.nWords - 1, 0});
      expected.push_back(toHex(d));
    }
    std::vector<std::string> sent;
    for (const Datagram &d : seen)
      sent.push_back(toHex(d));
    // Comparing the whole lists checks number, order and contents at once.
    EXPECT_EQ(sent, expected);
    if (k.write)
      EXPECT_TRUE(mem == after);
    else
      EXPECT_TRUE(got == Datagram(mem.begin() + k.off, mem.begin() + k.off + k.n));
  }
}

// With no retries, a client that took the foreign reply as its answer, or gave up on seeing it,
// would fail the read at once.
TEST_P(RawPeerClient, ReplyWithAForeignIdentifierIsIgnored)
{
  Client c(GetParam(), peer.port(), 200000, 0);
  // The awaited reply comes later within the wait, or right behind the
  // foreign one: then it must still find room in the channel's queue.
  for (int gapMs : {20, 0}) {
    Datagram got;
    std::future<void> op = inBackground([&] { got = c.read(0, 4); });
    Datagram req = request();
    peer.reply(wire.header(0, 0x7777, 0) + Datagram{9, 9, 9, 9} + wire.words({0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    peer.reply(wire.reply(req, Datagram{1, 2, 3, 4}, 0));
    op.get();
    EXPECT_EQ(got, Datagram({1, 2, 3, 4})) << gapMs << " ms";
  }
  // The counter also goes up for a final attempt that expires, so zero means that no wait ran out.
  EXPECT_EQ(c.addr->getNumRetries(), 0u);
}

TEST_P(RawPeerClient, ForeignRepliesWithoutEndDoNotProlongTheAttempts)
{
  // Four attempts of 4 to 6 ms each, while the peer sends another
  // transaction's reply every 0.2 ms: each would restart a wait that
  // began anew with every reply, so the operation would never end.
  const unsigned timeoutUs = 1000, retries = 3;
  Client c(GetParam(), peer.port(), timeoutUs, retries);
  for (bool isWrite : {false, true}) {
    SCOPED_TRACE(isWrite ? "write" : "read");
    std::future<void> op = inBackground([&] {
      // The two directions end with different texts: an unanswered write reports too many retries,
      // an unanswered read a missing response.
      if (isWrite)
        expectError<IOError>(
            [&] {
              c.write(0, Datagram{1, 2, 3, 4});
            },
            unanswered("Too many retries", peer.port(), retries, timeoutUs));
      else
        expectError<IOError>([&] { c.read(0, 4); },
                             unanswered("No response -- timeout", peer.port(), retries, timeoutUs));
    });
    // Takes the first attempt only. The later ones queue at the peer and are counted after the
    // operation has ended.
    Datagram req = request();
    const struct sockaddr_in client = peer.lastSender();
    const Datagram foreign = wire.reply(req, Datagram{9, 9, 9, 9}, 0);
    Datagram other = foreign;
    // Flips a bit in the identifier's low byte, at offset 7 in V1 and 0 in V2: identifier 1
    // becomes 0x81. Size, channel and address still match, so the identifier alone tells the reply
    // apart.
    other[wire.tidAt() + (wire.v1() ? 3 : 0)] ^= 0x80;  // another identifier, same size and channel
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    // The wait doubles as the pace of the foreign replies: each 200 us that pass without a result
    // send one more.
    while (op.wait_for(std::chrono::microseconds(200)) != std::future_status::ready && Clock::now() < giveUp)
      peer.sendTo(client, other);
    // Checked before get(), which would wait for the operation and so hide that it ended only once
    // the foreign replies stopped.
    EXPECT_EQ(op.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "still waiting after 5 s of foreign replies";
    op.get();
    // Starts at one for the request already taken above; the loop adds the three retries.
    unsigned requests = 1;
    while (peer.receive(0))
      ++requests;
    EXPECT_EQ(requests, retries + 1) << "every attempt went out once";
  }
  // Shows that the foreign replies reached the channel and were dropped there; without that, the
  // attempts would have ended on time for lack of any traffic.
  EXPECT_GT(c.addr->getDropStats().foreignReplies, 0u);
}

TEST_P(RawPeerClient, RetryResendsTheSameIdentifier)
{
  // Retries enough that a slow test thread still answers in time.
  Client c(GetParam(), peer.port(), 1000, 30);
  Datagram got;
  std::future<void> op = inBackground([&] { got = c.read(0x20, 4); });
  Datagram first = request();
  // Arrives only after the first wait has expired. The reply then answers this attempt, but more
  // retries may follow on a slow machine, hence the lower bound of one at the end.
  Datagram second = request();  // the first went unanswered
  EXPECT_EQ(toHex(first), toHex(second));
  peer.reply(wire.reply(second, Datagram{4, 3, 2, 1}, 0));
  op.get();
  EXPECT_EQ(got, Datagram({4, 3, 2, 1}));
  EXPECT_GE(c.addr->getNumRetries(), 1u);
}

// A FIFO or clear-on-read register must not be accessed twice: its lost
// reply raises after the one request, where a repeatable register's access
// is resent with the same identifier and completes.
TEST_P(RawPeerClient, LostReplyIsRetriedOnlyForARepeatableRegister)
{
  const unsigned timeoutUs = 20000;
  for (bool isWrite : {false, true}) {
    for (bool repeatable : {true, false}) {
      SCOPED_TRACE(std::string(isWrite ? "write" : "read") + (repeatable ? ", repeatable" : ", not repeatable"));
      NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
      // Both kinds of register get 30 retries, so what keeps a non-repeatable one from being
      // resent is its own property and not the retry limit.
      dev->addAtAddress(IIntField::IBuilder::create()->repeatable(repeatable)->build("reg"), GetParam(), peer.port(),
                        timeoutUs, 30);
      ScalVal reg = IScalVal::create(dev->findByName("reg"));
      auto access = [&] {
        uint64_t v = 0x01020304;
        if (isWrite)
          reg->setVal(&v, 1);
        else
          reg->getVal(&v, 1);
      };
      std::future<void> op = inBackground([&] {
        if (repeatable)
          access();
        else
          expectError<IOError>(access, "No response -- not retried, the register is not repeatable: 127.0.0.1:" +
                                           std::to_string(peer.port()) + " channel 0, nominal time-out " +
                                           std::to_string(timeoutUs) + " us");
      });
      Datagram first = request();  // its reply is lost
      if (repeatable) {
        Datagram second = request();
        EXPECT_EQ(toHex(first), toHex(second));
        peer.reply(wire.reply(second, Datagram{1, 2, 3, 4}, 0));
      }
      // The operation must have ended before the peer is checked for a second request: by then the
      // wait has expired, and a retry would have been sent.
      op.get();
      if (!repeatable) {
        EXPECT_FALSE(peer.receive(0)) << "the request went out once";
      }
    }
  }
}

TEST_P(RawPeerClient, RepliesQueuedBeforeARequestWentOutDoNotAnswerIt)
{
  Client c(GetParam(), peer.port(), 200000, 3);
  std::future<void> op = inBackground([&] { c.read(0, 4); });
  // The reply to transaction 1, kept so that it can be sent again after that transaction is
  // complete.
  Datagram first = wire.reply(request(), Datagram{1, 2, 3, 4}, 0);
  peer.reply(first);
  op.get();
  // The channel's queue fills with copies of that reply and, last, one that
  // carries the next transaction's identifier (as a reply meant for another
  // client, or one from before the identifiers wrapped, would). One more
  // copy finds the queue full: the UDP module counts it not taken.
  boost::shared_ptr<CProtoModUdp> udp =
      boost::dynamic_pointer_cast<CProtoModUdp>(c.addr->getProtoStack()->getUpstreamPort());
  ASSERT_TRUE(udp);
  // Starts at 1, so these are QUEUE_DEPTH - 1 copies; the reply with identifier 2 takes the last
  // place and the copy after it finds none.
  for (size_t i = 1; i < CTKVPort::QUEUE_DEPTH; ++i)
    peer.reply(first);
  // Word address 4 is offset 0x10, where the next read goes, so this stale reply matches it in
  // channel, identifier, address and size. Its data bytes of 9 would give it away.
  peer.reply(wire.header(0, 2, 4) + Datagram{9, 9, 9, 9} + wire.words({0}));
  peer.reply(first);
  // The drop shows that the queue was full, and so that the stale replies were waiting in it
  // before the next request goes out.
  ASSERT_TRUE(eventually([&] { return udp->getRxStats().notTakenDrops == 1; }));

  Datagram got;
  op = inBackground([&] { got = c.read(0x10, 4); });
  Datagram second = request();
  // Confirms the premise: the new request really uses the identifier that the stale reply carried.
  EXPECT_EQ(wire.tidOf(second), 2u);
  peer.reply(wire.reply(second, Datagram{5, 6, 7, 8}, 0));
  op.get();
  EXPECT_EQ(got, Datagram({5, 6, 7, 8}));
  EXPECT_EQ(c.addr->getNumRetries(), 0u);
  EXPECT_FALSE(peer.receive(0)) << "the request went out once";
}

TEST_P(RawPeerClient, NonZeroStatusRaisesWithItsValue)
{
  Client c(GetParam(), peer.port(), 200000, 0);
  for (bool isWrite : {false, true}) {
    std::future<void> op = inBackground([&] {
      expectErrorThat<BadStatusError>(
          [&] {
            if (isWrite)
              c.write(0, Datagram{1, 2, 3, 4});
            else
              c.read(0, 4);
          },
          [&](BadStatusError &e) {
            EXPECT_EQ(e.getInfo(), badStatusText(isWrite ? "writing TKV" : "reading TKV", peer.port(), 0, 5));
            EXPECT_EQ(e.status_, 5);
          });
    });
    // Complete apart from the status: identifier, address and size all fit, so the status word is
    // what makes the client raise.
    Datagram req = request();
    Datagram rep = wire.reply(req, Datagram{1, 2, 3, 4}, 5);
    if (wire.v1()) {
      // Written out in bytes for the big-endian version, so that the check does not rest on the
      // helper that built the reply.
      EXPECT_EQ(Datagram(rep.end() - 4, rep.end()), Datagram({0, 0, 0, 5}));
    }
    peer.reply(rep);
    op.get();
  }
  // The counters stand for successful operations; a refused one leaves both at zero.
  EXPECT_EQ(c.addr->getNumReads(), 0u);
  EXPECT_EQ(c.addr->getNumWrites(), 0u);
}

TEST_P(RawPeerClient, ReplyOfTheWrongSizeIsRefused)
{
  Client c(GetParam(), peer.port(), 200000, 0);
  // The client prints a line about the short reply to standard output. It is captured so that its
  // text can be compared and does not clutter the test's output.
  testing::internal::CaptureStdout();
  std::future<void> rd =
      inBackground([&] { expectError<IOError>([&] { c.read(0, 8); }, "Received message truncated"); });
  Datagram req = request();
  Datagram rep = wire.reply(req, Datagram{1, 2, 3, 4, 5, 6, 7, 8}, 0);
  // Drops one word of a reply to a two-word read: 24 bytes become 20 in V1, and 20 become 16 in
  // V2.
  rep.resize(rep.size() - 4);
  peer.reply(rep);
  rd.get();
  char line[64];
  snprintf(line, sizeof(line), "got %i, nw 2, exp %i\n", static_cast<int>(rep.size()), wire.v1() ? 4 : 3);
  EXPECT_EQ(line, testing::internal::GetCapturedStdout());

  std::future<void> wr = inBackground([&] {
    expectError<IOError>([&] { c.write(0, Datagram{1, 2, 3, 4}); }, "read return value didn't match buffer size");
  });
  req = request();
  rep = wire.reply(req, Datagram{1, 2, 3, 4}, 0);
  // One byte too many this time, 21 instead of 20 in V1 and 17 instead of 16 in V2: a reply to a
  // write must have the exact size too.
  rep.push_back(0);
  peer.reply(rep);
  wr.get();
  EXPECT_EQ(c.addr->getNumReads(), 0u);
  EXPECT_EQ(c.addr->getNumWrites(), 0u);
}

TEST_P(RawPeerClient, SilentPeerFailsAfterTheRetriesAndResetsTheTimeout)
{
  Client c(GetParam(), peer.port(), 1000, 3);
  expectError<IOError>([&] { c.read(0, 4); }, unanswered("No response -- timeout", peer.port(), 3, 1000));
  // Three retries make four attempts, and each expired attempt counts, the last one included. The
  // counter is cumulative, so the failing write brings it to 8 and the single attempt without
  // retries to 9.
  EXPECT_EQ(c.addr->getNumRetries(), 4u);
  EXPECT_EQ(c.addr->getDynTimeoutUs(), 4000u) << "back to four times the nominal time-out";
  expectError<IOError>([&] { c.write(0, Datagram{1, 2, 3, 4}); }, unanswered("Too many retries", peer.port(), 3, 1000));
  EXPECT_EQ(c.addr->getNumRetries(), 8u);
  EXPECT_EQ(c.addr->getDynTimeoutUs(), 4000u);
  EXPECT_EQ(c.addr->getNumReads(), 0u);
  // Every attempt went out.
  unsigned requests = 0;
  // The peer has not read anything so far, so the datagrams of both operations are still queued:
  // four of the read and four of the write.
  while (peer.receive(0))
    ++requests;
  EXPECT_EQ(requests, 8u);

  c.addr->setRetryCount(0);
  expectError<IOError>([&] { c.read(0, 4); }, unanswered("No response -- timeout", peer.port(), 0, 1000));
  EXPECT_EQ(c.addr->getNumRetries(), 9u);
}

// A length of zero returns zero before anything is sent, even with null buffers and with masks
// set, as there is no first or last byte for them to apply to.
TEST_P(RawPeerClient, EmptyRequestsSendNothing)
{
  Client c(GetParam(), peer.port(), 1000, 0);
  EXPECT_EQ(readTail(c.path, 0, 0, 0), 0u);
  EXPECT_EQ(writeTail(c.path, 0, 0, 0xff, 0xff, 0), 0u);
  // Waits a little instead of just polling, so that a datagram still on its way would be noticed.
  EXPECT_FALSE(peer.receive(50));
  EXPECT_EQ(c.addr->getNumReads(), 0u);
  EXPECT_EQ(c.addr->getNumWrites(), 0u);
}

TEST_P(RawPeerClient, AddressesBeyondThirtyBitWordsAreRefused)
{
  Client c(GetParam(), peer.port(), 1000, 0);
  Datagram d(8);
  CReadArgs args;
  args.dst_ = d.data();
  args.nbytes_ = 8;
  // The first of the two words has address 0x3fffffff, the largest that 30 bits hold; the second
  // would need 2^30, which is the write flag. The range check must therefore look at the end of
  // the request, and nothing goes out, not even the word that fits.
  args.off_ = (uint64_t(1) << 32) - 4;
  expectError<AddrOutOfRangeError>([&] { readTail(c.path, &args); }, "TKV address out of range");
  EXPECT_FALSE(peer.receive(50));
}

TEST_P(RawPeerClient, DumpShowsSettingsAndCounters)
{
  Client c(GetParam(), peer.port(), 100000, 4, 9);
  std::future<void> op = inBackground([&] { c.read(0, 4); });
  Datagram req = request();
  peer.reply(wire.reply(req, Datagram{1, 2, 3, 4}, 0));
  // The counters settle only when the read has finished, so the dump is taken after this.
  op.get();

  std::string dump = printed([&](FILE *f) { c.addr->dump(f); });
  char expected[1024];
  snprintf(expected, sizeof(expected),
           "CUdpTKVAddressImpl:\n@fpga:mem[1]\nPeer: 127.0.0.1:%d\n"
           "  TKV Protocol Version: %8u\n"
           "  Timeout (user)      :   100000us\n"
           "  Timeout (dynamic)   : %8uus\n"
           "  max Roundtrip time  : ROUNDus\n"
           "  avg Roundtrip time  : ROUNDus\n"
           "  Retry Limit         :        4\n"
           "  # of retried ops    :        0\n"
           "  # of writes (OK)    :        0\n"
           "  # of reads  (OK)    :        1\n"
           "  Virtual Channel     :        9\n"
           "  In-flight window    :       16\n"
           "Replies dropped by this channel:\n"
           "  Foreign transaction identifier  :        0\n"
           "  Malformed (short or wrong size) :        0\n"
           "  Channel queue full              :        0\n"
           "Datagrams dropped by the stack (all channels):\n"
           "  Not routable (size or channel)  :        0\n"
           "  Receive buffer full             :        0\n",
           peer.port(), static_cast<unsigned>(GetParam()), c.addr->getDynTimeoutUs());
  // The round trips vary: each is a number in 8 columns.
  for (const char *label : {"max Roundtrip time  : ", "avg Roundtrip time  : "}) {
    // Both round-trip numbers are cut out and replaced by the placeholder that the expected text
    // has in their place, so the rest of the dump can be compared exactly.
    size_t at = dump.find(label);
    ASSERT_NE(std::string::npos, at) << dump;
    at += strlen(label);
    std::string number = dump.substr(at, 8);
    EXPECT_EQ(number.find_first_not_of(" 0123456789"), std::string::npos) << number;
    // The value is in microseconds and a blank first column leaves seven digits, so it is below
    // 10,000,000 us.
    EXPECT_EQ(number[0], ' ') << "a round trip on loopback takes less than 10 s";
    dump.replace(at, 8, "ROUND");
  }
  EXPECT_EQ(dump, expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, RawPeerClient, testing::Values(INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2),
                         versionName);

// ---------------------------------------------------------------- against zelt-sim

class SimClient : public testing::TestWithParam<Version> {
 protected:
  Wire wire{GetParam()};
  // Declared before the simulator and the mapping: members are destroyed in reverse order, so both
  // are gone before the directory that holds their files.
  ScratchDir dir;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<MappedFile> mem;

  // Each test calls this itself, so that it can pass its own fault options. They are appended to
  // the common arguments.
  void startSim(std::vector<std::string> faults = {})
  {
    std::vector<std::string> args = {GetParam() == INoQvlDev::TKV_UDP_V1 ? "--v1" : "--v2",
                                     "0",
                                     "--mem-size",
                                     std::to_string(MEM_SIZE),
                                     "--mem-file",
                                     dir.file("mem"),
                                     "--log",
                                     dir.file("log")};
    args.insert(args.end(), faults.begin(), faults.end());
    sim.reset(new SimProcess(args));
    // The mapping follows the start of the simulator, which is the one given the file's name.
    // Through it the tests see and change the memory without using the protocol.
    mem.reset(new MappedFile(dir.file("mem")));
  }
  uint16_t port() const { return sim->port(0); }
  // Reads the log again on each call and returns all requests since the simulator started, so a
  // test that needs just the latest must remember the earlier count.
  std::vector<Datagram> requests() const { return simLogDatagrams(dir.file("log"), false); }
  // A copy of the whole memory, so that a stray write anywhere shows in a comparison.
  Datagram image() const { return mem->peek(0, MEM_SIZE); }
};

TEST_P(SimClient, EverySizeClassReadsAndWritesExactlyItsBytes)
{
  startSim();
  Client c(GetParam(), port());
  struct Case {
    // The cases run from single bytes to several transactions: 4101 bytes at 3 touch words 0 to
    // 1025, four full transactions and one of two words. The last case ends with the memory's last
    // byte, so widening it to whole words must not go past the end.
    uint64_t off;
    unsigned n;
  } cases[] = {{0, 1},    {1, 1},    {3, 1},    {0, 2},    {1, 2},       {3, 2},           {2, 3},  {0, 4},
               {1, 4},    {3, 4},    {5, 2},    {7, 1},    {8, 8},       {6, 7},           {9, 13}, {0, 1024},
               {2, 1022}, {1, 1024}, {2, 2000}, {3, 4101}, {4096, 3073}, {MEM_SIZE - 5, 5}};
  unsigned seed = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE("offset " + std::to_string(k.off) + ", " + std::to_string(k.n) + " bytes");
    mem->poke(0, pattern(MEM_SIZE, seed++));
    Datagram expected = image();
    Datagram data = pattern(k.n, seed++);
    c.write(k.off, data);
    std::copy(data.begin(), data.end(), expected.begin() + k.off);
    EXPECT_TRUE(expected == image()) << "neighbouring bytes must stay";
    EXPECT_EQ(c.read(k.off, k.n), data);
    // And what was put into the memory directly reads back.
    Datagram direct = pattern(k.n, seed++);
    // Changes the memory behind the client's back, so a read that returned remembered data instead
    // of asking the peer would fail.
    mem->poke(k.off, direct);
    EXPECT_EQ(c.read(k.off, k.n), direct);
  }
}

// The reference requests of the protocol, as the simulator received them:
// written out byte for byte here, independent of the test's Wire helper.
TEST_P(SimClient, ReferenceRequestsReachTheSimulatorByteForByte)
{
  struct Case {
    const char *what;
    uint8_t vc;
    uint64_t off;
    Datagram written;                 // empty: a read of one word
    std::vector<std::string> v1, v2;  // the requests, in hex words
  } cases[] = {
      {"read of 4 bytes at 0x100",
       0x5a,
       0x100,
       {},
       {"5a000000 5a000001 00000040 00000000 00000000"},
       {"0100005a 40000000 00000000 00000000"}},
      {"write of 8 bytes at 8",
       3,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {"03000000 03000001 40000002 04030201 08070605 00000000"},
       {"01000003 02000040 01020304 05060708 00000000"}},
      {"write of 2 bytes at 5: the word at 4 is read, then written whole",
       0,
       5,
       {0xaa, 0xbb},
       {"00000000 00000001 00000001 00000000 00000000", "00000000 00000002 40000001 13bbaa10 00000000"},
       {"01000000 01000000 00000000 00000000", "02000000 01000040 10aabb13 00000000"}},
  };
  startSim();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Word 4 to 7 is what the partial write must read and merge: it keeps 0x10 and 0x13. Refilled
    // for each case, because the write at 8 and the one at 5 change the memory.
    mem->poke(0, Datagram{0, 0, 0, 0, 0x10, 0x11, 0x12, 0x13});
    mem->poke(0x100, Datagram{0x78, 0x56, 0x34, 0x12});
    // The log grows over all cases; the requests of this one start at this index.
    size_t before = requests().size();
    {
      // A new client for each case makes the identifiers start at 1 again, as the literals expect.
      // With no retries, a resent request cannot add to the log.
      Client c(GetParam(), port(), SIM_TIMEOUT_US, 0, k.vc);
      if (k.written.empty()) {
        EXPECT_EQ(c.read(k.off, 4), Datagram({0x78, 0x56, 0x34, 0x12}));
      } else {
        c.write(k.off, k.written);
        EXPECT_EQ(mem->peek(k.off, k.written.size()), k.written);
      }
    }
    std::vector<Datagram> reqs = requests();
    std::vector<std::string> got;
    for (size_t i = before; i < reqs.size(); ++i)
      got.push_back(toHex(reqs[i]));
    std::vector<std::string> expected = wire.v1() ? k.v1 : k.v2;
    // The literals are spaced for reading; toHex() gives the digits without spaces.
    for (std::string &hex : expected)
      hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_P(SimClient, LongReadsSplitIntoTransactionsOfAtMost256Words)
{
  startSim();
  Client c(GetParam(), port());
  mem->poke(0, pattern(4096, 3));
  // Bytes 2 to 2001 touch words 0 to 500. These 501 words are read as 256 and 245, and the count
  // fields hold one less each: 255 and 244.
  EXPECT_EQ(mem->peek(2, 2000), c.read(2, 2000));
  // Counts the call, not its transactions: two requests went out for this one read.
  EXPECT_EQ(c.addr->getNumReads(), 1u);
  std::vector<Datagram> reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  size_t at = wire.headerBytes();
  EXPECT_EQ(wire.wordAt(reqs[0], at - 4) & 0x3fffffff, 0u);
  EXPECT_EQ(wire.wordAt(reqs[0], at), 255u);
  EXPECT_EQ(wire.wordAt(reqs[1], at - 4) & 0x3fffffff, 256u);
  EXPECT_EQ(wire.wordAt(reqs[1], at), 244u);
  EXPECT_EQ(wire.tidOf(reqs[0]), 1u);
  EXPECT_EQ(wire.tidOf(reqs[1]), 2u);
}

TEST_P(SimClient, MaskedWritesKeepTheMaskedBitsAndTheNeighbours)
{
  startSim();
  Client c(GetParam(), port());
  struct Case {
    // Single bytes receive both masks: at offset 7, 0x0f and 0xf0 together keep all eight bits, so
    // the byte must not change. The last case has its two masked bytes in different transactions.
    uint64_t off;
    unsigned n;
    uint8_t msk1, mskn;
  } cases[] = {{7, 1, 0x0f, 0xf0}, {0, 4, 0x00, 0xc0}, {5, 2, 0x00, 0x00}, {1, 6, 0x03, 0x80},
               {4, 1, 0x01, 0x00}, {3, 1, 0x00, 0x7e}, {8, 4, 0xff, 0x00}, {3, 1026, 0x81, 0x18}};
  unsigned seed = 100;
  for (const Case &k : cases) {
    SCOPED_TRACE("offset " + std::to_string(k.off) + ", " + std::to_string(k.n) + " bytes");
    mem->poke(0, pattern(4096, seed++));
    Datagram expected = image();
    Datagram data = pattern(k.n, seed++);
    c.write(k.off, data, k.msk1, k.mskn);
    for (unsigned i = 0; i < k.n; ++i) {
      uint8_t keep = (i == 0 ? k.msk1 : 0) | (i == k.n - 1 ? k.mskn : 0);
      uint8_t &e = expected[k.off + i];
      e = static_cast<uint8_t>((e & keep) | (data[i] & ~keep));
    }
    // Comparing the whole image also catches damage to neighbours within the merged words.
    EXPECT_TRUE(expected == image());
  }
}

TEST_P(SimClient, PartialWriteReadsOnceAndWritesOneWord)
{
  startSim();
  Client c(GetParam(), port());
  mem->poke(4, Datagram{0x10, 0x11, 0x12, 0x13});
  c.write(5, Datagram{0xaa, 0xbb});
  EXPECT_EQ(mem->peek(4, 4), Datagram({0x10, 0xaa, 0xbb, 0x13}));
  std::vector<Datagram> reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests have the same size for different reasons: the read has a count and a closing
  // word, the write one data word and a closing word.
  EXPECT_EQ(reqs[0].size(), wire.headerBytes() + 8) << "a read of one word";
  EXPECT_EQ(reqs[1].size(), wire.headerBytes() + 8) << "a write of one word";
  // The read that fetches the word for merging counts as a read of its own.
  EXPECT_EQ(c.addr->getNumReads(), 1u);
  EXPECT_EQ(c.addr->getNumWrites(), 1u);
}

TEST_P(SimClient, ChannelsOfOneStackWorkSideBySide)
{
  startSim();
  Client c(GetParam(), port(), SIM_TIMEOUT_US, STALL_PROOF_RETRIES, 1);
  c.add("other", GetParam(), port(), SIM_TIMEOUT_US, STALL_PROOF_RETRIES, 2);
  Path other = c.dev->findByName("other");
  // Both children use the same peer port, so their addresses must share one multiplexer object;
  // the channel number is what separates their replies.
  EXPECT_EQ(boost::dynamic_pointer_cast<CTKVPort>(c.addr->getProtoStack())->getProtoModAsTKVMux(),
            boost::dynamic_pointer_cast<CTKVPort>(
                boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(c.dev->getAddress("other"))->getProtoStack())
                ->getProtoModAsTKVMux());
  auto work = [&](Path p, uint64_t base, unsigned seed) {
    for (unsigned i = 0; i < 100; ++i) {
      Datagram d = pattern(1 + (i * 7) % 40, seed + i);
      // Slots are 64 bytes apart and a write reaches at most 3 + 40 bytes into its slot. A thread
      // stays within 1024 bytes of its base, so the two never touch each other's data.
      uint64_t off = base + (i % 16) * 64 + i % 4;
      c.write(off, d, 0, 0, p);
      EXPECT_EQ(c.read(off, static_cast<unsigned>(d.size()), p), d);
    }
  };
  std::thread t1(work, c.path, 0, 1000);
  std::thread t2(work, other, 8192, 2000);
  t1.join();
  t2.join();
  bool sawVc[3] = {false, false, false};
  for (const Datagram &d : requests()) {
    uint8_t vc = d.at(wire.vcAt());
    // Also guards the array index on the next line. Entry 0 is there just to let the channel
    // number be the index.
    ASSERT_TRUE(vc == 1 || vc == 2);
    sawVc[vc] = true;
    if (wire.v1()) {
      EXPECT_EQ(d[0], vc) << "the channel word carries the same VC";
    }
  }
  EXPECT_TRUE(sawVc[1] && sawVc[2]);
}

TEST_P(SimClient, OneAddressSerialisesItsCallers)
{
  startSim();
  Client c(GetParam(), port());
  // Unaligned, masked writes read first: interleaved transactions of two
  // callers would mix up replies or merge stale words.
  auto work = [&](uint64_t base, unsigned seed) {
    for (unsigned i = 0; i < 100; ++i) {
      // At least two bytes long, so the first and last byte are distinct and each has one mask. At
      // most 3 + 10 bytes of a 16-byte slot are used.
      Datagram d = pattern(2 + i % 9, seed + i);
      uint64_t off = base + (i % 8) * 16 + i % 4;
      Datagram expected = d;
      // The old bytes come straight from the mapped memory. That works because no other thread
      // writes to this range, so they cannot change before the write.
      Datagram old = mem->peek(off, d.size());
      expected.front() = static_cast<uint8_t>((old.front() & 0x01) | (d.front() & ~0x01));
      expected.back() = static_cast<uint8_t>((old.back() & 0x80) | (d.back() & ~0x80));
      c.write(off, d, 0x01, 0x80);
      EXPECT_EQ(mem->peek(off, d.size()), expected);
      EXPECT_EQ(c.read(off, static_cast<unsigned>(d.size())), expected);
    }
  };
  std::thread t1(work, 0, 1);
  std::thread t2(work, 4096, 2);
  t1.join();
  t2.join();
  // Two threads with 100 writes each; the merge reads do not count here.
  EXPECT_EQ(c.addr->getNumWrites(), 200u);
}

TEST_P(SimClient, BadStatusFromTheSimulatorRaisesAndWritesNothing)
{
  startSim({"--bad-status", "0x100:0x1ff:5"});
  Client c(GetParam(), port(), SIM_TIMEOUT_US, 0);
  Datagram before = image();
  expectErrorThat<BadStatusError>(
      [&] {
        // Covers 0x1fc to 0x203, so the second word lies outside the failing range. The request
        // still fails as a whole, with its own start offset in the error, and neither word is
        // written.
        c.write(0x1fc, Datagram{1, 2, 3, 4, 5, 6, 7, 8});
      },
      [&](BadStatusError &e) {
        EXPECT_EQ(e.getInfo(), badStatusText("writing TKV", port(), 0x1fc, 5));
        EXPECT_EQ(e.status_, 5);
      });
  EXPECT_TRUE(before == image());
  Datagram d(4);
  expectErrorThat<BadStatusError>([&] { readTail(c.path, 4, d.data(), 0x100); },
                                  [&](BadStatusError &e) {
                                    EXPECT_EQ(e.getInfo(), badStatusText("reading TKV", port(), 0x100, 5));
                                    EXPECT_EQ(e.status_, 5);
                                  });
  // The first word past the range: the error leaves the client usable and addresses outside the
  // range unaffected.
  EXPECT_EQ(mem->peek(0x200, 4), c.read(0x200, 4));
}

TEST_P(SimClient, TruncatedRepliesAreRefused)
{
  startSim({"--truncate-replies", "4"});
  Client c(GetParam(), port(), SIM_TIMEOUT_US, 0);
  // The client prints about a truncated read; the text is thrown away here, as the raw-peer test
  // checks it.
  testing::internal::CaptureStdout();
  expectError<IOError>([&] { c.read(0, 4); }, "Received message truncated");
  testing::internal::GetCapturedStdout();
  expectError<IOError>([&] { c.write(0, Datagram{1, 2, 3, 4}); }, "read return value didn't match buffer size");
  EXPECT_EQ(c.addr->getNumReads(), 0u);
  EXPECT_EQ(c.addr->getNumWrites(), 0u);
}

TEST_P(SimClient, RepliesWithForeignIdentifiersFirstAreSkipped)
{
  startSim({"--foreign-tid-first"});
  Client c(GetParam(), port());
  mem->poke(0, pattern(1024, 5));
  for (unsigned i = 0; i < 20; ++i)
    EXPECT_EQ(mem->peek(i * 8, 12), c.read(i * 8, 12));
  EXPECT_EQ(c.addr->getNumRetries(), 0u);
}

TEST_P(SimClient, RetriesUnderLossGiveCorrectValues)
{
  // Under heavier sustained loss the adaptive time-out grows up to its
  // ceiling: each expiry adds about 11 %, each reply takes off only 1/64.
  startSim({"--drop-requests", "0.05", "--drop-replies", "0.05", "--seed", "7"});
  // An attempt gets through with probability 0.95 x 0.95, so about one in ten is lost; 30 retries
  // make a failed operation practically impossible.
  Client c(GetParam(), port(), 1000, 30);
  mem->poke(0, pattern(8192, 9));
  for (unsigned i = 0; i < 100; ++i) {
    Datagram d = pattern(1 + i % 23, 50 + i);
    uint64_t off = (i * 37) % 4096;
    c.write(off, d, 0, 0);
    // Looks at the memory directly, so a write whose reply was lost and which was therefore sent
    // again is checked for its effect as well.
    EXPECT_EQ(mem->peek(off, d.size()), d);
    EXPECT_EQ(c.read(off, static_cast<unsigned>(d.size())), d);
  }
  // Makes sure that losses really happened and the values above were obtained through retries.
  EXPECT_GT(c.addr->getNumRetries(), 0u);
}

TEST_P(SimClient, LateReplyToAnEarlierAttemptCompletesTheTransaction)
{
  // Replies come after the first wait (4 x 500us) has expired.
  startSim({"--delay-us", "3000"});
  // The first wait is 2000 us and the reply takes 3000 us, so a retry goes out before the first
  // attempt's reply arrives. As both attempts carry the same identifier, that reply completes the
  // read.
  Client c(GetParam(), port(), 500, 5);
  mem->poke(0, pattern(256, 11));
  for (unsigned i = 0; i < 10; ++i)
    EXPECT_EQ(mem->peek(i * 4, 4), c.read(i * 4, 4));
  EXPECT_GT(c.addr->getNumRetries(), 0u);
}

TEST_P(SimClient, DuplicatedReplyDoesNotCostTheNextTransactionARetry)
{
  startSim({"--duplicate-replies", "1"});
  Client c(GetParam(), port(), SIM_TIMEOUT_US, 3);
  mem->poke(0, pattern(1024, 12));
  for (unsigned i = 0; i < 30; ++i) {
    EXPECT_EQ(mem->peek(i * 4, 8), c.read(i * 4, 8));
    // Let the duplicate arrive and wait in the channel's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The leftover duplicate carries the previous identifier. It must be discarded without using up
  // the next transaction's wait.
  EXPECT_EQ(c.addr->getNumRetries(), 0u);
}

TEST_P(SimClient, ReadRecoversPromptlyWhenTheSimulatorComesBack)
{
  startSim();
  Client c(GetParam(), port(), 1000, 3);
  mem->poke(0, Datagram{1, 2, 3, 4});
  EXPECT_EQ(c.read(0, 4), Datagram({1, 2, 3, 4}));
  // Kept while the simulator is still running, for the error text after it has stopped.
  const uint16_t simPort = port();
  sim->stop();
  expectError<IOError>([&] { c.read(0, 4); }, unanswered("No response -- timeout", simPort, 3, 1000));
  sim->restart();
  Clock::time_point back = Clock::now();
  bool ok = false;
  // Reads may still fail while the simulator comes up, so errors just lead to another try. The
  // limit of 3 s is longer than the one checked below, so a slow recovery is reported as slow and
  // not as missing.
  while (!ok && Clock::now() - back < std::chrono::seconds(3)) {
    try {
      ok = c.read(0, 4) == Datagram({1, 2, 3, 4});
    } catch (IOError &) {
    }
  }
  EXPECT_TRUE(ok);
  // Fails if the adaptive time-out had stayed long after the outage and delayed the first good
  // read.
  EXPECT_LT(Clock::now() - back, std::chrono::seconds(1));
}

TEST_P(SimClient, SteadyTransactionsDoNotTouchTheHeap)
{
  startSim();
  Client c(GetParam(), port());
  Datagram buf(1024);
  // A warm-up, so that buffers and other storage allocated on first use exist before counting
  // starts. It uses the same kinds of request as the counted loop.
  for (unsigned i = 0; i < 20; ++i) {
    readTail(c.path, 1024, buf.data(), 0);
    writeTail(c.path, 7, buf.data(), 0x0f, 0xf0, 3);
  }
  unsigned retries = c.addr->getNumRetries();
  // Counts on all threads, because replies are also handled on threads other than the caller's.
  // The loop calls readTail() and writeTail() with one fixed buffer, as the Client helpers would
  // allocate a Datagram for each read.
  startCountingNews(ALL_THREADS);
  for (unsigned i = 0; i < 100; ++i) {
    readTail(c.path, 4, buf.data(), 16);
    readTail(c.path, 1024, buf.data(), 0);
    writeTail(c.path, 7, buf.data(), 0x0f, 0xf0, 3);
  }
  // Stopped before the expectations, whose own allocations must not be counted.
  long news = stopCountingNews();
  // A retry (the adaptive time-out shrinks towards four round trips, and a
  // loaded machine can miss that) leaves a late reply behind, for which the
  // buffer pool may grow once; transactions themselves never allocate.
  if (c.addr->getNumRetries() == retries) {
    EXPECT_EQ(news, 0);
  } else {
    EXPECT_LT(news, 30) << c.addr->getNumRetries() - retries << " retries";
  }
}

TEST_P(SimClient, RegistersOfAMemoryMappedDeviceBehindTheProtocol)
{
  startSim();
  NoQvlDev fpga = INoQvlDev::create("fpga", "127.0.0.1");
  MMIODev regs = IMMIODev::create("regs", 0x100, LE);
  regs->addAtAddress(IIntField::create("id", 32), 0x10);
  // Three bits starting at bit 5 of byte 0x21. Setting it to 2 gives 0x40, and the five bits below
  // it stay set from 0xff, which makes 0x5f.
  regs->addAtAddress(IIntField::create("mode", 3, false, 5), 0x21);
  // Four signed 12-bit elements, 4 bytes apart. Each takes one byte and half of the next, so
  // writing one needs a merge with the word in memory.
  regs->addAtAddress(IIntField::create("offs", 12, true, 0), 0x30, 4, 4);
  fpga->addAtAddress(regs, GetParam(), port());
  Dev root = IDev::create("root");
  // The extra level makes the paths run through a plain device, the network device and the
  // memory-mapped one before they reach a register.
  root->addAtAddress(fpga);

  mem->poke(0x10, Datagram{0x78, 0x56, 0x34, 0x12});
  mem->poke(0x21, Datagram{0xff});
  uint64_t id;
  ScalVal_RO idVal = IScalVal_RO::create(root->findByName("fpga/regs/id"));
  EXPECT_EQ(idVal->getVal(&id, 1), 1u);
  EXPECT_EQ(id, 0x12345678u);

  ScalVal mode = IScalVal::create(root->findByName("fpga/regs/mode"));
  mode->setVal(uint64_t(2));
  EXPECT_EQ(mem->peek(0x21, 1), Datagram({0x5f})) << "bits outside the field stay";
  ScalVal offs = IScalVal::create(root->findByName("fpga/regs/offs"));
  // In 12 bits -1 is 0xfff, stored as ff 0f, and -2048 is 0x800, stored as 00 08. Reading -2048
  // back as a 64-bit value shows that the sign is extended again.
  uint64_t values[4] = {uint64_t(-1), 2, uint64_t(-2048), 7};
  offs->setVal(values, 4);
  EXPECT_EQ(mem->peek(0x30, 16), Datagram({0xff, 0x0f, 0, 0, 2, 0, 0, 0, 0x00, 0x08, 0, 0, 7, 0, 0, 0}));
  uint64_t back[4];
  offs->getVal(back, 4);
  EXPECT_EQ(back[2], uint64_t(-2048));
}

INSTANTIATE_TEST_SUITE_P(Versions, SimClient, testing::Values(INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2),
                         versionName);

}  // namespace
