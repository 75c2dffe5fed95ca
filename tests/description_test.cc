// Description files: every key builds what the same calls in code build,
// errors name the place and the problem, reuse and overrides work, and a
// hierarchy written back loads into the same hierarchy.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "expect_error.h"
#include "hierarchy_compare.h"
#include "hw_kit.h"
#include "zelt_description.h"
#include "zelt_description_schema.h"
#include "zelt_description_yaml.h"
#include "zelt_map_enum.h"
#include "zelt_sequence_command.h"

using hierarchy_compare::differences;

namespace {

// Every key of memory, memory-mapped and plain devices and of every field kind.
const char LOCAL_YAML[] = R"(
device:
  name: top
  kind: mem
  size: 0x2000
  description: local memory
  children:
    - {name: all, kind: field, size: 0x2000}
    - name: regs
      kind: mmio
      size: 0x1000
      byte-order: BE
      description: register block
      children:
        - {name: plain, offset: 0x0}
        - {name: sgn, bits: 12, ls-bit: 4, signed: true, offset: 0x10, count: 4, stride: 8, byte-order: LE}
        - {name: ro, mode: RO, offset: 0x40, description: read only, cache: none}
        - {name: wo, kind: int, mode: WO, offset: 0x44}
        - {name: swp, bits: 32, word-swap: 2, offset: 0x48}
        - {name: st, bits: 3, ls-bit: 1, enum: {idle: 0, busy: 5}, offset: 0x4c}
        - {name: wide, bits: 64, offset: 0x50, cache: write-back}
        - {name: go, kind: command, offset: 0x58}
        - {name: fifo, mode: RO, repeatable: false, offset: 0x5c}
        - name: reset
          kind: command
          offset: 0x59
          description: writes in order
          sequence:
            - {path: plain, value: 1}
            - {path: plain, value: 0x123456, delay-us: 10}
            - {path: "sgn[1]", value: -3}
            - {path: wo, value: 0xfffffff}
            - {path: sub/x, value: 0}
        - {name: blob, kind: field, size: 16, offset: 0x60}
        - name: sub
          kind: mmio
          size: 0x100
          byte-order: LE
          offset: 0x200
          children: [{name: x, bits: 16, offset: 2}]
        - {name: box, kind: dev, size: 0x10, offset: 0x300, cache: none}
    - name: group
      kind: dev
      children: [{name: f, kind: field, size: 4, count: 3}]
)";

// Builds by library calls the hierarchy that LOCAL_YAML describes, one call or builder for each
// entry. The two must be changed together: a key added to the text without its call here makes the
// comparison with the loaded device fail. Values the YAML leaves out are left to the defaults here
// too, or spelled out where a later argument needs them.
Dev localInCode()
{
  MemDev top = IMemDev::create("top", 0x2000);
  top->setDescription("local memory");
  // The field spans all 0x2000 bytes and lies over regs on purpose: imageAfterWrites uses it as a
  // byte stream to clear the memory in one write.
  top->addAtAddress(IField::create("all", 0x2000));
  MMIODev regs = IMMIODev::create("regs", 0x1000, BE);
  regs->setDescription("register block");
  regs->addAtAddress(IIntField::create("plain"), 0x0);
  // The first four arguments are name, width, sign and lowest bit; the rest are offset, count,
  // stride and byte order. Elements therefore start at 0x10, 0x18, 0x20 and 0x28, and LE here
  // overrides the BE of regs for this field alone.
  regs->addAtAddress(IIntField::create("sgn", 12, true, 4), 0x10, 4, 8, LE);
  IntField ro = IIntField::create("ro", 32, false, 0, IIntField::RO);
  ro->setDescription("read only");
  ro->setCacheable(IField::NOT_CACHEABLE);
  regs->addAtAddress(ro, 0x40);
  regs->addAtAddress(IIntField::create("wo", 32, false, 0, IIntField::WO), 0x44);
  // The last argument is the word swap, so the 32 bits are handled as two words of 2 bytes. Width,
  // sign, lowest bit and mode before it repeat the defaults just to reach that position.
  regs->addAtAddress(IIntField::create("swp", 32, false, 0, IIntField::RW, 2), 0x48);
  // The enumeration is given the same 3 bits, unsigned, as the field that takes it below, which is
  // what the loader has to derive from the field's own 'bits' and 'signed' keys.
  Enum e(new CMapEnum({{"idle", 0}, {"busy", 5}}, 3, false));
  regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(3)->lsBit(1)->setEnum(e)->build("st"), 0x4c);
  IntField wide = IIntField::create("wide", 64);
  wide->setCacheable(IField::WB_CACHEABLE);
  regs->addAtAddress(wide, 0x50);
  regs->addAtAddress(ICommandField::create("go"), 0x58);
  regs->addAtAddress(IIntField::IBuilder::create()->mode(IIntField::RO)->repeatable(false)->build("fifo"), 0x5c);
  // Steps are path, value and delay in microseconds, with paths relative to regs, the device that
  // holds the command. A negative value travels as its 64-bit two's complement, so -3 is
  // 0xfffffffffffffffd until the write cuts it to the 12 bits of sgn. The index in "sgn[1]" picks
  // one of the four elements.
  CommandField reset = CSequenceCommandImpl::create(
      "reset",
      {{"plain", 1, 0}, {"plain", 0x123456, 10}, {"sgn[1]", uint64_t(-3), 0}, {"wo", 0xfffffff, 0}, {"sub/x", 0, 0}});
  reset->setDescription("writes in order");
  regs->addAtAddress(reset, 0x59);
  regs->addAtAddress(IField::create("blob", 16), 0x60);
  MMIODev sub = IMMIODev::create("sub", 0x100, LE);
  sub->addAtAddress(IIntField::create("x", 16), 2);
  regs->addAtAddress(sub, 0x200);
  Dev box = IDev::create("box", 0x10);
  box->setCacheable(IField::NOT_CACHEABLE);
  regs->addAtAddress(box, 0x300);
  // No offset is given, and regs lands at the start of the memory. A register offset is therefore
  // also the index of its byte in the images compared below.
  top->addAtAddress(regs);
  Dev group = IDev::create("group");
  // Here the second argument is a count, not an offset: group is a plain device, whose children
  // have no position. It matches 'count: 3' in the text.
  group->addAtAddress(IField::create("f", 4), 3);
  top->addAtAddress(group);
  return top;
}

// Every key of the network device and its register and stream children.
// Nothing listens on these ports; the stacks only need their sockets.
const char NETWORK_YAML[] = R"(
device:
  name: net
  kind: network
  address: 127.0.0.1
  children:
    - {name: r1, kind: mmio, size: 0x100, port: 18192}
    - {name: r2, kind: mmio, size: 0x100, protocol: 1, port: 18193, timeout-us: 500, retries: 3, vc: 7}
    - {name: r3, kind: mmio, size: 0x100, protocol: 1, port: 18193, vc: 8, in-flight: 4}
    - name: s
      kind: field
      stream: {port: 18194, timeout-us: 5000, in-queue-depth: 8, out-queue-depth: 4, frame-window: 3,
               fragment-window: 5, threads: 1}
)";

// The counterpart in calls of NETWORK_YAML. It also shows which values the loader must fill in for
// keys that are left out, because the calls below have to name some of them.
Dev networkInCode()
{
  NoQvlDev net = INoQvlDev::create("net", "127.0.0.1");
  // r1 has no 'protocol' key in the text, so this line fixes the second protocol version as the
  // default the loader must choose.
  net->addAtAddress(IMMIODev::create("r1", 0x100), INoQvlDev::TKV_UDP_V2, 18192);
  // r2 and r3 share port 18193 and differ in their virtual channel, 7 and 8. Two children on one
  // port and one channel are refused, as the "channel taken" case in the error table shows.
  net->addAtAddress(IMMIODev::create("r2", 0x100), INoQvlDev::TKV_UDP_V1, 18193, 500, 3, 7);
  // The text gives r3 only a channel and an in-flight limit. The timeout of 1000 and the 10
  // retries are the defaults, written out because the channel and the limit come after them in the
  // argument list.
  net->addAtAddress(IMMIODev::create("r3", 0x100), INoQvlDev::TKV_UDP_V1, 18193, 1000, 10, 8, 4);
  // After the port come timeout, input and output queue depth, frame window, fragment window and
  // threads, in the same order as the keys of 'stream' in the text. The two windows are base-2
  // logarithms, so 3 and 5 mean 8 frames and 32 fragments.
  net->addAtStream(IField::create("s"), 18194, 5000, 8, 4, 3, 5, 1);
  return net;
}

// Zeroes the whole memory, writes the same values through both hierarchies
// and returns the memory images.
std::vector<uint8_t> imageAfterWrites(Dev top)
{
  // Several fields cover only part of their bytes, for example sgn leaves the low nibble of each
  // element alone. Clearing everything first makes those leftover bits equal in two images,
  // whatever the memories held before.
  std::vector<uint8_t> zeros(0x2000, 0);
  IStream::create(top->findByName("all"))->write(zeros.data(), zeros.size());
  IScalVal::create(top->findByName("regs/plain"))->setVal(uint64_t(0xdeadbeef));
  // The four values include both ends of the signed 12-bit range, -2048 and 2047. Element 1 starts
  // as 5, which the reset command later replaces with -3.
  uint64_t sgn[4] = {uint64_t(-3), 5, uint64_t(-2048), 2047};
  IScalVal::create(top->findByName("regs/sgn"))->setVal(sgn, 4);
  // The register has mode WO, so it is reached through the write-only interface; the other
  // registers use the one that reads and writes.
  IScalVal_WO::create(top->findByName("regs/wo"))->setVal(uint64_t(0x01020304));
  IScalVal::create(top->findByName("regs/swp"))->setVal(uint64_t(0x11223344));
  // Written by name, so the enumeration takes part: "busy" becomes 5 and goes to bits 1 to 3 of
  // byte 0x4c.
  IScalVal::create(top->findByName("regs/st"))->setVal("busy");
  IScalVal::create(top->findByName("regs/wide"))->setVal(uint64_t(0x0102030405060708));
  IScalVal::create(top->findByName("regs/sub/x"))->setVal(uint64_t(0xabcd));
  // The pointer leads to the live memory of the device. Returning a copy gives a snapshot that
  // stays as it is when a test goes on writing.
  const uint8_t *p = boost::dynamic_pointer_cast<IMemDev>(top)->getBufp();
  return std::vector<uint8_t>(p, p + 0x2000);
}

