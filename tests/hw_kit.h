#ifndef ZELT_TESTS_HW_KIT_H
#define ZELT_TESTS_HW_KIT_H

// The tests' fake hardware, in one place:
//   RawUdpPeer  a plain datagram socket on 127.0.0.1 that records what it gets
//               and answers by hand;
//   SimProcess  a running zelt-sim (the register-protocol simulator), started
//               with command-line options and stopped with SIGTERM;
//   ScratchDir  a private directory for the simulator's memory file and log;
//   MappedFile  the simulator's memory file seen from the test;
//   SimLog      the simulator's datagram log, read back line by line;
//   runSimToEnd a simulator run that ends by itself, with what it printed;
// SIM_TIMEOUT_US and STALL_PROOF_RETRIES, the register time-out and retries of
// the simulator's clients, and small
// helpers that build datagrams word by word in either wire order.
// Its siblings hold the fakes that live inside the library's hierarchy:
// hw_kit_dev.h the recording device, hw_kit_proto.h the recording transport.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Datagram;

// ---- Datagram building and printing ---------------------------------------

// Words in little-endian (V2) or big-endian (V1) wire order.
inline Datagram leWords(std::initializer_list<uint32_t> words)
{
  Datagram d;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i)
      d.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return d;
}

inline Datagram beWords(std::initializer_list<uint32_t> words)
{
  Datagram d;
  for (uint32_t w : words)
    for (int i = 3; i >= 0; --i)
      d.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return d;
}

// The word at byte offset off, read in the given wire order.
inline uint32_t leWordAt(const Datagram &d, size_t off)
{
  return uint32_t(d.at(off)) | uint32_t(d.at(off + 1)) << 8 | uint32_t(d.at(off + 2)) << 16 |
         uint32_t(d.at(off + 3)) << 24;
}

inline uint32_t beWordAt(const Datagram &d, size_t off)
{
  return uint32_t(d.at(off)) << 24 | uint32_t(d.at(off + 1)) << 16 | uint32_t(d.at(off + 2)) << 8 |
         uint32_t(d.at(off + 3));
}

inline Datagram operator+(Datagram a, const Datagram &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lower-case hex pairs without separators, as the simulator's log writes them.
inline std::string toHex(const Datagram &d)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline Datagram fromHex(const std::string &s)
{
  Datagram d;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    d.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), 0, 16)));
  return d;
}

// ---- RawUdpPeer ------------------------------------------------------------

inline struct sockaddr_in loopbackAddr(uint16_t port)
{
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A datagram socket bound to 127.0.0.1 (port 0 = a free one).
class RawUdpPeer {
  int sd_;
  struct sockaddr_in addr_;
  struct sockaddr_in last_;
  uint16_t only_ = 0;

 public:
  explicit RawUdpPeer(uint16_t port = 0)
  {
    sd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd_ < 0)
      throw std::runtime_error(std::string("RawUdpPeer socket: ") + strerror(errno));
    int one = 1;
    setsockopt(sd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int big = 8 << 20;
    if (setsockopt(sd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)))
      setsockopt(sd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    addr_ = loopbackAddr(port);
    if (bind(sd_, reinterpret_cast<struct sockaddr *>(&addr_), sizeof(addr_))) {
      int err = errno;
      close(sd_);
      throw std::runtime_error(std::string("RawUdpPeer bind: ") + strerror(err));
    }
    socklen_t len = sizeof(addr_);
    getsockname(sd_, reinterpret_cast<struct sockaddr *>(&addr_), &len);
    memset(&last_, 0, sizeof(last_));
  }
  ~RawUdpPeer() { close(sd_); }
  RawUdpPeer(const RawUdpPeer &) = delete;
  RawUdpPeer &operator=(const RawUdpPeer &) = delete;

  uint16_t port() const { return ntohs(addr_.sin_port); }
  struct sockaddr_in addr() const { return addr_; }
  int fd() const { return sd_; }

  // The sender of the last datagram received.
  struct sockaddr_in lastSender() const { return last_; }
  uint16_t lastSenderPort() const { return ntohs(last_.sin_port); }

  // One datagram, or nothing after timeoutMs.
  std::optional<Datagram> receive(int timeoutMs = 2000)
  {
    Datagram d;
    if (!receive(&d, 0, timeoutMs))
      return std::nullopt;
    return d;
  }

  // From now on, datagrams from other senders than 127.0.0.1:port are
  // dropped while waiting: tests running side by side may leave a
  // simulator sending to a port that this peer was given again.
  void onlyFrom(uint16_t port) { only_ = port; }

  // One datagram into *out (a byte vector or a string) and its sender into
  // *from; false after timeoutMs. A signal (a fuzzing engine's timer, for
  // one) does not cut the wait short.
  template <typename Bytes>
  bool receive(Bytes *out, struct sockaddr_in *from = 0, int timeoutMs = 2000)
  {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t end = deadline.tv_sec * 1000000000LL + deadline.tv_nsec + timeoutMs * 1000000LL;
    for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t left = end - (now.tv_sec * 1000000000LL + now.tv_nsec);
      if (left < 0)
        left = 0;
      struct pollfd pfd = {sd_, POLLIN, 0};
      struct timespec limit = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
      int ready = ppoll(&pfd, 1, &limit, 0);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready != 1)
        return false;
      out->resize(65536);
      socklen_t len = sizeof(last_);
      ssize_t got = recvfrom(sd_, &(*out)[0], out->size(), 0, reinterpret_cast<struct sockaddr *>(&last_), &len);
      if (got < 0)
        return false;
      if (only_ && ntohs(last_.sin_port) != only_)
        continue;
      out->resize(static_cast<size_t>(got));
      if (from)
        *from = last_;
      return true;
    }
  }

  // Sends to the sender of the last datagram received.
  void reply(const Datagram &d) { sendTo(last_, d); }

  void sendTo(uint16_t port, const Datagram &d) { sendTo(loopbackAddr(port), d); }

  void sendTo(const struct sockaddr_in &to, const char *text) { sendTo(to, std::string(text)); }

  // d: a byte vector or a string.
  template <typename Bytes>
  void sendTo(const struct sockaddr_in &to, const Bytes &d)
  {
    if (sendto(sd_, d.data(), d.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to)) < 0)
      throw std::runtime_error(std::string("RawUdpPeer sendto: ") + strerror(errno));
  }

  // Sends d to port and returns the first answer (or nothing after timeoutMs).
  std::optional<Datagram> ask(uint16_t port, const Datagram &d, int timeoutMs = 2000)
  {
    sendTo(port, d);
    return receive(timeoutMs);
  }
};

