// Stream reception from one sender (zelt-sim's stream port, fragments of
// 1400 bytes) into three receivers, for frames of 1 KiB, 8 KiB and 64 KiB:
//   Raw      a plain socket (asking for the receive buffer that the
//            library's stream sockets ask for) reading with recvmmsg and
//            counting whole frames: the baseline, what the machine delivers
//            at all;
//   Library  a stream child of a network device (input queue of 1024
//            fragments, 64 frames waiting), read frame by frame into one
//            preallocated buffer;
//   Python   the same through the Python module, readinto one NumPy array
//            (a bytearray where NumPy is missing).
// Flood: the sender sends as fast as it can; the counters say what arrived
// whole (frames/s, MB/s of frame data), how many frames were lost, and for
// Library and Python ratio_to_raw, their MB/s over Raw's in this run.
// Processor time: cpu_s_per_GB is the receiving process's processor time
// (all its threads, user and system; the sender is another process) per GB
// of frame data received, taken around the receiving section, and for
// Library and Python cpu_ratio_to_raw, theirs over Raw's of the same kind
// of run (flood or paced) and frame size.
// lost_fraction is the share of the frames sent that did not arrive whole.
// Paced: the sender sends at half the rate that Raw took whole in the
// flood; no receiver should lose a frame there. Each figure is the best of
// three runs of about half a second.
//
// Needs zelt-sim ($ZELT_SIM, else the build tree's tools/zelt-sim next to
// this program) and, for Python, the module in the build tree's python/.

#include <benchmark/benchmark.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../tests/hw_kit.h"
#include "bench_timing.h"
#include "zelt_api_builder.h"
#include "zelt_api_user.h"
#include "zelt_udp_stream_address.h"

namespace {

const unsigned FRAG_SIZE = 1400;
// Queues as a data-acquisition program sets them for bursts: received
// fragments and complete frames that may wait (the defaults are 32 and 16).
const unsigned IN_Q_DEPTH = 1024, OUT_Q_DEPTH = 64;
const double RUN_SECONDS = 0.5;
const int RUNS = 3;
const int QUIET_MS = 300;  // a receiver stops after this long without data

struct Outcome {
  uint64_t frames = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the whole receiving process, all threads
};

// Processor time of this process so far, all threads, user and system.
double processCpuSeconds()
{
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string buildDir()
{
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return ".";
  self[n] = 0;
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/'));   // .../bench
  return dir.substr(0, dir.rfind('/'));  // the build tree
}

// Frames to send so that a receiver keeping up takes about RUN_SECONDS.
uint64_t framesFor(size_t frameSize, double rate)
{
  double perSecond = rate > 0 ? rate : 4e8 / static_cast<double>(frameSize + 64);
  return static_cast<uint64_t>(perSecond * RUN_SECONDS) + 1;
}

std::vector<std::string> senderArgs(size_t frameSize, uint64_t frames, double rate)
{
  return {"--stream",     "0",
          "--frame-size", std::to_string(frameSize),
          "--frag-size",  std::to_string(FRAG_SIZE),
          "--frames",     std::to_string(frames),
          "--rate",       std::to_string(rate)};
}

// ---- receivers ----------------------------------------------------------------

// Asks for the receive buffer that the library's stream sockets ask for;
// the system grants at most net.core.rmem_max. The outcome is printed once.
void askForLibraryRxBuffer(int fd)
{
  int bytes = CUdpStreamAddressImpl::RX_BUFFER_BYTES;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)))
    perror("raw receiver: setsockopt(SO_RCVBUF)");
  static bool printed = false;
  if (printed)
    return;
  printed = true;
  int granted = 0;
  socklen_t len = sizeof(granted);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
  // Linux reports twice the size granted, counting its own bookkeeping.
  printf("raw receiver: receive buffer asked %d bytes, granted %d (SO_RCVBUF reads %d)\n", bytes, granted / 2, granted);
}