// Checks the loader twice: differences compares the structure of the two hierarchies, and the
// memory images compare what accesses through them do. The fixed byte values afterwards guard
// against both sides being wrong in the same way.
TEST(DescriptionLoad, EveryLocalKeyBuildsWhatCodeBuilds)
{
  // The second argument is the name that errors give as the file; the text itself comes from the
  // string, and no file is opened.
  Dev loaded = loadDescriptionText(LOCAL_YAML, "local.yaml");
  Dev coded = localInCode();
  EXPECT_EQ(differences(loaded, coded), "");
  // Same offsets, byte orders and conversions: the same bytes in memory.
  std::vector<uint8_t> a = imageAfterWrites(loaded), b = imageAfterWrites(coded);
  // This rests on both calls writing the same values after the same clearing, so a differing byte
  // can only come from a difference in offset, order, width, shift or conversion.
  EXPECT_TRUE(a == b);
  // Spot checks of what reached memory: big-endian plain register at 0, the
  // little-endian signed field -3 at bit 4 of 0x10.
  EXPECT_EQ(a[0], 0xde);
  // With 0xdeadbeef in big-endian order the highest byte, 0xde, is at 0 and the lowest, 0xef, is
  // at 3.
  EXPECT_EQ(a[3], 0xef);
  // In 12 bits -3 is 0xffd; moved up by the lowest bit, 4, it is 0xffd0. Little-endian order puts
  // 0xd0 at 0x10 and 0xff at 0x11, and the low nibble is 0 only because the memory was cleared.
  EXPECT_EQ(a[0x10], 0xd0);
  EXPECT_EQ(a[0x11], 0xff);
  uint64_t st = 0;
  // Reads as a number what was written as "busy", so it covers the enumeration and the shift by
  // one bit together.
  IScalVal::create(loaded->findByName("regs/st"))->getVal(&st, 1);
  EXPECT_EQ(st, 5u);
}

// Runs the reset command of the loaded and of the coded device against known memory, and checks
// the bytes it changes as well as a neighbour it must leave.
TEST(DescriptionLoad, SequenceCommandMakesItsWritesInOrder)
{
  for (Dev top : {loadDescriptionText(LOCAL_YAML, "local.yaml"), localInCode()}) {
    // The image taken before the command serves as the reference for bits the command must not
    // touch. The writes also leave nonzero values in plain, wo and sub/x, so that each later
    // expectation needs a real write.
    std::vector<uint8_t> a = imageAfterWrites(top);
    ICommand::create(top->findByName("regs/reset"))->execute();
    // Fetched after the command has run, and read directly: unlike the copy in a, these bytes show
    // the result of the steps.
    const uint8_t *p = boost::dynamic_pointer_cast<IMemDev>(top)->getBufp();
    // The last of two writes to plain stays, big-endian.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x00, 0x12, 0x34, 0x56}));
    // -3 in bits 4..15 of the second element only (little-endian), the low nibble kept.
    EXPECT_EQ(p[0x18], 0xd0 | (a[0x18] & 0x0f));
    // Element 1 of sgn is at 0x10 + 1 * 8 = 0x18, so the bytes of 0xffd0 are looked for at 0x18
    // and 0x19.
    EXPECT_EQ(p[0x19], 0xff);
    // Element 0 occupies 0x10 and 0x11. It must equal the earlier image, since a step with an
    // index writes that element and not the whole array.
    EXPECT_TRUE(std::equal(p + 0x10, p + 0x12, a.begin() + 0x10));
    // 0xfffffff has 28 bits set, so the top nibble of the 32-bit register becomes 0 and,
    // big-endian, the first byte is 0x0f.
    EXPECT_EQ(std::vector<uint8_t>(p + 0x44, p + 0x48), (std::vector<uint8_t>{0x0f, 0xff, 0xff, 0xff}));
    // sub starts at 0x200 and x at 2 inside it. It held 0xabcd before, so zero in both bytes
    // proves that the step with the nested path ran.
    EXPECT_EQ(p[0x202] | p[0x203], 0);
  }
}

// Both hierarchies exist at the same time with the same destination ports, and the comparison
// looks at settings alone: no register is read or written, as no peer answers.
TEST(DescriptionLoad, EveryNetworkKeyBuildsWhatCodeBuilds)
{
  Dev loaded = loadDescriptionText(NETWORK_YAML, "net.yaml");
  Dev coded = networkInCode();
  EXPECT_EQ(differences(loaded, coded), "");
}

// Declared ahead of its definition because the register-bits, sequence and reset tests use it
// before the round-trip tests further down.
void expectRoundTrip(Dev h, const std::string &what);

// Registers of 16, 32 and 64 bits and fields placed by their bits within
// them; BYTE_FORM places the same fields by their bytes, for either order.
const char REGISTER_BITS_YAML[] = R"(
device:
  name: d
  kind: mem
  size: 0x10
  children:
    - name: r
      kind: mmio
      size: 0x10
      byte-order: %s
      children:
        - {name: w16, bits: 16, offset: 0x0}
        - {name: w32, offset: 0x4}
        - {name: w64, bits: 64, offset: 0x8}
%s
)";

// In this form 'offset' is the first byte of a whole register and 'ls-bit' counts from bit 0 of
// its value, independent of byte order. The register is 32 bits wide unless 'register-bits' says
// otherwise, hence the key on d and e only. The list starts with its own indentation and has no
// final line break, so that it fits the second %s of the template.
const char REGISTER_FORM[] = R"(        - {name: a, bits: 8, ls-bit: 8, offset: 0x4}
        - {name: b, bits: 4, ls-bit: 12, offset: 0x4}
        - {name: c, bits: 12, ls-bit: 20, signed: true, offset: 0x4}
        - {name: d, bits: 8, ls-bit: 40, register-bits: 64, offset: 0x8}
        - {name: e, bits: 4, ls-bit: 4, register-bits: 16, offset: 0x0})";

// Little-endian, the byte is the register's offset plus ls-bit / 8, and the rest of that division
// stays as 'ls-bit'. For c, bit 20 of the register at 4 gives byte 4 + 2 = 6 and bit 4; for d, bit
// 40 of the one at 8 gives 8 + 5 = 0xd.
const char BYTE_FORM_LE[] = R"(        - {name: a, bits: 8, offset: 0x5}
        - {name: b, bits: 4, ls-bit: 4, offset: 0x5}
        - {name: c, bits: 12, ls-bit: 4, signed: true, offset: 0x6}
        - {name: d, bits: 8, offset: 0xd}
        - {name: e, bits: 4, ls-bit: 4, offset: 0x0})";

// Big-endian, the first byte is the one that holds the field's highest bit, counted from the
// register's far end. For a, bits 8 to 15 are in byte 1 from the end, so 4 + 3 - 1 = 6; for c, the
// highest bit is 31, so the field starts at 4; for d, 8 + 7 - 5 = 0xa. The remaining 'ls-bit' is
// the same as in the little-endian form.
const char BYTE_FORM_BE[] = R"(        - {name: a, bits: 8, offset: 0x6}
        - {name: b, bits: 4, ls-bit: 4, offset: 0x6}
        - {name: c, bits: 12, ls-bit: 4, signed: true, offset: 0x4}
        - {name: d, bits: 8, offset: 0xa}
        - {name: e, bits: 4, ls-bit: 4, offset: 0x1})";

// Puts a byte order and one of the three field lists into the template. The arguments must stay in
// that order, since both places in the template are plain %s.
std::string registerBitsYaml(const char *order, const char *fields)
{
  // snprintf never writes past the buffer but cuts a longer result, here after 2047 characters.
  // Template and field list together are far shorter; a much longer list would need a larger
  // buffer.
  char text[2048];
  snprintf(text, sizeof text, REGISTER_BITS_YAML, order, fields);
  return text;
}

// Reads one element of the field at the path as a 64-bit number. A signed field comes back
// sign-extended, so a negative value has its upper bits set. Not usable for arrays, as there is
// room for a single value.
uint64_t readField(Dev top, const char *path)
{
  uint64_t v = 0;
  IScalVal::create(top->findByName(path))->getVal(&v, 1);
  return v;
}

