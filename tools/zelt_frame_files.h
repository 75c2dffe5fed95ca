#ifndef ZELT_FRAME_FILES_H
#define ZELT_FRAME_FILES_H

// Where zelt capture puts the frames it receives: a raw byte stream, a NumPy
// .npy file (frames of one size as rows of a 2-D array) or an HDF5 file (every
// frame with its receive time and size, and what was captured as attributes).

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "zelt_api_user.h"

namespace zeltcli {

// The type of the samples a frame holds, as NumPy writes it: '<' or '>' for
// the byte order (little- or big-endian), 'u', 'i' or 'f' for the kind, and
// the size in bytes.
struct SampleType {
  char order = '<';
  char kind = 'u';
  unsigned size = 1;

  // From text such as "u1", "<i2" or ">f4"; without an order, little-endian.
  // A UsageError for any other text.
  static SampleType parse(const std::string &text);
  // NumPy's descr: "|u1", "<i2", ">f4".
  std::string numpyDescr() const;
};

// What a file records about the capture beside the frames.
struct CaptureInfo {
  std::string descriptionFile;  // as given on the command line
  std::string streamPath;       // the stream's full path
  bool payload;                 // each frame's header and tail were left out
};

class FrameFile {
 public:
  virtual ~FrameFile() {}
  // One frame of size bytes, received at receivedAt (seconds since
  // 1970-01-01 UTC). A ToolError when it cannot be kept: a write that failed,
  // a size the file cannot hold.
  virtual void write(const uint8_t *frame, size_t size, double receivedAt) = 0;
  // Completes the file, with the stream's statistics at the end of the
  // capture where the format keeps them. A ToolError when that fails.
  virtual void finish(const Statistics &end) = 0;
};

// format is "raw", "npy" or "hdf5"; output is a file name, or "" or "-" for
// standard output (raw only, as runCapture checks first). A ToolError when the
// file cannot be made.
std::unique_ptr<FrameFile> openFrameFile(const std::string &format, const std::string &output,
                                         const SampleType &samples, const CaptureInfo &info);
// The HDF5 file of openFrameFile (zelt_hdf5_file.cc).
std::unique_ptr<FrameFile> openHdf5File(const std::string &output, const SampleType &samples, const CaptureInfo &info);

}  // namespace zeltcli

#endif
