// zelt.Batch: many reads and writes run together by the library's batch,
// with the interpreter lock released. Each item's Python arguments are
// checked and converted when it is added, so that a bad value raises at
// once; its handle gives, after the dispatch, what the value's own method
// would have returned, or raises that item's error.

#include <boost/make_shared.hpp>
#include <memory>
#include <vector>

#include "zelt_py_gil.h"
#include "zelt_py_module.h"
#include "zelt_py_transfer.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

// One item: its prepared transfer and, once added, the library's item.
class PyBatchItem {
  std::unique_ptr<PreparedTransfer> transfer_;
  BatchItem item_;
  bp::object value_;  // the result, made once

 public:
  PyBatchItem(std::unique_ptr<PreparedTransfer> transfer, IBatch &batch)
      : transfer_(std::move(transfer)), item_(transfer_->addTo(batch))
  {
  }

  bool done() const { return item_->isDone(); }

  // Raises InvalidArgError before the dispatch, the item's error after it.
  bp::object value()
  {
    unsigned got = item_->getCount();
    if (value_.is_none())
      value_ = transfer_->result(got);
    return value_;
  }
};

typedef boost::shared_ptr<PyBatchItem> PyBatchItemH;

class PyBatch {
  Batch batch_;
  // What the pending items read or write: kept until their dispatch ends,
  // whether or not the caller keeps the handles.
  std::vector<PyBatchItemH> pending_;

 public:
  PyBatch() : batch_(IBatch::create()) {}

  PyBatchItemH add(std::unique_ptr<PreparedTransfer> transfer)
  {
    PyBatchItemH item = boost::make_shared<PyBatchItem>(std::move(transfer), *batch_);
    pending_.push_back(item);
    return item;
  }

  void dispatch()
  {
    std::vector<PyBatchItemH> running;
    running.swap(pending_);
    GilRelease unlocked;
    batch_->dispatch();
  }

  unsigned size() const { return static_cast<unsigned>(pending_.size()); }
};

PyBatchItemH batchRead(PyBatch &self, const ScalVal_RO &val, IndexRange *range)
{
  return self.add(prepareRead(required(val, "val"), range));
}

PyBatchItemH batchReadInto(PyBatch &self, const ScalVal_RO &val, const bp::object &buffer, IndexRange *range)
{
  return self.add(prepareReadInto(required(val, "val"), buffer, range));
}

PyBatchItemH batchWrite(PyBatch &self, const ScalVal_WO &val, const bp::object &value, IndexRange *range)
{
  return self.add(prepareWrite(required(val, "val"), value, range));
}

bp::object enter(const bp::object &self)
{
  return self;
}

// Dispatches at the end of a with block, unless the block raised.
bool exitBlock(PyBatch &self, const bp::object &excType, const bp::object &, const bp::object &)
{
  if (excType.is_none())
    self.dispatch();
  return false;
}

}  // namespace

void registerBatch()
{
  bp::class_<PyBatchItem, PyBatchItemH, boost::noncopyable>(
      "BatchItem", "The outcome of one read or write of a Batch, once the batch has run it.", bp::no_init)
      .add_property("value", &PyBatchItem::value,
                    "What the value's own method returns (read: the integer or list; readinto, write: the "
                    "number of elements). Raises the item's own error when it failed, and InvalidArgError "
                    "before the dispatch.")
      .add_property("done", &PyBatchItem::done, "True once a dispatch has run the item.");

  bp::class_<PyBatch, boost::noncopyable>(
      "Batch",
      "Reads and writes run together by dispatch(), several at a time on each register address and every "
      "address at once. Items on the same bytes of one address, at least one a write, run in the order "
      "they were added. In a with block, dispatch() runs at its end unless the block raised.",
      bp::init<>())
      .def("read", &batchRead, (bp::arg("self"), bp::arg("val"), bp::arg("range") = bp::object()),
           "Adds val.read(range); the handle's value is its result after the dispatch.")
      .def("readinto", &batchReadInto,
           (bp::arg("self"), bp::arg("val"), bp::arg("buffer"), bp::arg("range") = bp::object()),
           "Adds val.readinto(buffer, range); the buffer is held until the dispatch has run.")
      .def("write", &batchWrite, (bp::arg("self"), bp::arg("val"), bp::arg("value"), bp::arg("range") = bp::object()),
           "Adds val.write(value, range); the values are checked now.")
      .def("dispatch", &PyBatch::dispatch, bp::arg("self"),
           "Runs every item added since the last dispatch, with the interpreter lock released. After all were "
           "tried, raises the error of the first item (in the order added) that failed.")
      .def("__len__", &PyBatch::size, bp::arg("self"), "The number of items waiting for the next dispatch.")
      .def("__enter__", &enter, bp::arg("self"), "Returns the batch.")
      .def("__exit__", &exitBlock, (bp::arg("self"), bp::arg("exc_type"), bp::arg("exc_value"), bp::arg("traceback")),
           "Dispatches unless the block raised.");
}

}  // namespace zeltpy