// For each byte order, the register form must build the same hierarchy as the byte form worked out
// by hand, and accesses through it must agree with the whole registers. The registers and the
// fields overlap, so writing one is seen by reading the other.
TEST(DescriptionRegisterBits, BitsWithinARegisterBuildTheByteFormOfTheDevicesOrder)
{
  for (const char *order : {"LE", "BE"}) {
    Dev byBit = loadDescriptionText(registerBitsYaml(order, REGISTER_FORM), "bits.yaml");
    // The byte form depends on the order while the register form does not, so the same
    // REGISTER_FORM is compared with a different list in each pass.
    const char *byteForm = order[0] == 'L' ? BYTE_FORM_LE : BYTE_FORM_BE;
    Dev byByte = loadDescriptionText(registerBitsYaml(order, byteForm), "bytes.yaml");
    EXPECT_EQ(differences(byBit, byByte), "") << order;
    // Each field reads its bits of the whole registers, whichever byte holds them.
    IScalVal::create(byBit->findByName("r/w16"))->setVal(uint64_t(0x5ac3));
    // The digits of this value differ in the places tested, so a field reading the wrong nibble
    // gives a different number: bits 8 to 15 are 0xcd, bits 12 to 15 are 0xc and bits 20 to 31 are
    // 0x89a.
    IScalVal::create(byBit->findByName("r/w32"))->setVal(uint64_t(0x89abcdef));
    IScalVal::create(byBit->findByName("r/w64"))->setVal(uint64_t(0x0123456789abcdef));
    EXPECT_EQ(readField(byBit, "r/a"), 0xcdu) << order;
    EXPECT_EQ(readField(byBit, "r/b"), 0xcu) << order;
    // The top bit of 0x89a is set, so the signed 12-bit field holds 0x89a - 0x1000. In unsigned
    // arithmetic that wraps to 0xfffffffffffff89a, the sign-extended form that the read returns.
    EXPECT_EQ(readField(byBit, "r/c"), uint64_t(0x89a) - 0x1000) << order;  // signed
    // Bits 40 to 47 are the sixth byte from the low end of 0x0123456789abcdef, counting ef, cd,
    // ab, 89, 67, 45.
    EXPECT_EQ(readField(byBit, "r/d"), 0x45u) << order;
    EXPECT_EQ(readField(byBit, "r/e"), 0xcu) << order;
    // A write reaches those bits and no other.
    IScalVal::create(byBit->findByName("r/a"))->setVal(uint64_t(0x11));
    // Only bits 4 to 7 of w16 change, so 0x5ac3 becomes 0x5a93. The write to a above likewise
    // turns 0xcd into 0x11 inside w32.
    IScalVal::create(byBit->findByName("r/e"))->setVal(uint64_t(0x9));
    EXPECT_EQ(readField(byBit, "r/w32"), 0x89ab11efu) << order;
    EXPECT_EQ(readField(byBit, "r/w16"), 0x5a93u) << order;
    // Neither write was in this register, so it must still hold its whole value.
    EXPECT_EQ(readField(byBit, "r/w64"), 0x0123456789abcdefu) << order;
  }
}

// A bit position has two spellings that build the same thing, and the writer has to keep the one
// the author of a description used. The round trip alone would not show a switch of spelling, so
// the text is searched as well.
TEST(DescriptionRegisterBits, AreWrittenBackInTheFormTheyWereRead)
{
  for (const char *order : {"LE", "BE"}) {
    Dev byBit = loadDescriptionText(registerBitsYaml(order, REGISTER_FORM), "bits.yaml");
    expectRoundTrip(byBit, order);
    const std::string text = writeDescription(byBit);
    // Bit positions above 7 can only appear in the register form, and the two widths are those
    // that differ from the default of 32. Finding all four shows that c, d and e kept their form.
    for (const char *key : {"ls-bit: 20", "ls-bit: 40", "register-bits: 64", "register-bits: 16"})
      EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
    // The byte form stays the byte form.
    Dev byByte = loadDescriptionText(registerBitsYaml(order, order[0] == 'L' ? BYTE_FORM_LE : BYTE_FORM_BE), "b.yaml");
    // With the fields placed by bytes, the key must not turn up anywhere in the text for either
    // order.
    EXPECT_EQ(writeDescription(byByte).find("register-bits"), std::string::npos);
  }
}

// A step may give its value as a name of the target field's enumeration. The test follows such
// names through loading, through the writes of the command and back into the written text.
TEST(DescriptionSequence, StepsTakeEnumerationNamesAndKeepThem)
{
  // go stands after the fields it writes, but that order is not required: in the error table a
  // command comes before its target. The second and third step write the same field so that their
  // order can be seen.
  const char yaml[] = R"(
device:
  name: d
  kind: mem
  size: 8
  children:
    - name: r
      kind: mmio
      size: 8
      children:
        - {name: mode, bits: 3, ls-bit: 1, enum: {idle: 0, armed: 1, done: 5}, offset: 0}
        - {name: level, bits: 4, signed: true, enum: {low: -8, high: 7}, offset: 1}
        - name: go
          kind: command
          offset: 4
          sequence: [{path: mode, value: done}, {path: level, value: low}, {path: level, value: -7}]
)";
  Dev top = loadDescriptionText(yaml, "seq.yaml");
  ICommand::create(top->findByName("r/go"))->execute();
  const uint8_t *p = boost::dynamic_pointer_cast<IMemDev>(top)->getBufp();
  // done is 5 and mode starts at bit 1, so the byte is 0x0a. The comparison covers the whole byte
  // and therefore also expects the bits outside the field to be zero in new memory.
  EXPECT_EQ(p[0], 5 << 1);
  // -7 in 4 bits is 0x9, while low, -8, would leave 0x8. The value shows that the third step came
  // last.
  EXPECT_EQ(p[1], 0x9);  // -7 after low
  CString name;
  // Reading into a string instead of a number makes the access translate the 5 back through the
  // enumeration.
  IScalVal::create(top->findByName("r/mode"))->getVal(&name, 1);
  EXPECT_EQ(*name, "done");
  const std::string text = writeDescription(top);
  // A step given as a name is written as that name, and one given as a number stays a number. The
  // last text is the enumeration itself, where a negative value must keep its sign.
  for (const char *key : {"value: done", "value: low", "value: -7", "low: -8"})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
  expectRoundTrip(top, "seq");
}

// A reset value is kept on its field (0 where absent), given as a number,
// negative on a signed field, or as an enumeration name, and written back.
TEST(DescriptionReset, ValuesAreKeptOnTheFieldAndWrittenBack)
{
  // plain and id share offset 0, which a device allows, so a register can be described twice with
  // different modes. The underscore in the reset value of id only groups digits.
  const char yaml[] = R"(
device:
  name: d
  kind: mmio
  size: 8
  children:
    - {name: plain, offset: 0}
    - {name: id, mode: RO, reset: 0x2100_0001, offset: 0}
    - {name: level, bits: 4, signed: true, reset: -3, offset: 4}
    - {name: state, bits: 3, ls-bit: 4, enum: {idle: 0, armed: 1}, reset: armed, offset: 4}
)";
  Dev top = loadDescriptionText(yaml, "reset.yaml");
  // The reset value belongs to the field itself, not to its placement, so the lambda goes from the
  // child through its address to the entry. The cast gives null for an entry that is not an
  // integer field, so it may only be used with the names of integer fields. The raw pointer is
  // good as long as top holds the child.
  auto resetOf = [&](const char *name) {
    const IAddress *a = static_cast<const IAddress *>(top->getChild(name).get());
    return boost::dynamic_pointer_cast<CIntEntryImpl>(a->getEntryImpl())->getResetValue();
  };
  EXPECT_EQ(resetOf("plain"), 0u);
  EXPECT_EQ(resetOf("id"), 0x21000001u);
  // -3 is kept as 64-bit two's complement, 0xfffffffffffffffd, although the field has only 4 bits.
  EXPECT_EQ(resetOf("level"), ~uint64_t(0) - 2);
  // The name armed has been turned into its number, 1, by the time it is stored.
  EXPECT_EQ(resetOf("state"), 1u);
  const std::string text = writeDescription(top);
  // Unlike the value of a step, a reset given as a name is written back as a number: armed appears
  // as 0x1. The sign of level decides between -3 and a hexadecimal form.
  for (const char *key : {"reset: 0x21000001", "reset: -3", "reset: 0x1"})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
  expectRoundTrip(top, "reset");
}

// Loading returns a device that belongs to the caller and is not yet part of the tree below the
// root. Placing it is a separate step.
TEST(DescriptionLoad, LoadedDeviceIsPlacedNowhere)
{
  // The count is taken first and compared, not assumed, because a device added to the root stays
  // there for later tests in the same process, as top does at the end of this one.
  const size_t before = IDev::getRootDev()->getChildren()->size();
  Dev top = loadDescriptionText(LOCAL_YAML, "local.yaml");
  EXPECT_EQ(IDev::getRootDev()->getChildren()->size(), before);
  IDev::getRootDev()->addAtAddress(top);
  // Only after the placement does an absolute path reach into the loaded hierarchy. One element
  // shows that the path names the single field x.
  EXPECT_EQ(IPath::create("/top/regs/sub/x")->getNelms(), 1u);
}

// One row of the error table: a label for the trace, the text to load and the complete expected
// message. The pointers own nothing, so each must lead to a literal or to a string that lives as
// long as the table.
struct ErrorCase {
  const char *what;
  const char *yaml;
  const char *message;
};

// Texts too long to write out: line(i) for i in 0..n-1, one after another.
template <typename F>
std::string repeated(unsigned n, F line)
{
  // The pieces follow one another without a separator, so the line function has to supply its own
  // line breaks. A count of 0 gives an empty string.
  std::string s;
  for (unsigned i = 0; i < n; ++i)
    s += line(i);
  return s;
}

// A short name for the number-to-text conversion that the generated texts below use in almost
// every line. Functions and tests that have a parameter or variable called n hide it inside their
// own scope.
std::string n(unsigned i)
{
  return std::to_string(i);
}

// Blocks each placing the next inside a device, 101 deep.
const std::string NESTED_BLOCKS =
    "blocks:\n" +
    repeated(
        101,
        [](unsigned i) { return "  b" + n(i) + ": {kind: dev, children: [{use: b" + n(i + 1) + ", name: c}]}\n"; }) +
    "  b101: {kind: dev}\ndevice: {use: b0, name: top}\n";
