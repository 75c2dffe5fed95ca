// Batches of reads and writes against zelt-sim and memory devices: a mixed
// batch gives what the same operations one by one give, items on the same
// bytes keep their order, a dead address fails only its own items, and a
// lossy link returns no wrong value.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "hw_kit.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_api_batch.h"
#include "zelt_api_builder.h"

namespace {

const uint64_t REGS_SIZE = 256;

// One register block: 32-bit words, 16-bit halves over the same bytes, and
// signed 12-bit fields at bit 4 of every word, so that different fields
// alias each other's bytes.
MMIODev registerBlock(const char *name)
{
  MMIODev regs = IMMIODev::create(name, REGS_SIZE, LE);
  regs->addAtAddress(IIntField::create("word", 32), 0, REGS_SIZE / 4, 4);
  regs->addAtAddress(IIntField::create("half", 16), 0, REGS_SIZE / 2, 2);
  regs->addAtAddress(IIntField::create("bits", 12, true, 4), 0, REGS_SIZE / 4, 4);
  return regs;
}

// The three fields of one block, for reads and writes.
struct Block {
  std::vector<ScalVal> fields;
  explicit Block(Path base)
  {
    for (const char *f : {"word", "half", "bits"})
      fields.push_back(IScalVal::create(base->findByName(f)));
  }
};

Path memoryBlock(const char *name)
{
  MemDev mem = IMemDev::create(name, REGS_SIZE);
  mem->addAtAddress(registerBlock("regs"));
  return IPath::create(mem)->findByName("regs");
}

Path networkBlock(const char *name, INoQvlDev::ProtocolVersion version, uint16_t port,
                  unsigned timeoutUs = SIM_TIMEOUT_US, unsigned retries = STALL_PROOF_RETRIES)
{
  NoQvlDev dev = INoQvlDev::create(name, "127.0.0.1");
  dev->addAtAddress(registerBlock("regs"), version, port, timeoutUs, retries);
  return IPath::create(dev)->findByName("regs");
}

std::vector<std::string> simArgs(const ScratchDir &dir, std::vector<std::string> extra = {},
                                 uint64_t memSize = REGS_SIZE)
{
  std::vector<std::string> args{"--v2",         "0", "--v1", "0", "--mem-size", std::to_string(memSize), "--mem-file",
                                dir.file("mem")};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// One operation of a random sequence.
struct Op {
  unsigned block, field, index;
  bool write;
  uint64_t value;
};

std::vector<Op> randomOps(unsigned n, unsigned blocks, unsigned seed)
{
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  for (unsigned i = 0; i < n; ++i) {
    Op op;
    op.block = rng() % blocks;
    op.field = rng() % 3;
    // Few indices, so that items meet on the same bytes often.
    op.index = rng() % 8;
    op.write = rng() % 2;
    op.value = rng();
    ops.push_back(op);
  }
  return ops;
}

// Runs ops one by one, returning what each read gave (0 for writes).
std::vector<uint64_t> oneByOne(std::vector<Block> &blocks, const std::vector<Op> &ops)
{
  std::vector<uint64_t> got;
  for (const Op &op : ops) {
    IndexRange at(static_cast<int>(op.index));
    ScalVal &v = blocks[op.block].fields[op.field];
    uint64_t value = op.value;
    if (op.write) {
      v->setVal(&value, 1, &at);
      value = 0;
    } else {
      v->getVal(&value, 1, &at);
    }
    got.push_back(value);
  }
  return got;
}

// The same in one batch.
std::vector<uint64_t> batched(std::vector<Block> &blocks, const std::vector<Op> &ops)
{
  std::vector<uint64_t> got(ops.size());
  Batch b = IBatch::create();
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    IndexRange at(static_cast<int>(op.index));
    ScalVal &v = blocks[op.block].fields[op.field];
    if (op.write) {
      got[i] = op.value;
      b->write(v, &got[i], 1, &at);
    } else {
      b->read(v, &got[i], 1, &at);
    }
  }
  EXPECT_EQ(b->size(), ops.size());
  b->dispatch();
  EXPECT_EQ(b->size(), 0u);
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].write)
      got[i] = 0;
  return got;
}

