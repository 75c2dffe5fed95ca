// The zelt tool end to end against zelt-sim: what each subcommand prints,
// what reached the simulated memory, and one line on standard error with a
// non-zero exit for every kind of bad input.

#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "hw_kit.h"
#include "json_check.h"

// POSIX leaves the declaration of environ to the program. Both spawn calls pass it on, so the tool
// runs with the test's own environment.
extern char **environ;

namespace {

// What a finished program left behind. code is the exit status, 128 plus the signal's number when
// a signal ended it, or -1 when it could not be started.
struct ToolResult {
  int code;
  std::string out;
  std::string err;
};

// Returns the whole file byte for byte; a file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs program with args, standard input from /dev/null, and collects its
// exit code and both outputs.
ToolResult runProgram(const char *program, const ScratchDir &dir, const std::vector<std::string> &args)
{
  // The two file names are the same for each run in a directory, so O_TRUNC drops what the run
  // before wrote. The result holds copies of the text and stays valid after the next run.
  const std::string out = dir.file("tool.out"), err = dir.file("tool.err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // all owns the argument strings and argv just points into them, so all must not change once argv
  // is filled. The program's path goes first as argv[0], and the null pointer ends the list as
  // posix_spawn requires.
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH and returns its error number directly instead of setting
  // errno, hence the check of rc.
  const int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return ToolResult{-1, "", "spawn failed"};
  int status = 0;
  // A signal that reaches the test itself can interrupt waitpid; without the retry status would
  // stay 0 and be taken for a successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The outputs are read after the child has ended, so they are complete. A tool killed by signal
  // 9 gives code 137, which no expected code of 0, 1 or 2 can match.
  return ToolResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
}

// Blocks until the tool ends by itself and has no time limit; a command that runs until it is
// signalled needs RunningTool instead.
ToolResult runTool(const ScratchDir &dir, const std::vector<std::string> &args)
{
  return runProgram(ZELT_TOOL_PATH, dir, args);
}

// The tool running beside the test, its standard output read line by line
// through a pipe or, for a terminal, a pseudo-terminal in raw mode (no
// newline translation); standard error goes to a file.
class RunningTool {
  // Positive while there is a child to reap; wait() sets it back to -1 after reaping, which keeps
  // the destructor from killing a process number that may have been given to another process.
  pid_t pid_ = -1;
  int out_ = -1;  // the pipe's read end or the terminal's master side
  // Bytes read from the tool but not yet handed out. readLine() and rest() both take from here, so
  // their results join up without gap or overlap.
  std::string pending_;
  // Set once read() reports the end of the output or an error, and never cleared; from then on
  // fill() returns false without polling.
  bool ended_ = false;

  // Reads what comes within timeoutMs into pending_; false at the end of
  // the output or when nothing came.
  bool fill(int timeoutMs)
  {
    pollfd p{out_, POLLIN, 0};
    // The poll keeps read() from blocking for good on a tool that prints nothing. A false return
    // alone does not tell a pause from the end; callers look at ended_ for that.
    if (ended_ || poll(&p, 1, timeoutMs) <= 0)
      return false;
    char b[4096];
    const ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) {  // EIO from a terminal whose other side is closed
      ended_ = true;
      return false;
    }
    // One read may bring several lines or part of one; splitting into lines is left to readLine().
    pending_.append(b, static_cast<size_t>(n));
    return true;
  }

 public:
  // Opens the output channel, starts the tool with its standard output on the far side, then
  // closes the test's copy of that side. args are those after the program's name, as for runTool;
  // a failure to open or to start throws.
  RunningTool(const ScratchDir &dir, std::vector<std::string> args, bool terminal)
  {
    int childOut = -1;
    if (terminal) {
      struct termios raw;
      cfmakeraw(&raw);
      if (openpty(&out_, &childOut, nullptr, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    } else {
      int fds[2];
      // Close-on-exec keeps the pipe's original descriptors out of the tool. The copy that dup2
      // makes as descriptor 1 does not inherit the flag, so the tool's standard output stays open.
      if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
      out_ = fds[0];
      childOut = fds[1];
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, childOut, 1);
    posix_spawn_file_actions_addopen(&fa, 2, dir.file("running.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Needed for the terminal, whose master side openpty opens without close-on-exec: if the tool
    // held the master too, the terminal would not hang up when the test closes its side.
    posix_spawn_file_actions_addclose(&fa, out_);
    // Whatever the test runner ignores or blocks, the tool starts with the
    // signals at their defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // The mask and the set of default signals take effect through these flags alone; without them
    // posix_spawn ignores both, and a SIGINT ignored by the test runner would stay ignored in the
    // tool.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> all = {ZELT_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, ZELT_TOOL_PATH, &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The test must not keep the writing side open: the end of the output shows up when the last
    // writer closes it, and with this copy left over rest() would always run into its time limit.
    close(childOut);
    if (rc != 0)
      throw std::runtime_error("spawn failed");
  }
  ~RunningTool()
  {
    // A test can leave with the tool still running, for instance a watch without --count. SIGKILL
    // cannot be caught or ignored, so the waitpid after it returns, and no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // A copy would close the same descriptor and kill the same process a second time.
  RunningTool(const RunningTool &) = delete;
  RunningTool &operator=(const RunningTool &) = delete;

  // The next line with its newline; what came without one when the output
  // ended or timeoutMs passed first.
  std::string readLine(int timeoutMs = 10000)
  {
    // waited grows by 100 for each call of fill(), which returns sooner when data is there, so
    // timeoutMs is an upper bound: the default 10000 allows 100 calls. When fill() fails but
    // ended_ is not set, the tool was just quiet and the loop goes on.
    for (int waited = 0; pending_.find('\n') == std::string::npos && waited < timeoutMs; waited += 100)
      if (!fill(100) && ended_)
        break;
    const size_t end = pending_.find('\n');
    // With "a\nb" pending this returns "a\n" and leaves "b" for the next call. Without a newline
    // it takes all there is, so a caller can tell a cut line by its missing newline.
    const std::string line = pending_.substr(0, end == std::string::npos ? pending_.size() : end + 1);
    pending_.erase(0, line.size());
    return line;
  }
  // The output from here to its end (or what came within timeoutMs).
  std::string rest(int timeoutMs = 10000)
  {
    // The loop runs until the output ends, which for a watch without --count means until it has
    // been signalled. Bytes already pending from earlier reads come first in the result.
    for (int waited = 0; !ended_ && waited < timeoutMs; waited += 100)
      fill(100);
    std::string r;
    r.swap(pending_);
    return r;
  }
  // Call it before wait() has returned the exit code, since pid_ names the tool just until then.
  void signal(int sig) { kill(pid_, sig); }
  // The exit code (128 + the signal's number when a signal ended it), or -1
  // when it did not end within timeoutMs.
  int wait(int timeoutMs = 10000)
  {
    // Polls with WNOHANG every 10 ms, and at least once even for a timeoutMs of 0. It does not
    // read the output: a tool that has filled the pipe blocks in its write and does not end, so
    // take rest() first when much output is expected.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
};

// The example file as it is, with its own ports, time-out and retries. Tests use it where they
// check those figures, or where the input is refused before registers are accessed; successful
// register traffic goes through the copy made by simBoard().
const std::string BOARD = std::string(ZELT_SOURCE_DIR) + "/examples/board.yaml";

// The names that a tree listing shows at one depth of indentation, in order.
std::string namesAtDepth(const std::string &listing, size_t depth)
{
  std::istringstream in(listing);
  std::string line, names;
  // Each level is indented by two spaces. A line is at the wanted depth when it starts with the
  // indentation and the next character is no space; the name then runs to the first double space,
  // so "    samples[16]  int 32 bit" gives "samples[16]" at depth 2.
  const std::string indent(2 * depth, ' ');
  while (std::getline(in, line))
    if (line.compare(0, indent.size(), indent) == 0 && line[indent.size()] != ' ')
      names += (names.empty() ? "" : " ") + line.substr(indent.size(), line.find("  ", indent.size()) - indent.size());
  return names;
}

// A board at an address where nothing listens, so that only --address
// reaches the simulator; it also has a write-only field and a command that
// writes it. One retry, so that the requests that go nowhere fail soon;
// farBoard(STALL_PROOF_RETRIES) for a board that --address takes to the
// simulator.
std::string farBoardText(unsigned retries)
{
  // The register port is 8192 as in the example board, so the --port override that run() adds to
  // each call fits this file too. kick lies at offset 4, where the example board has control, so
  // the tests see its value in byte 4 of the simulator's memory.
  return "device:\n"
         "  name: far\n"
         "  kind: network\n"
         "  address: 127.0.0.77\n"
         "  children:\n"
         "    - name: regs\n"
         "      kind: mmio\n"
         "      size: 0x100\n"
         "      byte-order: LE\n"
         "      port: 8192\n"
         "      timeout-us: " +
         std::to_string(SIM_TIMEOUT_US) +
         "\n"
         "      retries: " +
         std::to_string(retries) +
         "\n"
         "      children:\n"
         "        - {name: id, mode: RO, offset: 0x0}\n"
         "        - {name: kick, mode: WO, offset: 0x4}\n"
         "        - {name: start, kind: command, offset: 0x8, sequence: [{path: kick, value: 1}]}\n";
}
// The same text that farBoard() writes by default, kept for looking up the time-out that its error
// message must show.
const std::string FAR_BOARD = farBoardText(1);

// A copy of examples/board.yaml whose register time-out and retries are
// the ones for clients of a simulator.
std::string simBoard(const ScratchDir &dir)
{
  std::string text = slurp(BOARD);
  // The newline belongs to the search text, so "retries: 5" is not found in a "retries: 50". Just
  // the first place of each key is replaced.
  const std::pair<std::string, unsigned> keys[] = {{"timeout-us: 2000\n", SIM_TIMEOUT_US},
                                                   {"retries: 5\n", STALL_PROOF_RETRIES}};
  for (const auto &key : keys) {
    const size_t at = text.find(key.first);
    // If the example file gets other values, the fixture stops here with a clear message instead
    // of running on with time-outs that do not suit a simulator.
    if (at == std::string::npos)
      throw std::runtime_error(BOARD + " has no '" + key.first + "'");
    // The key is the text before the colon: "retries: 5\n" becomes "retries: " with the new number
    // and a newline, and the indentation in front is not touched.
    const std::string name = key.first.substr(0, key.first.find(':'));
    text.replace(at, key.first.size(), name + ": " + std::to_string(key.second) + "\n");
  }
  const std::string file = dir.file("board.yaml");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the tool opens it.
  std::ofstream(file) << text;
  return file;
}

// The nominal time-out of a description's first register block, as the
// client's no-reply errors show it.
std::string firstTimeoutUs(const std::string &yaml)
{
  std::smatch m;
  // Without a match the result is "?", which makes the comparison with the error message fail
  // visibly.
  return std::regex_search(yaml, m, std::regex("timeout-us: ([0-9]+)")) ? m[1].str() : "?";
}

// examples/board.yaml (board_, with the simulator's time-out) against a
// simulator whose memory the test sees.
class ToolAgainstSim : public ::testing::Test {
 protected:
  // Declared first because the simulator, the mapping and the board copy all use it while they are
  // constructed. Members are destroyed in reverse order, so the directory goes last, after the
  // simulator and the mapping of its file.
  ScratchDir dir_;
  // The tests rely on these figures: a frame payload of 1000 bytes in the capture tests, and a
  // memory of 65536 bytes that must agree with the size mapped below.
  SimProcess sim_{{"--v2", "0", "--stream", "0", "--frame-size", "1000", "--rate", "2000", "--mem-size", "65536",
                   "--mem-file", dir_.file("mem.img")}};
  MappedFile mem_{dir_.file("mem.img"), 65536};
  const std::string board_ = simBoard(dir_);

  // The simulator's ports for the file's, for those the file uses (an
  // override of a port the file does not use is refused): the register port
  // for every file, the stream port for the board.
  ToolResult run(std::vector<std::string> args)
  {
    // args[1] is the description file for each subcommand that takes one. For {"get", BOARD} both
    // overrides are added; for the far board just the one for 8192, since that file has no port
    // 8200.
    const bool board = args.size() > 1 && (args[1] == BOARD || args[1] == board_);
    args.insert(args.end(), {"--port", "8192=" + std::to_string(sim_.port(0))});
    if (board)
      args.insert(args.end(), {"--port", "8200=" + std::to_string(sim_.port(1))});
    return runTool(dir_, args);
  }

  // The tool started beside the test on the simulator's ports.
  std::unique_ptr<RunningTool> start(std::vector<std::string> args, bool terminal)
  {
    // Gives the register port alone, even for the example board; that is enough for watch, which
    // reads registers. A capture started this way would still use the file's stream port.
    args.insert(args.end(), {"--port", "8192=" + std::to_string(sim_.port(0))});
    return std::make_unique<RunningTool>(dir_, args, terminal);
  }

  std::string farBoard(unsigned retries = 1)
  {
    // The number of retries is part of the file name, so farBoard() and
    // farBoard(STALL_PROOF_RETRIES) can be used side by side in one test.
    const std::string file = dir_.file("far" + std::to_string(retries) + ".yaml");
    std::ofstream(file) << farBoardText(retries);
    return file;
  }
};

TEST_F(ToolAgainstSim, SetWritesTheMemoryAndGetReadsItBack)
{
  ToolResult r = run({"set", board_, "regs/control", "0x8001"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // An offset in the register block is the same offset in the simulator's memory, and the block is
  // little-endian: 0x00008001 at offset 4 is stored as 01 80 00 00.
  EXPECT_EQ(Datagram(mem_.data() + 4, mem_.data() + 8), Datagram({0x01, 0x80, 0x00, 0x00}));

  mem_.poke(0, {0x78, 0x56, 0x34, 0x12});
  // One path is relative to the top device and one absolute; both are printed in full, in the
  // order given, with eight digits for 32 bits.
  r = run({"get", board_, "regs/id", "/fpga/regs/control"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/fpga/regs/id: 0x12345678\n/fpga/regs/control: 0x00008001\n");

  EXPECT_EQ(run({"set", board_, "regs/samples[1-2]", "7", "0x10"}).code, 0);
  // samples starts at 0x100 with 4 bytes for each element, so elements 1 and 2 fill 0x104 to
  // 0x10b. The read after it includes element 0, which must still be 0.
  EXPECT_EQ(Datagram(mem_.data() + 0x104, mem_.data() + 0x10c), Datagram({7, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(run({"get", board_, "regs/samples[0-2]", "--dec"}).out, "/fpga/regs/samples[0-2]: 0 7 16\n");
}

TEST_F(ToolAgainstSim, ExecRunsTheCommandsWritesInOrder)
{
  // Starting from 0x8001 shows that whole registers are written: bit 15 must be gone afterwards.
  // The final 1 also proves the order, as writing 1 and then 0 would leave 0.
  mem_.poke(4, {0x01, 0x80, 0x00, 0x00});
  // restart writes 0 and then 1 to control.
  ToolResult r = run({"exec", board_, "regs/restart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Datagram(mem_.data() + 4, mem_.data() + 8), Datagram({0x01, 0x00, 0x00, 0x00}));

  // A path that is no command is found before anything runs.
  mem_.poke(4, {0x05});
  r = run({"exec", board_, "/fpga/regs/restart", "regs/control"});
  EXPECT_EQ(r.code, 1);
  // Had the valid command in front been run before the second path was checked, this byte would be
  // 1.
  EXPECT_EQ(mem_.data()[4], 0x05);

  // The command of a board reached through --address.
  r = run({"exec", farBoard(STALL_PROOF_RETRIES), "regs/start", "--address", "127.0.0.1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // start writes 1 to kick at offset 4, over the 0x05 that the refused exec left in place.
  EXPECT_EQ(mem_.data()[4], 0x01);
}

TEST_F(ToolAgainstSim, AddressOverrideReachesTheSimulator)
{
  mem_.poke(0, {0x78, 0x56, 0x34, 0x12});
  ToolResult r = run({"get", farBoard(), "regs/id"});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 can match at the very start alone, so this tests that the message begins
  // with the text, whatever detail follows.
  EXPECT_EQ(r.err.rfind("zelt get: regs/id: IOError: ", 0), 0u) << r.err;
  // Every network device, and the one named.
  const std::string far = farBoard(STALL_PROOF_RETRIES);
  for (const char *address : {"127.0.0.1", "far=127.0.0.1"}) {
    r = run({"get", far, "regs/id", "--address", address});
    EXPECT_EQ(r.code, 0) << address << ": " << r.err;
    EXPECT_EQ(r.out, "/far/regs/id: 0x12345678\n") << address;
  }
}

TEST_F(ToolAgainstSim, SignedBitFieldsAndEnumerationNames)
{
  // In 12 bits -3 is 0x1000 - 3 = 0xffd, stored as fd 0f. The three reads below show the same bits
  // raw, sign-extended with --signed, and as the unsigned 4096 - 3 = 4093 with --dec.
  EXPECT_EQ(run({"set", board_, "regs/ch1/threshold", "-3"}).code, 0);
  // 12 bits of -3 at 0x214, little-endian.
  EXPECT_EQ(Datagram(mem_.data() + 0x214, mem_.data() + 0x216), Datagram({0xfd, 0x0f}));
  EXPECT_EQ(run({"get", board_, "regs/ch1/threshold"}).out, "/fpga/regs/ch1/threshold: 0xffd\n");
  EXPECT_EQ(run({"get", board_, "regs/ch1/threshold", "--signed"}).out, "/fpga/regs/ch1/threshold: -3\n");
  EXPECT_EQ(run({"get", board_, "regs/ch1/threshold", "--dec"}).out, "/fpga/regs/ch1/threshold: 4093\n");

  mem_.poke(8, {0x03});  // ready and overflow set
  // The name is looked up in the field's enumeration, where running is 2; writing it takes a
  // read-modify-write of the byte, since three fields share it.
  EXPECT_EQ(run({"set", board_, "regs/state", "running"}).code, 0);
  EXPECT_EQ(mem_.data()[8], 0x23);  // state 2 at bit 4; the neighbouring bits kept
  EXPECT_EQ(run({"get", board_, "regs/state", "--string"}).out, "/fpga/regs/state: running\n");
  EXPECT_EQ(run({"get", board_, "regs/ready", "regs/overflow"}).out,
            "/fpga/regs/ready: 0x1\n/fpga/regs/overflow: 0x1\n");
}

TEST_F(ToolAgainstSim, TreeShowsOffsetsSizesCountsModesAndByteOrders)
{
  // The file's own ports: tree opens sockets but sends nothing.
  ToolResult r = runTool(dir_, {"tree", BOARD});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "fpga  network 127.0.0.1  # ADC board, firmware 2.1\n");
  // Each text is a whole line up to its newline, so a change in a column shows up. Offsets count
  // from the enclosing block: threshold stands at 0x4 although ch1/threshold is at 0x214 in
  // memory.
  for (const char *line : {"  adc  field size 0  stream port 8200 timeout 100000us\n",
                           "  regs  mmio size 0x1000 LE  registers v2 port 8192 vc 0 timeout 2000us retries 5\n",
                           "      threshold  int 12 bit signed RW, size 2  @0x4 LE\n",
                           "    samples[16]  int 32 bit RW, size 4  @0x100 stride 0x4 LE\n",
                           "    overflow  int 1 bit at bit 1 RO, size 1  @0x8 LE\n",
                           "    id  int 32 bit RO, size 4  @0x0 LE  # firmware identifier\n",
                           "    control  int 32 bit RW, size 4  @0x4 LE  uncached\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  // A memory-mapped device's children by offset (the bit fields of one
  // register by name), others' by name.
  EXPECT_EQ(namesAtDepth(r.out, 1), "adc regs");
  // overflow, ready and state share the byte at offset 8 and follow by name, although ready is bit
  // 0 and overflow bit 1.
  EXPECT_EQ(namesAtDepth(r.out, 2),
            "id control overflow ready state trigger-lo trigger-hi restart samples[16] ch0 ch1");
  // The two channels list the same three children by offset, 0, 4 and 8; sorted by name, count
  // would come before threshold.
  EXPECT_EQ(namesAtDepth(r.out, 3), "config threshold count config threshold count");
}

// Enumerated fields list their names with the values in the file's order,
// a signed field's negative values with '-'.
TEST(ToolTree, ShowsEnumerationNamesAndValues)
{
  ScratchDir dir;
  std::ofstream(dir.file("enums.yaml"))
      << "device:\n  name: m\n  kind: mem\n  size: 16\n  children:\n"
         "    - {name: mode, bits: 4, signed: true, enum: {off: 0, back: -1, low: -8, up: 7}}\n";
  ToolResult r = runTool(dir, {"tree", dir.file("enums.yaml")});
  EXPECT_EQ(r.code, 0) << r.err;
  // The enumeration uses both ends of a signed 4-bit field, -8 and 7. The items stay in the file's
  // order, not sorted by value, and the size of 16 is printed in hexadecimal.
  EXPECT_EQ(r.out, "m  mem size 0x10\n  mode  int 4 bit signed RW enum{off=0,back=-1,low=-8,up=7}, size 1\n");
  r = runTool(dir, {"tree", BOARD});
  EXPECT_NE(r.out.find("    state  int 3 bit at bit 4 RW enum{idle=0,armed=1,running=2,error=7}, size 1  @0x8 LE\n"),
            std::string::npos)
      << r.out;
}

// --paths lists what a user can type after the file (the shell's completion
// reads it): every entry in listing order, a device's path ending in "/".
TEST_F(ToolAgainstSim, TreePathsListEveryEntryFromTheTopDevice)
{
  ToolResult r = runTool(dir_, {"tree", BOARD, "--paths"});
  EXPECT_EQ(r.code, 0) << r.err;
  // adc is a field and has no slash; regs is a device and is listed both by itself and as the
  // prefix of its children. The top device's name is left out, as paths typed after the file start
  // below it.
  EXPECT_EQ(r.out.substr(0, r.out.find("regs/control\n")), "adc\nregs/\nregs/id\n");
  EXPECT_NE(r.out.find("\nregs/samples\nregs/ch0/\nregs/ch0/config\n"), std::string::npos) << r.out;
  // 15 is the length of "regs/ch1/count\n", so this is the last entry and nothing follows it.
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "regs/ch1/count\n");
}

TEST_F(ToolAgainstSim, StatsShowTheRegisterClientAfterReads)
{
  ToolResult r = run({"stats", board_, "regs/control", "--reads", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("CUdpTKVAddressImpl:"), std::string::npos) << r.out;
  // Each run is a new process with a new client, so its counters start at 0 and the figure is
  // exactly the 3 reads asked for.
  EXPECT_NE(r.out.find("# of reads  (OK)    :        3\n"), std::string::npos) << r.out;
  r = run({"stats", board_, "adc", "--reads", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("CUdpStreamAddressImpl:"), std::string::npos) << r.out;
}

TEST_F(ToolAgainstSim, GetOfADeviceReadsEveryRegisterWithItsEnumerationName)
{
  const std::string &board = board_;
  mem_.poke(0, {0x78, 0x56, 0x34, 0x12});
  // 0x21 is bit 0 for ready plus 2 << 4 for state, so one poked byte gives two lines of the map.
  mem_.poke(8, {0x21});            // ready, state running
  mem_.poke(0x104, {7});           // samples[1]
  mem_.poke(0x214, {0xfd, 0x0f});  // ch1/threshold -3
  ToolResult r = run({"get", board, "regs"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char *line :
       {"/fpga/regs/id             0x000          0x12345678\n", "/fpga/regs/ready          0x008  [0]     0x1\n",
        "/fpga/regs/state          0x008  [6:4]   0x2         running\n",
        "/fpga/regs/samples[1]     0x104          0x00000007\n", "/fpga/regs/ch1/threshold  0x214  [11:0]  0xffd\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  // Seven single registers of regs, three in each of the two channels and the 16 samples make 29
  // lines; the command restart has none.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 29) << r.out;  // 13 registers, 16 samples among them

  // From the network device down: the stream is left out.
  ToolResult top = run({"get", board, "/fpga"});
  EXPECT_EQ(top.code, 0) << top.err;
  EXPECT_EQ(top.out, r.out);

  // A device and a single field in one call give two kinds of entry: the device a list of
  // registers whose offsets count from ch1 itself, the field its values with the matching names.
  // --signed turns the threshold's 0xffd into -3 and leaves the unsigned fields alone.
  r = run({"get", board, "regs/ch1", "regs/state", "--json", "--signed"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(pythonJsonView(dir_, r.out),
            "[{\"path\": \"/fpga/regs/ch1\", \"registers\": ["
            "{\"access\": \"RW\", \"bits\": 16, \"lsbit\": 0, \"offset\": 0, \"path\": \"/fpga/regs/ch1/config\", "
            "\"value\": 0}, "
            "{\"access\": \"RW\", \"bits\": 12, \"lsbit\": 0, \"offset\": 4, \"path\": \"/fpga/regs/ch1/threshold\", "
            "\"value\": -3}, "
            "{\"access\": \"RO\", \"bits\": 32, \"lsbit\": 0, \"offset\": 8, \"path\": \"/fpga/regs/ch1/count\", "
            "\"value\": 0}]}, "
            "{\"names\": [\"running\"], \"path\": \"/fpga/regs/state\", \"values\": [2]}]");
  // Single registers print as they always did.
  EXPECT_EQ(run({"get", board, "regs/ch1/threshold", "regs/samples[0-1]"}).out,
            "/fpga/regs/ch1/threshold: 0xffd\n/fpga/regs/samples[0-1]: 0x00000000 0x00000007\n");
}

TEST_F(ToolAgainstSim, StatsInJsonGiveTheFiguresAsNumbersByName)
{
  ToolResult r = run({"stats", board_, "regs/control", "--reads", "3", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Python dictionaries keep the order of the text, so the first three keys also check the order
  // in which the figures are written. The time-out must be the one simBoard() put in, not the 2000
  // of the example file.
  EXPECT_EQ(pythonJsonView(dir_, r.out,
                           "repr((d['client'], d['path'], list(d['statistics'])[:3], d['statistics']['port'], "
                           "d['statistics']['reads'], d['statistics']['writes'], d['statistics']['timeoutUs']))"),
            "('registers', '/fpga/regs/control', ['port', 'protocolVersion', 'timeoutUs'], " +
                std::to_string(sim_.port(0)) + ", 3, 0, " + std::to_string(SIM_TIMEOUT_US) + ")");
  r = run({"stats", board_, "adc", "--reads", "2", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // type(v) is int is stricter than isinstance, which would let true and false pass as numbers.
  EXPECT_EQ(
      pythonJsonView(dir_, r.out,
                     "repr((d['client'], d['path'], d['statistics']['framesRead'], "
                     "all(type(v) is int for v in d['statistics'].values()), 'inputQueueFull' in d['statistics']))"),
      "('stream', '/fpga/adc', 2, True, True)");
}

// A regular expression for the date and time to the millisecond that starts each line; it is meant
// to be joined with the pattern for the rest of the line.
const std::string STAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

TEST_F(ToolAgainstSim, WatchPrintsPlainLinesWhenPiped)
{
  // Three rounds half a second apart end the watch by itself, after about one second.
  auto watch =
      start({"watch", board_, "regs/control", "regs/samples[0-1]", "--interval", "0.5", "--count", "3"}, false);
  const std::string first = watch->readLine();
  EXPECT_TRUE(std::regex_match(first, std::regex(STAMP + "  /fpga/regs/control: 0x00000000  "
                                                         "/fpga/regs/samples\\[0-1\\]: 0x00000000 0x00000000\n")))
      << first;
  mem_.poke(0x104, {9});  // a second before the last round
  // Reading to the end before wait() keeps the pipe drained. The first line is already taken, so
  // two of the three rounds remain; just the last one is checked for the new value, as it comes
  // well after the poke.
  const std::string rest = watch->rest();
  EXPECT_EQ(watch->wait(), 0) << slurp(dir_.file("running.err"));
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
  EXPECT_TRUE(std::regex_search(rest, std::regex("samples\\[0-1\\]: 0x00000000 0x00000009\n$"))) << rest;
  // No escape character may appear: the marking of changed values is for terminals and would spoil
  // a piped log.
  EXPECT_EQ(rest.find('\033'), std::string::npos) << rest;
}

TEST_F(ToolAgainstSim, WatchOnATerminalMarksTheValuesThatChangedSinceTheRoundBefore)
{
  // There is no --count, so this watch runs until it is signalled; the first round has nothing to
  // compare with and must come without marks.
  auto watch = start({"watch", board_, "regs/samples[0-1]", "--interval", "0.1"}, true);
  std::string line = watch->readLine();
  EXPECT_TRUE(std::regex_match(line, std::regex(STAMP + "  /fpga/regs/samples\\[0-1\\]: 0x00000000 0x00000000\n")))
      << line;
  mem_.poke(0x104, {5});
  // How many rounds pass before the poke is seen depends on timing, so up to 100 lines are read.
  // Each line that still has the old value must carry no marks; the line with the new value leaves
  // the loop and is checked below.
  for (int i = 0; i < 100 && line.find("0x00000005") == std::string::npos; ++i) {
    EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    line = watch->readLine();
  }
  // The sequence 1;7 sets bold and reverse video and 0 resets them. Just the changed element is
  // wrapped, not the whole array.
  EXPECT_NE(line.find("samples[0-1]: 0x00000000 \033[1;7m0x00000005\033[0m\n"), std::string::npos) << line;
  // The round after shows it unchanged.
  line = watch->readLine();
  EXPECT_NE(line.find("samples[0-1]: 0x00000000 0x00000005\n"), std::string::npos) << line;
  // Ctrl-C ends it with a whole last line.
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait(), 0);
  // Rounds may have been printed between the last line read and the signal, so there can be output
  // here or none; if there is some, it must end with a complete line.
  const std::string rest = watch->rest();
  EXPECT_TRUE(rest.empty() || rest.back() == '\n') << rest;
  EXPECT_EQ(slurp(dir_.file("running.err")), "");
}

TEST_F(ToolAgainstSim, CtrlCEndsAWatchInThePauseBetweenRounds)
{
  for (int sig : {SIGINT, SIGTERM}) {
    // The pause of 600 seconds is far longer than the 5 seconds given to wait(), so the test
    // passes only if the signal cuts the pause short.
    auto watch = start({"watch", board_, "regs/control", "--interval", "600"}, false);
    EXPECT_NE(watch->readLine().find("/fpga/regs/control: 0x00000000\n"), std::string::npos);
    watch->signal(sig);
    // The code must be 0: a tool that had not handled the signal would give 128 + 2 = 130 for
    // SIGINT or 143 for SIGTERM.
    EXPECT_EQ(watch->wait(5000), 0) << sig;
    EXPECT_EQ(watch->rest(), "") << sig;
  }
}

TEST_F(ToolAgainstSim, CaptureWritesWholeFramesAndASummary)
{
  const std::string file = dir_.file("frames.bin");
  ToolResult r = run({"capture", board_, "adc", "--count", "3", "--payload", "-o", file});
  EXPECT_EQ(r.code, 0) << r.err;
  // The summary goes to standard error, so it cannot mix with frames written to standard output.
  // With --payload header and tail are dropped, which makes 3 times 1000 bytes.
  EXPECT_EQ(r.err.rfind("captured 3 frames, 3000 bytes in ", 0), 0u) << r.err;
  const std::string data = slurp(file);
  // An ASSERT, because the loop below indexes the data by this size and must not run on a short
  // file.
  ASSERT_EQ(data.size(), 3000u);
  // Every byte is the simulator's test pattern of its frame.
  for (size_t f = 0; f < 3; ++f) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data()) + f * 1000;
    // The first four payload bytes hold the frame's number, little-endian. The cast comes before
    // the shift by 24 because a byte of 0x80 or more would otherwise be shifted into the sign bit
    // of an int.
    const uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    // The sum is cut to one byte: for n = 5 and i = 300 it is 5 + 300 + 1 + 0 = 306, so the byte
    // is 50. Because n enters each byte, a piece of another frame would not match.
    for (size_t i = 4; i < 1000; ++i)
      ASSERT_EQ(p[i], uint8_t(n + i + (i >> 8) + (i >> 16))) << f << " " << i;
  }
  // Whole frames with header and tail go to standard output.
  r = run({"capture", board_, "adc", "--count", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Without --payload each frame has 8 bytes of header and 1 of tail around its 1000, so two
  // frames make 2018 bytes.
  EXPECT_EQ(r.out.size(), 2 * (8 + 1000 + 1u));
  // A duration that ends first.
  r = run({"capture", board_, "adc", "--count", "1000000", "--duration", "0.2", "-o", file});
  // Fewer frames than --count asked for is a failure even though a file was written; the message
  // stands on a line of its own after other text on standard error.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("\nzelt capture: received "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 1000000 frames within 0.2 s\n"), std::string::npos) << r.err;
}

TEST_F(ToolAgainstSim, CaptureOnATerminalShowsProgress)
{
  if (access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "no script(1) to give the tool a terminal";
  // script runs the tool on a pseudo-terminal and copies what it shows.
  const std::string cmd = std::string(ZELT_TOOL_PATH) + " capture " + BOARD + " adc --duration 1.2 -o " +
                          dir_.file("frames.bin") + " --port 8200=" + std::to_string(sim_.port(1));
  const std::string shown = dir_.file("shown.txt");
  // With -e script returns the tool's own exit code, so the check of system() sees a failed
  // capture; -f flushes after each write and -q leaves out script's own messages. Its log goes to
  // /dev/null because the same text is on its standard output.
  const std::string line = "/usr/bin/script -qfec '" + cmd + "' /dev/null > " + shown + " 2>&1";
  ASSERT_EQ(system(line.c_str()), 0);
  const std::string screen = slurp(shown);
  // The carriage return shows that the progress line is redrawn in place instead of adding lines.
  EXPECT_NE(screen.find("\rframes "), std::string::npos) << screen;
  // A loaded machine may lose frames: the count is shown whatever it is.
  EXPECT_TRUE(std::regex_search(screen, std::regex(" MB/s  drops [0-9]+"))) << screen;
  EXPECT_NE(screen.find("captured "), std::string::npos) << screen;
}

TEST_F(ToolAgainstSim, UnansweredRegistersFailWithTheClientsError)
{
  RawUdpPeer silent;  // receives the requests and never answers
  // Calls runTool directly because run() would send port 8192 to the simulator. It takes the
  // example file itself, not the copy, so the 5 retries and the time-out in the message are the
  // file's own values.
  ToolResult r = runTool(dir_, {"get", BOARD, "regs/id", "--port", "8192=" + std::to_string(silent.port())});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelt get: regs/id: IOError: No response -- timeout: 127.0.0.1:" + std::to_string(silent.port()) +
                       " channel 0, after 5 retries, nominal time-out " + firstTimeoutUs(slurp(BOARD)) + " us\n");
  // Proves that a request did reach the peer, so the error comes from the missing answer and not
  // from a failed send.
  EXPECT_TRUE(silent.receive(1000).has_value());
}

// A register block in memory, described out of offset order: a write-only
// register, bit fields of one byte and of a 32-bit register, an enumeration,
// an array, an array of sub-blocks and a command.
const char MEMORY_BOARD[] =
    "device:\n"
    "  name: box\n"
    "  kind: mem\n"
    "  size: 0x1000\n"
    "  children:\n"
    "    - name: regs\n"
    "      kind: mmio\n"
    "      size: 0x100\n"
    "      byte-order: LE\n"
    "      children:\n"
    "        - {name: status, mode: RO, offset: 0x10}\n"
    "        - {name: mode, bits: 2, ls-bit: 6, offset: 0x4, enum: {off: 0, slow: 1, fast: 2}}\n"
    "        - {name: enable, bits: 1, ls-bit: 0, offset: 0x4}\n"
    "        - {name: lane, bits: 8, ls-bit: 8, register-bits: 32, offset: 0x8}\n"
    "        - {name: kick, mode: WO, offset: 0x0}\n"
    "        - {name: reset, kind: command, offset: 0x30, sequence: [{path: kick, value: 1}]}\n"
    "        - {name: fifo, bits: 16, offset: 0x20, count: 2}\n"
    "        - name: chan\n"
    "          kind: mmio\n"
    "          size: 0x8\n"
    "          offset: 0x40\n"
    "          count: 2\n"
    "          children:\n"
    "            - {name: gain, bits: 16, offset: 0x2}\n"
    "            - {name: level, bits: 8, offset: 0x0, enum: {low: 0, high: 1}}\n";

TEST(ToolOnMemory, GetOfADeviceListsItsRegisterMapInOffsetOrder)
{
  ScratchDir dir;
  const std::string file = dir.file("box.yaml");
  std::ofstream(file) << MEMORY_BOARD;
  // The bit range follows from ls-bit and bits: mode has 2 bits from bit 6, so [7:6]. Array
  // elements step by their size: fifo[1] is at 0x20 + 2, and chan[1]/gain at 0x40 + 8 + 2 = 0x4a.
  // kick is listed although it cannot be read, and the command reset is not listed.
  const std::string map =
      "/box/regs/kick           0x00          write-only\n"
      "/box/regs/enable         0x04  [0]     0x0\n"
      "/box/regs/mode           0x04  [7:6]   0x0         off\n"
      "/box/regs/lane           0x08  [15:8]  0x00\n"
      "/box/regs/status         0x10          0x00000000\n"
      "/box/regs/fifo[0]        0x20          0x0000\n"
      "/box/regs/fifo[1]        0x22          0x0000\n"
      "/box/regs/chan[0]/level  0x40          0x00        low\n"
      "/box/regs/chan[0]/gain   0x42          0x0000\n"
      "/box/regs/chan[1]/level  0x48          0x00        low\n"
      "/box/regs/chan[1]/gain   0x4a          0x0000\n";
  // Asking for the block or for the device around it gives the same map, since box has no
  // registers outside regs.
  for (const char *path : {"regs", "/box"}) {
    ToolResult r = runTool(dir, {"get", file, path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, map) << path;
  }
  // Each element of a device array from its own start; --dec for the values.
  ToolResult r = runTool(dir, {"get", file, "regs/chan", "--dec"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The fields here fill their registers, so there is no column for bits, and the columns are as
  // narrow as these values allow.
  EXPECT_EQ(r.out,
            "/box/regs/chan[0]/level  0x0  0  low\n"
            "/box/regs/chan[0]/gain   0x2  0\n"
            "/box/regs/chan[1]/level  0x0  0  low\n"
            "/box/regs/chan[1]/gain   0x2  0\n");

  r = runTool(dir, {"get", file, "regs", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Prints one tuple for each register. Offsets are plain numbers, so 0x4a appears as 74. The
  // write-only kick has a null value, and the name key is absent where no enumeration applies,
  // which get() shows as '-'.
  EXPECT_EQ(pythonJsonView(dir, r.out,
                           "'\\n'.join(repr((x['path'], x['offset'], x['lsbit'], x['bits'], x['access'], x['value'], "
                           "x.get('name', '-'))) for x in d[0]['registers'])"),
            "('/box/regs/kick', 0, 0, 32, 'WO', None, '-')\n"
            "('/box/regs/enable', 4, 0, 1, 'RW', 0, '-')\n"
            "('/box/regs/mode', 4, 6, 2, 'RW', 0, 'off')\n"
            "('/box/regs/lane', 8, 8, 8, 'RW', 0, '-')\n"
            "('/box/regs/status', 16, 0, 32, 'RO', 0, '-')\n"
            "('/box/regs/fifo[0]', 32, 0, 16, 'RW', 0, '-')\n"
            "('/box/regs/fifo[1]', 34, 0, 16, 'RW', 0, '-')\n"
            "('/box/regs/chan[0]/level', 64, 0, 8, 'RW', 0, 'low')\n"
            "('/box/regs/chan[0]/gain', 66, 0, 16, 'RW', 0, '-')\n"
            "('/box/regs/chan[1]/level', 72, 0, 8, 'RW', 0, 'low')\n"
            "('/box/regs/chan[1]/gain', 74, 0, 16, 'RW', 0, '-')");
}

// One refused call: its arguments without the port overrides, which run() adds, the expected exit
// code and the full text on standard error. Code 2 is for a wrong command line and its message
// ends with a pointer to --help; code 1 is for input that fails against the description, the
// device or a file.
struct BadInput {
  std::vector<std::string> args;
  int code;
  std::string err;
};

TEST_F(ToolAgainstSim, BadInputEndsWithOneLineAndANonZeroExit)
{
  // A second directory besides the fixture's, also used by its path as the case of a directory
  // given in place of a file.
  ScratchDir files;
  std::ofstream(files.file("bad.yaml")) << "device:\n  name: b\n  kind: mem\n  size: -4\n";
  // Several cases sit just past a limit: -2049 is one below the lowest signed 12-bit value -2048,
  // 0x10000 is one above the highest 16-bit value, and index 16 is one past the last sample. A new
  // case needs the complete message, as it is compared as a whole.
  const std::vector<BadInput> cases = {
      {{"frob", BOARD}, 2, "zelt: unknown subcommand 'frob' (see 'zelt --help')\n"},
      {{"set", BOARD, "regs/id", "1"},
       1,
       "zelt set: regs/id: InterfaceNotImplementedError: /fpga/regs/id: read-only, cannot be opened for writing\n"},
      {{"get", farBoard(), "regs/kick"},
       1,
       "zelt get: regs/kick: InterfaceNotImplementedError: /far/regs/kick: write-only, cannot be opened for reading\n"},
      {{"set", BOARD, "regs/control", "-1"}, 1, "zelt set: regs/control: negative value -1 for an unsigned field\n"},
      {{"set", BOARD, "regs/ch0/config", "0x10000"},
       1,
       "zelt set: regs/ch0/config: value 0x10000 does not fit the field's 16 bits\n"},
      {{"set", BOARD, "regs/ch0/threshold", "-2049"},
       1,
       "zelt set: regs/ch0/threshold: value -2049 does not fit the field's 12 bits\n"},
      {{"set", BOARD, "regs/control", "abc"},
       2,
       "zelt set: 'abc' is no number (decimal, 0x hexadecimal or negative decimal) (see 'zelt set --help')\n"},
      {{"set", BOARD, "regs/state", "stopped"},
       1,
       "zelt set: regs/state: ConversionError: no enumeration item named stopped\n"},
      {{"set", BOARD, "regs/samples", "1", "2"},
       2,
       "zelt set: regs/samples selects 16 elements: give 1 value for all or 16 values, not 2 (see 'zelt set "
       "--help')\n"},
      {{"set", BOARD, "regs/control", "1", "2"},
       2,
       "zelt set: regs/control selects 1 element: give 1 value, not 2 (see 'zelt set --help')\n"},
      {{"get", BOARD, "regs/nope"}, 1, "zelt get: regs/nope: NotFoundError: nope: not found in /fpga/regs\n"},
      {{"get", BOARD, "regs/ids"}, 1, "zelt get: regs/ids: NotFoundError: ids: not found in /fpga/regs; nearest: id\n"},
      {{"get", BOARD, "regs/samples[16]"},
       1,
       "zelt get: regs/samples[16]: InvalidPathError: samples[16]: out of range; samples has indices 0-15\n"},
      {{"get", BOARD, "regs/restart"}, 1, "zelt get: regs/restart: not an integer field\n"},
      {{"get", BOARD, "regs/control", "--hex"}, 2, "zelt get: unknown option '--hex' (see 'zelt get --help')\n"},
      {{"get", BOARD}, 2, "zelt get: missing arguments (see 'zelt get --help')\n"},
      {{"tree", "/nonexistent/x.yaml"},
       1,
       "zelt tree: /nonexistent/x.yaml:1:1: cannot open the file: open: No such file or directory\n"},
      {{"tree", "/dev/zero"},
       1,
       "zelt tree: /dev/zero:1:1: cannot read the file: a character device, not a regular file\n"},
      {{"tree", files.path()},
       1,
       "zelt tree: " + files.path() + ":1:1: cannot read the file: a directory, not a regular file\n"},
      {{"tree", ZELT_SOURCE_DIR "/fuzz/regressions/description_fuzz/block-placed-inside-itself"},
       1,
       "zelt tree: " ZELT_SOURCE_DIR "/fuzz/regressions/description_fuzz/block-placed-inside-itself:1:36: block 'a' "
       "is placed inside itself: /top/y/x repeats /top/y\n"},
      {{"tree", files.file("bad.yaml")},
       1,
       "zelt tree: " + files.file("bad.yaml") + ":4:9: 'size' must be a non-negative integer, not \"-4\"\n"},
      {{"tree", BOARD, "--address", "fpga=10.0.0.x"},
       2,
       "zelt tree: --address takes [DEVICE=]IP, not 'fpga=10.0.0.x': '10.0.0.x' is no IPv4 address (see 'zelt "
       "tree --help')\n"},
      {{"get", BOARD, "regs/id", "--address", "127.0.0.300"},
       2,
       "zelt get: --address takes [DEVICE=]IP, not '127.0.0.300', which is no IPv4 address (see 'zelt get "
       "--help')\n"},
      {{"get", BOARD, "regs/id", "--port", "8193=8192"},
       1,
       "zelt get: " + BOARD +
           ":13:1: a port is given for 8193, but the description uses no port 8193 (it uses 8192, "
           "8200)\n"},
      {{"get", BOARD, "regs/id", "--port", "8192"},
       2,
       "zelt get: --port takes FILEPORT=PORT with ports 0..65535, not '8192' (see 'zelt get --help')\n"},
      {{"capture", BOARD, "regs/id", "--count", "1"},
       1,
       "zelt capture: regs/id: not a stream (placed with 'stream' in a network device)\n"},
      {{"stats", BOARD, "/regs/control"},
       1,
       "zelt stats: /regs/control: NotFoundError: regs: not found in the root device; absolute paths start at the root "
       "device's children: fpga\n"},
      {{"exec", BOARD, "regs/control"},
       1,
       "zelt exec: regs/control: InterfaceNotImplementedError: /fpga/regs/control is not a command\n"},
      {{"exec", BOARD, "regs/restart", "regs/nope"},
       1,
       "zelt exec: regs/nope: NotFoundError: nope: not found in /fpga/regs\n"},
      {{"exec", farBoard(), "regs/start"},
       1,
       "zelt exec: regs/start: IOError: Too many retries: 127.0.0.77:" + std::to_string(sim_.port(0)) +
           " channel 0, after 1 retry, nominal time-out " + firstTimeoutUs(FAR_BOARD) + " us\n"},
      {{"exec", BOARD}, 2, "zelt exec: missing arguments (see 'zelt exec --help')\n"},
      {{"watch", BOARD, "regs"}, 1, "zelt watch: regs: not an integer field\n"},
      {{"watch", farBoard(), "regs/id", "regs/kick"},
       1,
       "zelt watch: regs/kick: InterfaceNotImplementedError: /far/regs/kick: write-only, cannot be opened for "
       "reading\n"},
      {{"watch", BOARD, "regs/id", "--count", "0"},
       2,
       "zelt watch: --count takes a number of rounds above 0 (see 'zelt watch --help')\n"},
      {{"watch", BOARD, "regs/id", "--interval", "-1"},
       2,
       "zelt watch: --interval takes a number of seconds, not '-1' (see 'zelt watch --help')\n"},
      {{"watch", BOARD, "regs/id", "--dec", "--string"},
       2,
       "zelt watch: --dec, --signed and --string exclude each other (see 'zelt watch --help')\n"},
      {{"capture", BOARD, "adc", "--format", "csv"},
       2,
       "zelt capture: --format takes raw, npy or hdf5, not 'csv' (see 'zelt capture --help')\n"},
      {{"capture", BOARD, "adc", "--format", "npy", "-o", "-"},
       2,
       "zelt capture: --format npy writes a file: give --output FILE (see 'zelt capture --help')\n"},
      {{"capture", BOARD, "adc", "--dtype", "u2", "-o", dir_.file("f.bin")},
       2,
       "zelt capture: --dtype applies to --format npy and hdf5 (see 'zelt capture --help')\n"},
      {{"capture", BOARD, "adc", "--format", "hdf5", "--dtype", "<u3", "-o", dir_.file("f.h5")},
       2,
       "zelt capture: --dtype takes u1, u2, u4, u8, i1, i2, i4, i8, f4 or f8, with < (little-endian, the default) "
       "or > (big-endian) before it, not '<u3' (see 'zelt capture --help')\n"},
      {{"capture", BOARD, "adc", "--format", "hdf5", "-o", "/nonexistent/f.h5"},
       1,
       "zelt capture: cannot open /nonexistent/f.h5: No such file or directory\n"},
      {{"get", BOARD, "regs", "--json", "--string"},
       2,
       "zelt get: --json gives numbers and enumeration names: --dec and --string do not apply (see 'zelt get "
       "--help')\n"},
  };
  // The expected message is printed with each failure to tell which case it was. Standard output
  // must stay empty, so a script that captures it never takes part of an error for data.
  for (const BadInput &c : cases) {
    ToolResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST(ToolHelp, TheToolAndEverySubcommandExplainThemselvesWithExamples)
{
  ScratchDir dir;
  ToolResult r = runTool(dir, {"--help"});
  EXPECT_EQ(r.code, 0);
  // The list must name each subcommand; the message for a call without arguments further down
  // gives the same eight in the same order, so a new one has to be added in both places.
  for (const char *sub : {"tree", "get", "watch", "set", "exec", "stats", "capture", "web"}) {
    EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
    ToolResult s = runTool(dir, {sub, "--help"});
    EXPECT_EQ(s.code, 0) << sub;
    // 12 is the length of "usage: zelt ", so the comparison covers exactly the start of the usage
    // line up to the subcommand's name.
    EXPECT_EQ(s.out.compare(0, 12 + strlen(sub), std::string("usage: zelt ") + sub), 0) << s.out;
    EXPECT_NE(s.out.find("example"), std::string::npos) << sub;
    EXPECT_NE(s.out.find("--address"), std::string::npos) << sub;
  }
  r = runTool(dir, {});
  // A call without a subcommand counts as a wrong command line, hence 2 and the hint, whereas
  // asking for --help gives 0.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "zelt: a subcommand is needed: tree, get, watch, set, exec, stats, capture, web (see 'zelt --help')\n");
}

TEST(ToolHelp, TheToolAndTheSimulatorPrintTheProjectVersion)
{
  ScratchDir dir;
  // std::pair deduces const char * from the literals, so both pairs have the same type, as the
  // braced list needs, although the strings differ in length.
  for (const auto &[program, name] : {std::pair{ZELT_TOOL_PATH, "zelt"}, std::pair{ZELT_SIM_PATH, "zelt-sim"}}) {
    ToolResult r = runProgram(program, dir, {"--version"});
    EXPECT_EQ(r.code, 0) << name;
    // ZELT_VERSION is a string literal that joins its neighbours at compile time; both programs
    // must print the same version behind their own name.
    EXPECT_EQ(r.out, std::string(name) + " " ZELT_VERSION "\n");
    EXPECT_EQ(r.err, "") << name;
  }
}

}  // namespace
