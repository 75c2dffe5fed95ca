// zelt capture's HDF5 file, written with libhdf5:
//   /frames         the frames, each a sequence of --dtype samples (frames
//                   may differ in size)
//   /receive_times  when each frame was received, seconds since 1970-01-01 UTC
//   /sizes          each frame's size in bytes
//   attributes      description_file, stream_path, payload (1 when each
//                   frame's header and tail were left out)
//   /statistics     the stream's figures at the end of the capture, one
//                   attribute each, in the order the stream gives them
// Frames are gathered in memory and appended in batches, so that a fast
// stream costs one extension of the datasets per batch, not per frame.

#include <hdf5.h>
#include <time.h>

#include <utility>
#include <vector>

#include "zelt_cli.h"
#include "zelt_frame_files.h"

namespace zeltcli {

namespace {

// A batch is written when it holds this many frames or bytes, or is older
// than BATCH_SECONDS.
const size_t BATCH_FRAMES = 1024;
const size_t BATCH_BYTES = 16 << 20;
const double BATCH_SECONDS = 1.0;

// The innermost message of the error stack HDF5 keeps for the calling
// thread: the one that says what went wrong.
herr_t keepMessage(unsigned, const H5E_error2_t *e, void *message)
{
  if (e->desc)
    *static_cast<std::string *>(message) = e->desc;
  return 0;
}

// An HDF5 identifier, closed with its kind's close function.
class Handle {
  hid_t id_;
  herr_t (*close_)(hid_t);

 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle()
  {
    if (id_ >= 0)
      close_(id_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle &operator=(Handle &&other)
  {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
    return *this;
  }
  hid_t get() const { return id_; }
  // Closes it now; the result of the close function.
  herr_t close()
  {
    const hid_t id = id_;
    id_ = -1;
    return close_(id);
  }
};

hid_t sampleFileType(const SampleType &t)
{
  const bool le = t.order == '<';
  switch (t.kind) {
    case 'f':
      return t.size == 4 ? (le ? H5T_IEEE_F32LE : H5T_IEEE_F32BE) : (le ? H5T_IEEE_F64LE : H5T_IEEE_F64BE);
    case 'i':
      switch (t.size) {
        case 1:
          return H5T_STD_I8LE;
        case 2:
          return le ? H5T_STD_I16LE : H5T_STD_I16BE;
        case 4:
          return le ? H5T_STD_I32LE : H5T_STD_I32BE;
        default:
          return le ? H5T_STD_I64LE : H5T_STD_I64BE;
      }
    default:
      switch (t.size) {
        case 1:
          return H5T_STD_U8LE;
        case 2:
          return le ? H5T_STD_U16LE : H5T_STD_U16BE;
        case 4:
          return le ? H5T_STD_U32LE : H5T_STD_U32BE;
        default:
          return le ? H5T_STD_U64LE : H5T_STD_U64BE;
      }
  }
}

double monotonicSeconds()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

class Hdf5File : public FrameFile {
  std::string name_;
  SampleType samples_;
  Handle file_{-1, H5Fclose};
  Handle frameType_{-1, H5Tclose};  // a sequence of samples, of any length
  Handle frames_{-1, H5Dclose}, times_{-1, H5Dclose}, sizes_{-1, H5Dclose};
  uint64_t written_ = 0;  // frames in the file
  // The batch not yet written.
  std::vector<std::vector<uint8_t>> frameBytes_;
  std::vector<double> timesBatch_;
  std::vector<uint64_t> sizesBatch_;
  size_t batchBytes_ = 0;
  double batchStart_ = 0;

  // status (an identifier or a herr_t) when it is no error; else a
  // ToolError with what HDF5 says.
  template <typename Status>
  Status check(Status status, const char *what) const
  {
    if (status >= 0)
      return status;
    std::string message = "failed";
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keepMessage, &message);
    H5Eclear2(H5E_DEFAULT);
    throw ToolError("cannot write " + name_ + ": " + what + ": " + message);
  }

  // A dataset of one dimension that grows as frames are appended.
  hid_t growingDataset(const char *name, hid_t type, hsize_t chunk) const
  {
    const hsize_t none = 0, unlimited = H5S_UNLIMITED;
    Handle space(check(H5Screate_simple(1, &none, &unlimited), name), H5Sclose);
    Handle create(check(H5Pcreate(H5P_DATASET_CREATE), name), H5Pclose);
    check(H5Pset_chunk(create.get(), 1, &chunk), name);
    return check(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT), name);
  }

  void append(const Handle &dataset, hid_t memoryType, hsize_t count, const void *data, const char *name) const
  {
    const hsize_t start = written_, total = written_ + count;
    check(H5Dset_extent(dataset.get(), &total), name);
    Handle fileSpace(check(H5Dget_space(dataset.get()), name), H5Sclose);
    check(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr), name);
    Handle memorySpace(check(H5Screate_simple(1, &count, nullptr), name), H5Sclose);
    check(H5Dwrite(dataset.get(), memoryType, memorySpace.get(), fileSpace.get(), H5P_DEFAULT, data), name);
  }