// A loopback UDP port that nobody listens on, for a dead peer (datagrams
// sent there are refused) or for a peer that goes away and comes back. A
// port freed after the system handed it out for port 0 could be handed to
// another test's simulator at once, which would then answer; this one lies
// from 20000 up to the range the system hands out (clear of the simulator's
// default ports), so only a test that names it could take it.
inline uint16_t deadUdpPort()
{
  unsigned handedOutFrom = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> handedOutFrom;
  const unsigned first = 20000, span = (handedOutFrom > first + 1 ? handedOutFrom : 32768) - first;
  // Each call starts at another port, so that two calls give two ports.
  static std::atomic<unsigned> calls(0);
  const unsigned start = static_cast<unsigned>(getpid()) + calls++;
  for (unsigned i = 0; i < span; ++i) {
    const uint16_t port = static_cast<uint16_t>(first + (start + i) % span);
    int sd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopbackAddr(port);
    const bool free = sd >= 0 && bind(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    if (sd >= 0)
      close(sd);
    if (free)
      return port;
  }
  throw std::runtime_error("no free UDP port below the range the system hands out");
}

// ---- ScratchDir, MappedFile ------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
  std::string path_;

 public:
  ScratchDir()
  {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelt-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
      throw std::runtime_error(std::string("ScratchDir mkdtemp: ") + strerror(errno));
    path_ = buf.data();
  }
  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
};

// A file mapped shared, so that the test sees what another process writes
// into it and the other process sees what the test writes.
class MappedFile {
  uint8_t *p_;
  size_t size_;

 public:
  // Maps the whole file (size 0) or its first size bytes; the file must exist
  // and be at least that long.
  explicit MappedFile(const std::string &path, size_t size = 0) : p_(0), size_(size)
  {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error("MappedFile open " + path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) || (size_ == 0 && (size_ = static_cast<size_t>(st.st_size)) == 0) ||
        size_ > static_cast<size_t>(st.st_size)) {
      close(fd);
      throw std::runtime_error("MappedFile " + path + ": empty or shorter than asked");
    }
    void *m = mmap(0, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
      throw std::runtime_error("MappedFile mmap " + path + ": " + strerror(errno));
    p_ = static_cast<uint8_t *>(m);
  }
  ~MappedFile() { munmap(p_, size_); }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  uint8_t *data() { return p_; }
  size_t size() const { return size_; }

  Datagram peek(size_t off, size_t n) const { return Datagram(p_ + off, p_ + off + n); }
  void poke(size_t off, const Datagram &bytes) { memcpy(p_ + off, bytes.data(), bytes.size()); }
};

