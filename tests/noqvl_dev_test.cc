// The network device: peer address, protocol stacks shared by register
// children of one port and version, and the refusals.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "expect_error.h"
#include "hw_kit.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_error.h"
#include "zelt_noqvl_dev.h"
#include "zelt_proto_mod_tkvmux.h"
#include "zelt_udp_tkv_address.h"

namespace {

// Places register children on a network device by protocol version, UDP port, time-out, retry
// count and virtual channel, then checks which protocol stack serves each child. The helpers lead
// from the device to a child's address, from there to its stack and on to the multiplexer module,
// so two children share a stack when their multiplexers compare equal. Stack lifetime is seen from
// outside by counting receiver threads against a number taken before the device exists. Other
// tests cover refused placements, which must leave nothing behind, and the settings and
// transaction counter kept in the address.
const INoQvlDev::ProtocolVersion V1 = INoQvlDev::TKV_UDP_V1;
const INoQvlDev::ProtocolVersion V2 = INoQvlDev::TKV_UDP_V2;

// The cast to the implementation class gives the tests its lookups by address and by protocol
// port. A null ip is handed on as it is and selects any peer.
NoQvlDevImpl makeDev(const char *ip = "127.0.0.1")
{
  return boost::dynamic_pointer_cast<CNoQvlDevImpl>(INoQvlDev::create("fpga", ip));
}

// The cast gives null for an address of another type, and callers dereference the result at once,
// so pass only names of children placed with a version and a port.
boost::shared_ptr<CUdpTKVAddressImpl> tkvAddress(const NoQvlDevImpl &dev, const char *name)
{
  return boost::dynamic_pointer_cast<CUdpTKVAddressImpl>(dev->getAddress(name));
}

ProtoModTKVMux muxOf(const NoQvlDevImpl &dev, const char *name)
{
  return boost::dynamic_pointer_cast<CTKVPort>(tkvAddress(dev, name)->getProtoStack())->getProtoModAsTKVMux();
}

unsigned receiverThreads()
{
  return threadCount("zelt-udp-rx");
}

// Receiver threads name themselves once running: wait for the count.
bool receiverThreadsBecome(unsigned n)
{
  return eventually([n] { return receiverThreads() == n; });
}

// Requests just these two criteria; the rest stay unset and do not take part in the lookup.
ProtoPortMatchParams portAndVersion(unsigned port, unsigned version)
{
  ProtoPortMatchParams cmp;
  cmp.udpDestPort_ = port;
  cmp.tkvVersion_ = version;
  return cmp;
}

TEST(NoQvlDev, KeepsThePeerAddress)
{
  NoQvlDevImpl dev = makeDev("10.0.0.1");
  EXPECT_STREQ("10.0.0.1", dev->getIpAddressString());
  EXPECT_EQ(dev->getIpAddress(), inet_addr("10.0.0.1"));
  EXPECT_EQ(dev->getSize(), 0u);
  NoQvlDevImpl any = makeDev(0);
  EXPECT_STREQ("ANY", any->getIpAddressString());
  EXPECT_EQ(any->getIpAddress(), 0u);
  for (const char *bad : {"no.such.host", "10.0.0.256", "255.255.255.255", ""})
    expectError<InvalidArgError>([&] { INoQvlDev::create("x", bad); }, bad);
}

TEST(NoQvlDev, RegisterChildrenOfOnePortAndVersionShareOneStack)
{
  const unsigned before = receiverThreads();
  NoQvlDevImpl dev = makeDev();
  EXPECT_FALSE(dev->portInUse(8192));
  dev->addAtAddress(IField::create("a"), V2, 8192, 1000, 10, 0);
  dev->addAtAddress(IField::create("b"), V2, 8192, 1000, 10, 1);
  EXPECT_TRUE(receiverThreadsBecome(before + 1));
  EXPECT_EQ(muxOf(dev, "a"), muxOf(dev, "b"));
  EXPECT_EQ(muxOf(dev, "a")->findPort(1)->getVC(), 1);

  ProtoPortMatchParams cmp = portAndVersion(8192, V2);
  EXPECT_EQ(dev->findProtoPort(&cmp), tkvAddress(dev, "a")->getProtoStack());
  EXPECT_FALSE(cmp.udpDestPort_.matchedBy_) << "the caller's criteria stay unchanged";
  EXPECT_TRUE(dev->portInUse(8192));
  EXPECT_FALSE(dev->portInUse(8193));

  // The other version gets a stack (and a socket) of its own.
  dev->addAtAddress(IField::create("c"), V1, 8192, 1000, 10, 0);
  EXPECT_TRUE(receiverThreadsBecome(before + 2));
  EXPECT_NE(muxOf(dev, "a"), muxOf(dev, "c"));
  EXPECT_EQ(muxOf(dev, "c")->getProtoVersion(), V1);
  ProtoPortMatchParams v1 = portAndVersion(8192, V1);
  EXPECT_EQ(dev->findProtoPort(&v1), tkvAddress(dev, "c")->getProtoStack());

  dev.reset();
  EXPECT_TRUE(receiverThreadsBecome(before));
}

TEST(NoQvlDev, TakenChannelIsRefusedAndTheDeviceKeepsTheFirstChild)
{
  NoQvlDevImpl dev = makeDev();
  dev->addAtAddress(IField::create("a"), V2, 8192, 1000, 10, 3);
  expectError<ConfigurationError>([&] { dev->addAtAddress(IField::create("b"), V2, 8192, 1000, 10, 3); },
                                  "Virtual channel already in use");
  EXPECT_EQ(dev->getChildren()->size(), 1u);
  EXPECT_FALSE(dev->getChild("b"));
}

TEST(NoQvlDev, FailedPlacementTakesItsNewStackAlong)
{
  const unsigned before = receiverThreads();
  NoQvlDevImpl dev = makeDev();
  dev->addAtAddress(IField::create("a"), V2, 8192, 1000, 10, 0);
  // Port 9000 is new, so the placement needs a stack of its own, yet the name is taken. A stack
  // that outlived the failure would keep the port in use and its receiver running.
  expectError<DuplicateNameError>([&] { dev->addAtAddress(IField::create("a"), V2, 9000, 1000, 10, 0); }, "a");
  EXPECT_FALSE(dev->portInUse(9000));
  EXPECT_TRUE(receiverThreadsBecome(before + 1));
}

TEST(NoQvlDev, GenericPlacementHasNoStack)
{
  NoQvlDevImpl dev = makeDev();
  dev->addAtAddress(IField::create("plain"), 1);
  EXPECT_TRUE(dev->getChild("plain"));
  EXPECT_FALSE(dev->portInUse(8192));
  dev->addAtAddress(IField::create("regs"), V2, 8192, 1000, 10, 0);
  ProtoPortMatchParams cmp = portAndVersion(8192, V2);
  EXPECT_EQ(dev->findProtoPort(&cmp), tkvAddress(dev, "regs")->getProtoStack());
}

TEST(NoQvlDev, Refusals)
{
  NoQvlDevImpl dev = makeDev();
  Dev a = IDev::create("a");
  Dev b = IDev::create("b");
  a->addAtAddress(dev);
  expectError<InternalError>([&] { b->addAtAddress(dev); },
                             "Cannot attach this type of device multiple times -- need to create a new instance");
  expectError<InternalError>([&] { CShObj::clone(dev); }, "Clone NotImplemented");
  dev->addAtAddress(IField::create("r"), V2, 8192, 1000, 10, 0);
  // The clone call throws before delete gets a pointer; delete is there to release the copy should
  // one ever be returned.
  expectError<InternalError>([&] { delete tkvAddress(dev, "r")->clone(dev->getAKey()); }, "Clone not implemented");
  // Cut to 16 bits, 73728 would become 8192, and the child would silently join the stack of "r" on
  // the free channel 1.
  expectError<InvalidArgError>([&] { dev->addAtAddress(IField::create("p"), V2, 65536 + 8192, 1000, 10, 1); },
                               "UDP port number out of range");
  EXPECT_FALSE(dev->getChild("p"));
  // The cast forces in a value that the enumeration does not name, so the check has to happen at
  // run time.
  expectError<InvalidArgError>(
      [&] { dev->addAtAddress(IField::create("q"), static_cast<INoQvlDev::ProtocolVersion>(3), 8192, 1000, 10, 2); },
      "Invalid protocol version 3: must be TKV_UDP_V1 or TKV_UDP_V2");
  EXPECT_FALSE(dev->getChild("q"));
}

TEST(UdpTKVAddress, KeepsItsSettings)
{
  NoQvlDevImpl dev = makeDev();
  dev->addAtAddress(IField::create("r", 4), V1, 8200, 1500, 7, 42);
  boost::shared_ptr<CUdpTKVAddressImpl> a = tkvAddress(dev, "r");
  EXPECT_EQ(a->getProtoVersion(), V1);
  EXPECT_EQ(a->getDport(), 8200);
  EXPECT_EQ(a->getVC(), 42);
  EXPECT_EQ(a->getTimeoutUs(), 1500u);
  EXPECT_EQ(a->getDynTimeoutUs(), 6000u);
  EXPECT_EQ(a->getRetryCount(), 7u);
  EXPECT_EQ(a->getNelms(), 1u);
  a->setTimeoutUs(300);
  a->setRetryCount(2);
  EXPECT_EQ(a->getTimeoutUs(), 300u);
  EXPECT_EQ(a->getDynTimeoutUs(), 6000u) << "the adaptive time-out follows at its next reset";
  EXPECT_EQ(a->getRetryCount(), 2u);
}

TEST(UdpTKVAddress, TransactionIdentifiersCountFromOneAndWrapAt24Bits)
{
  NoQvlDevImpl dev = makeDev();
  dev->addAtAddress(IField::create("r"), V2, 8192, 1000, 10, 0);
  boost::shared_ptr<CUdpTKVAddressImpl> a = tkvAddress(dev, "r");
  EXPECT_EQ(a->getTid(), 1u);
  EXPECT_EQ(a->getTid(), 2u);
  for (uint32_t i = 3; i < 0xffffff; ++i)
    a->getTid();
  EXPECT_EQ(a->getTid(), 0xffffffu);
  EXPECT_EQ(a->getTid(), 0u);
  EXPECT_EQ(a->getTid(), 1u);
}

}  // namespace