std::vector<uint64_t> wholeImage(std::vector<Block> &blocks)
{
  std::vector<uint64_t> image;
  for (Block &b : blocks) {
    std::vector<uint64_t> words(REGS_SIZE / 4);
    b.fields[0]->getVal(words.data(), words.size());
    image.insert(image.end(), words.begin(), words.end());
  }
  return image;
}

}  // namespace

TEST(Batch, MixedItemsOnSeveralAddressesGiveWhatOneByOneGives)
{
  ScratchDir dirA, dirB;
  SimProcess simA(simArgs(dirA)), simB(simArgs(dirB));
  // Two boards (one per protocol version) and a memory device in the same
  // batch; the reference runs the same operations one by one on memory.
  std::vector<Block> batch{Block(networkBlock("a", INoQvlDev::TKV_UDP_V2, simA.port(0))),
                           Block(networkBlock("b", INoQvlDev::TKV_UDP_V1, simB.port(1))), Block(memoryBlock("local"))};
  std::vector<Block> reference{Block(memoryBlock("r0")), Block(memoryBlock("r1")), Block(memoryBlock("r2"))};
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<Op> ops = randomOps(500, 3, 7 + round);
    EXPECT_EQ(batched(batch, ops), oneByOne(reference, ops)) << "round " << round;
  }
  EXPECT_EQ(wholeImage(batch), wholeImage(reference));
}

TEST(Batch, ItemsOnTheSameBytesKeepTheirOrder)
{
  ScratchDir dir;
  SimProcess sim(simArgs(dir));
  Block net(networkBlock("net", INoQvlDev::TKV_UDP_V2, sim.port(0)));
  ScalVal word = net.fields[0], half = net.fields[1], bits = net.fields[2];
  IndexRange first(0), upper(1);
  std::vector<uint64_t> written(40), readWord(40), readHalf(40);
  std::vector<uint16_t> readBits(40);
  Batch b = IBatch::create();
  for (unsigned i = 0; i < 40; ++i) {
    written[i] = 0x10001u * (i + 1);
    // Each read sees the write before it; the half and the bit field share
    // the word's bytes, and the last item writes only the upper half.
    b->write(word, &written[i], 1, &first);
    b->read(word, &readWord[i], 1, &first);
    b->read(half, &readHalf[i], 1, &upper);
    b->read(bits, &readBits[i], 1, &first);
  }
  uint64_t top = 0xABCD;
  b->write(half, &top, 1, &upper);
  b->dispatch();
  for (unsigned i = 0; i < 40; ++i) {
    EXPECT_EQ(readWord[i], written[i]);
    EXPECT_EQ(readHalf[i], written[i] >> 16);
    EXPECT_EQ(readBits[i], static_cast<uint16_t>((written[i] >> 4) & 0xFFF));
  }
  uint64_t last = 0;
  word->getVal(&last, 1, &first);
  EXPECT_EQ(last, (0xABCDu << 16) | (written.back() & 0xFFFF));
}