// ---- SimLog ----------------------------------------------------------------

// One line of the simulator's datagram log: "rx v2 <hex>" or "tx v1 <hex>".
struct SimLogEntry {
  bool tx;      // sent by the simulator (false: received)
  int version;  // 1 or 2, 0 for a stream port
  Datagram bytes;
};

// The log as it stands now (the simulator flushes each line as it writes it).
inline std::vector<SimLogEntry> readSimLog(const std::string &path)
{
  std::vector<SimLogEntry> out;
  std::ifstream in(path);
  std::string dir, ver, hex;
  while (in >> dir >> ver) {
    std::getline(in, hex);
    size_t b = hex.find_first_not_of(' ');
    hex = b == std::string::npos ? "" : hex.substr(b);
    out.push_back(SimLogEntry{dir == "tx", ver == "v1" ? 1 : ver == "v2" ? 2 : 0, fromHex(hex)});
  }
  return out;
}

// Only the received (tx false) or only the sent datagrams.
inline std::vector<Datagram> simLogDatagrams(const std::string &path, bool tx)
{
  std::vector<Datagram> out;
  for (const SimLogEntry &e : readSimLog(path))
    if (e.tx == tx)
      out.push_back(e.bytes);
  return out;
}

// ---- Threads of this process -------------------------------------------------

// How many threads of this process carry the name (as the library's workers
// name themselves, e.g. "zelt-udp-rx").
inline unsigned threadCount(const std::string &name)
{
  unsigned n = 0;
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string s;
    std::getline(comm, s);
    n += s == name;
  }
  return n;
}

// Polls pred every 5 ms for up to timeoutMs; its last answer.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 2000)
{
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (pred())
      return true;
    struct timespec t = {0, 5 * 1000 * 1000};
    nanosleep(&t, 0);
  }
  return pred();
}

// True once threadCount(name) is n, within timeoutMs. For threads that were
// just stopped: the system may list a thread a moment longer than its join
// takes, until it has finished exiting (a loaded machine makes that moment
// long); a thread that was not stopped stays and is seen.
inline bool threadCountSettlesAt(const std::string &name, unsigned n, int timeoutMs = 2000)
{
  return eventually([&] { return threadCount(name) == n; }, timeoutMs);
}

// ---- SimProcess ------------------------------------------------------------

// The register time-out of a client of a simulator, for every test that is
// not about time-outs (as SIM_TIMEOUT_US of the Python tests): replies from
// one built with a sanitizer, on a machine busy with a second test suite,
// can take longer than a short time-out allows for with all its retries.
const unsigned SIM_TIMEOUT_US = 200000;
// Retries of such a client that bridge a stall of seconds: once the client
// has measured loopback round trips its waits shrink to a few milliseconds
// and grow by about a ninth per expiry, so 10 retries bridge a stall of
// about 90 ms. Sanitizer builds stall a thread (the simulator's, or the one
// reading the replies) for a few hundred milliseconds now and then, longer
// on a loaded machine.
const unsigned STALL_PROOF_RETRIES = 40;

// Sum of one counter (" name N") over the counter lines the simulator prints
// when it stops (SimProcess::output()).
inline unsigned long long simCounter(const std::string &output, const std::string &name)
{
  std::regex re(" " + name + " ([0-9]+)");
  unsigned long long sum = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it)
    sum += std::stoull((*it)[1]);
  return sum;
}

// The simulator program: the build tree's (ZELT_SIM_PATH, which
// tests/CMakeLists.txt sets for every test), else $ZELT_SIM.
inline std::string simProgram()
{
#ifdef ZELT_SIM_PATH
  return ZELT_SIM_PATH;
#else
  const char *env = getenv("ZELT_SIM");
  if (!env || !*env)
    throw std::runtime_error("SimProcess: compile with ZELT_SIM_PATH or set ZELT_SIM to the zelt-sim program");
  return env;
#endif
}

// What a simulator run that ends by itself printed (standard output and
// error) and its exit code (-1 if it did not exit normally): a run after
// --help, or one that refused its command line.
struct SimRun {
  int exitCode;
  std::string out, err;
};

inline SimRun runSimToEnd(const std::vector<std::string> &args)
{
  ScratchDir dir;
  const std::string outPath = dir.file("out"), errPath = dir.file("err");
  std::string prog = simProgram();
  std::vector<std::string> copy(args);
  std::vector<char *> argv{&prog[0]};
  for (std::string &a : copy)
    argv.push_back(&a[0]);
  argv.push_back(0);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error(std::string("runSimToEnd fork: ") + strerror(errno));
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0)
      _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto slurp = [](const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return SimRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath), slurp(errPath)};
}

