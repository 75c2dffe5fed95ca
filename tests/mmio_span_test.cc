// Cacheable arrays whose elements are bit fields or lie apart move the bytes
// that cover them as one block and pick or merge the elements on the host.
// The values read and the memory after a write equal what the element-wise
// path gives (the same array declared non-cacheable); over the network the
// block costs a few transactions instead of one or two per element.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hw_kit.h"
#include "hw_kit_dev.h"
#include "tail_request.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

Field fieldWith(const char *name, uint64_t size, IField::Cacheable c)
{
  Field f = IField::create(name, size);
  f->setCacheable(c);
  return f;
}

// Where the array lies: directly in the device, in an inner device at an
// odd offset, or as one field at an offset inside each of an array of
// devices (the devices' stride then spaces the fields).
enum Layout { DIRECT, NESTED, DEVICE_ARRAY };

struct SpanCase {
  ByteOrder order;
  uint64_t sizeBits;
  int lsBit;
  unsigned wordSwap;
  bool isSigned;
  unsigned extraStride;  // bytes between the elements beyond their size
  unsigned strideTimes;  // when not 0: the stride is this many times the size
  Layout layout;
  const char *range;  // index selection, "" for the whole array
};

std::string describe(const SpanCase &c)
{
  static const char *layouts[] = {"direct", "nested", "device array"};
  return std::string(c.order == LE ? "LE" : "BE") + ", " + std::to_string(c.sizeBits) + " bits at lsBit " +
         std::to_string(c.lsBit) + ", word swap " + std::to_string(c.wordSwap) + (c.isSigned ? ", signed" : "") +
         ", stride " + (c.strideTimes ? "x" + std::to_string(c.strideTimes) : "+" + std::to_string(c.extraStride)) +
         ", " + layouts[c.layout] + ", range '" + c.range + "'";
}

// More elements than the host-side loops take in one chunk, twice over.
const unsigned NELMS = 151;
const uint64_t REGION = 0x2000;

// A memory device with the same array placed twice, non-cacheable in the
// region at 0 and write-through cacheable in the region at REGION, over the
// same initial bytes.
class Twin {
 public:
  MemDev mem = IMemDev::create("mem", 2 * REGION);
  MMIODev root = IMMIODev::create("root", 2 * REGION);
  ScalVal loop, block;
  bool built = false;

  explicit Twin(const SpanCase &c)
  {
    mem->addAtAddress(root);
    IntField probe;
    try {
      probe = makeField(c, IField::NOT_CACHEABLE);
    } catch (const ZELTError &) {
      return;  // a combination that no field takes
    }
    const uint64_t size = probe->getSize();
    place(c, "loop", IField::NOT_CACHEABLE, 0, size);
    place(c, "block", IField::WT_CACHEABLE, REGION, size);
    loop = IScalVal::create(mem->findByName(("root/" + selection(c, "loop")).c_str()));
    block = IScalVal::create(mem->findByName(("root/" + selection(c, "block")).c_str()));
    built = true;
  }

  std::vector<uint8_t> region(uint64_t at) const
  {
    return std::vector<uint8_t>(mem->getBufp() + at, mem->getBufp() + at + REGION);
  }
  void fill(std::mt19937 &rng)
  {
    std::vector<uint8_t> b(2 * REGION);
    for (unsigned i = 0; i < REGION; i++)
      b[i] = b[REGION + i] = static_cast<uint8_t>(rng());
    writeTail(mem->findByName("root"), static_cast<unsigned>(b.size()), b.data());
  }

 private:
  static IntField makeField(const SpanCase &c, IField::Cacheable cacheable)
  {
    IntField f = IIntField::IBuilder::create()
                     ->sizeBits(c.sizeBits)
                     ->lsBit(c.lsBit)
                     ->wordSwap(c.wordSwap)
                     ->isSigned(c.isSigned)
                     ->build("x");
    f->setCacheable(cacheable);
    return f;
  }

  static std::string selection(const SpanCase &c, const char *name)
  {
    std::string top = std::string(name) + "/";
    switch (c.layout) {
      case DIRECT:
        return top + "x" + c.range;
      case NESTED:
        return top + "in/x" + c.range;
      default:
        return top + "in" + c.range + "/x";
    }
  }