  void writeBatch()
  {
    const hsize_t n = frameBytes_.size();
    if (n == 0)
      return;
    std::vector<hvl_t> sequences(n);
    for (size_t i = 0; i < n; ++i)
      sequences[i] = hvl_t{frameBytes_[i].size() / samples_.size, frameBytes_[i].data()};
    append(frames_, frameType_.get(), n, sequences.data(), "frames");
    append(times_, H5T_NATIVE_DOUBLE, n, timesBatch_.data(), "receive_times");
    append(sizes_, H5T_NATIVE_UINT64, n, sizesBatch_.data(), "sizes");
    written_ += n;
    frameBytes_.clear();
    timesBatch_.clear();
    sizesBatch_.clear();
    batchBytes_ = 0;
    check(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL), "flush");
  }

  void setText(hid_t on, const char *name, const std::string &value) const
  {
    Handle type(check(H5Tcopy(H5T_C_S1), name), H5Tclose);
    check(H5Tset_size(type.get(), H5T_VARIABLE), name);
    check(H5Tset_cset(type.get(), H5T_CSET_UTF8), name);
    Handle space(check(H5Screate(H5S_SCALAR), name), H5Sclose);
    Handle attribute(check(H5Acreate2(on, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
    const char *text = value.c_str();
    check(H5Awrite(attribute.get(), type.get(), &text), name);
  }

  void setNumber(hid_t on, const char *name, uint64_t value) const
  {
    Handle space(check(H5Screate(H5S_SCALAR), name), H5Sclose);
    Handle attribute(check(H5Acreate2(on, name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
    check(H5Awrite(attribute.get(), H5T_NATIVE_UINT64, &value), name);
  }

  void setUnits(const Handle &dataset, const char *units) const { setText(dataset.get(), "units", units); }

 public:
  Hdf5File(const std::string &name, const SampleType &samples, const CaptureInfo &info) : name_(name), samples_(samples)
  {
    // Errors are reported through check(), not printed by the library.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = Handle(check(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "create"), H5Fclose);
    frameType_ = Handle(check(H5Tvlen_create(sampleFileType(samples)), "frames"), H5Tclose);
    frames_ = Handle(growingDataset("frames", frameType_.get(), 256), H5Dclose);
    times_ = Handle(growingDataset("receive_times", H5T_IEEE_F64LE, 4096), H5Dclose);
    setUnits(times_, "s since 1970-01-01 UTC");
    sizes_ = Handle(growingDataset("sizes", H5T_STD_U64LE, 4096), H5Dclose);
    setUnits(sizes_, "bytes");
    setText(file_.get(), "description_file", info.descriptionFile);
    setText(file_.get(), "stream_path", info.streamPath);
    setNumber(file_.get(), "payload", info.payload);
  }

  void write(const uint8_t *frame, size_t size, double receivedAt) override
  {
    if (size % samples_.size != 0)
      throw ToolError("a frame of " + std::to_string(size) + " bytes holds no whole number of " +
                      samples_.numpyDescr() + " samples");
    if (frameBytes_.empty())
      batchStart_ = monotonicSeconds();
    frameBytes_.emplace_back(frame, frame + size);
    timesBatch_.push_back(receivedAt);
    sizesBatch_.push_back(size);
    batchBytes_ += size;
    if (frameBytes_.size() >= BATCH_FRAMES || batchBytes_ >= BATCH_BYTES ||
        monotonicSeconds() - batchStart_ >= BATCH_SECONDS)
      writeBatch();
  }

  void finish(const Statistics &end) override
  {
    writeBatch();
    // The figures in the order the stream gives them, as its dump prints them.
    Handle create(check(H5Pcreate(H5P_GROUP_CREATE), "statistics"), H5Pclose);
    check(H5Pset_attr_creation_order(create.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED), "statistics");
    Handle group(check(H5Gcreate2(file_.get(), "statistics", H5P_DEFAULT, create.get(), H5P_DEFAULT), "statistics"),
                 H5Gclose);
    for (const auto &figure : end)
      setNumber(group.get(), figure.first.c_str(), figure.second);
    check(group.close(), "statistics");
    check(frames_.close(), "frames");
    check(times_.close(), "receive_times");
    check(sizes_.close(), "sizes");
    check(file_.close(), "close");
  }
};

}  // namespace

std::unique_ptr<FrameFile> openHdf5File(const std::string &output, const SampleType &samples, const CaptureInfo &info)
{
  return std::make_unique<Hdf5File>(output, samples, info);
}

}  // namespace zeltcli