TEST(Batch, ADeadAddressFailsItsOwnItemsAndTheOthersComplete)
{
  ScratchDir dir;
  SimProcess sim(simArgs(dir));
  Block live(networkBlock("live", INoQvlDev::TKV_UDP_V2, sim.port(0)));
  RawUdpPeer silent;  // takes the requests and never answers
  Block dead(networkBlock("dead", INoQvlDev::TKV_UDP_V2, silent.port(), 2000, 1));
  Batch b = IBatch::create();
  std::vector<uint64_t> values(8, 0), got(8, 0), lost(8, 0);
  std::vector<BatchItem> deadItems, liveItems;
  IndexRange zero(0);
  deadItems.push_back(b->read(dead.fields[0], &lost[0], 1, &zero));
  for (unsigned i = 0; i < 8; ++i) {
    IndexRange at(static_cast<int>(i));
    values[i] = 100 + i;
    liveItems.push_back(b->write(live.fields[0], &values[i], 1, &at));
    deadItems.push_back(b->write(dead.fields[0], &values[i], 1, &at));
    liveItems.push_back(b->read(live.fields[0], &got[i], 1, &at));
  }
  expectError<InvalidArgError>([&] { deadItems[0]->getCount(); }, "Batch: the item has not been dispatched yet");
  EXPECT_FALSE(deadItems[0]->isDone());
  EXPECT_THROW(b->dispatch(), IOError);
  EXPECT_EQ(got, std::vector<uint64_t>({100, 101, 102, 103, 104, 105, 106, 107}));
  for (const BatchItem &i : liveItems)
    EXPECT_EQ(i->getCount(), 1u);
  for (const BatchItem &i : deadItems) {
    EXPECT_TRUE(i->isDone());
    EXPECT_TRUE(i->failed());
    EXPECT_THROW(i->check(), IOError);
  }
}

TEST(Batch, LossyLinkGivesNoWrongValueOnEitherVersion)
{
  ScratchDir dir;
  SimProcess sim(simArgs(dir,
                         {"--seed", "5", "--drop-requests", "0.2", "--drop-replies", "0.2", "--duplicate-replies",
                          "0.1", "--gap-us", "300"},
                         2 * REGS_SIZE));
  // Short time-outs keep the losses cheap; the retries bridge a stall of
  // the simulator too, which 20 at this time-out's ceiling do not.
  std::vector<Block> batch{Block(networkBlock("v2", INoQvlDev::TKV_UDP_V2, sim.port(0), 2000, STALL_PROOF_RETRIES))};
  NoQvlDev v1dev = INoQvlDev::create("v1", "127.0.0.1");
  // The V1 port shares the simulator's memory: its block lies in the
  // upper half, apart from the V2 block's bytes.
  MMIODev upper = IMMIODev::create("upper", 2 * REGS_SIZE, LE);
  upper->addAtAddress(registerBlock("regs"), REGS_SIZE);
  v1dev->addAtAddress(upper, INoQvlDev::TKV_UDP_V1, sim.port(1), 2000, STALL_PROOF_RETRIES);
  batch.push_back(Block(IPath::create(v1dev)->findByName("upper/regs")));
  std::vector<Block> reference{Block(memoryBlock("r0")), Block(memoryBlock("r1"))};
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<Op> ops = randomOps(150, 2, 40 + round);
    std::vector<uint64_t> want = oneByOne(reference, ops);
    try {
      EXPECT_EQ(batched(batch, ops), want) << "round " << round;
    } catch (ZELTError &e) {
      // A failure is a library error; the memory may then differ.
      ADD_FAILURE() << "round " << round << ": " << e.getInfo();
      return;
    }
  }
}

