#ifndef ZELT_SIM_UDP_PORT_H
#define ZELT_SIM_UDP_PORT_H

// One listening UDP port of the simulator with its own thread: receives
// datagrams and hands each to the protocol the port serves (a subclass), and
// sends what the protocol emits, late when replies are delayed. Everything a
// datagram needs is allocated with the port, nothing per datagram.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "sim_log.h"
#include "sim_options.h"

class SimUdpPort {
 public:
  // Largest datagram the simulator sends.
  static const size_t MAX_SEND = 2048;

  // Binds the socket (port 0: the system chooses); throws std::runtime_error
  // with the system's text when that fails.
  SimUdpPort(PortKind kind, struct in_addr bind, uint16_t port, unsigned index, const FaultOptions &faults,
             DatagramLog &log);
  virtual ~SimUdpPort();
  SimUdpPort(const SimUdpPort &) = delete;
  SimUdpPort &operator=(const SimUdpPort &) = delete;

  PortKind kind() const { return kind_; }
  uint16_t port() const { return port_; }

  void start();
  // Wakes the thread and joins it; replies still waiting for their delay are
  // not sent.
  void stop();

  // One line of counters, after stop().
  void printCounters(FILE *f) const;

 protected:
  const FaultOptions &faults_;

  // Called on the port's thread for every datagram: the n bytes received
  // (n is the datagram's true size, at most MAX_RECEIVE).
  virtual void onDatagram(const uint8_t *d, size_t n, const struct sockaddr_in &from) = 0;

  // Extra counters of the protocol for printCounters, e.g. " malformed 3".
  virtual void printProtocolCounters(FILE *f) const = 0;

  // Called on the port's thread before every wait for a datagram: a
  // protocol that sends by itself does what is due and says how long until
  // it wants to be called again (false: only when a datagram comes).
  virtual bool onIdle(struct timespec * /*untilNext*/) { return false; }

  // True with probability fraction (seeded per port, so runs repeat).
  bool roll(double fraction);
  // A random number from the same seeded source.
  uint64_t randomWord() { return dice_(); }

  // Sends n bytes (at most MAX_SEND) to `to`, cut short by --truncate-replies
  // and late by --delay-us plus laterUs; logged as they leave.
  void emit(const uint8_t *d, size_t n, const struct sockaddr_in &to, unsigned laterUs = 0);
  // Sends n bytes to `to` at once, without the reply faults; logged.
  void send(const uint8_t *d, size_t n, const struct sockaddr_in &to);
  // Sends the n datagrams of msgs (one iovec each, addressed) with as few
  // system calls as the kernel allows; logged.
  void sendBatch(struct mmsghdr *msgs, unsigned n);

 private:
  static const size_t MAX_RECEIVE = 65536;
  static const size_t MAX_PENDING = 512;

  struct Pending {
    struct timespec due;
    struct sockaddr_in to;
    size_t n;
    uint8_t bytes[MAX_SEND];
  };

  PortKind kind_;
  int sd_;
  uint16_t port_;
  DatagramLog &log_;
  std::mt19937_64 dice_;
  std::uniform_real_distribution<double> unit_;
  std::vector<uint8_t> rx_;
  std::vector<Pending> pending_;  // ring of delayed replies, in the order they are due
  size_t pendingHead_, pendingCount_;
  std::atomic<bool> stopping_;
  std::thread thread_;
  uint64_t received_, sent_;

  void run();
  // Sends the delayed replies that are due; returns how long until the next.
  bool sendDue(struct timespec *untilNext);
};

#endif