Outcome receiveRaw(uint16_t port, uint64_t frames)
{
  RawUdpPeer peer;
  askForLibraryRxBuffer(peer.fd());
  struct sockaddr_in sim = loopbackAddr(port);
  connect(peer.fd(), reinterpret_cast<struct sockaddr *>(&sim), sizeof(sim));
  struct timeval quiet = {0, QUIET_MS * 1000};
  setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof(quiet));

  const unsigned BATCH = 64;
  std::vector<uint8_t> bufs(BATCH * 1472);
  struct iovec iov[BATCH];
  struct mmsghdr msgs[BATCH];
  for (unsigned i = 0; i < BATCH; ++i) {
    iov[i] = {&bufs[i * 1472], 1472};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  Outcome o;
  const double cpu0 = processCpuSeconds();
  Clock::time_point t0 = Clock::now(), last = t0;
  send(peer.fd(), "", 0, 0);  // the keep-alive that starts the sender
  // A frame counts when its fragments came in order from 0 to the one
  // with the end-of-frame bit, as the sender sends them.
  uint32_t expectFrag = 0;
  bool broken = false;
  while (o.frames < frames) {
    int n = recvmmsg(peer.fd(), msgs, BATCH, MSG_WAITFORONE, 0);
    if (n <= 0)
      break;
    for (int i = 0; i < n; ++i) {
      const uint8_t *d = &bufs[i * 1472];
      size_t len = msgs[i].msg_len;
      if (len < 9)
        continue;
      uint32_t fragNo = d[2] | uint32_t(d[3]) << 8 | uint32_t(d[4]) << 16;
      if (fragNo == 0)
        broken = false;
      else if (fragNo != expectFrag)
        broken = true;
      expectFrag = fragNo + 1;
      if (d[len - 1] & 0x80) {
        o.frames += !broken;
        expectFrag = 0;
      }
    }
    last = Clock::now();
  }
  o.seconds = std::chrono::duration<double>(last - t0).count();
  o.cpuSeconds = processCpuSeconds() - cpu0;
  return o;
}

Outcome receiveLibrary(uint16_t port, uint64_t frames, size_t frameSize)
{
  NoQvlDev fpga = INoQvlDev::create("fpga", "127.0.0.1");
  std::vector<uint8_t> buf(frameSize + 9);
  Outcome o;
  const double cpu0 = processCpuSeconds();
  Clock::time_point t0 = Clock::now(), last = t0;
  // The stack's poller sends the keep-alive as it starts.
  fpga->addAtStream(IField::create("s"), port, 100000, IN_Q_DEPTH, OUT_Q_DEPTH);
  Stream s = IStream::create(IPath::create(fpga)->findByName("s"));
  while (o.frames < frames && s->read(buf.data(), buf.size(), CTimeout(QUIET_MS * 1000)) > 0) {
    ++o.frames;
    last = Clock::now();
  }
  o.seconds = std::chrono::duration<double>(last - t0).count();
  o.cpuSeconds = processCpuSeconds() - cpu0;
  return o;
}

Outcome receivePython(uint16_t port, uint64_t frames, size_t frameSize)
{
  const std::string script =
      "import time, zelt_api_py as zelt\n"
      "fpga = zelt.INoQvlDev.create('fpga', '127.0.0.1')\n"
      "try:\n"
      "    import numpy\n"
      "    buf = numpy.zeros(" +
      std::to_string(frameSize + 9) +
      ", dtype=numpy.uint8)\n"
      "except ImportError:\n"
      "    buf = bytearray(" +
      std::to_string(frameSize + 9) +
      ")\n"
      "n, t0, cpu0 = 0, time.monotonic(), time.process_time()\n"
      "last = t0\n"
      "fpga.addAtStream(zelt.IField.create('s'), " +
      std::to_string(port) + ", 100000, " + std::to_string(IN_Q_DEPTH) + ", " + std::to_string(OUT_Q_DEPTH) +
      ")\n"
      "s = zelt.IStream.create(zelt.IPath.create(fpga).findByName('s'))\n"
      "while n < " +
      std::to_string(frames) + " and s.readinto(buf, " + std::to_string(QUIET_MS * 1000) +
      ") > 0:\n"
      "    n += 1\n"
      "    last = time.monotonic()\n"
      "print(n, last - t0, time.process_time() - cpu0)\n";
  std::string path = buildDir() + "/python";
  std::string cmd = "PYTHONPATH='" + path + "' /usr/bin/python3 -c \"" + script + "\"";
  Outcome o;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return o;
  unsigned long long n = 0;
  double secs = 0, cpu = 0;
  if (fscanf(p, "%llu %lf %lf", &n, &secs, &cpu) == 3) {
    o.frames = n;
    o.seconds = secs;
    o.cpuSeconds = cpu;
  }
  pclose(p);
  return o;
}

