// Reassembly of AXI-Stream frames by the depacketizer, from fragments in its
// input queue to whole frames popped from its output queue by another
// thread, for frames of 1 KiB, 8 KiB and 64 KiB in fragments of 1400 bytes.
//
// BM_DepackFrames reports ratio_to_memcpy: the time per frame over that of
// one memcpy of the frame's bytes, measured in this process. Reassembly moves
// buffers and never copies, so the ratio says what the depacketizer costs
// next to the one copy a reader makes of each frame.
//
// BM_DepackBatches is reassembly as a stream does it: the fragments handed
// to the depacketizer in batches of up to 64 (as a receiver takes them from
// its socket) on the thread that then pops the frames, without a thread
// hand-off; the same ratio_to_memcpy.

#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "zelt_proto_mod_depack.h"

namespace {

const size_t FRAGMENT_DATA = 1400;

// Holds the fragments in its output queue, as the UDP module does.
class CFragmentSource : public CProtoMod {
 public:
  CFragmentSource(Key &k, size_t depth) : CProtoMod(k, depth) {}
  const char *getName() const override { return "SOURCE"; }
};
typedef boost::shared_ptr<CFragmentSource> FragmentSource;

double memcpySeconds(size_t size)
{
  static std::map<size_t, double> cache;
  auto hit = cache.find(size);
  if (hit != cache.end())
    return hit->second;
  std::vector<char> from(size, 1), to(size);
  double best = bestSecondsPerCall(200, [&] {
    memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
  cache[size] = best;
  return best;
}

// One fragment as a receiver hands it on: one buffer on its own chain. The
// data bytes are whatever the recycled buffer holds.
void sendFragment(const FragmentSource &src, FrameID frame, FragID frag, size_t data, bool last)
{
  BufChain c = IBufChain::create();
  Buf b = c->createAtTail();
  uint8_t *p = b->getPayload();
  CAxisFrameHeader(frame, frag).insert(p, 8);
  p[8 + data] = last ? 0x80 : 0;
  b->setSize(8 + data + 1);
  src->pushDown(c, 0);
}

void BM_DepackFrames(benchmark::State &state)
{
  const size_t frameSize = state.range(0);
  const unsigned nFrags = (frameSize + FRAGMENT_DATA - 1) / FRAGMENT_DATA;
  double baseline = memcpySeconds(frameSize);

  FragmentSource src = CShObj::create<FragmentSource>(256);
  ProtoModDepack dep = CShObj::create<ProtoModDepack>(64, 4, 6, 100000);
  src->addAtPort(dep);

  std::atomic<uint64_t> received(0);
  std::atomic<bool> stop(false);
  std::thread reader([&] {
    CTimeout wait(100000);
    while (!stop) {
      if (dep->pop(&wait, IProtoPort::REL_TIMEOUT))
        received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  FrameID frame = 0;
  uint64_t sent = 0;
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    size_t left = frameSize;
    for (FragID g = 0; g < nFrags; ++g) {
      size_t n = left < FRAGMENT_DATA ? left : FRAGMENT_DATA;
      left -= n;
      sendFragment(src, frame, g, n, g + 1 == nFrags);
    }
    frame = CAxisFrameHeader::moduloFrameSz(frame + 1);
    ++sent;
  }
  while (received.load() < sent && secondsSince(t0) < 60)
    std::this_thread::yield();
  double perFrame = secondsSince(t0) / static_cast<double>(sent);
  stop = true;
  reader.join();

  CProtoModDepack::Stats s = dep->getStats();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameSize);
  state.counters["ratio_to_memcpy"] = perFrame / baseline;
  state.counters["frames_lost"] = static_cast<double>(sent - s.framesAccepted);
}

BENCHMARK(BM_DepackFrames)->Arg(1024)->Arg(8 * 1024)->Arg(64 * 1024)->UseRealTime();

// One fragment in a buffer of its own, as a receiver reads it.
Buf fragmentBuffer(FrameID frame, FragID frag, size_t data, bool last)
{
  Buf b = IBuf::getBuf(1458);
  uint8_t *p = b->getPayload();
  CAxisFrameHeader(frame, frag).insert(p, 8);
  p[8 + data] = last ? 0x80 : 0;
  b->setSize(8 + data + 1);
  return b;
}

void BM_DepackBatches(benchmark::State &state)
{
  const size_t frameSize = state.range(0);
  const unsigned nFrags = (frameSize + FRAGMENT_DATA - 1) / FRAGMENT_DATA;
  const unsigned BATCH = 64;
  double baseline = memcpySeconds(frameSize);

  // Not attached: nothing runs but the calls made here.
  ProtoModDepack dep = CShObj::create<ProtoModDepack>(64, 4, 6, 100000);
  Buf batch[BATCH];
  unsigned n = 0;
  uint64_t received = 0;
  auto handOn = [&] {
    dep->takeBatch(batch, n, true);
    n = 0;
    while (dep->tryPop())
      ++received;
  };
  FrameID frame = 0;
  uint64_t sent = 0;
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    size_t left = frameSize;
    for (FragID g = 0; g < nFrags; ++g) {
      size_t data = left < FRAGMENT_DATA ? left : FRAGMENT_DATA;
      left -= data;
      batch[n++] = fragmentBuffer(frame, g, data, g + 1 == nFrags);
      if (n == BATCH)
        handOn();
    }
    frame = CAxisFrameHeader::moduloFrameSz(frame + 1);
    ++sent;
  }
  handOn();
  while (dep->readerArrives() || dep->tryPop())
    while (dep->tryPop())
      ++received;
  double perFrame = secondsSince(t0) / static_cast<double>(sent);

  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameSize);
  state.counters["ratio_to_memcpy"] = perFrame / baseline;
  state.counters["frames_lost"] = static_cast<double>(sent - received);
}

BENCHMARK(BM_DepackBatches)->Arg(1024)->Arg(8 * 1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
