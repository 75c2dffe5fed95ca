// Read and write routing: the request records, the default routing of plain
// addresses up a path, and where a request ends.
#include <gtest/gtest.h>

#include <string.h>

#include "expect_error.h"
#include "hw_kit_dev.h"
#include "tail_request.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_path.h"

TEST(Routing, DefaultRecordsAreEmptyWithIndefiniteTimeout)
{
  CReadArgs r;
  EXPECT_EQ(r.cacheable_, IField::UNKNOWN_CACHEABLE);
  EXPECT_EQ(r.dst_, nullptr);
  EXPECT_EQ(r.nbytes_, 0u);
  EXPECT_EQ(r.off_, 0u);
  EXPECT_TRUE(r.timeout_.isIndefinite());
  CWriteArgs w;
  EXPECT_EQ(w.cacheable_, IField::UNKNOWN_CACHEABLE);
  EXPECT_EQ(w.src_, nullptr);
  EXPECT_EQ(w.nbytes_, 0u);
  EXPECT_EQ(w.off_, 0u);
  EXPECT_EQ(w.msk1_, 0);
  EXPECT_EQ(w.mskn_, 0);
  EXPECT_TRUE(w.timeout_.isIndefinite());
}

TEST(Routing, WithoutServingDeviceRequestsFailToRoute)
{
  Dev d = IDev::create("d");
  Dev sub = IDev::create("sub");
  sub->addAtAddress(IField::create("f", 4));
  d->addAtAddress(sub);
  uint8_t buf[4];
  for (Path p : {sub->findByName("f"), d->findByName("sub/f")}) {
    SCOPED_TRACE(p->toString());
    CReadArgs r;
    r.dst_ = buf;
    r.nbytes_ = 4;
    expectError<ConfigurationError>([&] { readTail(p, &r); }, "Configuration Error: -- unable to route I/O for read");
    CWriteArgs w;
    w.src_ = buf;
    w.nbytes_ = 4;
    expectError<ConfigurationError>([&] { writeTail(p, &w); }, "Configuration Error: -- unable to route I/O for write");
  }
}

// Plain devices add nothing: the serving device gets the very record and
// iterator, and its result comes back unchanged.
TEST(Routing, PlainLevelsPassTheRequestUnchanged)
{
  RecordingDevH cap = RecordingDev::create("cap", 0x100);
  cap->readResult = 111;
  cap->writeResult = 222;
  Dev a = IDev::create("a");
  Dev b = IDev::create("b");
  b->addAtAddress(IField::create("f", 4), 3);
  a->addAtAddress(b, 2);
  cap->addAtAddress(a, 1);
  Path p = cap->findByName("a/b/f");

  uint8_t buf[4];
  CReadArgs r;
  r.cacheable_ = IField::WB_CACHEABLE;
  r.dst_ = buf;
  r.nbytes_ = 4;
  r.off_ = 0x42;
  r.timeout_ = CTimeout(1234);
  CompositePathIterator it(&p);
  EXPECT_EQ(it->c_p_->read(&it, &r), 111u);
  EXPECT_EQ(cap->log.back().it, &it);
  EXPECT_EQ(cap->lastRead.cacheable_, IField::WB_CACHEABLE);
  EXPECT_EQ(cap->lastRead.dst_, buf);
  EXPECT_EQ(cap->lastRead.nbytes_, 4u);
  EXPECT_EQ(cap->lastRead.off_, 0x42u);
  EXPECT_EQ(cap->lastRead.timeout_.getUs(), 1234u);
  // The iterator stands on the serving level, having counted the elements
  // of every level passed.
  EXPECT_EQ(it.getNelmsRight(), 6u);

  CWriteArgs w;
  w.src_ = buf;
  w.nbytes_ = 4;
  w.off_ = 7;
  w.msk1_ = 0x81;
  w.mskn_ = 0x18;
  EXPECT_EQ(writeTail(p, &w), 222u);
  EXPECT_EQ(cap->lastWrite.src_, buf);
  EXPECT_EQ(cap->lastWrite.off_, 7u);
  EXPECT_EQ(cap->lastWrite.msk1_, 0x81);
  EXPECT_EQ(cap->lastWrite.mskn_, 0x18);
}

TEST(Routing, RequestEndsAtTheFirstServingDevice)
{
  MemDev outer = IMemDev::create("outer", 0x100);
  MemDev inner = IMemDev::create("inner", 0x100);
  Dev plain = IDev::create("plain");
  plain->addAtAddress(IField::create("f", 2));
  inner->addAtAddress(plain);
  outer->addAtAddress(inner);
  uint8_t v[2] = {0xAB, 0xCD};
  CWriteArgs w;
  w.src_ = v;
  w.nbytes_ = 2;
  EXPECT_EQ(writeTail(outer->findByName("inner/plain/f"), &w), 2u);
  EXPECT_EQ(memcmp(inner->getBufp(), v, 2), 0);
  EXPECT_NE(0, memcmp(outer->getBufp(), v, 2));
}

// mem <- mmio "m" (field offsets) <- plain "p" <- f: the memory device sees
// offset 0 plus the offsets of the levels in between.
TEST(Routing, PlainDeviceInsideMemoryDeviceAddsNoOffset)
{
  MemDev mem = IMemDev::create("mem", 0x100);
  MMIODev m = IMMIODev::create("m", 0x80);
  Dev plain = IDev::create("p");
  plain->addAtAddress(IField::create("f", 4));
  m->addAtAddress(plain, 0x20);
  mem->addAtAddress(m);
  Dev direct = IDev::create("direct");
  direct->addAtAddress(IField::create("g", 4));
  mem->addAtAddress(direct);

  uint8_t pattern[0x100];
  for (unsigned i = 0; i < sizeof(pattern); i++)
    pattern[i] = static_cast<uint8_t>(i);
  CWriteArgs w;
  w.src_ = pattern;
  w.nbytes_ = sizeof(pattern);
  writeTail(mem->findByName("m"), &w);

  uint8_t got[4];
  CReadArgs r;
  r.dst_ = got;
  r.nbytes_ = 4;
  EXPECT_EQ(readTail(mem->findByName("m/p/f"), &r), 4u);
  EXPECT_EQ(memcmp(got, pattern + 0x20, 4), 0);
  EXPECT_EQ(readTail(mem->findByName("direct/g"), &r), 4u);
  EXPECT_EQ(memcmp(got, pattern, 4), 0);
}

// A request on joined paths climbs the later path, then resumes the earlier
// one at the junction device.
TEST(Routing, RequestClimbsJoinedPaths)
{
  MemDev mem = IMemDev::create("mem", 0x100);
  MMIODev m = IMMIODev::create("m", 0x100);
  MMIODev regs = IMMIODev::create("regs", 0x10);
  regs->addAtAddress(IField::create("r", 4), 0xC);
  m->addAtAddress(regs, 0x40);
  mem->addAtAddress(m);

  Path upper = mem->findByName("m/regs");
  Path lower = regs->findByName("r");
  uint8_t v[4] = {1, 2, 3, 4};
  CWriteArgs w;
  w.src_ = v;
  w.nbytes_ = 4;
  CompositePathIterator it(&upper, &lower, static_cast<Path *>(nullptr));
  EXPECT_EQ(it->c_p_->write(&it, &w), 4u);
  EXPECT_EQ(memcmp(mem->getBufp() + 0x4C, v, 4), 0);
}