// Blocks each using the next, 101 deep.
const std::string USING_BLOCKS =
    "blocks:\n" + repeated(101, [](unsigned i) { return "  b" + n(i) + ": {use: b" + n(i + 1) + "}\n"; }) +
    "  b101: {kind: dev}\ndevice: {use: b0, name: top}\n";
// Mappings each merging the previous one, 101 deep.
const std::string MERGING_BLOCKS =
    "blocks:\n  m0: &m0 {kind: dev}\n" +
    repeated(101, [](unsigned i) { return "  m" + n(i + 1) + ": &m" + n(i + 1) + " {<<: *m" + n(i) + "}\n"; }) +
    "device: {<<: *m101, name: top}\n";
// Devices nested 250 deep in the text, beyond what the YAML parser takes.
const std::string NESTED_TEXT =
    "device: " + repeated(250, [](unsigned) { return "{name: d, kind: dev, children: ["; }) + "{name: f}" +
    repeated(250, [](unsigned) { return "]}"; }) + "\n";
// The same nesting as above, but inside a block that the device never uses. The error still has to
// come, and it names the block as the place where the nesting starts instead of the device. Eight
// characters precede the nesting and each level takes 32, so the 101st level begins at column 8 +
// 100 * 32 + 1 = 3209.
const std::string NESTED_BLOCK_TEXT =
    "blocks:\n  deep: " + repeated(250, [](unsigned) { return "{name: d, kind: dev, children: ["; }) + "{name: f}" +
    repeated(250, [](unsigned) { return "]}"; }) + "\ndevice: {name: top}\n";
// Bare lists, deep enough that the YAML parser itself gives up before the loader can count
// devices. The expected message is therefore a different one from that of the nested devices.
const std::string NESTED_LISTS = "device: " + std::string(2000, '[') + std::string(2000, ']') + "\n";
// 24 blocks each placing the previous one twice: 2^25 entries, with use or with merge keys.
const std::string DOUBLING_USE = "blocks:\n  b0: {kind: field}\n" +
                                 repeated(24,
                                          [](unsigned i) {
                                            // Each step places the block before it twice, under
                                            // the different names x and y since equal names would
                                            // be refused. Expanded, b24 would be 2^24 fields below
                                            // 2^24 - 1 devices, from a text of 27 lines, so the
                                            // limit on entries has to stop the build while it
                                            // runs.
                                            return "  b" + n(i + 1) + ": {kind: dev, children: [{use: b" + n(i) +
                                                   ", name: x}, {use: b" + n(i) + ", name: y}]}\n";
                                          }) +
                                 "device: {use: b24, name: top}\n";
// The same tree reached through merge keys, to show that the limit counts what is built and does
// not depend on the way it was repeated.
const std::string DOUBLING_MERGE = "blocks:\n  b0: &b0 {kind: field}\n" +
                                   repeated(24,
                                            [](unsigned i) {
                                              // Every line carries an anchor, because the next one
                                              // merges it and YAML accepts an alias only after its
                                              // anchor.
                                              return "  b" + n(i + 1) + ": &b" + n(i + 1) +
                                                     " {kind: dev, children: [{<<: *b" + n(i) + ", name: x}, {<<: *b" +
                                                     n(i) + ", name: y}]}\n";
                                            }) +
                                   "device: {<<: *b24, name: top}\n";

