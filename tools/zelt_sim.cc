// zelt-sim: simulated remote hardware answering the register protocol and
// sending AXI-Stream frames over UDP, for developing and testing programs
// without the hardware, also the board a description file describes. See
// --help.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "sim_description.h"
#include "sim_log.h"
#include "sim_memory.h"
#include "sim_options.h"
#include "sim_register_port.h"
#include "sim_stream_port.h"
#include "sim_udp_port.h"

namespace {

// The server of one port (each port kind has its SimUdpPort subclass).
std::unique_ptr<SimUdpPort> makePort(PortKind kind, struct in_addr bind, uint16_t port, unsigned index,
                                     const SimOptions &o, DatagramLog &log, SimMemory &mem, DatagramLog &record)
{
  switch (kind) {
    case PortKind::REGISTER_V1:
    case PortKind::REGISTER_V2:
      break;
    case PortKind::STREAM:
      return std::unique_ptr<SimUdpPort>(new StreamPort(bind, port, index, o.faults, o.stream, log, record));
  }
  return std::unique_ptr<SimUdpPort>(new RegisterPort(kind, bind, port, index, o.faults, log, mem));
}

// Blocks until SIGTERM or SIGINT arrives, or until durationS has passed.
void waitForStop(const sigset_t &stopSignals, double durationS)
{
  if (durationS <= 0) {
    while (sigwaitinfo(&stopSignals, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<time_t>(durationS);
  end.tv_nsec += static_cast<long>((durationS - static_cast<double>(static_cast<time_t>(durationS))) * 1e9);
  if (end.tv_nsec >= 1000000000) {
    end.tv_nsec -= 1000000000;
    ++end.tv_sec;
  }
  for (;;) {
    struct timespec t, left;
    clock_gettime(CLOCK_MONOTONIC, &t);
    left.tv_sec = end.tv_sec - t.tv_sec;
    left.tv_nsec = end.tv_nsec - t.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000;
      --left.tv_sec;
    }
    if (left.tv_sec < 0)
      return;
    if (sigtimedwait(&stopSignals, 0, &left) >= 0 || errno != EINTR)
      return;
  }
}

}  // namespace

int main(int argc, char **argv)
{
  SimOptions opts;
  bool exitNow;
  int rc = parseOptions(argc, argv, &opts, &exitNow);
  if (exitNow)
    return rc;

  // The port threads inherit this mask, so the stop signals reach only the
  // main thread's wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, 0);
  signal(SIGPIPE, SIG_IGN);

  try {
    SimMemory mem(opts.memSize, opts.memFile);
    DatagramLog log;
    if (!opts.logPath.empty())
      log.open(opts.logPath);
    DatagramLog record;
    if (!opts.stream.recordPath.empty())
      record.open(opts.stream.recordPath);
    std::vector<std::unique_ptr<SimUdpPort> > ports;
    // A described board's register ports each have their own memory.
    std::vector<std::unique_ptr<SimMemory> > boardMemories;
    // A port of the file moved to a free one (--port FILEPORT=0) is that
    // same free port at every address, as a client's --port FILEPORT=PORT
    // moves it for every network device.
    std::map<uint16_t, uint16_t> freeChosen;
    if (!opts.descriptionPath.empty())
      for (const DescribedPort &d : describedPorts(opts)) {
        SimMemory *m = &mem;
        if (d.kind != PortKind::STREAM) {
          boardMemories.emplace_back(new SimMemory(d.image.size(), std::string()));
          m = boardMemories.back().get();
          m->reset(d.image, d.readOnly);
        }
        const bool anyFree = d.port == 0;
        const uint16_t port = anyFree && freeChosen.count(d.filePort) ? freeChosen[d.filePort] : d.port;
        ports.push_back(makePort(d.kind, d.bind, port, static_cast<unsigned>(ports.size()), opts, log, *m, record));
        if (anyFree)
          freeChosen[d.filePort] = ports.back()->port();
      }
    for (const ListenPort &served : opts.ports)
      ports.push_back(
          makePort(served.kind, opts.bind, served.port, static_cast<unsigned>(ports.size()), opts, log, mem, record));

    printf("zelt-sim listening");
    for (const auto &p : ports)
      printf(" %s:%u", kindName(p->kind()), p->port());
    printf("\n");
    fflush(stdout);

    for (const auto &p : ports)
      p->start();
    waitForStop(stopSignals, opts.durationS);
    for (const auto &p : ports)
      p->stop();
    for (const auto &p : ports)
      p->printCounters(stdout);
    fflush(stdout);
  } catch (const std::exception &e) {
    fprintf(stderr, "zelt-sim: %s\n", e.what());
    return 2;
  }
  return 0;
}