  void place(const SpanCase &c, const char *name, IField::Cacheable cacheable, uint64_t at, uint64_t size)
  {
    MMIODev top = IMMIODev::create(name, REGION, c.order);
    const uint64_t stride = c.strideTimes ? c.strideTimes * size : size + c.extraStride;
    if (c.layout == DIRECT) {
      top->addAtAddress(makeField(c, cacheable), 3, NELMS, stride);
    } else if (c.layout == NESTED) {
      MMIODev in = IMMIODev::create("in", 0x1000, c.order);
      in->addAtAddress(makeField(c, cacheable), 1, NELMS, stride);
      top->addAtAddress(in, 0x101);
    } else {
      // The field at byte 1 of each device: the devices' stride leaves gaps.
      MMIODev in = IMMIODev::create("in", size + 1, c.order);
      in->setCacheable(cacheable);
      in->addAtAddress(makeField(c, cacheable), 1);
      top->addAtAddress(in, 2, NELMS, size + 1 + c.extraStride);
    }
    root->addAtAddress(top, at);
  }
};

long firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i])
      return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

std::vector<SpanCase> spanCases()
{
  std::vector<SpanCase> cases;
  const uint64_t widths[] = {1, 3, 8, 12, 16, 20, 33, 64};
  const char *ranges[] = {"", "[4-137]", "[6]"};
  for (ByteOrder order : {LE, BE})
    for (uint64_t bits : widths)
      for (int lsBit : {0, 4, 7})
        for (unsigned swap : {0u, 2u, 4u})
          for (bool isSigned : {false, true})
            for (unsigned extra : {0u, 1u, 5u})
              for (Layout layout : {DIRECT, NESTED, DEVICE_ARRAY})
                for (const char *range : ranges) {
                  if (layout == DEVICE_ARRAY && extra == 5)
                    continue;  // one gap case is enough there
                  cases.push_back(SpanCase{order, bits, lsBit, swap, isSigned, extra, 0, layout, range});
                }
  // Fields alone in 16-, 32- and 64-bit registers: strides of 2, 4 and 8
  // times their size.
  for (ByteOrder order : {LE, BE})
    for (uint64_t bits : widths)
      for (int lsBit : {0, 4})
        for (bool isSigned : {false, true})
          for (unsigned times : {2u, 4u, 8u})
            for (const char *range : ranges)
              if (times < 8 || bits <= 16)
                cases.push_back(SpanCase{order, bits, lsBit, 0, isSigned, 0, times, DIRECT, range});
  return cases;
}

}  // namespace

TEST(MMIOSpan, BlockPathEqualsElementWisePath)
{
  std::mt19937 rng(7);
  unsigned tried = 0;
  for (const SpanCase &c : spanCases()) {
    Twin t(c);
    if (!t.built)
      continue;
    ++tried;
    SCOPED_TRACE(describe(c));
    const unsigned n = t.loop->getNelms();
    ASSERT_EQ(n, t.block->getNelms());

    // Writes: every byte of the device the same, in the fields, between
    // them and around them.
    t.fill(rng);
    std::vector<uint64_t> values(n);
    for (uint64_t &v : values)
      v = (static_cast<uint64_t>(rng()) << 32) | rng();
    std::vector<uint64_t> copy = values;
    ASSERT_EQ(t.loop->setVal(values.data(), n), n);
    ASSERT_EQ(t.block->setVal(copy.data(), n), n);
    ASSERT_EQ(firstDifference(t.region(0), t.region(REGION)), -1) << "first byte that differs";

    // Reads: the same values, over bytes that were not written by a field.
    t.fill(rng);
    std::vector<uint64_t> viaLoop(n), viaBlock(n, 0xdeadbeef);
    ASSERT_EQ(t.loop->getVal(viaLoop.data(), n), n);
    ASSERT_EQ(t.block->getVal(viaBlock.data(), n), n);
    ASSERT_EQ(viaLoop, viaBlock);
    // Into narrower caller values: the low bytes of the same values.
    if (c.sizeBits <= 32) {
      std::vector<uint32_t> narrow(n);
      ASSERT_EQ(t.block->getVal(narrow.data(), n), n);
      ASSERT_EQ(narrow, std::vector<uint32_t>(viaLoop.begin(), viaLoop.end()));
    }
    if (c.sizeBits <= 16) {
      std::vector<uint16_t> narrow(n);
      ASSERT_EQ(t.block->getVal(narrow.data(), n), n);
      ASSERT_EQ(narrow, std::vector<uint16_t>(viaLoop.begin(), viaLoop.end()));
    }
  }
  EXPECT_GT(tried, 1000u) << "the table lost its cases";
}

// An MMIO device "d" of 0x40 bytes on a recording device, with a cacheable
// array "x" of four 2-byte elements at 0x10, stride 4.
class MMIOSpanRequests : public ::testing::Test {
 protected:
  RecordingDevH log = RecordingDev::create("log", 0x1000);
  MMIODev d = IMMIODev::create("d", 0x40);
  uint8_t buf[64];

  void SetUp() override
  {
    log->fillWithOffsets();
    log->addAtAddress(d, 1);
    memset(buf, 0, sizeof(buf));
    d->addAtAddress(fieldWith("x", 2, IField::WT_CACHEABLE), 0x10, 4, 4);
  }
};

