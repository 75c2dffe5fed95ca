// What entries and placements say they are: the kind of every entry the
// library makes, the address kind of every placement, values and commands
// telling the kind of the entry at their path's tail, and entries made
// outside the library.

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "expect_error.h"
#include "hw_kit.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_description.h"

namespace {

// One placement of every kind, holding an entry of every kind:
//   top (plain)  <- plain field, mmio <- int field, mem <- command, net
//   net          <- int field behind the register protocol, stream, plain placement
//   mmio         <- memory device placed at an offset
Dev everyKind()
{
  Dev top = IDev::create("top");
  top->addAtAddress(IField::create("plain"));
  MMIODev mmio = IMMIODev::create("mmio", 0x100, LE);
  mmio->addAtAddress(IIntField::create("reg"), 0x10);
  MemDev mem = IMemDev::create("mem", 0x10);
  mem->addAtAddress(ICommandField::create("cmd"));
  mmio->addAtAddress(mem, 0x20);
  top->addAtAddress(mmio);
  NoQvlDev net = INoQvlDev::create("net", "127.0.0.1");
  // Nothing listens there: placing builds the stacks, no reply is needed.
  net->addAtAddress(IIntField::create("remote"), INoQvlDev::TKV_UDP_V2, deadUdpPort());
  net->addAtStream(IField::create("frames"), deadUdpPort(), 1000);
  net->addAtAddress(IField::create("bare"));
  top->addAtAddress(net);
  return top;
}

struct KindCase {
  const char *path;
  IEntry::Kind kind;
  IChild::AddressKind addressKind;
};

const KindCase KIND_CASES[] = {
    {"plain", IEntry::PLAIN_FIELD, IChild::PLAIN_ADDRESS},
    {"mmio", IEntry::MMIO_DEV, IChild::PLAIN_ADDRESS},
    {"mmio/reg", IEntry::INT_FIELD, IChild::MMIO_ADDRESS},
    {"mmio/mem", IEntry::MEM_DEV, IChild::MMIO_ADDRESS},
    {"mmio/mem/cmd", IEntry::COMMAND_FIELD, IChild::MEM_ADDRESS},
    {"net", IEntry::NETWORK_DEV, IChild::PLAIN_ADDRESS},
    {"net/remote", IEntry::INT_FIELD, IChild::REGISTER_CLIENT},
    {"net/frames", IEntry::PLAIN_FIELD, IChild::STREAM_ENDPOINT},
    {"net/bare", IEntry::PLAIN_FIELD, IChild::PLAIN_ADDRESS},
};

class EveryKind : public ::testing::TestWithParam<KindCase> {
 protected:
  static Dev top;
  static void SetUpTestSuite() { top = everyKind(); }
  static void TearDownTestSuite() { top.reset(); }
};

Dev EveryKind::top;

TEST_P(EveryKind, ChildTellsItsEntrysKindAndItsAddressKind)
{
  Child c = top->findByName(GetParam().path)->tail();
  EXPECT_EQ(c->getKind(), GetParam().kind);
  EXPECT_EQ(c->getAddressKind(), GetParam().addressKind);
  // Only network clients keep figures.
  const bool client =
      GetParam().addressKind == IChild::REGISTER_CLIENT || GetParam().addressKind == IChild::STREAM_ENDPOINT;
  EXPECT_EQ(c->getStatistics().empty(), !client);
}

INSTANTIATE_TEST_SUITE_P(Placements, EveryKind, ::testing::ValuesIn(KIND_CASES),
                         [](const testing::TestParamInfo<KindCase> &i) { return caseName(i.param.path); });

TEST(EntryKind, DevicesAndFieldsTellTheirKindBeforeTheyArePlaced)
{
  EXPECT_EQ(IDev::getRootDev()->getKind(), IEntry::PLAIN_DEV);
  EXPECT_EQ(IDev::create("d")->getKind(), IEntry::PLAIN_DEV);
  EXPECT_EQ(IMMIODev::create("m", 4)->getKind(), IEntry::MMIO_DEV);
  EXPECT_EQ(IMemDev::create("m", 4)->getKind(), IEntry::MEM_DEV);
  EXPECT_EQ(INoQvlDev::create("n", "127.0.0.1")->getKind(), IEntry::NETWORK_DEV);
  EXPECT_EQ(IField::create("f")->getKind(), IEntry::PLAIN_FIELD);
  EXPECT_EQ(IIntField::create("i")->getKind(), IEntry::INT_FIELD);
  EXPECT_EQ(IIntField::IBuilder::create()->build("b")->getKind(), IEntry::INT_FIELD);
  EXPECT_EQ(ICommandField::create("c")->getKind(), IEntry::COMMAND_FIELD);
}

TEST(EntryKind, ValuesAndCommandsTellTheKindOfTheEntryAtTheirTail)
{
  Dev top = everyKind();
  EXPECT_EQ(IScalVal::create(top->findByName("mmio/reg"))->getKind(), IEntry::INT_FIELD);
  EXPECT_EQ(IScalVal_RO::create(top->findByName("mmio/reg"))->getKind(), IEntry::INT_FIELD);
  EXPECT_EQ(ICommand::create(top->findByName("mmio/mem/cmd"))->getKind(), IEntry::COMMAND_FIELD);
}

TEST(EntryKind, LoadedSequenceCommandIsACommand)
{
  Dev top = loadDescriptionText(
      "device:\n  name: top\n  kind: mmio\n  size: 8\n  children:\n"
      "    - {name: r, offset: 0}\n"
      "    - {name: go, kind: command, offset: 4, sequence: [{path: r, value: 1}]}\n");
  EXPECT_EQ(top->getChild("go")->getKind(), IEntry::COMMAND_FIELD);
  EXPECT_EQ(top->getChild("r")->getKind(), IEntry::INT_FIELD);
}

// An entry that a program implements itself is none of the library's kinds.
TEST(EntryKind, EntriesMadeOutsideTheLibraryAreOtherEntries)
{
  struct OwnEntry : IEntry {
    const char *getName() const override { return "own"; }
    uint64_t getSize() const override { return 0; }
    const char *getDescription() const override { return ""; }
    Hub isHub() const override { return Hub(); }
  };
  EXPECT_EQ(OwnEntry().getKind(), IEntry::OTHER_ENTRY);
}

TEST(Statistics, GetGivesTheFigureOfThatNameAndRefusesUnknownNames)
{
  Statistics s;
  s.assign({{"reads", 3}, {"writes", 0}});
  EXPECT_EQ(s.get("reads"), 3u);
  EXPECT_EQ(s.get("writes"), 0u);
  expectError<NotFoundError>([&] { s.get("read"); }, "read");
}

}  // namespace