// Messages are compared whole, so a change of wording, of a list of known keys or of a limit has
// to be repeated here. Positions are line and column, both from 1: in "unknown key", sise follows
// two blanks on the fifth line, which gives 5:3. Errors thrown by library calls carry "building"
// and the path of the entry. The rows near the end point into the generated strings above, which
// must stay defined before this table, as objects in one source file are initialized in the order
// of their definitions.
const ErrorCase ERROR_CASES[] = {
    {"yaml syntax", "device: [a, b\n", "t.yaml:2:1: YAML syntax: end of sequence flow not found"},
    {"quote not closed", "device:\n  name: b\n  description: \"one\n",
     "t.yaml:4:1: YAML syntax: found unexpected end of stream (while scanning a quoted scalar at line 3, column 16)"},
    {"control character", "device:\n  name: b\n  description: bell\a\n",
     "t.yaml:3:20: YAML syntax: control characters are not allowed (0x7)"},
    {"text after the end of the document", "device: {name: b}\n... kind: mem\n",
     "t.yaml:2:5: YAML syntax: did not find expected <document start>"},
    {"empty file", "", "t.yaml:1:1: empty description: needs a top-level 'device'"},
    {"no device", "blocks: {}\n", "t.yaml:1:1: missing required key 'device' (the top device)"},
    {"unknown top key", "devices: {}\n",
     "t.yaml:1:1: unknown key 'devices' at the top level (known keys: device, blocks)"},
    {"unknown key", "device:\n  name: b\n  kind: mem\n  size: 16\n  sise: 4\n",
     "t.yaml:5:3: unknown key 'sise' for a memory device in the top level (known keys: name, kind, description, "
     "cache, use, size, children)"},
    {"unknown child key",
     "device:\n  name: b\n  kind: mmio\n  size: 16\n  children:\n    - {name: x, offset: 0, stride: 4, nelms: 2}\n",
     "t.yaml:6:39: unknown key 'nelms' for an int field in a memory-mapped device (known keys: name, kind, "
     "description, cache, use, bits, ls-bit, signed, mode, word-swap, repeatable, enum, reset, offset, count, stride, "
     "byte-order, register-bits)"},
    {"wrong type", "device:\n  name: b\n  kind: mem\n  size: big\n",
     "t.yaml:4:9: 'size' must be a non-negative integer, not \"big\""},
    {"value missing", "device:\n  name: b\n  kind: mem\n  size:\n",
     "t.yaml:4:3: 'size' must be a non-negative integer, not nothing"},
    {"wrong type list", "device:\n  name: b\n  kind: dev\n  children: {name: x}\n",
     "t.yaml:4:13: 'children' must be a list of entries"},
    {"wrong type bool", "device:\n  name: b\n  children:\n    - {name: x, signed: maybe}\n",
     "t.yaml:4:25: 'signed' must be true or false"},
    {"repeatable not a bool", "device:\n  name: b\n  children:\n    - {name: x, repeatable: 0}\n",
     "t.yaml:4:29: 'repeatable' must be true or false"},
    {"wrong choice", "device:\n  name: b\n  kind: mmio\n  size: 4\n  byte-order: middle\n",
     "t.yaml:5:15: 'byte-order' must be one of LE, BE, not \"middle\""},
    {"unknown kind", "device:\n  name: b\n  kind: mmo\n",
     "t.yaml:3:9: 'kind' must be one of field, int, command, dev, mmio, mem, network, not \"mmo\""},
    {"top not a device", "device:\n  name: b\n  kind: int\n",
     "t.yaml:3:9: the top entry must be a device (dev, mmio, mem or network)"},
    {"missing name", "device:\n  kind: mem\n  size: 4\n", "t.yaml:2:3: missing required key 'name' (a memory device)"},
    {"missing size", "device:\n  name: b\n  kind: mmio\n",
     "t.yaml:2:3: missing required key 'size' (a memory-mapped device)"},
    {"missing offset", "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - name: x\n",
     "t.yaml:6:7: missing required key 'offset' (a child of a memory-mapped device)"},
    {"out of range", "device:\n  name: b\n  children:\n    - {name: x, ls-bit: 8}\n",
     "t.yaml:4:25: 'ls-bit' is 8, out of range 0..7"},
    {"register bit beyond the register",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n    - {name: x, bits: 8, ls-bit: 25, offset: 0}\n",
     "t.yaml:6:34: 'ls-bit' is 25, out of range 0..24 for 8 bits in a register of 32 bits"},
    {"register bit of a whole register",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n    - {name: x, ls-bit: 8, offset: 0}\n",
     "t.yaml:6:25: 'ls-bit' is 8, out of range 0..0 for 32 bits in a register of 32 bits"},
    {"field wider than its register",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n"
     "    - {name: x, bits: 24, register-bits: 16, offset: 0}\n",
     "t.yaml:6:42: 24 bits do not fit a register of 16 bits ('register-bits': 8, 16, 32 or 64)"},
    {"register width not a choice",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n"
     "    - {name: x, bits: 8, register-bits: 24, offset: 0}\n",
     "t.yaml:6:41: 'register-bits' must be one of 8, 16, 32, 64, not \"24\""},
    {"register bit of a word-swapped field",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n"
     "    - {name: x, bits: 16, ls-bit: 16, word-swap: 1, offset: 0}\n",
     "t.yaml:6:39: 'word-swap' needs the field placed by its first byte: 'offset' of that byte, 'ls-bit' 0..7 and "
     "no 'register-bits'"},
    {"enumeration value too large",
     "device:\n  name: b\n  children:\n    - {name: x, bits: 3, enum: {idle: 0, done: 9}}\n",
     "t.yaml:4:48: 'done' is 9, out of range 0..7 (3 bits, unsigned)"},
    {"enumeration value negative, unsigned",
     "device:\n  name: b\n  children:\n    - {name: x, bits: 3, enum: {a: -1}}\n",
     "t.yaml:4:36: 'a' is -1, out of range 0..7 (3 bits, unsigned)"},
    {"enumeration value beyond signed",
     "device:\n  name: b\n  children:\n"
     "    - {name: x, bits: 3, signed: true, enum: {a: -4, b: 4}}\n",
     "t.yaml:4:57: 'b' is 4, out of range -4..3 (3 bits, signed)"},
    {"frame window out of range",
     "device:\n  name: b\n  kind: network\n  children:\n"
     "    - {name: s, kind: field, stream: {port: 9, timeout-us: 1, frame-window: 16}}\n",
     "t.yaml:5:77: 'frame-window' is 16 (65536 frames), out of range 0..11 (a base-2 logarithm: 4 is 16 frames)"},
    {"fragment window out of range",
     "device:\n  name: b\n  kind: network\n  children:\n"
     "    - {name: s, kind: field, stream: {port: 9, timeout-us: 1, fragment-window: 25}}\n",
     "t.yaml:5:80: 'fragment-window' is 25 (33554432 fragments per frame), out of range 0..24 (a base-2 logarithm: "
     "4 is 16 fragments per frame)"},
    {"windows too large together",
     "device:\n  name: b\n  kind: network\n  children:\n"
     "    - {name: s, kind: field, stream: {port: 9, timeout-us: 1, frame-window: 11, fragment-window: 20}}\n",
     "t.yaml:5:98: 'frame-window' 11 and 'fragment-window' 20 give 2147483648 fragment places, more than 4194304: "
     "their sum must be at most 22"},
    {"out of range memory", "device:\n  name: b\n  kind: mem\n  size: 0x100000001\n",
     "t.yaml:4:9: 'size' is 0x100000001, out of range 0..4294967296"},
    {"out of range vc", "device:\n  name: b\n  kind: network\n  children:\n    - {name: x, vc: 256}\n",
     "t.yaml:5:21: 'vc' is 256, out of range 0..255"},
    {"queue deeper than a stream takes",
     "device:\n  name: b\n  kind: network\n  children:\n    - {name: s, stream: {port: 9, timeout-us: 1, "
     "in-queue-depth: 65535}}\n",
     "t.yaml:5:66: 'in-queue-depth' is 65535, out of range 1..65534"},
    {"duplicate name",
     "device:\n  name: b\n  kind: mmio\n  size: 8\n  children:\n    - {name: x, offset: 0}\n    - {name: x, offset: "
     "4}\n",
     "t.yaml:7:7: duplicate name 'x' in /b (first at line 6)"},
    {"duplicate key", "device:\n  name: b\n  name: c\n", "t.yaml:3:3: duplicate key 'name' (first at line 2)"},
    {"unknown block", "device:\n  name: b\n  use: regs\n", "t.yaml:3:8: no block named 'regs' (blocks: none)"},
    {"block cycle", "blocks:\n  a: {use: b}\n  b: {use: a}\ndevice: {name: d, children: [{use: a, name: x}]}\n",
     "t.yaml:3:12: block 'a' uses itself"},
    {"stream with register keys",
     "device:\n  name: b\n  kind: network\n  children:\n    - {name: s, kind: field, vc: 1, stream: {port: 9, "
     "timeout-us: 1}}\n",
     "t.yaml:5:30: 'vc' is a register-protocol key; a stream child takes its settings in 'stream'"},
    {"unknown stream key",
     "device:\n  name: b\n  kind: network\n  children:\n    - {name: s, kind: field, stream: {port: 9, depth: 1}}\n",
     "t.yaml:5:48: unknown key 'depth' in 'stream' (known keys: port, timeout-us, in-queue-depth, "
     "out-queue-depth, frame-window, fragment-window, threads, sample-type)"},
    {"library: does not fit", "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: x, offset: 2}\n",
     "t.yaml:6:7: building /b/x: AddrOutOfRangeError: x: from offset 0x2, 4 bytes end at 0x6, past the end of b (size "
     "0x4)"},
    {"library: bad name", "device:\n  name: b\n  children:\n    - {name: a.b}\n",
     "t.yaml:4:7: building /b/a.b: InvalidIdentError: a.b"},
    {"library: word swap",
     "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: x, word-swap: 3, offset: 0}\n",
     "t.yaml:6:7: building /b/x: InvalidArgError: wordSwap does not divide size"},
    {"library: bad address", "device:\n  name: b\n  kind: network\n  address: 10.0.0.x\n",
     "t.yaml:2:3: building /b: InvalidArgError: 10.0.0.x"},
    {"library: channel taken",
     "device:\n  name: b\n  kind: network\n  address: 127.0.0.1\n  children:\n    - {name: x, kind: field, port: "
     "18195}\n"
     "    - {name: y, kind: field, port: 18195}\n",
     "t.yaml:7:7: building /b/y: ConfigurationError: Virtual channel already in use"},
    {"sequence not a list", "device:\n  name: b\n  children:\n    - {name: c, kind: command, sequence: 5}\n",
     "t.yaml:4:42: 'sequence' must be a list of steps ({path: ..., value: ...})"},
    {"step not a mapping", "device:\n  name: b\n  children:\n    - {name: c, kind: command, sequence: [x]}\n",
     "t.yaml:4:43: a step of 'sequence' must be a mapping of keys"},
    {"step without path",
     "device:\n  name: b\n  children:\n"
     "    - {name: c, kind: command, sequence: [{value: 1}]}\n",
     "t.yaml:4:43: missing required key 'path' (a step of 'sequence')"},
    {"step without value",
     "device:\n  name: b\n  children:\n"
     "    - {name: c, kind: command, sequence: [{path: x}]}\n",
     "t.yaml:4:43: missing required key 'value' (a step of 'sequence')"},
    {"unknown step key",
     "device:\n  name: b\n  children:\n"
     "    - {name: c, kind: command, sequence: [{path: x, value: 1, wait: 2}]}\n",
     "t.yaml:4:63: unknown key 'wait' in a step of 'sequence' (known keys: path, value, delay-us)"},
    {"step value not an integer",
     "device:\n  name: b\n  children:\n    - {name: c, kind: command, sequence: [{path: x, value: -y}]}\n"
     "    - {name: x}\n",
     "t.yaml:4:60: 'value' must be an integer, not \"-y\": x has no enumeration"},
    {"step value not an enumeration name",
     "device:\n  name: b\n  children:\n    - {name: c, kind: command, sequence: [{path: x, value: armd}]}\n"
     "    - {name: x, bits: 2, enum: {idle: 0, armed: 1}}\n",
     "t.yaml:4:60: 'value' is \"armd\", not a number nor a name of x's enumeration (idle, armed)"},
    {"step value below 64 bits",
     "device:\n  name: b\n  children:\n"
     "    - {name: c, kind: command, sequence: [{path: x, value: -0x8000000000000001}]}\n",
     "t.yaml:4:60: 'value' is -0x8000000000000001, out of range -9223372036854775808..18446744073709551615"},
    {"step delay out of range",
     "device:\n  name: b\n  children:\n"
     "    - {name: c, kind: command, sequence: [{path: x, value: 1, delay-us: 10000001}]}\n",
     "t.yaml:4:73: 'delay-us' is 10000001, out of range 0..10000000"},
    {"sequence on a field", "device:\n  name: b\n  children:\n    - {name: c, kind: field, sequence: []}\n",
     "t.yaml:4:30: unknown key 'sequence' for a plain field in a plain device (known keys: name, kind, "
     "description, cache, use, size, count)"},
    {"step value out of the field's range",
     "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: c, kind: command, offset: 0,"
     " sequence: [{path: x, value: -9}]}\n    - {name: x, bits: 4, signed: true, offset: 1}\n",
     "t.yaml:6:71: 'value' is -9, out of range -8..7 of x (4 bits, signed)"},
    {"step value negative for an unsigned field",
     "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: c, kind: command, offset: 0,"
     " sequence: [{path: x, value: 0}, {path: x, value: -1}]}\n    - {name: x, bits: 8, offset: 1}\n",
     "t.yaml:6:92: 'value' is -1, out of range 0..255 of x (8 bits, unsigned)"},
    {"step path not found",
     "device:\n  name: b\n  children:\n    - {name: c, kind: command, sequence: [{path: x/y, value: 1}]}\n",
     "t.yaml:4:50: building /b/c: step 1 (x/y): NotFoundError: x: not found in b"},
    {"step path read-only",
     "device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: c, kind: command, offset: 0,"
     " sequence: [{path: x, value: 1}]}\n    - {name: x, mode: RO, offset: 0}\n",
     "t.yaml:6:61: building /b/c: step 1 (x): not a writable integer field"},
    {"reset out of range", "device:\n  name: b\n  children:\n    - {name: x, bits: 4, reset: 16}\n",
     "t.yaml:4:33: 'reset' is 16, out of range 0..15 (4 bits, unsigned)"},
    {"reset negative for an unsigned field", "device:\n  name: b\n  children:\n    - {name: x, reset: -1}\n",
     "t.yaml:4:24: 'reset' is -1, out of range 0..4294967295 (32 bits, unsigned)"},
    {"reset not a name of the enumeration",
     "device:\n  name: b\n  children:\n    - {name: x, enum: {idle: 0, busy: 1}, reset: bsy}\n",
     "t.yaml:4:50: 'reset' is \"bsy\", not a number nor a name of the enumeration (idle, busy)"},
    {"reset name without an enumeration", "device:\n  name: b\n  children:\n    - {name: x, reset: idle}\n",
     "t.yaml:4:24: 'reset' must be an integer, not \"idle\""},
    {"reset on a device", "device:\n  name: b\n  reset: 1\n",
     "t.yaml:3:3: unknown key 'reset' for a plain device in the top level (known keys: name, kind, description, cache, "
     "use, size, children)"},
    {"library: enum value twice", "device:\n  name: b\n  children:\n    - {name: x, enum: {a: 1, b: 1}}\n",
     "t.yaml:4:7: building /b/x: InvalidArgError: enumeration value given twice: 1"},
    {"block placed inside itself",
     "blocks: {a: {kind: dev, children: [{use: a, name: x}]}}\ndevice: {name: top, children: [{use: a, name: y}]}\n",
     "t.yaml:1:36: block 'a' is placed inside itself: /top/y/x repeats /top/y"},
    {"block placed inside itself through another",
     "blocks:\n  a: {kind: dev, children: [{use: b, name: x}]}\n  b: {kind: dev, children: [{use: a, name: y}]}\n"
     "device: {use: a, name: top}\n",
     "t.yaml:3:29: block 'a' is placed inside itself: /top/x/y repeats /top"},
    {"alias inside its anchor", "device: &d {name: top, kind: dev, children: [*d]}\n",
     "t.yaml:1:9: an entry is placed inside itself: /top/top repeats /top"},
    {"merged into itself", "device: &d {name: top, kind: dev, children: [{<<: *d, name: x}]}\n",
     "t.yaml:1:46: an entry is placed inside itself: /top/x repeats /top"},
    {"merge key inside its anchor", "device: &d {name: top, <<: *d}\n",
     "t.yaml:1:24: a mapping merged into itself (an alias of the mapping inside it)"},
    {"devices nested too deeply", NESTED_BLOCKS.c_str(),
     "t.yaml:101:31: nested more than 100 levels deep: /top/c/c/.../c/c"},
    {"blocks using blocks too deeply", USING_BLOCKS.c_str(),
     "t.yaml:101:14: blocks using blocks more than 100 deep (from block 'b0')"},
    {"merge keys nested too deeply", MERGING_BLOCKS.c_str(), "t.yaml:4:12: merge keys nested more than 100 deep"},
    {"text nested too deeply", NESTED_TEXT.c_str(),
     "t.yaml:1:3209: nested more than 100 levels deep (the nesting starts at line 1, column 9: 'device')"},
    {"block nested too deeply", NESTED_BLOCK_TEXT.c_str(),
     "t.yaml:2:3209: nested more than 100 levels deep (the nesting starts at line 2, column 9: block 'deep')"},
    {"lists nested too deeply", NESTED_LISTS.c_str(),
     "t.yaml:1:506: nested more deeply than the YAML parser takes (the nesting starts at line 1, column 9: 'device')"},
    {"blocks doubling with use", DOUBLING_USE.c_str(),
     "t.yaml:5:30: more than 100000 entries, the limit of a load (maxEntries): /top/x/x/.../y/x"},
    {"blocks doubling with merge keys", DOUBLING_MERGE.c_str(),
     "t.yaml:5:34: more than 100000 entries, the limit of a load (maxEntries): /top/x/x/.../y/x"},
};

