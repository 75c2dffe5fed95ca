// The virtual-channel multiplexer: channel ports, VC stamping on the way out,
// routing by the VC byte on the way in, matching, and teardown while a
// receiver thread routes replies.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "hw_kit.h"
#include "hw_kit_proto.h"
#include "lockfree_tsan_suppressions.h"
#include "zelt_error.h"
#include "zelt_proto_mod_tkvmux.h"
#include "zelt_proto_mod_udp.h"

namespace {

// Outgoing tests push through a channel port and read the bytes the transport recorded; incoming
// tests hand bytes to the multiplexer's pushDown and pop them from the ports. The parameterized
// tests run once per protocol version, with the offset of the VC byte in that version. The
// matching and teardown tests put the multiplexer over a real UDP module instead. A port holds
// strong references towards the transport, while the multiplexer does not keep its ports alive, so
// the tests control lifetimes by dropping port references.
typedef INoQvlDev::ProtocolVersion Version;

// A multiplexer over a recording transport.
struct Stack {
  RecordingTransport transport;
  ProtoModTKVMux mux;

  explicit Stack(Version v) : transport(CShObj::create<RecordingTransport>(0)), mux(CShObj::create<ProtoModTKVMux>(v))
  {
    transport->addAtPort(mux);
  }
};

// Filler 0x11 is 17, a channel no test opens, so a read or write at the wrong offset shows up. For
// example, size 5, at 3, value 7 gives 11 11 11 07 11. An offset at or past the end leaves pure
// filler.
std::string bytesWithAt(size_t size, size_t at, uint8_t value)
{
  std::string s(size, '\x11');
  if (at < size)
    s[at] = static_cast<char>(value);
  return s;
}

TEST(TKVMux, ChannelPortsComeAndGo)
{
  Stack s(INoQvlDev::TKV_UDP_V2);
  EXPECT_TRUE(s.mux->createPort(255));
  EXPECT_TRUE(s.mux->createPort(0));
  for (int vc : {256, -1}) {
    expectError<InvalidArgError>([&] { s.mux->createPort(vc); }, "Virtual channel number out of range");
    expectError<InvalidArgError>([&] { s.mux->findPort(vc); }, "Virtual channel number out of range");
  }
  EXPECT_FALSE(s.mux->findPort(4));

  TKVPort first = s.mux->createPort(3);
  EXPECT_EQ(first->getVC(), 3);
  EXPECT_EQ(s.mux->findPort(3), first);
  expectError<ConfigurationError>([&] { s.mux->createPort(3); }, "Virtual channel already in use");
  first.reset();
  EXPECT_FALSE(s.mux->findPort(3));
  TKVPort second = s.mux->createPort(3);
  EXPECT_EQ(s.mux->findPort(3), second);
}

TEST(TKVMux, PortsKeepTheStackAliveAndTellTheirModule)
{
  boost::weak_ptr<CProtoModTKVMux> watchMux;
  boost::weak_ptr<CRecordingTransport> watchTransport;
  TKVPort port;
  {
    Stack s(INoQvlDev::TKV_UDP_V1);
    watchMux = s.mux;
    watchTransport = s.transport;
    port = s.mux->createPort(9);
    EXPECT_EQ(port->getProtoMod(), ProtoMod(s.mux));
    EXPECT_EQ(port->getProtoModAsTKVMux(), s.mux);
    EXPECT_EQ(port->getUpstreamPort(), ProtoPort(s.transport));
    EXPECT_EQ(port->getProtoVersion(), INoQvlDev::TKV_UDP_V1);
  }
  EXPECT_FALSE(watchMux.expired());
  EXPECT_FALSE(watchTransport.expired());
  port.reset();
  EXPECT_TRUE(watchMux.expired());
  EXPECT_TRUE(watchTransport.expired());
}

TEST(TKVMux, FixedPropertiesAndRefusals)
{
  for (Version v : {INoQvlDev::TKV_UDP_V1, INoQvlDev::TKV_UDP_V2}) {
    Stack s(v);
    EXPECT_EQ(s.mux->getTidLsb(), 0);
    EXPECT_EQ(s.mux->getTidNumBits(), 24);
    EXPECT_EQ(s.mux->getProtoVersion(), v);
    expectError<InternalError>([&] { CShObj::clone(s.mux); }, "Clone not implemented");
  }
  Stack s(INoQvlDev::TKV_UDP_V2);
  TKVPort port = s.mux->createPort(1);
  RecordingTransport above = CShObj::create<RecordingTransport>(0);
  port->attach(above);
  EXPECT_EQ(above->getUpstreamPort(), ProtoPort(port));
  RecordingTransport another = CShObj::create<RecordingTransport>(0);
  expectError<ConfigurationError>([&] { port->attach(another); }, "Already a module attached downstream");
}

struct StampCase {
  Version version;
  // Zero-based offset. A message needs at least vcByte + 1 bytes to carry a channel.
  size_t vcByte;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StampCase.
void PrintTo(const StampCase &c, std::ostream *os)
{
  *os << "V" << c.version;
}

class TKVMuxVersion : public testing::TestWithParam<StampCase> {};

TEST_P(TKVMuxVersion, RequestsLeaveWithTheirChannelAtTheVersionsByte)
{
  Stack s(GetParam().version);
  TKVPort port = s.mux->createPort(7);
  std::string request = bytesWithAt(20, GetParam().vcByte, 0);
  port->push(chainWith(request), 0, IProtoPort::REL_TIMEOUT);
  port->tryPush(chainWith(request));
  ASSERT_EQ(s.transport->sent_.size(), 2u);
  std::string expected = bytesWithAt(20, GetParam().vcByte, 7);
  EXPECT_EQ(s.transport->sent_[0], expected);
  EXPECT_EQ(s.transport->sent_[1], expected);

  // The largest message still goes out.
  port->push(chainWith(std::string(CProtoModTKVMux::MAX_MESSAGE_SIZE, '\0')), 0, IProtoPort::REL_TIMEOUT);
  EXPECT_EQ(s.transport->sent_.size(), 3u);
}

TEST_P(TKVMuxVersion, MalformedRequestsAreRefusedAndNotSent)
{
  Stack s(GetParam().version);
  TKVPort port = s.mux->createPort(7);
  // One byte short: with vcByte 3 the message has indexes 0 to 2 and no place for the stamp.
  expectError<InternalError>([&] { port->push(chainWith(std::string(GetParam().vcByte, '\0')), 0, false); },
                             "CTKVPort::processOutput -- message too small");
  expectError<InternalError>([&] { port->push(chainWith(""), 0, false); },
                             "CTKVPort::processOutput -- message too small");
  expectError<InternalError>(
      [&] { port->push(chainWith(std::string(CProtoModTKVMux::MAX_MESSAGE_SIZE + 1, '\0')), 0, false); },
      "CTKVPort::processOutput -- expect only 1 buffer");
  EXPECT_TRUE(s.transport->sent_.empty());
}

TEST_P(TKVMuxVersion, RepliesAreRoutedByTheirChannelByte)
{
  const size_t at = GetParam().vcByte;
  Stack s(GetParam().version);
  TKVPort five = s.mux->createPort(5);
  TKVPort six = s.mux->createPort(6);

  struct Case {
    std::string what;
    std::string bytes;
    bool routed;
    TKVPort *to;
  } cases[] = {
      {"to VC 5", bytesWithAt(16, at, 5), true, &five},
      {"to VC 6", bytesWithAt(16, at, 6), true, &six},
      {"largest", bytesWithAt(CProtoModTKVMux::MAX_MESSAGE_SIZE, at, 5), true, &five},
      {"too large", bytesWithAt(CProtoModTKVMux::MAX_MESSAGE_SIZE + 1, at, 5), false, 0},
      {"ends before the VC byte", std::string(at, '\x05'), false, 0},
      {"just reaches the VC byte", bytesWithAt(at + 1, at, 6), true, &six},
      {"VC without port", bytesWithAt(16, at, 8), false, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(s.mux->pushDown(chainWith(c.bytes), &TIMEOUT_NONE), c.routed) << c.what;
    if (c.to) {
      EXPECT_EQ(textOf((*c.to)->tryPop()), c.bytes) << c.what;
    }
    EXPECT_FALSE(five->tryPop()) << c.what;
    EXPECT_FALSE(six->tryPop()) << c.what;
  }

  // The port's queue holds a few replies; when it is full the next one is
  // dropped.
  for (size_t i = 0; i < CTKVPort::QUEUE_DEPTH; ++i)
    EXPECT_TRUE(s.mux->pushDown(chainWith(bytesWithAt(16 + i, at, 5)), &TIMEOUT_NONE));
  EXPECT_FALSE(s.mux->pushDown(chainWith(bytesWithAt(99, at, 5)), &TIMEOUT_NONE));
  for (size_t i = 0; i < CTKVPort::QUEUE_DEPTH; ++i)
    EXPECT_EQ(five->tryPop()->getSize(), 16u + i);
  EXPECT_FALSE(five->tryPop());

  // A released port's replies are dropped.
  six.reset();
  EXPECT_FALSE(s.mux->pushDown(chainWith(bytesWithAt(16, at, 6)), &TIMEOUT_NONE));
}

TEST_P(TKVMuxVersion, PortMatchesVersionAndChannel)
{
  struct sockaddr_in dest;
  memset(&dest, 0, sizeof(dest));
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dest.sin_port = htons(8192);
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, 0, 0, 0);
  ProtoModTKVMux mux = CShObj::create<ProtoModTKVMux>(GetParam().version);
  udp->addAtPort(mux);
  TKVPort port = mux->createPort(7);

  ProtoPortMatchParams both;
  both.tkvVersion_ = GetParam().version;
  both.tkvVC_ = 7;
  EXPECT_EQ(port->iMatch(&both), 2);
  EXPECT_EQ(both.tkvVersion_.matchedBy_, ProtoPort(port));
  EXPECT_EQ(both.tkvVC_.matchedBy_, ProtoPort(port));

  ProtoPortMatchParams otherVc;
  otherVc.tkvVersion_ = GetParam().version;
  otherVc.tkvVC_ = 8;
  EXPECT_EQ(port->iMatch(&otherVc), 1);
  EXPECT_FALSE(otherVc.tkvVC_.matchedBy_);

  ProtoPortMatchParams all = both;
  all.udpDestPort_ = 8192;
  EXPECT_EQ(port->match(&all), 3);
  EXPECT_EQ(all.udpDestPort_.matchedBy_, ProtoPort(udp));
  all.udpDestPort_ = 8193;
  EXPECT_EQ(port->match(&all), 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, TKVMuxVersion,
                         testing::Values(StampCase{INoQvlDev::TKV_UDP_V1, 4}, StampCase{INoQvlDev::TKV_UDP_V2, 3}),
                         [](const testing::TestParamInfo<StampCase> &info) {
                           return info.param.version == INoQvlDev::TKV_UDP_V1 ? std::string("V1") : "V2";
                         });

// Teardown while replies flow: a peer floods the stack's receiver with
// replies for every channel while client threads create and drop their
// ports. Dropping the last port destroys the stack, whose UDP module joins
// the receiver that may be routing at that moment.
TEST(TKVMux, PortsAndStacksGoWhileRepliesFlow)
{
  const unsigned inUse = IBuf::numBufsInUse();
  RawUdpPeer peer;
  struct sockaddr_in peerAddr = peer.addr();

  for (int round = 0; round < 20; ++round) {
    ProtoModUdp udp = CShObj::create<ProtoModUdp>(&peerAddr, 0, 1, 0);
    ProtoModTKVMux mux = CShObj::create<ProtoModTKVMux>(INoQvlDev::TKV_UDP_V2);
    udp->addAtPort(mux);
    std::vector<TKVPort> ports;
    for (int vc = 0; vc < 4; ++vc)
      ports.push_back(mux->createPort(vc));
    // Learn the module's address from one request.
    ports[0]->push(chainWith(std::string(16, '\0')), 0, IProtoPort::REL_TIMEOUT);
    ASSERT_TRUE(peer.receive());
    struct sockaddr_in modAddr = peer.lastSender();
    udp.reset();
    mux.reset();

    std::atomic<bool> stop(false);
    std::thread flood([&] {
      int sd = socket(AF_INET, SOCK_DGRAM, 0);
      std::string reply(16, '\0');
      for (unsigned i = 0; !stop; ++i) {
        reply[3] = static_cast<char>(i % 4);
        sendto(sd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&modAddr),
               sizeof(modAddr));
      }
      close(sd);
    });
    // Clients churn their channels, popping now and then.
    std::vector<std::thread> clients;
    for (int vc = 1; vc < 4; ++vc) {
      clients.emplace_back([&, vc] {
        ProtoModTKVMux m = ports[vc]->getProtoModAsTKVMux();
        for (int i = 0; i < 50; ++i) {
          ports[vc]->tryPop();
          ports[vc].reset();
          ports[vc] = m->createPort(vc);
        }
        ports[vc].reset();
      });
    }
    for (std::thread &t : clients)
      t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The last port goes; with it the whole stack.
    boost::weak_ptr<CTKVPort> watch = ports[0];
    auto t0 = std::chrono::steady_clock::now();
    ports[0].reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "round " << round;
    EXPECT_TRUE(watch.expired());
    stop = true;
    flood.join();
  }
  // Stacks destroyed on the receiver's own thread finish there; give them a
  // moment before counting buffers.
  for (int i = 0; i < 200 && IBuf::numBufsInUse() != inUse; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(IBuf::numBufsInUse(), inUse);
}

}  // namespace
