// zelt capture's raw and .npy files, and the sample types of --dtype.

#include "zelt_frame_files.h"

#include <errno.h>
#include <stdio.h>

#include "zelt_cli.h"

namespace zeltcli {

SampleType SampleType::parse(const std::string &text)
{
  SampleType t;
  size_t at = 0;
  if (!text.empty() && (text[0] == '<' || text[0] == '>'))
    t.order = text[at++];
  const std::string rest = text.substr(at);
  static const char *const known[] = {"u1", "u2", "u4", "u8", "i1", "i2", "i4", "i8", "f4", "f8"};
  for (const char *k : known) {
    if (rest == k) {
      t.kind = k[0];
      t.size = static_cast<unsigned>(k[1] - '0');
      return t;
    }
  }
  throw UsageError(
      "--dtype takes u1, u2, u4, u8, i1, i2, i4, i8, f4 or f8, with < (little-endian, the default) or > "
      "(big-endian) before it, not '" +
      text + "'");
}

std::string SampleType::numpyDescr() const
{
  return std::string(1, size == 1 ? '|' : order) + kind + std::to_string(size);
}

static ToolError writeError(const std::string &name)
{
  return ToolError(zeltSystemErrorText(("cannot write " + name).c_str(), errno));
}

namespace {

// Frames one after the other, as they came.
class RawFile : public FrameFile {
  FILE *out_;
  std::string name_;

 public:
  RawFile(FILE *out, const std::string &name) : out_(out), name_(name) {}
  ~RawFile()
  {
    if (out_ != stdout)
      fclose(out_);
  }
  void write(const uint8_t *frame, size_t size, double) override
  {
    if (fwrite(frame, 1, size, out_) != size)
      throw writeError(name_);
  }
  void finish(const Statistics &) override
  {
    FILE *out = out_;
    out_ = stdout;  // closed once only
    if (out != stdout ? fclose(out) != 0 : fflush(out) != 0)
      throw writeError(name_);
  }
};

// A NumPy .npy file (format version 1.0): a header that describes the array,
// then its data in C order. The frames are its rows, so they must all be of
// one size; the header, written first with no rows, is written again with
// the row count at the end. It always takes NPY_HEADER_BYTES, room for
// any shape, so that the data never moves.
class NpyFile : public FrameFile {
  static const size_t NPY_HEADER_BYTES = 128;  // a multiple of 64, as the format asks
  FILE *out_;
  std::string name_;
  SampleType samples_;
  uint64_t rows_ = 0;
  size_t rowBytes_ = 0;

  void writeHeader()
  {
    std::string dict = "{'descr': '" + samples_.numpyDescr() + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows_) + ", " + std::to_string(rowBytes_ / samples_.size) + "), }";
    // magic (6 bytes), version (2), header length (2, little-endian), the
    // dictionary padded with spaces and ended by a newline.
    dict.resize(NPY_HEADER_BYTES - 10 - 1, ' ');
    dict += '\n';
    std::string header("\x93NUMPY\x01\x00", 8);
    header += static_cast<char>(dict.size() & 0xff);
    header += static_cast<char>(dict.size() >> 8);
    header += dict;
    if (fseek(out_, 0, SEEK_SET) != 0 || fwrite(header.data(), 1, header.size(), out_) != header.size())
      throw writeError(name_);
  }

 public:
  NpyFile(FILE *out, const std::string &name, const SampleType &samples) : out_(out), name_(name), samples_(samples)
  {
    writeHeader();
  }
  ~NpyFile()
  {
    if (out_)
      fclose(out_);
  }
  void write(const uint8_t *frame, size_t size, double) override
  {
    if (rows_ == 0) {
      if (size % samples_.size != 0)
        throw ToolError("a frame of " + std::to_string(size) + " bytes holds no whole number of " +
                        samples_.numpyDescr() + " samples");
      rowBytes_ = size;
    } else if (size != rowBytes_) {
      throw ToolError("a frame of " + std::to_string(size) + " bytes after " + std::to_string(rows_) + " of " +
                      std::to_string(rowBytes_) +
                      ": a .npy file holds frames of one size (--format hdf5 keeps "
                      "frames of any size)");
    }
    if (fwrite(frame, 1, size, out_) != size)
      throw writeError(name_);
    ++rows_;
  }
  void finish(const Statistics &) override
  {
    writeHeader();
    FILE *out = out_;
    out_ = nullptr;
    if (fclose(out) != 0)
      throw writeError(name_);
  }
};

FILE *openForWriting(const std::string &name)
{
  FILE *f = fopen(name.c_str(), "wb");
  if (!f)
    throw ToolError(zeltSystemErrorText(("cannot open " + name).c_str(), errno));
  return f;
}

}  // namespace

std::unique_ptr<FrameFile> openFrameFile(const std::string &format, const std::string &output,
                                         const SampleType &samples, const CaptureInfo &info)
{
  if (format == "raw") {
    if (output.empty() || output == "-")
      return std::make_unique<RawFile>(stdout, "standard output");
    return std::make_unique<RawFile>(openForWriting(output), output);
  }
  FILE *out = openForWriting(output);
  if (format == "npy")
    return std::make_unique<NpyFile>(out, output, samples);
  // Opened here too, so that a file that cannot be made is reported as for
  // the other formats, with the system's reason alone.
  fclose(out);
  return openHdf5File(output, samples, info);
}

}  // namespace zeltcli