// Carries the parameter and no state of its own. Two tests use it, so each row of the table is
// loaded in both ways of parsing.
class DescriptionErrors : public ::testing::TestWithParam<ErrorCase> {};

// Loads each text with the usual parsing threshold. Besides the message it checks that a failed
// load, even one that stops halfway through the build, leaves no device below the root.
TEST_P(DescriptionErrors, NameFileLineColumnAndProblem)
{
  const ErrorCase &c = GetParam();
  const size_t before = IDev::getRootDev()->getChildren()->size();
  // The generated test names contain only the row's index; the trace adds the label so that a
  // failure can be matched to its row.
  SCOPED_TRACE(c.what);
  expectError<DescriptionError>([&] { loadDescriptionText(c.yaml, "t.yaml"); }, c.message);
  EXPECT_EQ(IDev::getRootDev()->getChildren()->size(), before);
}

// Texts from `from` bytes on are parsed on a thread of their own while the
// entries are built, for as long as the object lives.
class ParsedAlongside {
  // The threshold found on construction, put back on destruction. Objects may be nested as long as
  // the inner one ends first.
  size_t saved_;

 public:
  // The setting is a global of the parser, so the change reaches every load in the process until
  // the object is gone. 0 lets every text be parsed alongside, and the largest size_t practically
  // none.
  explicit ParsedAlongside(size_t from) : saved_(zeltdesc::yamlParseAlongsideFrom)
  {
    zeltdesc::yamlParseAlongsideFrom = from;
  }
  // Restoring in the destructor also covers a failed ASSERT, which leaves the test function early,
  // and an exception.
  ~ParsedAlongside() { zeltdesc::yamlParseAlongsideFrom = saved_; }
};

// The same errors, whichever node the build was reading when the parser met
// the text's error.
TEST_P(DescriptionErrors, SameWhenParsedAlongside)
{
  const ErrorCase &c = GetParam();
  // Most of these texts are tiny and would normally be parsed whole before the build. A threshold
  // of 0 puts each of them, even the empty one, on the path with the second thread.
  ParsedAlongside alongside(0);
  SCOPED_TRACE(c.what);
  expectError<DescriptionError>([&] { loadDescriptionText(c.yaml, "t.yaml"); }, c.message);
}

// Applies to all tests of the fixture, so a new row is checked in both ways of parsing without
// further changes.
INSTANTIATE_TEST_SUITE_P(Table, DescriptionErrors, ::testing::ValuesIn(ERROR_CASES));

// A memory-mapped device of `fields` registers, every one written out, the
// first with an anchor and the others merging it: large enough for the
// parser to be still reading when the first children are built.
std::string manyFields(unsigned fields, const std::string &head, const std::string &tail,
                       const std::string &first = "{name: f0, offset: 0, bits: 16}")
{
  return "device:\n" + head + "  children:\n    - &first " + first + "\n" +
         repeated(
             fields - 1,
             [](unsigned i) { return "    - {<<: *first, name: f" + n(i + 1) + ", offset: " + n(4 * i + 4) + "}\n"; }) +
         tail;
}

// The lines are indented like 'children', so they are keys of the device both before and after the
// list. The size leaves room: 20000 registers of 4 bytes end at 0x13880.
const std::string MMIO_HEAD = "  name: top\n  kind: mmio\n  size: 0x100000\n";

// Turns the outcome of a load into text, so that the message of a failed load can be compared in
// two ways of parsing. Only description errors are caught; another exception ends the test as a
// failure.
std::string loadError(const std::string &yaml)
{
  try {
    loadDescriptionText(yaml, "t.yaml");
  } catch (const DescriptionError &e) {
    return e.what();
  }
  return "no error";
}