TEST_F(MMIOSpanRequests, SpacedElementsGoAsTheirCoveringSpan)
{
  Path p = log->findByName("d/x[1-3]");
  EXPECT_EQ(readTail(p, 2, buf), 6u);
  ASSERT_EQ(log->log.size(), 1u);
  EXPECT_EQ(log->log[0].off, 0x14u);
  EXPECT_EQ(log->log[0].nbytes, 10u) << "from the first element's start to the last one's end";
  // Each element from its own place in the span, packed in the caller's buffer.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0x14, 0x15, 0x18, 0x19, 0x1c, 0x1d}));
}

TEST_F(MMIOSpanRequests, SpacedWriteReadsTheSpanAndWritesItBackWhole)
{
  Path p = log->findByName("d/x[1-3]");
  uint8_t src[6] = {0xa1, 0xa2, 0xb1, 0xb2, 0xc1, 0xc2};
  EXPECT_EQ(writeTail(p, 2, src, 0x0f, 0x00), 6u);
  ASSERT_EQ(log->log.size(), 2u);
  EXPECT_FALSE(log->log[0].isWrite);
  EXPECT_TRUE(log->log[1].isWrite);
  // The write reaches to the end of the last element's stride, inside the
  // device; no masks travel with it.
  EXPECT_EQ(log->log[1].off, 0x14u);
  EXPECT_EQ(log->log[1].nbytes, 12u);
  EXPECT_EQ(log->log[1].msk1, 0u);
  EXPECT_EQ(log->log[1].mskn, 0u);
}

TEST_F(MMIOSpanRequests, SingleElementKeepsItsOwnRequest)
{
  Path p = log->findByName("d/x[2]");
  EXPECT_EQ(writeTail(p, 2, buf, 0x0f, 0x00), 2u);
  ASSERT_EQ(log->log.size(), 1u);
  EXPECT_EQ(log->log[0].off, 0x18u);
  EXPECT_EQ(log->log[0].nbytes, 2u);
  EXPECT_EQ(log->log[0].msk1, 0x0fu);
}

TEST_F(MMIOSpanRequests, NonCacheableNeighbourInTheGapKeepsElementsApart)
{
  // A register with side effects between two elements is never read or
  // rewritten behind its back.
  d->addAtAddress(fieldWith("fifo", 2, IField::NOT_CACHEABLE), 0x16);
  Path p = log->findByName("d/x");
  EXPECT_EQ(readTail(p, 2, buf), 8u);
  EXPECT_EQ(log->log.size(), 4u);
  log->log.clear();
  EXPECT_EQ(writeTail(p, 2, buf, 0x0f, 0x00), 8u);
  EXPECT_EQ(log->log.size(), 4u);
}

// Two threads write two cacheable bit-field arrays that share their words
// (bits 0-3 and 4-15): a span written back never undoes the other thread's
// fields. Each thread's reads of the shared words race with the other's
// stores into the memory device's buffer, as they would on hardware; the
// words are plain memory, which ThreadSanitizer reports.
TEST(MMIOSpan, ConcurrentWritersOfNeighbouringFieldsKeepEachOthersBits)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reads of a memory device's words race with another thread's stores into them";
#endif
  const unsigned n = 256, rounds = 2000;
  std::atomic<unsigned> lost{0};
  MemDev mem = IMemDev::create("mem", 4 * n);
  MMIODev regs = IMMIODev::create("regs", 4 * n, LE);
  regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(4)->build("lo"), 0, n, 4);
  regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->build("hi"), 0, n, 4);
  mem->addAtAddress(regs);
  auto writer = [&](const char *name, unsigned mask) {
    ScalVal v = IScalVal::create(mem->findByName((std::string("regs/") + name).c_str()));
    std::vector<uint32_t> values(n), back(n);
    for (unsigned r = 1; r <= rounds; r++) {
      for (unsigned i = 0; i < n; i++)
        values[i] = (r * 7 + i) & mask;
      v->setVal(values.data(), n);
      // Only this thread writes these fields: they read back as written.
      v->getVal(back.data(), n);
      if (back != values)
        lost++;
    }
  };
  std::thread a(writer, "lo", 0xfu), b(writer, "hi", 0xfffu);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0u) << "rounds whose fields another thread's write undid";
  for (unsigned i = 0; i < n; i++) {
    uint32_t word;
    memcpy(&word, mem->getBufp() + 4 * i, 4);
    ASSERT_EQ(word & 0xf, (rounds * 7 + i) & 0xf) << "element " << i;
    ASSERT_EQ((word >> 4) & 0xfff, (rounds * 7 + i) & 0xfff) << "element " << i;
  }
}