// A zelt-sim process started with the given options. The constructor waits
// for its first output line and learns the ports from it ("zelt-sim
// listening v2:40123 v1:40124 stream:40125": one entry per --v1/--v2/--stream
// option, in order).
// The simulator dies with the thread that started it, so a crashing test
// leaves none behind.
class SimProcess {
 public:
  struct Endpoint {
    int version;  // register protocol version, 0 for a stream port
    uint16_t port;
    std::string kind;  // "v1", "v2" or "stream"
  };

 private:
  std::vector<std::string> args_;
  std::vector<Endpoint> endpoints_;
  pid_t pid_;
  int out_;  // read end of the simulator's standard output
  int status_;
  std::string output_;

  void start(const std::vector<std::string> &args)
  {
    std::vector<char *> argv;
    std::string prog = simProgram();
    argv.push_back(&prog[0]);
    std::vector<std::string> copy(args);
    for (std::string &a : copy)
      argv.push_back(&a[0]);
    argv.push_back(0);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC))
      throw std::runtime_error(std::string("SimProcess pipe: ") + strerror(errno));
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error(std::string("SimProcess fork: ") + strerror(errno));
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent)
        _exit(127);
      dup2(fds[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    output_.clear();
    std::string line = readFirstLine(10000);
    if (!parseLine(line)) {
      stop();
      throw std::runtime_error("zelt-sim did not start (first line \"" + line + "\", exit status " +
                               std::to_string(status_) + ")");
    }
  }

  std::string readFirstLine(int timeoutMs)
  {
    std::string line;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
      struct timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      int left = timeoutMs - int((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
      struct pollfd pfd = {out_, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, left) != 1)
        return line;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n')
        return line;
      line += c;
    }
  }

  // Entries "v2:40123" (register protocol, version 2) or "stream:40125".
  bool parseLine(const std::string &line)
  {
    const std::string head = "zelt-sim listening";
    if (line.compare(0, head.size(), head) != 0)
      return false;
    endpoints_.clear();
    std::istringstream entries(line.substr(head.size()));
    std::string entry;
    while (entries >> entry) {
      size_t colon = entry.find(':');
      if (colon == std::string::npos)
        return false;
      std::string kind = entry.substr(0, colon);
      int version = kind == "v1" ? 1 : kind == "v2" ? 2 : 0;
      unsigned port = 0;
      if (sscanf(entry.c_str() + colon + 1, "%u", &port) != 1)
        return false;
      endpoints_.push_back(Endpoint{version, static_cast<uint16_t>(port), kind});
    }
    return !endpoints_.empty();
  }

 public:
  explicit SimProcess(const std::vector<std::string> &args = {}) : args_(args), pid_(-1), out_(-1), status_(-1)
  {
    start(args_);
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  // The i-th listening port, in the order of the --v1/--v2/--stream options.
  uint16_t port(size_t i = 0) const { return endpoints_.at(i).port; }
  int version(size_t i = 0) const { return endpoints_.at(i).version; }
  const std::string &kind(size_t i = 0) const { return endpoints_.at(i).kind; }
  const std::vector<Endpoint> &endpoints() const { return endpoints_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Sends SIGTERM and waits; returns the wait status (or the last one when
  // already stopped).
  int stop() { return signalAndWait(SIGTERM); }

  // Sends sig (0: none, for a simulator that ends by itself) and waits.
  int signalAndWait(int sig)
  {
    if (pid_ > 0) {
      if (sig)
        kill(pid_, sig);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      char buf[4096];
      ssize_t got;
      while ((got = read(out_, buf, sizeof(buf))) > 0)
        output_.append(buf, static_cast<size_t>(got));
      close(out_);
      out_ = -1;
    }
    return status_;
  }

  // What the simulator printed after its first line (its counters at exit),
  // once it has stopped.
  const std::string &output() const { return output_; }

  // Starts it again with the same options, listening on the same ports.
  void restart()
  {
    stop();
    std::vector<std::string> args;
    size_t next = 0;
    bool anyPort = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      args.push_back(args_[i]);
      if ((args_[i] == "--v1" || args_[i] == "--v2" || args_[i] == "--stream") && i + 1 < args_.size()) {
        args.push_back(std::to_string(endpoints_.at(next++).port));
        ++i;
        anyPort = true;
      }
    }
    if (!anyPort) {
      args.push_back("--v" + std::to_string(endpoints_.at(0).version));
      args.push_back(std::to_string(endpoints_.at(0).port));
    }
    start(args);
  }
};

#endif