// A build error comes after an error of the text anywhere in it, as when
// the text was parsed whole before the build.
TEST(DescriptionParsedAlongside, AnErrorOfTheTextComesBeforeABuildError)
{
  // The unknown key is in the very first child, so the build meets it while nearly all of the text
  // is still to be parsed. The children that merge this one inherit the key, but the first place
  // is the one reported.
  const std::string badFirst = "{name: f0, offset: 0, colour: red}";
  const struct {
    const char *what;
    std::string yaml;
    std::string message;
  } cases[] = {
      {"a build error at the first child", manyFields(20000, MMIO_HEAD, "", badFirst),
       "t.yaml:6:36: unknown key 'colour' for an int field in a memory-mapped device (known keys: name, kind, "
       "description, cache, use, bits, ls-bit, signed, mode, word-swap, repeatable, enum, reset, offset, count, "
       "stride, byte-order, register-bits)"},
      {"the same, and a syntax error at the end", manyFields(20000, MMIO_HEAD, "    - {name: [\n", badFirst),
       "t.yaml:20007:1: YAML syntax: end of sequence flow not found"},
      {"a syntax error early, the build waiting for the next child",
       manyFields(20000, MMIO_HEAD, "").insert(200, "- ]\n"), "t.yaml:9:16: YAML syntax: illegal flow end"},
      {"a build error at the last child", manyFields(20000, MMIO_HEAD, "    - {name: f1, offset: 0x200000}\n"),
       "t.yaml:20006:7: duplicate name 'f1' in /top (first at line 7)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this check a raised threshold would quietly turn the first load into an ordinary
    // one, and the test would pass without covering the second thread.
    ASSERT_GE(c.yaml.size(), zeltdesc::yamlParseAlongsideFrom);
    EXPECT_EQ(loadError(c.yaml), c.message);
    // From here to the end of this pass the text is parsed whole first, and the message must be
    // the same. The object ends with the pass, so the next row meets the usual threshold again.
    ParsedAlongside never(~size_t(0));
    EXPECT_EQ(loadError(c.yaml), c.message) << "parsed before the build";
  }
}

// Keys after a list being parsed when its mapping was read (a device's
// name after its children, blocks after the device) make the loader build
// again from the whole text; anchors and merge keys reach across entries.
TEST(DescriptionParsedAlongside, BuildsWhatAWholeParseBuilds)
{
  // The field takes its width from a block that only the tail of the text defines. Its offset is
  // far beyond the last register, which starts at 0x1387c.
  const std::string blockUse = "    - {use: wide, name: w, offset: 0x80000}\n";
  // The three texts are the plain case, one with the device's own keys after its children, and one
  // whose blocks follow the device that uses them. In the last two the loader needs something it
  // has not yet read when it starts on the list.
  const std::string texts[] = {
      manyFields(20000, MMIO_HEAD, ""),
      manyFields(20000, "", MMIO_HEAD),
      manyFields(20000, MMIO_HEAD, blockUse + "blocks:\n  wide: {bits: 64}\n"),
  };
  for (const std::string &yaml : texts) {
    // The texts run to hundreds of kilobytes and differ mainly at the end, so the trace shows just
    // the last 80 characters.
    SCOPED_TRACE(yaml.substr(yaml.size() - 80));
    ASSERT_GE(yaml.size(), zeltdesc::yamlParseAlongsideFrom);
    Dev alongside = loadDescriptionText(yaml, "t.yaml");
    // Declared outside the inner block, so that the device outlives the changed threshold and can
    // be compared afterwards.
    Dev whole;
    {
      ParsedAlongside never(~size_t(0));
      whole = loadDescriptionText(yaml, "t.yaml");
    }
    // Only the third text contains "wide", and it has the extra child w.
    EXPECT_EQ(alongside->getChildren()->size(), yaml.find("wide") == std::string::npos ? 20000u : 20001u);
    EXPECT_EQ(differences(whole, alongside), "");
  }
}

// A document dropped while its parser runs stops it; one read while it
// runs gives what the parser reaches.
TEST(DescriptionParsedAlongside, DocumentReadOrDroppedWhileParsed)
{
  const std::string yaml = manyFields(20000, MMIO_HEAD, "");
  {
    // The destructor runs right after the constructor, while the parser still has most of the text
    // ahead of it. It has to return without waiting for an answer nobody will read and without
    // leaving the thread behind.
    zeltdesc::YamlDocument dropped(yaml);
  }
  zeltdesc::YamlDocument doc(yaml);
  // The lookup goes through while the list is still growing: the mapping is usable before its last
  // value is complete.
  const zeltdesc::YamlNode children = doc.root()["device"]["children"];
  unsigned n = 0;
  // Stepping to the next element waits for the parser where it has not got that far. Checking each
  // name against a running number shows that no element is skipped or seen twice.
  for (zeltdesc::YamlNode c : children.elements())
    EXPECT_EQ(c["name"].Scalar(), "f" + std::to_string(n++));
  EXPECT_EQ(n, 20000u);
  // The question below is put only once the text has been read to its end. In this text the list
  // is the last key of its mapping and no key follows, so what was assumed about the mapping while
  // reading holds.
  doc.finish();
  EXPECT_TRUE(doc.guessesHeld());
}

// Each case fails before any YAML is read, so the position is always 1:1. The check of the file's
// type has to come before reading, since a device or a pipe could keep the load from ever
// returning.
TEST(DescriptionLoad, UnreadableFileNamesTheFile)
{
  ScratchDir dir;
  // The stream is a temporary, so the file is closed and complete at the end of this statement. It
  // has 15 + 100 + 2 = 117 bytes.
  std::ofstream(dir.file("big.yaml")) << "device: {name: " << std::string(100, 'b') << "}\n";
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  DescriptionOptions small;
  // Below the 117 bytes of big.yaml, so this limit refuses the file.
  small.maxFileBytes = 100;
  const struct {
    std::string file;
    DescriptionOptions options;
    std::string message;
  } cases[] = {
      {"/nonexistent/board.yaml",
       {},
       "/nonexistent/board.yaml:1:1: cannot open the file: open: No such file or directory"},
      // Would read without end, or read as an empty description.
      {"/dev/zero", {}, "/dev/zero:1:1: cannot read the file: a character device, not a regular file"},
      {dir.path(), {}, dir.path() + ":1:1: cannot read the file: a directory, not a regular file"},
      // Opening it would wait for a writer.
      {dir.file("fifo"), {}, dir.file("fifo") + ":1:1: cannot read the file: a pipe, not a regular file"},
      {dir.file("big.yaml"), small,
       dir.file("big.yaml") +
           ":1:1: cannot read the file: larger than 100 bytes, the limit of a description (maxFileBytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    expectError<DescriptionError>([&] { loadDescription(c.file, c.options); }, c.message);
  }
  small.maxFileBytes = 117;  // the file's size: read whole
  // A file exactly as large as the limit is still accepted. The name is checked in full because a
  // text cut short would lose its end.
  EXPECT_STREQ(loadDescription(dir.file("big.yaml"), small)->getName(), std::string(100, 'b').c_str());
}

// The text has four entries: top, a, d and b. An entry with a count of 1000 is still one, and the
// limit is on entries of the load, not on array elements.
TEST(DescriptionLimits, MaxEntriesCountsEveryEntryOnce)
{
  const char yaml[] =
      "device: {name: top, children: [{name: a, count: 1000}, {name: d, kind: dev, children: [{name: b}]}]}\n";
  DescriptionOptions o;
  // Exactly the number of entries, which must pass; one less fails below at b, the last entry to
  // be built.
  o.maxEntries = 4;
  EXPECT_EQ(loadDescriptionText(yaml, "t.yaml", o)->getChildren()->size(), 2u);
  o.maxEntries = 3;
  expectError<DescriptionError>([&] { loadDescriptionText(yaml, "t.yaml", o); },
                                "t.yaml:1:88: more than 3 entries, the limit of a load (maxEntries): /top/d/b");
}

// Each mapping merging the previous one twice names 2^40 mappings, but
// resolves each once.
TEST(DescriptionLimits, MergeKeysTakingTheSameMappingTwiceAreResolvedOnce)
{
  // Forty levels stay under the limit of 100 for nested merge keys, so the load has to succeed,
  // and it can only finish in reasonable time if a mapping already resolved is not resolved again.
  const std::string yaml =
      "blocks:\n  m0: &m0 {kind: dev, size: 4}\n" +
      repeated(40,
               [](unsigned i) {
                 // The list names the same mapping twice. Since both have the same keys, the
                 // second adds nothing to the result.
                 return "  m" + n(i + 1) + ": &m" + n(i + 1) + " {<<: [*m" + n(i) + ", *m" + n(i) + "]}\n";
               }) +
      "device: {<<: *m40, name: top}\n";
  // The size is given only in m0, so finding it at the top shows that it came through all forty
  // merges.
  EXPECT_EQ(loadDescriptionText(yaml, "t.yaml")->getSize(), 4u);
}

// Compares the number of receiver threads around a load that fails at its last child. By then the
// stacks of the first two children are running, and they have to be stopped although the caller
// never gets a device.
TEST(DescriptionLoad, FailedLoadStopsTheStacksItBuilt)
{
  // Counted first, because stacks from elsewhere in the process may have such threads too; the
  // checks below are relative to this number.
  const unsigned before = threadCount("zelt-udp-rx");
  // Child z asks for the port and the default channel that a already holds, which the library
  // refuses. The entries before it are valid.
  const char yaml[] =
      "device:\n  name: b\n  kind: network\n  address: 127.0.0.1\n  children:\n"
      "    - {name: a, kind: field, port: 18196}\n    - {name: s, kind: field, stream: {port: 18197, timeout-us: 1}}\n"
      "    - {name: z, kind: field, port: 18196}\n";
  {
    // Without its failing last child the same file keeps its stacks running.
    Dev kept = loadDescriptionText(std::string(yaml, strstr(yaml, "    - {name: z") - yaml), "t.yaml");
    // Shows that the first two children do start threads, without which the last check would prove
    // nothing. The count is polled, since a thread may appear a moment after the load has
    // returned.
    EXPECT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") >= before + 3; }));
  }
  // The block has ended and kept is gone, and its stacks with it. Waiting for the old count also
  // gives the failing load a known starting point.
  EXPECT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") == before; }));
  EXPECT_THROW(loadDescriptionText(yaml, "t.yaml"), DescriptionError);
  EXPECT_TRUE(eventually([&] { return threadCount("zelt-udp-rx") == before; }));
}

// Loads a text that uses each way of sharing and one with everything written out, and expects no
// difference. The explicit text is the definition of what reuse means.
TEST(DescriptionReuse, BlocksAnchorsAndMergeKeysBuildTheExplicitHierarchy)
{
  // A key of the entry itself beats the one it takes over: b is RW although reg says RO, wide-chan
  // has size 0x20 instead of 0x10, and t1 has its own offset. In the list of t2 the earlier
  // mapping wins, so bits is 4 and offset 0x90, while the description still comes from the anchor
  // t.
  const char reused[] = R"(
blocks:
  reg: {bits: 16, mode: RO}
  chan:
    kind: mmio
    size: 0x10
    children:
      - {use: reg, name: a, offset: 0}
      - {use: reg, name: b, offset: 4, mode: RW}
  wide-chan: {use: chan, size: 0x20}
device:
  name: d
  kind: mmio
  size: 0x100
  children:
    - {use: chan, name: c0, offset: 0x00}
    - {use: wide-chan, name: c1, offset: 0x20}
    - &t {name: t0, bits: 8, offset: 0x80, description: trigger}
    - {<<: *t, name: t1, offset: 0x81}
    - {<<: [{offset: 0x90, bits: 4}, *t], name: t2}
)";
  // b has no 'mode' here, since RW is the default and the same as the override in the other text.
  // Both channels repeat the children that the block holds once.
  const char explicitText[] = R"(
device:
  name: d
  kind: mmio
  size: 0x100
  children:
    - name: c0
      kind: mmio
      size: 0x10
      offset: 0x00
      children: [{name: a, bits: 16, mode: RO, offset: 0}, {name: b, bits: 16, offset: 4}]
    - name: c1
      kind: mmio
      size: 0x20
      offset: 0x20
      children: [{name: a, bits: 16, mode: RO, offset: 0}, {name: b, bits: 16, offset: 4}]
    - {name: t0, bits: 8, offset: 0x80, description: trigger}
    - {name: t1, bits: 8, offset: 0x81, description: trigger}
    - {name: t2, bits: 4, offset: 0x90, description: trigger}
)";
  EXPECT_EQ(differences(loadDescriptionText(reused, "r.yaml"), loadDescriptionText(explicitText, "e.yaml")), "");
}