// ---------------------------------------------------------------- against zelt-sim

// 1024 signed 12-bit fields at bit 4 of consecutive 32-bit words, cacheable,
// on zelt-sim: a whole write reads and writes the 4 KiB as transactions of
// 256 words, a whole read reads them; the bits outside the fields stay.
class SpanOverNetwork : public ::testing::TestWithParam<INoQvlDev::ProtocolVersion> {
 protected:
  static constexpr unsigned N = 1024, MEM_BYTES = 8192;
  ScratchDir dir;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<MappedFile> mem;
  NoQvlDev dev = INoQvlDev::create("fpga", "127.0.0.1");
  ScalVal fields;

  void SetUp() override
  {
    sim.reset(new SimProcess({GetParam() == INoQvlDev::TKV_UDP_V1 ? "--v1" : "--v2", "0", "--mem-size",
                              std::to_string(MEM_BYTES), "--mem-file", dir.file("mem"), "--log", dir.file("log")}));
    mem.reset(new MappedFile(dir.file("mem")));
    MMIODev regs = IMMIODev::create("regs", MEM_BYTES, LE);
    IntField f = IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true)->build("f");
    regs->addAtAddress(f, 0, N, 4);
    dev->addAtAddress(regs, GetParam(), sim->port(0), SIM_TIMEOUT_US, 3);
    fields = IScalVal::create(dev->findByName("regs/f"));
  }
  size_t datagrams() const { return simLogDatagrams(dir.file("log"), false).size(); }
};

TEST_P(SpanOverNetwork, WholeArrayTakesAFewTransactions)
{
  Datagram before(MEM_BYTES);
  for (size_t i = 0; i < before.size(); i++)
    before[i] = static_cast<uint8_t>(i * 7 + 3);
  mem->poke(0, before);

  std::vector<uint64_t> values(N);
  for (unsigned i = 0; i < N; i++)
    values[i] = static_cast<uint64_t>(static_cast<int64_t>(i) - 512);
  size_t sent = datagrams();
  ASSERT_EQ(fields->setVal(values.data(), N), N);
  EXPECT_EQ(datagrams() - sent, 8u) << "four reads and four writes of 256 words";

  Datagram after = mem->peek(0, MEM_BYTES);
  for (unsigned i = 0; i < N; i++) {
    uint32_t was, now;
    memcpy(&was, &before[4 * i], 4);
    memcpy(&now, &after[4 * i], 4);
    ASSERT_EQ(now & ~0xfff0u, was & ~0xfff0u) << "bits around field " << i;
    ASSERT_EQ((now >> 4) & 0xfff, values[i] & 0xfff) << "field " << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 4 * N, after.end()),
            std::vector<uint8_t>(before.begin() + 4 * N, before.end()));

  sent = datagrams();
  std::vector<int64_t> back(N);
  ASSERT_EQ(fields->getVal(reinterpret_cast<uint64_t *>(back.data()), N), N);
  EXPECT_EQ(datagrams() - sent, 4u);
  for (unsigned i = 0; i < N; i++)
    ASSERT_EQ(back[i], static_cast<int64_t>(i) - 512) << "field " << i;
}

TEST_P(SpanOverNetwork, SingleFieldSendsWhatItSentBefore)
{
  // One masked write: the word read for the merge, then the word written.
  size_t sent = datagrams();
  uint64_t v = 5;
  IndexRange seventh(7);
  fields->setVal(&v, 1, &seventh);
  EXPECT_EQ(datagrams() - sent, 2u);
  sent = datagrams();
  fields->getVal(&v, 1, &seventh);
  EXPECT_EQ(datagrams() - sent, 1u);
  EXPECT_EQ(v, 5u);
}

INSTANTIATE_TEST_SUITE_P(Versions, SpanOverNetwork, ::testing::Values(INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2),
                         [](const ::testing::TestParamInfo<INoQvlDev::ProtocolVersion> &i) {
                           return std::string(i.param == INoQvlDev::TKV_UDP_V1 ? "v1" : "v2");
                         });

// A write-only field's bytes are not read to be written back: its elements
// keep their own requests.
TEST_F(MMIOSpanRequests, WriteOnlyFieldsAreWrittenElementByElement)
{
  d->addAtAddress(IIntField::IBuilder::create()->sizeBits(16)->mode(IIntField::WO)->build("w"), 0x20, 3, 4);
  EXPECT_EQ(writeTail(log->findByName("d/w"), 2, buf), 6u);
  ASSERT_EQ(log->log.size(), 3u);
  for (const RecordingDev::Request &r : log->log)
    EXPECT_TRUE(r.isWrite);
}
