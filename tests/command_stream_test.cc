// Commands (executed with their parent device's path) and streams (byte
// transfers through a path, served here by a memory device).
#include <gtest/gtest.h>

#include "expect_error.h"
#include "value_hierarchy.h"
#include "zelt_command.h"
#include "zelt_sequence_command.h"

namespace {

// Writes 0x5a into its sibling "reg", records the path it received (without
// keeping it: that would make the hierarchy own itself), then changes it.
class PokeSibling : public CCommandImpl {
 public:
  // The recording fields are mutable because executeCommand() is const; the tests read them back
  // through the handle they keep.
  mutable int calls = 0;
  mutable std::string seenText;
  mutable bool seenEmpty = false;
  // A raw pointer, so it owns nothing; it serves only for an identity comparison and must not be
  // dereferenced later.
  mutable const IHub *seenOrigin = nullptr;

  PokeSibling(Key &k, const char *name) : CCommandImpl(k, name) {}
  void executeCommand(Path parent) const override
  {
    // Counting and recording come before the lookup below, which throws when there is no "reg", so
    // a failed run still leaves its traces.
    ++calls;
    seenText = parent->toString();
    seenEmpty = parent->empty();
    seenOrigin = parent->origin().get();
    IScalVal::create(parent->findByName("reg"))->setVal(uint64_t(0x5a));
    // Reached only after a successful write. If runs shared one path, the second would start from
    // the shortened one and record something other than "/mmio".
    parent->up();
  }
};
typedef boost::shared_ptr<PokeSibling> PokeSiblingH;

TEST(Command, BaseCommandFailsWhenExecuted)
{
  Dev dev = IDev::create("dev");
  CommandField f = ICommandField::create("cmd");
  EXPECT_EQ(f->getSize(), 1u);
  dev->addAtAddress(f);
  Command c = ICommand::create(dev->findByName("cmd"));
  EXPECT_STREQ(c->getName(), "cmd");
  EXPECT_THROW(c->execute(), InterfaceNotImplementedError);
}

TEST(Command, DerivedCommandGetsItsParentsPathAndReachesSiblings)
{
  MemHierarchy hw(LE);
  // The typed handle stays with the test, as the recorded fields cannot be reached through the
  // Command interface.
  PokeSiblingH cmd = CShObj::create<PokeSiblingH>("poke");
  hw.mmio->addAtAddress(cmd, 0);
  // At offset 4, apart from the command's own offset 0, so 0x5a in byte 4 can only come from a
  // write to "reg".
  hw.mmio->addAtAddress(IIntField::create("reg", 8), 4);
  Command c = ICommand::create(hw.path("mmio/poke"));
  c->execute();
  EXPECT_EQ(cmd->seenText, "/mmio");
  EXPECT_EQ(hw.peek(4, 1)[0], 0x5a);

  // The command changed the path it got; the next one gets a fresh copy.
  c->execute();
  EXPECT_EQ(cmd->calls, 2);
  EXPECT_EQ(cmd->seenText, "/mmio");
}

TEST(Command, TopLevelCommandGetsAnEmptyPathFromItsDevice)
{
  Dev dev = IDev::create("dev");
  PokeSiblingH cmd = CShObj::create<PokeSiblingH>("poke");
  dev->addAtAddress(cmd);
  Command c = ICommand::create(dev->findByName("poke"));
  EXPECT_THROW(c->execute(), NotFoundError);  // no sibling reg here
  EXPECT_EQ(cmd->calls, 1);
  EXPECT_TRUE(cmd->seenEmpty);
  // Hub(dev) converts to the type of the recorded pointer first, so that both sides compare as the
  // same base class.
  EXPECT_EQ(cmd->seenOrigin, Hub(dev).get());
}

TEST(Command, SequenceStopsAtTheFirstFailingWriteAndKeepsTheWritesBeforeIt)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IIntField::create("a", 8), 0);
  hw.mmio->addAtAddress(IIntField::create("ro", 8, false, 0, IIntField::RO), 1);
  hw.mmio->addAtAddress(IIntField::create("b", 8), 2);
  // Entries run in order: a becomes 1, "nothing" is not found, and b never gets its 3, which
  // leaves the bytes 1, 0, 0.
  hw.mmio->addAtAddress(CSequenceCommandImpl::create("missing", {{"a", 1, 0}, {"nothing", 2, 0}, {"b", 3, 0}}), 4);
  // Writes 4 to a rather than 1, so the second check cannot pass on what the first sequence left
  // behind.
  hw.mmio->addAtAddress(CSequenceCommandImpl::create("readonly", {{"a", 4, 0}, {"ro", 5, 0}, {"b", 6, 0}}), 5);
  EXPECT_THROW(ICommand::create(hw.path("mmio/missing"))->execute(), NotFoundError);
  EXPECT_EQ(hw.peek(0, 3), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_THROW(ICommand::create(hw.path("mmio/readonly"))->execute(), InterfaceNotImplementedError);
  EXPECT_EQ(hw.peek(0, 3), (std::vector<uint8_t>{4, 0, 0}));
}