// Options let a description written for real hardware be loaded against other addresses and ports
// without touching the text. Names and ports in the options that match nothing in the text are
// errors.
TEST(DescriptionOptions, AddressesAndPortsAreOverriddenAtLoad)
{
  const char yaml[] = R"(
device:
  name: top
  children:
    - name: a
      kind: network
      address: 10.0.0.1
      children: [{name: r, kind: field, port: 8192}, {name: s, kind: field, stream: {port: 8193, timeout-us: 1}}]
    - {name: b, kind: network, address: 10.0.0.2}
    - {name: c, kind: network, address: 10.0.0.3}
)";
  DescriptionOptions o;
  // The star stands for every network device without an entry of its own; the entry for c on the
  // next line takes precedence over it.
  o.addresses["*"] = "127.0.0.1";
  o.addresses["c"] = "127.0.0.3";
  // The key is the port as written in the description, the value the one to use instead. The two
  // lines cover a register child and a stream child.
  o.ports[8192] = 18198;
  o.ports[8193] = 18199;
  Dev top = loadDescriptionText(yaml, "o.yaml", o);
  // Goes from the child to its address and on to the device behind it, which is what holds the IP
  // address. The result is null for a child that is not a network device, so it may be used for a,
  // b and c only.
  auto net = [&](const char *n) {
    return boost::dynamic_pointer_cast<INoQvlDev>(
        boost::static_pointer_cast<const IAddress>(top->getChild(n))->getEntryImpl());
  };
  EXPECT_STREQ(net("a")->getIpAddressString(), "127.0.0.1");
  EXPECT_STREQ(net("b")->getIpAddressString(), "127.0.0.1");
  EXPECT_STREQ(net("c")->getIpAddressString(), "127.0.0.3");
  Dev a = net("a");
  // Register children and stream children of a network device have different address classes, and
  // each knows its destination port. A failed cast gives null, which the ASSERT below catches
  // before either is used.
  auto r = boost::dynamic_pointer_cast<const CUdpTKVAddressImpl>(a->getChild("r"));
  auto s = boost::dynamic_pointer_cast<const CUdpStreamAddressImpl>(a->getChild("s"));
  ASSERT_TRUE(r && s);
  EXPECT_EQ(r->getDport(), 18198);
  EXPECT_EQ(s->getDport(), 18199);

  // A misspelt name would leave the device at the file's address.
  DescriptionOptions typo;
  // Nothing in the text is called cc, and the load has to say so. The raw string begins with a
  // line break, so 'device', the place named by the error, is at 2:1.
  typo.addresses["cc"] = "127.0.0.3";
  expectError<DescriptionError>([&] { loadDescriptionText(yaml, "o.yaml", typo); },
                                "o.yaml:2:1: an address is given for 'cc', but the description has no network device "
                                "of that name");
  // A port the file does not use, the same.
  DescriptionOptions unusedPort;
  // The message lists the ports that the description does use, in the numbers of the text, so that
  // the wrong key can be found.
  unusedPort.ports[8194] = 18198;
  expectError<DescriptionError>([&] { loadDescriptionText(yaml, "o.yaml", unusedPort); },
                                "o.yaml:2:1: a port is given for 8194, but the description uses no port 8194 (it uses "
                                "8192, 8193)");
}

// Writes h, loads the text, and expects the same hierarchy and the same text.
void expectRoundTrip(Dev h, const std::string &what)
{
  // Comparing hierarchies shows that nothing was lost on the way; comparing the two texts shows
  // that writing is stable, including a spelling that the comparison does not look at. The label
  // serves as the file name in errors of the second load.
  const std::string text = writeDescription(h);
  Dev again = loadDescriptionText(text, what);
  EXPECT_EQ(differences(h, again), "") << what << ":\n" << text;
  EXPECT_EQ(writeDescription(again), text) << what;
}

// Devices that never came from a text must be describable as well, including those defaults that
// the code never named.
TEST(DescriptionRoundTrip, HierarchiesBuiltInCodeLoadBackTheSame)
{
  expectRoundTrip(localInCode(), "local");
  expectRoundTrip(networkInCode(), "network");
}

TEST(DescriptionRoundTrip, EveryExampleLoadsBackTheSame)
{
  unsigned n = 0;
  // The examples are found by looking, so a new .yaml file is tested as soon as it is there. The
  // order of a directory iteration is not fixed, and no check depends on it.
  for (const auto &f : std::filesystem::directory_iterator(std::string(ZELT_SOURCE_DIR) + "/examples")) {
    if (f.path().extension() != ".yaml")
      continue;
    expectRoundTrip(loadDescription(f.path().string()), f.path().filename().string());
    ++n;
  }
  // Without this, a wrong directory or changed file extensions would leave the loop with nothing
  // to do and the test would pass.
  EXPECT_GE(n, 1u);
}

// A plain YAML scalar would lose these: carriage returns read back as line
// breaks, surrounding blanks are stripped.
TEST(DescriptionRoundTrip, TextsWithControlCharactersAndBlanksComeBackAsTheyWere)
{
  // Each text is used in two places with different rules: as a key, the name in an enumeration,
  // and as a value, the description.
  const char *texts[] = {"ends in returns\r\r\r", "a\ttab", "two\nlines", " blanks around ", "bell\a", "del\x7f"};
  for (const char *t : texts) {
    Dev top = IDev::create("top");
    // The builder sets no width or sign, and the enumeration is made for the 32 bits, unsigned,
    // that it uses by default.
    Field f = IIntField::IBuilder::create()->setEnum(Enum(new CMapEnum({{t, 1}}, 32, false)))->build("f");
    f->setDescription(t);
    top->addAtAddress(f);
    const std::string text = writeDescription(top);
    Dev again = loadDescriptionText(text, "texts");
    EXPECT_EQ(again->getChild("f")->getDescription(), std::string(t)) << text;
    EXPECT_EQ(differences(top, again), "") << text;
    // The second writing must choose the same quoting as the first, although its texts now come
    // from the parser.
    EXPECT_EQ(writeDescription(again), text);
  }
}

// Keeps the page and the example from drifting apart: after an edit to one, the other has to be
// changed in the same way, to the last line break.
TEST(DescriptionExample, TheDescriptionsPageShowsTheExampleFileAsItIs)
{
  std::ifstream page(std::string(ZELT_SOURCE_DIR) + "/docs/descriptions.md"),
      example(std::string(ZELT_SOURCE_DIR) + "/examples/board.yaml");
  std::stringstream r, e;
  r << page.rdbuf();
  e << example.rdbuf();
  const std::string text = r.str();
  // Finds the first YAML block of the page, so the example has to stay ahead of any other block
  // marked as yaml.
  const size_t start = text.find("```yaml\n");
  ASSERT_NE(start, std::string::npos);
  // The opening fence, with its language and line break, is 8 characters long. The search for the
  // closing one starts behind it, and the same 8 are taken off the length below.
  const size_t end = text.find("```", start + 8);
  EXPECT_EQ(text.substr(start + 8, end - start - 8), e.str());
}

// Every key the loader takes, of every kind in every kind of parent, of a
// stream and of a command's step, is named in the documentation.
TEST(DescriptionExample, TheDocumentationNamesEveryKeyTheLoaderTakes)
{
  using namespace zeltdesc;
  // The README and all pages are joined into one text, so it does not matter which of them
  // describes a key.
  std::string docs;
  std::vector<std::filesystem::path> files = {std::string(ZELT_SOURCE_DIR) + "/README.md"};
  for (const auto &f : std::filesystem::directory_iterator(std::string(ZELT_SOURCE_DIR) + "/docs"))
    if (f.path().extension() == ".md")
      files.push_back(f.path());
  for (const std::filesystem::path &f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    docs += text.str();
  }
  // Many keys belong to several kinds, and the set keeps one of each, so a missing key is reported
  // once.
  std::set<std::string> keys;
  // The root stands for the place of the top device. The known keys depend on the parent as well
  // as on the kind, since a child of a memory-mapped device takes 'offset' and one of a network
  // device takes 'port', so every pair is asked for.
  for (Kind parent : {KIND_ROOT, KIND_DEV, KIND_MMIO, KIND_MEM, KIND_NETWORK})
    for (Kind kind : {KIND_FIELD, KIND_INT, KIND_COMMAND, KIND_DEV, KIND_MMIO, KIND_MEM, KIND_NETWORK})
      for (const char *k : knownKeys(parent, kind))
        keys.insert(k);
  // These two are C arrays that end with a null pointer and have no length of their own, which is
  // why the inner loop runs on the pointer.
  for (const char *const *list : {streamKeys(), stepKeys()})
    for (const char *const *k = list; *k; ++k)
      keys.insert(*k);
  // The key has to stand alone between backquotes. A word in running text does not count, nor does
  // an example such as `size: 4` for the key size.
  for (const std::string &k : keys)
    EXPECT_NE(docs.find("`" + k + "`"), std::string::npos) << k;
  // Makes sure that the collection worked: with an empty set the loop above would check nothing.
  // reset is a key of integer fields, so it comes from the first loop.
  EXPECT_TRUE(keys.count("reset"));
}

// The round trip through a real file instead of a string, using both file functions.
TEST(DescriptionRoundTrip, SavedFileLoadsBackTheSame)
{
  ScratchDir dir;
  Dev h = localInCode();
  saveDescription(h, dir.file("saved.yaml"));
  EXPECT_EQ(differences(h, loadDescription(dir.file("saved.yaml"))), "");
  // The directory does not exist and is not created, and the failure comes as the same kind of
  // error that loading throws.
  EXPECT_THROW(saveDescription(h, dir.file("missing/dir.yaml")), DescriptionError);
}

// The library accepts a placement that a description has no way to express, so the writer must
// refuse it with an error that names the field and the device.
TEST(DescriptionWrite, PlainPlacementIntoNetworkDeviceIsRefused)
{
  NoQvlDev net = INoQvlDev::create("n", "127.0.0.1");
  // This call gives a count and neither protocol nor stream settings. A description would turn
  // such a child into a register-protocol one when read back, and so into a different hierarchy.
  net->addAtAddress(IField::create("plain"), 1u);
  expectError<DescriptionError>(
      [&] { writeDescription(net); },
      "cannot describe plain in network device n: placed without the register protocol or a stream");
}

}  // namespace
