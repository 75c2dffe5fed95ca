// zelt: bring-up and debugging of hardware described in a description file.
// Every subcommand takes the file and, where it matters, an address override;
// every failure ends with one line on standard error and a non-zero exit.

#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>

#include "zelt_cli.h"

using namespace zeltcli;

namespace {

// Kept apart from the help texts in COMMANDS and printed after them, so these options are
// described in one place. None of the option tables below lists them; a table holds only what is
// special to its subcommand.
const char COMMON_OPTIONS[] =
    "  --address [DEVICE=]IP  reach network device DEVICE (every network device without\n"
    "                         DEVICE=) at IP instead of the file's address\n"
    "  --port FILEPORT=PORT   use UDP port PORT wherever the file says FILEPORT\n"
    "  --help                 this text\n";

// COMMANDS takes an option table as a bare pointer without a length, so the null name marks its
// end and even an empty table needs that entry. The flag is true for an option followed by a
// value, as in --interval SECONDS, and false for one that stands alone, as --dec.
const Option NO_OPTIONS[] = {{nullptr, false}};
const Option TREE_OPTIONS[] = {{"--paths", false}, {nullptr, false}};
// The usage text offers --dec, --signed and --string as alternatives, while --json may be added to
// any of them. The table cannot express this; it only lists the names.
const Option GET_OPTIONS[] = {
    {"--dec", false}, {"--signed", false}, {"--string", false}, {"--json", false}, {nullptr, false}};
// The three number forms are repeated from GET_OPTIONS, as the tables share no entries. A new form
// that both subcommands should know has to be added to both tables and both help texts.
const Option WATCH_OPTIONS[] = {{"--interval", true}, {"--count", true},   {"--dec", false},
                                {"--signed", false},  {"--string", false}, {nullptr, false}};
const Option STATS_OPTIONS[] = {{"--reads", true}, {"--json", false}, {nullptr, false}};
// The short and the long spelling of the output option are two entries, and both must be marked as
// taking a value, or the file name after one of them would count as a positional argument.
const Option CAPTURE_OPTIONS[] = {{"--output", true},   {"-o", true},          {"--count", true},
                                  {"--duration", true}, {"--max-frame", true}, {"--payload", false},
                                  {"--format", true},   {"--dtype", true},     {nullptr, false}};

// Shares the names --interval and --max-frame with other tables, but a table holds no default. The
// help texts give them, and they differ: --max-frame is 1048576 for capture and 65536 for web.
const Option WEB_OPTIONS[] = {
    {"--listen", true}, {"--read-only", false}, {"--interval", true}, {"--max-frame", true}, {nullptr, false}};

// One row per subcommand: name, summary for the tool's help, full help, options, least number of
// positional arguments, and the function that does the work. The number counts FILE too, so tree
// needs 1 (FILE), get 2 (FILE PATH) and set 3 (FILE PATH VALUE). Lookup, the tool's help and the
// message for a missing subcommand walk this array, so a new row shows up in them without further
// changes, in the order of the rows.
const Subcommand COMMANDS[] = {
    {"tree", "show the hierarchy with offsets, sizes, counts, bit fields, modes and byte orders",
     "usage: zelt tree FILE [--paths] [options]\n"
     "\n"
     "Shows the hierarchy the description FILE builds, one entry per line below its device:\n"
     "name[elements], kind and size, an integer field's bits, bit offset, sign and access\n"
     "mode, and its placement (@offset, stride, byte order; register port or stream).\n"
     "\n"
     "  --paths  list every path from the top device instead, one per line, a device's\n"
     "           ending in / (for scripts and shell completion)\n"
     "\n"
     "examples:\n"
     "  zelt tree board.yaml\n"
     "  zelt tree board.yaml --paths\n",
     TREE_OPTIONS, 1, runTree},
    {"get", "read and print values, or the register map of a device (--json for scripts)",
     "usage: zelt get FILE PATH... [--dec | --signed | --string] [--json] [options]\n"
     "\n"
     "Reads the integer fields the paths select and prints one line per path: the full path\n"
     "and its values in element order. Paths start at the top device (regs/status) or at the\n"
     "root (/board/regs/status) and may select elements (status[0-3]).\n"
     "\n"
     "A path to a device prints its register map: every register below it, one line per\n"
     "element, with its offset from the device's start (and its bits when it is a bit\n"
     "field), its value and its enumeration's name, in offset order. Write-only registers\n"
     "show as such; commands and streams are left out.\n"
     "\n"
     "  --dec     unsigned decimal\n"
     "  --signed  decimal, negative for signed fields\n"
     "  --string  the enumeration's names, else decimal\n"
     "  --json    one JSON array, an object per path: \"values\" (and \"names\") of a field,\n"
     "            \"registers\" of a device (path, offset, lsbit, bits, access, value, name);\n"
     "            values are numbers, negative for signed fields with --signed\n"
     "\n"
     "examples:\n"
     "  zelt get board.yaml regs/status\n"
     "  zelt get board.yaml /board/regs/gain[0-1] --signed\n"
     "  zelt get board.yaml regs --json\n"
     "  zelt get fpga.yaml regs/id --address 127.0.0.1 --port 8192=40123\n",
     GET_OPTIONS, 2, runGet},
    {"watch", "read values periodically, one line per round, changes marked on a terminal",
     "usage: zelt watch FILE PATH... [--interval SECONDS] [--count N] [--dec | --signed | --string]\n"
     "                  [options]\n"
     "\n"
     "Reads the integer fields the paths select every SECONDS and prints one line per round:\n"
     "the time and each path with its values, as get prints them. On a terminal the values\n"
     "that changed since the round before are shown in bold reverse video; piped, the lines\n"
     "are plain. Ends after N rounds, or with Ctrl-C (exit code 0) once the round in\n"
     "progress is printed. A read that fails ends it with exit code 1.\n"
     "\n"
     "  --interval SECONDS  time from the start of one round to the next (default 1)\n"
     "  --count N           stop after N rounds\n"
     "  --dec, --signed, --string  the forms of get\n"
     "\n"
     "examples:\n"
     "  zelt watch board.yaml regs/status\n"
     "  zelt watch board.yaml regs/state regs/samples[0-3] --interval 0.2 --count 50 > log.txt\n",
     WATCH_OPTIONS, 2, runWatch},
    {"set", "write values (decimal, 0x hexadecimal, negative for signed fields)",
     "usage: zelt set FILE PATH VALUE... [options]\n"
     "\n"
     "Writes one value into every element the path selects, or one value per element.\n"
     "Values are decimal, 0x hexadecimal, negative decimal for signed fields, or names of\n"
     "the field's enumeration. Read-only fields are refused.\n"
     "\n"
     "examples:\n"
     "  zelt set board.yaml regs/control 0x8001\n"
     "  zelt set board.yaml regs/gain -3 -2 -1 0\n",
     NO_OPTIONS, 3, runSet},
    {"exec", "execute command fields (the register writes a command describes), in order",
     "usage: zelt exec FILE PATH... [options]\n"
     "\n"
     "Executes the commands the paths name, one after the other, and prints nothing when\n"
     "they succeed. Every path is looked up first, so a mistyped one executes nothing.\n"
     "A step that fails ends the run there; the writes before it stay made. Paths that\n"
     "are no command (registers, devices) are refused.\n"
     "\n"
     "examples:\n"
     "  zelt exec board.yaml regs/restart\n"
     "  zelt exec board.yaml /board/regs/ch0/reset /board/regs/ch1/reset\n",
     NO_OPTIONS, 2, runExec},
    {"stats", "print the statistics of the register or stream client behind a path",
     "usage: zelt stats FILE PATH [--reads N] [--json] [options]\n"
     "\n"
     "Prints the dump of the network client that serves PATH: for registers the protocol\n"
     "version, time-outs, round-trip times, retries and counts; for a stream the\n"
     "depacketizer's and the transport's counters (frames, drops).\n"
     "\n"
     "  --reads N  first read the path N times (registers) or N frames (stream)\n"
     "  --json     one JSON object: \"path\", \"client\" (registers or stream) and\n"
     "             \"statistics\", every figure of the dump as a number by its name\n"
     "             (port, timeoutUs, reads, framesAccepted, ...)\n"
     "\n"
     "examples:\n"
     "  zelt stats fpga.yaml regs/status --reads 100\n"
     "  zelt stats fpga.yaml adc --json\n",
     STATS_OPTIONS, 2, runStats},
    {"capture", "receive stream frames to a file (raw, .npy or HDF5) or standard output",
     "usage: zelt capture FILE STREAMPATH [--count N] [--duration SECONDS] [-o OUT]\n"
     "                    [--format raw|npy|hdf5] [--dtype TYPE] [options]\n"
     "\n"
     "Receives frames of the stream and writes them to OUT or standard output, until N\n"
     "frames arrived, SECONDS passed or Ctrl-C. On a terminal a progress line shows frames,\n"
     "MB/s and drops; a summary goes to standard error at the end. Exits 1 when --count\n"
     "frames did not arrive within --duration.\n"
     "\n"
     "Formats (a file is completed whatever ends the capture):\n"
     "  raw   the frames one after the other, as they came (the default)\n"
     "  npy   a NumPy .npy file: a 2-D array, one row per frame, of TYPE samples; all\n"
     "        frames must be of one size (one of another size ends the capture)\n"
     "  hdf5  an HDF5 file: dataset frames (one sequence of TYPE samples per frame, of any\n"
     "        size), receive_times (seconds since 1970-01-01 UTC), sizes (bytes); the\n"
     "        attributes description_file, stream_path and payload; group statistics with\n"
     "        the stream's figures at the end as attributes\n"
     "\n"
     "  -o, --output OUT   file to write (\"-\": standard output, raw only)\n"
     "  --count N          stop after N frames\n"
     "  --duration SECONDS stop after this time\n"
     "  --payload          leave out each frame's 8-byte header and 1-byte tail (raw: the\n"
     "                     payloads run together; npy, hdf5: one payload per frame)\n"
     "  --max-frame BYTES  largest frame kept whole (default 1048576)\n"
     "  --format FORMAT    raw, npy or hdf5 (default raw)\n"
     "  --dtype TYPE       samples for npy and hdf5: u1 (default), u2, u4, u8, i1, i2, i4,\n"
     "                     i8, f4, f8, with < (little-endian, the default) or > (big-endian)\n"
     "                     before it; a frame must hold whole samples\n"
     "\n"
     "examples:\n"
     "  zelt capture fpga.yaml adc --count 1000 -o frames.bin\n"
     "  zelt capture fpga.yaml adc --duration 10 --payload > data.bin\n"
     "  zelt capture fpga.yaml adc --count 100 --payload --format npy --dtype '<i2' -o adc.npy\n"
     "  zelt capture fpga.yaml adc --duration 60 --format hdf5 -o run1.h5\n",
     CAPTURE_OPTIONS, 2, runCapture},
    {"web", "serve a live web view: register map, writes, commands, waveforms, statistics",
     "usage: zelt web FILE [--listen ADDR:PORT] [--read-only] [--interval SECONDS]\n"
     "                [--max-frame BYTES] [options]\n"
     "\n"
     "Serves one page in the browser (zelt-web, over the Python module): every register with\n"
     "its offset, bits, mode, value (hexadecimal, decimal, enumeration name) and description,\n"
     "read in one batch per refresh, changes marked; writing values; commands as buttons;\n"
     "each stream's latest frame as a waveform; a chosen register over time; the statistics\n"
     "of every register client and stream. Updates come over a WebSocket. Ends with Ctrl-C.\n"
     "\n"
     "Listens on 127.0.0.1:8080, for this machine only. Listening elsewhere needs --listen,\n"
     "and then every request needs the token of the link printed at start. Write requests\n"
     "from another web site (another Origin or Host) are refused.\n"
     "\n"
     "  --listen ADDR:PORT  address and TCP port to listen on (PORT 0: any free one)\n"
     "  --read-only         refuse every write and command\n"
     "  --interval SECONDS  time between two refreshes of the values (default 1)\n"
     "  --max-frame BYTES   largest stream frame drawn whole (default 65536)\n"
     "\n"
     "examples:\n"
     "  zelt web board.yaml\n"
     "  zelt web board.yaml --listen 0.0.0.0:8080 --read-only\n",
     WEB_OPTIONS, 1, runWeb},
};

void printToolHelp(FILE *f)
{
  fputs(
      "usage: zelt SUBCOMMAND FILE [ARGS...] [options]\n"
      "\n"
      "Reads a hardware description (YAML) and works on the hardware it describes.\n"
      "\n"
      "subcommands:\n",
      f);
  // The names are padded to 8 columns so that the summaries line up. The longest, capture, has 7
  // letters; a name of more than 8 would push its summary to the right.
  for (const Subcommand &c : COMMANDS)
    fprintf(f, "  %-8s %s\n", c.name, c.summary);
  fputs("\noptions of every subcommand:\n", f);
  fputs(COMMON_OPTIONS, f);
  // COMMON_OPTIONS ends with a single line break, so the one at the start of this text makes the
  // blank line between them.
  fputs(
      "\n'zelt SUBCOMMAND --help' tells more; 'zelt --version' prints the version.\n"
      "\n"
      "examples:\n"
      "  zelt tree board.yaml\n"
      "  zelt get board.yaml regs/status\n"
      "  zelt set board.yaml regs/control 1\n"
      "  zelt exec board.yaml regs/restart\n"
      "  zelt web board.yaml\n",
      f);
}

// Compares whole names, with case: neither \"cap\" nor \"Get\" finds anything. The result points
// into the constant table, so it stays valid for the whole run and is not to be freed; an unknown
// name gives null, which callers have to check.
const Subcommand *findCommand(const char *name)
{
  for (const Subcommand &c : COMMANDS)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}

// Looks through the raw words before Args parses them, so that help is shown even when FILE is
// missing or another option is wrong. It does not know which options take a value: a -h standing
// where a value belongs counts as a request for help as well.
bool wantsHelp(int argc, char **argv)
{
  for (int i = 0; i < argc; ++i) {
    // Words after -- are plain arguments, so in \"zelt set FILE PATH -- --help\" the last word
    // does not ask for help.
    if (strcmp(argv[i], "--") == 0)
      return false;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
      return true;
  }
  return false;
}

// Turns the outcome of a subcommand into an exit code: what its function returned, 2 for a wrong
// command line, 1 for any other exception. No exception leaves this function by way of the
// subcommand, so a failure is reported as one line and not by an abort. argv starts after the
// subcommand's name, with FILE in the usual order.
int runCommand(const Subcommand &c, int argc, char **argv)
{
  // Built outside the try block because every handler below needs it.
  const std::string prefix = std::string("zelt ") + c.name + ": ";
  try {
    // Constructed inside the try block, so that a UsageError thrown while parsing is reported like
    // one thrown by the subcommand itself.
    Args a(c, argc, argv);
    // Checked here once, so a run function can count on its least number of arguments. \"zelt set
    // FILE PATH\" has 2 where 3 are needed and ends with exit code 2 before the hardware is
    // touched.
    if (a.positional().size() < c.minPositional)
      throw UsageError("missing arguments");
    return c.run(a);
  } catch (const UsageError &e) {
    // Handlers are tried from top to bottom, so the general std::exception has to stay below the
    // types that have their own text. This is the only handler that points to the help and returns
    // by itself; the others fall through to the return of 1 at the end.
    fprintf(stderr, "%s%s (see 'zelt %s --help')\n", prefix.c_str(), e.what(), c.name);
    return 2;
  } catch (const DescriptionError &e) {
    fprintf(stderr, "%s%s\n", prefix.c_str(), e.getInfo().c_str());
  } catch (const ZELTError &e) {
    fprintf(stderr, "%s%s\n", prefix.c_str(), libraryErrorText(e).c_str());
  } catch (const std::exception &e) {
    fprintf(stderr, "%s%s\n", prefix.c_str(), e.what());
  } catch (...) {
    // Takes what is thrown without deriving from std::exception, which has no text to print.
    fprintf(stderr, "%sunexpected failure\n", prefix.c_str());
  }
  return 1;
}

}  // namespace