// A 16-byte memory device holding a field "s" served as a stream.
class StreamTest : public ::testing::Test {
 protected:
  MemDev mem = IMemDev::create("mem", 16);
  Stream s;

  void SetUp() override
  {
    mem->addAtAddress(IField::create("s", 16));
    // getBufp() gives read-only access; the cast lets the test fill the memory without using the
    // stream under test. Byte i holds i, so a value read tells its offset.
    uint8_t *b = const_cast<uint8_t *>(mem->getBufp());
    for (unsigned i = 0; i < 16; ++i)
      b[i] = uint8_t(i);
    s = IStream::create(mem->findByName("s"));
  }
};

TEST_F(StreamTest, ReadCopiesFromTheOffset)
{
  uint8_t out[4] = {};
  // 12 + 4 = 16 ends exactly at the end of the device; offset 13 below would need a 17th byte.
  EXPECT_EQ(s->read(out, 4, TIMEOUT_NONE, 12), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{12, 13, 14, 15}));
  expectError<ConfigurationError>([&] { s->read(out, 4, TIMEOUT_NONE, 13); }, "MemAddress: read out of range");
}

TEST_F(StreamTest, WriteStoresAllBytesAtTheStart)
{
  uint8_t in[3] = {0xaa, 0xbb, 0xcc};
  EXPECT_EQ(s->write(in, 3, TIMEOUT_INDEFINITE), 3);
  // The fourth byte still holds its initial 3, which shows that the write stopped after three
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(mem->getBufp(), mem->getBufp() + 4), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 3}));
}

TEST(Stream, OffsetsOfTheLevelsOnThePathApply)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IField::create("fifo", 8), 0x30);
  hw.poke(0x30, {1, 2, 3, 4, 5, 6, 7, 8});
  Stream s = IStream::create(hw.path("mmio/fifo"));
  uint8_t out[2];
  // Device offset 0x30 plus stream offset 5 is 0x35, where the sixth byte poked, 6, lies.
  EXPECT_EQ(s->read(out, 2, TIMEOUT_NONE, 5), 2);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 7);
}

TEST(Stream, OffsetThatWouldWrapIsOutOfRange)
{
  MemHierarchy hw(LE);
  hw.mmio->addAtAddress(IField::create("fifo", 8), 0x30);
  Stream s = IStream::create(hw.path("mmio/fifo"));
  uint8_t out[2] = {0xee, 0xee};
  // The offset + 0x30 wraps to 0.
  expectError<ConfigurationError>([&] { s->read(out, 2, TIMEOUT_NONE, ~uint64_t(0) - 0x2f); },
                                  "MemAddress: read out of range");
  // The fill value is still there, so the refusal came before anything was copied to the start of
  // the buffer.
  EXPECT_EQ(out[0], 0xee);
}

TEST(Stream, PathOfSeveralElementsIsRefusedBeforeAnyByteMoves)
{
  MemHierarchy hw(LE);
  // Four elements of 4 bytes: the path without an index selects all 16 bytes, "fifo[1]" just those
  // from 0x34.
  hw.mmio->addAtAddress(IField::create("fifo", 4), 0x30, 4);
  hw.poke(0x30, {1, 2, 3, 4, 5, 6, 7, 8});
  Stream all = IStream::create(hw.path("mmio/fifo"));
  std::vector<uint8_t> out(4, 0xee);  // room for one block only
  // The read goes first and must leave the 0xee bytes alone; the write would then put them into
  // the device, where the peek below would find them.
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write ? "write" : "read");
    expectError<InvalidArgError>(
        [&] {
          if (write)
            all->write(out.data(), 4, TIMEOUT_NONE);
          else
            all->read(out.data(), 4, TIMEOUT_NONE, 0);
        },
        "Stream: the path must select exactly one element");
  }
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0xee));
  EXPECT_EQ(hw.peek(0x30, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(IStream::create(hw.path("mmio/fifo[1]"))->read(out.data(), 4, TIMEOUT_NONE, 0), 4);
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 6, 7, 8}));
}

}  // namespace
