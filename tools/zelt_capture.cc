// zelt stats: the statistics of the register or stream client behind a path,
// as its dump or as JSON. zelt capture: frames of a stream to a file (raw,
// .npy or HDF5) or standard output.

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zelt_cli.h"
#include "zelt_frame_files.h"
#include "zelt_json.h"

namespace zeltcli {

static bool isClient(const Child &c)
{
  const IChild::AddressKind k = c->getAddressKind();
  return k == IChild::REGISTER_CLIENT || k == IChild::STREAM_ENDPOINT;
}

// The network placement nearest to the tail of the path: the client that
// serves the path's requests.
static Child clientOf(Path p, const std::string &text)
{
  Path q = p->clone();
  for (Child c = q->tail(); c; q->up(), c = q->tail())
    if (isClient(c))
      return c;
  throw ToolError(text + ": no register or stream client on this path (it reaches no network device)");
}

// The client's figures by the names the library gives them, beside the
// path asked for and the kind of client.
static Json statisticsJson(const Child &client, const std::string &path)
{
  Json figures = Json::object();
  for (const auto &figure : client->getStatistics())
    figures[figure.first] = figure.second;
  const bool stream = client->getAddressKind() == IChild::STREAM_ENDPOINT;
  return {{"path", path}, {"client", stream ? "stream" : "registers"}, {"statistics", figures}};
}

// Seconds on the monotonic clock, which setting the system time does not move. Only differences
// between two calls have a meaning.
static double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

int runStats(const Args &a)
{
  if (a.positional().size() != 2)
    throw UsageError("stats takes a description file and one path");
  Dev top = loadTop(a);
  const std::string &text = a.positional()[1];
  Path p = lookUp(top, text);
  Child client = clientOf(p, text);
  const unsigned reads = static_cast<unsigned>(a.number("--reads", 0));
  try {
    if (client->getAddressKind() == IChild::STREAM_ENDPOINT) {
      Stream s = IStream::create(p);
      std::vector<uint8_t> buf(65536);
      for (unsigned i = 0; i < reads; ++i)
        s->read(buf.data(), buf.size(), CTimeout(1, 0));
    } else if (reads) {
      ScalVal_RO v = IScalVal_RO::create(p);
      std::vector<uint64_t> vals(v->getNelms());
      for (unsigned i = 0; i < reads; ++i)
        v->getVal(vals.data(), static_cast<unsigned>(vals.size()));
    }
  } catch (const ZELTError &e) {
    throw ToolError(text + ": " + libraryErrorText(e));
  }
  if (a.has("--json"))
    printJson(statisticsJson(client, p->toString()));
  else
    client->dump(stdout);
  return 0;
}

static volatile sig_atomic_t stopRequested = 0;
static void requestStop(int)
{
  stopRequested = 1;
}

// Frames lost inside the depacketizer: queue full, or given up incomplete
// or with no fragment at all. Evictions and time-outs are counts of why a
// frame was given up, already among the latter two.
static uint64_t droppedFrames(const Child &stream)
{
  const Statistics s = stream->getStatistics();
  return s.get("oqueueFullDrops") + s.get("incompleteDrops") + s.get("emptyDrops");
}

static double secondsSinceEpoch()
{
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The file format and sample type the options ask for; a UsageError for
// options that do not fit together.
static std::string captureFormat(const Args &a, const std::string &outName, SampleType *samples)
{
  const std::string format = a.value("--format", "raw");
  if (format != "raw" && format != "npy" && format != "hdf5")
    throw UsageError("--format takes raw, npy or hdf5, not '" + format + "'");
  if (format != "raw" && (outName.empty() || outName == "-"))
    throw UsageError("--format " + format + " writes a file: give --output FILE");
  if (a.has("--dtype")) {
    if (format == "raw")
      throw UsageError("--dtype applies to --format npy and hdf5");
    *samples = SampleType::parse(a.value("--dtype"));
  }
  return format;
}

int runCapture(const Args &a)
{
  if (a.positional().size() != 2)
    throw UsageError("capture takes a description file and one stream path");
  const uint64_t count = a.number("--count", 0);
  const double duration = a.seconds("--duration", 0);
  const uint64_t maxFrame = a.number("--max-frame", 1 << 20);
  if (maxFrame == 0 || maxFrame > (1u << 30))
    throw UsageError("--max-frame takes 1..1073741824 bytes");
  const std::string outName = a.value("--output", a.value("-o"));
  SampleType samples;
  const std::string format = captureFormat(a, outName, &samples);
  if (format == "raw" && outName.empty() && isatty(STDOUT_FILENO))
    throw UsageError("frames are binary: give --output FILE or redirect standard output");

  Dev top = loadTop(a);
  const std::string &text = a.positional()[1];
  Path p = lookUp(top, text);
  Child tail = p->tail();
  if (!tail || tail->getAddressKind() != IChild::STREAM_ENDPOINT)
    throw ToolError(text + ": not a stream (placed with 'stream' in a network device)");
  Stream s = IStream::create(p);

  // --payload leaves out the frame header (8 bytes) and tail (1 byte).
  const bool payload = a.has("--payload");
  // Ctrl-C ends the capture from here on, so the file made next is always
  // completed.
  signal(SIGINT, requestStop);
  signal(SIGTERM, requestStop);
  std::unique_ptr<FrameFile> out = openFrameFile(format, outName, samples, {a.positional()[0], p->toString(), payload});

  const bool progress = isatty(STDERR_FILENO);
  std::vector<uint8_t> buf(maxFrame);
  uint64_t frames = 0, bytes = 0;
  const double start = now();
  double lastShown = start;
  // What ended the capture early; the file is completed all the same, with
  // the frames that came before.
  std::string failure;
  while (!stopRequested && (!count || frames < count) && (duration <= 0 || now() - start < duration)) {
    int64_t got = 0;
    try {
      got = s->read(buf.data(), buf.size(), CTimeout(0, 100000000), payload ? 8 : 0);
    } catch (const IntrError &e) {
      if (stopRequested)
        break;  // Ctrl-C while waiting for a frame
      failure = text + ": " + libraryErrorText(e);
      break;
    } catch (const ZELTError &e) {
      failure = text + ": " + libraryErrorText(e);
      break;
    }
    if (got > 0) {
      const size_t n = static_cast<size_t>(payload ? got - 1 : got);
      try {
        out->write(buf.data(), n, secondsSinceEpoch());
      } catch (const ToolError &e) {
        failure = e.what();
        break;
      }
      ++frames;
      bytes += n;
    }
    const double t = now();
    if (progress && t - lastShown >= 0.5) {
      fprintf(stderr, "\rframes %llu  %.2f MB/s  drops %llu ", static_cast<unsigned long long>(frames),
              bytes / (t - start) / 1e6, static_cast<unsigned long long>(droppedFrames(tail)));
      lastShown = t;
    }
  }
  try {
    out->finish(tail->getStatistics());
  } catch (const ToolError &e) {
    if (failure.empty())
      failure = e.what();
  }
  const double elapsed = now() - start;
  if (progress)
    fputc('\n', stderr);
  fprintf(stderr, "captured %llu frames, %llu bytes in %.2f s (%.2f MB/s), %llu frames dropped\n",
          static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes), elapsed,
          elapsed > 0 ? bytes / elapsed / 1e6 : 0.0, static_cast<unsigned long long>(droppedFrames(tail)));
  if (!failure.empty())
    throw ToolError(failure);
  if (count && frames < count && !stopRequested)
    throw ToolError("received " + std::to_string(frames) + " of " + std::to_string(count) + " frames within " +
                    a.value("--duration") + " s");
  return 0;
}

}  // namespace zeltcli