// Sorts out the command line in steps: no subcommand, version, the tool's help, an unknown
// subcommand, a subcommand's help, and only then the run. Help and version that were asked for go
// to standard output with exit code 0; mistakes go to standard error with 2.
int main(int argc, char **argv)
{
  // Has to come first, since the comparisons below read argv[1], which is null when only the
  // program name was given.
  if (argc < 2) {
    std::string names;
    // The separator is left out while names is still empty, which gives \"tree, get, watch\" and
    // so on without a leading comma.
    for (const Subcommand &c : COMMANDS)
      names += std::string(names.empty() ? "" : ", ") + c.name;
    fprintf(stderr, "zelt: a subcommand is needed: %s (see 'zelt --help')\n", names.c_str());
    return 2;
  }
  if (strcmp(argv[1], "--version") == 0) {
    // The two literals are joined at compile time, so ZELT_VERSION has to be a string literal and
    // not a number.
    puts("zelt " ZELT_VERSION);
    return 0;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
    // argc is tested before argv[2] is read. \"zelt help get\" prints the help of get, while
    // \"zelt help\" alone or with an unknown name falls through to the tool's help and still exits
    // with 0.
    if (argc > 2 && findCommand(argv[2])) {
      fputs(findCommand(argv[2])->help, stdout);
      fputs(COMMON_OPTIONS, stdout);
      return 0;
    }
    printToolHelp(stdout);
    return 0;
  }
  const Subcommand *c = findCommand(argv[1]);
  if (!c) {
    fprintf(stderr, "zelt: unknown subcommand '%s' (see 'zelt --help')\n", argv[1]);
    return 2;
  }
  // Skips the program and subcommand names. As this comes before the run, the help of a subcommand
  // needs neither a description file nor hardware.
  if (wantsHelp(argc - 2, argv + 2)) {
    fputs(c->help, stdout);
    fputs("\noptions of every subcommand:\n", stdout);
    fputs(COMMON_OPTIONS, stdout);
    return 0;
  }
  // Reached only when a subcommand will really run, and before it does; the help, version and
  // error exits above never get here.
  prepareHeap();
  // runCommand has returned, and its Args are destroyed, before exitAfterRun starts. The exit code
  // is handed on through this call alone: no return follows, and reaching the end of main would
  // mean exit code 0 whatever the subcommand reported.
  exitAfterRun(runCommand(*c, argc - 2, argv + 2));
}