TEST(Batch, BatchesOnSeveralThreadsAtOnce)
{
  ScratchDir dir;
  SimProcess sim(simArgs(dir));
  Path base = networkBlock("shared", INoQvlDev::TKV_UDP_V2, sim.port(0));
  ScalVal word = IScalVal::create(base->findByName("word"));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread owns the words t*16 .. t*16+15.
      for (unsigned round = 0; round < 5; ++round) {
        std::vector<uint64_t> values(16), got(16);
        Batch b = IBatch::create();
        for (unsigned i = 0; i < 16; ++i) {
          IndexRange at(static_cast<int>(t * 16 + i));
          values[i] = (t << 24) | (round << 16) | i;
          b->write(word, &values[i], 1, &at);
          b->read(word, &got[i], 1, &at);
        }
        b->dispatch();
        wrong[t] += values != got;
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Batch, FormsOfTheItemsMatchGetValAndSetVal)
{
  Block mem(memoryBlock("forms"));
  ScalVal word = mem.fields[0], bits = mem.fields[2];
  IndexRange some(2, 4), seven(7), twelve(12);
  Batch b = IBatch::create();
  uint32_t w32[3] = {0x11111111, 0x22222222, 0x33333333};
  b->write(word, w32, 3, &some);
  b->write(bits, static_cast<uint64_t>(0xFFF), &seven);  // -1 in a signed 12-bit field
  const char *texts[2] = {"5", "0x20"};
  IndexRange two(10, 11);
  b->write(word, texts, 2, &two);
  b->write(word, "77", &twelve);
  uint8_t w8[3];
  uint16_t b16[1];
  CString s[2];
  b->read(word, w8, 3, &some);
  b->read(bits, b16, 1, &seven);
  b->read(word, s, 2, &two);
  BatchItem tooSmall = b->read(word, w8, 2);
  EXPECT_THROW(b->dispatch(), InvalidArgError);
  EXPECT_EQ(std::vector<uint8_t>(w8, w8 + 3), std::vector<uint8_t>({0x11, 0x22, 0x33}));
  EXPECT_EQ(b16[0], 0xFFFF);
  EXPECT_EQ(*s[0], "5");
  EXPECT_EQ(*s[1], "0");  // an unsigned field scans decimal only
  expectError<InvalidArgError>([&] { tooSmall->check(); }, "Invalid Argument: buffer too small");
  uint64_t w12 = 0;
  word->getVal(&w12, 1, &twelve);
  EXPECT_EQ(w12, 77u);
}

// Single reads over the network, which the register client keeps in flight
// together, into every caller width and through fields whose bytes are
// converted (a half word, a signed bit field wider in the device than an
// 8-bit value); and beside them items that go as the ordinary call (a
// text, an array, a buffer too small): each gives what getVal gives.
TEST(Batch, NetworkReadsOfEveryWidthMatchGetVal)
{
  ScratchDir dir;
  SimProcess sim(simArgs(dir));
  Block net(networkBlock("net", INoQvlDev::TKV_UDP_V2, sim.port(0)));
  std::vector<uint64_t> image(REGS_SIZE / 4);
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = (0x9E3779B9u * (i + 1)) & 0xFFFFFFFF;
  net.fields[0]->setVal(image.data(), image.size());
  struct Widths {
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    bool operator==(const Widths &o) const { return u64 == o.u64 && u32 == o.u32 && u16 == o.u16 && u8 == o.u8; }
  };
  const int indices[] = {0, 5, 13};
  std::vector<Widths> want, got(3 * 3);
  Batch b = IBatch::create();
  for (ScalVal &f : net.fields)
    for (int i : indices) {
      IndexRange at(i);
      Widths w;
      f->getVal(&w.u64, 1, &at);
      f->getVal(&w.u32, 1, &at);
      f->getVal(&w.u16, 1, &at);
      f->getVal(&w.u8, 1, &at);
      want.push_back(w);
      Widths &g = got[want.size() - 1];
      b->read(f, &g.u64, 1, &at);
      b->read(f, &g.u32, 1, &at);
      b->read(f, &g.u16, 1, &at);
      b->read(f, &g.u8, 1, &at);
    }
  IndexRange three(4, 6), seven(7);
  uint32_t array[3] = {0, 0, 0};
  CString text[1];
  uint64_t small[1];
  b->read(net.fields[0], array, 3, &three);
  b->read(net.fields[0], text, 1, &seven);
  BatchItem tooSmall = b->read(net.fields[0], small, 1);
  EXPECT_THROW(b->dispatch(), InvalidArgError);
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(got[k] == want[k]) << "item " << k;
  EXPECT_EQ(std::vector<uint32_t>(array, array + 3), std::vector<uint32_t>(image.begin() + 4, image.begin() + 7));
  EXPECT_EQ(*text[0], std::to_string(image[7]));
  expectError<InvalidArgError>([&] { tooSmall->check(); }, "Invalid Argument: buffer too small");
}