// ---- the runs -----------------------------------------------------------------

enum Receiver { RAW, LIBRARY, PYTHON };

// Raw's results of this run, per frame size: frames/s and MB/s of the
// flood, processor seconds per GB of the flood and of the paced run.
std::map<size_t, double> rawFloodFps, rawFloodMBps;
std::map<std::pair<bool, size_t>, double> rawCpuPerGB;

void run(benchmark::State &state, Receiver who, bool paced)
{
  const size_t frameSize = static_cast<size_t>(state.range(0));
  double rate = 0;
  if (paced) {
    if (!rawFloodFps.count(frameSize)) {
      state.SkipWithError("the Raw flood of this size did not run first");
      return;
    }
    rate = 0.5 * rawFloodFps[frameSize];
  }
  const uint64_t frames = framesFor(frameSize, rate);
  // The best of the runs: other work on the machine only ever slows a
  // sender or a receiver down.
  Outcome o;
  for (auto _ : state) {
    SimProcess sim(senderArgs(frameSize, frames, rate));
    Outcome now;
    switch (who) {
      case RAW:
        now = receiveRaw(sim.port(), frames);
        break;
      case LIBRARY:
        now = receiveLibrary(sim.port(), frames, frameSize);
        break;
      case PYTHON:
        now = receivePython(sim.port(), frames, frameSize);
        break;
    }
    state.SetIterationTime(now.seconds > 0 ? now.seconds : 1e-9);
    if (now.seconds > 0 && (o.seconds == 0 || now.frames / now.seconds > o.frames / o.seconds))
      o = now;
  }
  const double fps = o.seconds > 0 ? static_cast<double>(o.frames) / o.seconds : 0;
  const double mbps = fps * static_cast<double>(frameSize) / 1e6;
  const double gigabytes = static_cast<double>(o.frames) * static_cast<double>(frameSize) / 1e9;
  const double cpuPerGB = gigabytes > 0 ? o.cpuSeconds / gigabytes : 0;
  const uint64_t lost = frames - std::min(frames, o.frames);
  state.counters["frames_per_s"] = fps;
  state.counters["MB_per_s"] = mbps;
  state.counters["drops"] = static_cast<double>(lost);
  state.counters["lost_fraction"] = static_cast<double>(lost) / static_cast<double>(frames);
  state.counters["cpu_s_per_GB"] = cpuPerGB;
  if (paced)
    state.counters["sent_per_s"] = rate;
  if (who == RAW && !paced) {
    rawFloodFps[frameSize] = fps;
    rawFloodMBps[frameSize] = mbps;
  }
  const std::pair<bool, size_t> kind(paced, frameSize);
  if (who == RAW)
    rawCpuPerGB[kind] = cpuPerGB;
  if (who != RAW && !paced && rawFloodMBps[frameSize] > 0)
    state.counters["ratio_to_raw"] = mbps / rawFloodMBps[frameSize];
  if (who != RAW && rawCpuPerGB[kind] > 0 && cpuPerGB > 0)
    state.counters["cpu_ratio_to_raw"] = cpuPerGB / rawCpuPerGB[kind];
}

void sizes(benchmark::internal::Benchmark *b)
{
  b->Arg(1024)->Arg(8192)->Arg(65536)->Iterations(RUNS)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Registered in this order on purpose: Raw's flood sets the baseline and
// the paced rate of the others.
BENCHMARK_CAPTURE(run, Flood_Raw, RAW, false)->Apply(sizes);
BENCHMARK_CAPTURE(run, Flood_Library, LIBRARY, false)->Apply(sizes);
BENCHMARK_CAPTURE(run, Flood_Python, PYTHON, false)->Apply(sizes);
BENCHMARK_CAPTURE(run, Paced_Raw, RAW, true)->Apply(sizes);
BENCHMARK_CAPTURE(run, Paced_Library, LIBRARY, true)->Apply(sizes);
BENCHMARK_CAPTURE(run, Paced_Python, PYTHON, true)->Apply(sizes);

}  // namespace

int main(int argc, char **argv)
{
  if (!getenv("ZELT_SIM"))
    setenv("ZELT_SIM", (buildDir() + "/tools/zelt-sim").c_str(), 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
