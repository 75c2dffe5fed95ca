#include "zelt_batch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "zelt_path.h"
#include "zelt_worker_pool.h"

namespace {

// Runners of one address at most. One runner keeps the window full, but
// its processor time per transaction (the path routed, the request sent,
// the reply received and converted) bounds the rate; a few runners share
// the window and the work across cores, each still taking many replies per
// wake-up.
const unsigned RUNNERS_PER_ADDRESS = 4;

// Stops a pool at exit, before the statics that its workers' items use
// (the root device, which every path reaches) are destroyed: it is made
// after them, so it goes first.
class CStopAtExit {
  CWorkerPool *pool_;

 public:
  explicit CStopAtExit(CWorkerPool *pool) : pool_(pool) {}
  ~CStopAtExit() { pool_->stop(); }
};

// The workers of all batches of the process. The pool itself is never
// destroyed: a thread that is still inside a dispatch at exit (a Python
// daemon thread) may post to it after it stopped, and is refused. Items are
// register transfers bounded by their time-outs, so stopping never waits
// long for a worker.
CWorkerPool &batchWorkers()
{
  static CWorkerPool *pool = new CWorkerPool("zelt-batch", 64, 10);
  static CStopAtExit stopAtExit(pool);
  return *pool;
}

// The elements of the tail level a transfer narrowed by range covers; the
// whole level when the range leaves it (the transfer then fails anyway).
void narrowTail(const PathEntry &tail, const IndexRange *range, int *from, int *to)
{
  *from = tail.idxf_;
  *to = tail.idxt_;
  if (!range)
    return;
  int f = range->getFrom() >= 0 ? tail.idxf_ + range->getFrom() : tail.idxf_;
  int t = range->getTo() >= 0 ? tail.idxf_ + range->getTo() : tail.idxt_;
  if (f < tail.idxf_ || t > tail.idxt_ || f > t)
    return;
  *from = f;
  *to = t;
}

}  // namespace

// ---- Items ------------------------------------------------------------------

CBatchItemImpl::CBatchItemImpl(std::function<unsigned()> call, Path path, const IndexRange *range, bool write,
                               std::unique_ptr<ReadForm> readForm)
    : call_(std::move(call)),
      done_(false),
      count_(0),
      readForm_(std::move(readForm)),
      routing_(UNROUTED),
      transfer_(nullptr),
      address_(nullptr),
      lo_(0),
      hi_(0),
      write_(write),
      deferrable_(false)
{
  // Walks from the tail up to the register address that carries the
  // transfer, widening the bytes at each level the devices lay out.
  PathImplH p = IPathImpl::toPathImpl(path);
  bool atTail = true;
  for (auto level = p->rbegin(); level != p->rend() && level->c_p_; ++level) {
    IAddress &a = *level->c_p_;
    IChild::AddressKind kind = a.getAddressKind();
    if (kind == IChild::REGISTER_CLIENT) {
      // The client merges masked bytes into whole 32-bit words.
      address_ = &a;
      lo_ &= ~uint64_t(3);
      hi_ = (hi_ + 3) & ~uint64_t(3);
      deferrable_ = readForm_ != nullptr;
      return;
    }
    if (kind != IChild::MMIO_ADDRESS && kind != IChild::PLAIN_ADDRESS)
      return;
    int from = level->idxf_;
    int to = level->idxt_;
    if (atTail) {
      narrowTail(*level, range, &from, &to);
      hi_ = a.getSize();
      atTail = false;
    }
    a.coverBytes(from, to, &lo_, &hi_);
  }
}

// Drops what the run needed; the item's result is in. A thread routing
// the read ahead is waited for; none starts after.
void CBatchItemImpl::end()
{
  if (claimRouting())
    routing_.store(ROUTED, std::memory_order_release);
  call_ = nullptr;
  readForm_.reset();
  deferredRead_.reset();
  deferral_ = CDeferral();
  done_ = true;
}

void CBatchItemImpl::run()
{
  try {
    count_ = call_();
  } catch (...) {
    error_ = std::current_exception();
  }
  end();
}

void CBatchItemImpl::abandon(std::exception_ptr error)
{
  error_ = error;
  end();
}

bool CBatchItemImpl::claimRouting()
{
  int state = UNROUTED;
  if (routing_.compare_exchange_strong(state, ROUTING, std::memory_order_acq_rel))
    return true;
  // Routing takes microseconds: the other thread is done soon.
  while (routing_.load(std::memory_order_acquire) != ROUTED)
    std::this_thread::yield();
  return false;
}

void CBatchItemImpl::prepare()
{
  if (!deferrable_ || routing_.load(std::memory_order_relaxed) != UNROUTED)
    return;
  int state = UNROUTED;
  if (!routing_.compare_exchange_strong(state, ROUTING, std::memory_order_acq_rel))
    return;
  transfer_ = routeDeferred();
  routing_.store(ROUTED, std::memory_order_release);
}

IDeferredTransfer *CBatchItemImpl::deferRead()
{
  if (claimRouting()) {
    transfer_ = routeDeferred();
    routing_.store(ROUTED, std::memory_order_release);
  }
  return transfer_;
}

IDeferredTransfer *CBatchItemImpl::routeDeferred()
{
  const ReadForm &f = *readForm_;
  try {
    std::unique_ptr<CScalValRead> read(new CScalValRead(*f.val, f.buf, f.nelms, f.elsz, readForm_->range.get_ptr()));
    // One element: every level on the way routes it as one request, none
    // reads a span of its own.
    if (read->getNelms() == 1) {
      read->route(&deferral_);
      if (!deferral_.refused && deferral_.transfers.size() == 1) {
        deferredRead_ = std::move(read);
        return deferral_.transfers.front().get();
      }
    }
  } catch (...) {
    // The ordinary call raises it again, with its own text.
  }
  deferral_ = CDeferral();
  return nullptr;
}

void CBatchItemImpl::endDeferred(const std::exception_ptr &error)
{
  error_ = error;
  if (!error_) {
    try {
      count_ = deferredRead_->finish();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  end();
}

bool CBatchItemImpl::conflictsWith(const CBatchItemImpl &earlier) const
{
  return (write_ || earlier.write_) && lo_ < earlier.hi_ && earlier.lo_ < hi_;
}

bool CBatchItemImpl::covers(const CBatchItemImpl &other) const
{
  return write_ && lo_ <= other.lo_ && other.hi_ <= hi_;
}

bool CBatchItemImpl::isDone() const
{
  return done_;
}

bool CBatchItemImpl::failed() const
{
  return done_ && error_;
}

void CBatchItemImpl::check() const
{
  if (!done_)
    throw InvalidArgError("Batch: the item has not been dispatched yet");
  if (error_)
    std::rethrow_exception(error_);
}

unsigned CBatchItemImpl::getCount() const
{
  check();
  return count_;
}

// ---- One dispatch -------------------------------------------------------------

namespace {

// Runs the items of one dispatch. Items of one register address form a
// group; an item waits for the earlier items of its group it conflicts
// with. Workers take ready items group after group, at most a group's
// window at once, and release the items that waited for them. The ready
// reads that the address may defer go to the group's runner instead, one
// worker that the address keeps busy with them (runDeferred) until none is
// ready and none is in flight.
class CBatchRun {
  struct Node {
    CBatchItemImpl *item;
    unsigned group;
    bool deferrable;
    unsigned waitingFor = 0;     // earlier conflicting items not yet run
    std::vector<unsigned> next;  // the items that wait for this one
  };
  struct Group {
    IAddress *address;
    unsigned window;
    std::vector<unsigned> members;  // in the order added
    std::deque<unsigned> ready;
    std::deque<unsigned> readyDeferred;  // for the runner
    unsigned running = 0;
    bool queued = false;   // in runnable_
    unsigned runners = 0;  // runners posted or inside runDeferred
  };
  // A group's deferred reads as its address takes them.
  class RunnerQueue;

  std::vector<Node> nodes_;
  std::vector<Group> groups_;
  std::vector<CBatchItemImpl *> local_;  // reach no register address

  std::mutex mtx_;
  std::condition_variable finished_;
  std::deque<unsigned> runnable_;     // groups with a ready item and room in their window
  std::vector<unsigned> runnersDue_;  // groups whose runner is to be posted, counted in workers_
  unsigned left_ = 0;                 // items not yet run
  unsigned workers_ = 0;              // workers inside work() or posted, runners and the dispatching thread included
  unsigned runners_ = 0;              // of workers_, the runners
  unsigned busy_ = 0;                 // workers running an item
  unsigned maxWorkers_;

  void linkConflicts(Group &g);
  void makeReady(unsigned node);
  void makeRunnable(unsigned group);
  bool pick(unsigned *node);
  void finish(unsigned node);
  unsigned workersWanted();
  void hireWorkers(unsigned n);
  void postRunners(std::unique_lock<std::mutex> &lock);
  void toWorkers(unsigned node);
  void work();
  void runDeferred(unsigned group);
  void prepareDeferred();

 public:
  explicit CBatchRun(const std::vector<BatchItemImpl> &items);
  void execute();
};

class CBatchRun::RunnerQueue : public IDeferredQueue {
  CBatchRun *run_;
  unsigned group_;
  std::unordered_map<IDeferredTransfer *, unsigned> nodeOf_;

 public:
  bool left = false;  // the queue ended the run

  RunnerQueue(CBatchRun *run, unsigned group) : run_(run), group_(group) {}

  IDeferredTransfer *next(bool idle) override
  {
    for (;;) {
      unsigned node;
      {
        std::lock_guard<std::mutex> guard(run_->mtx_);
        Group &g = run_->groups_[group_];
        if (g.readyDeferred.empty()) {
          if (idle) {
            --g.runners;
            left = true;
          }
          return nullptr;
        }
        node = g.readyDeferred.front();
        g.readyDeferred.pop_front();
      }
      // Routed outside the lock: the path's levels take their time.
      if (IDeferredTransfer *t = run_->nodes_[node].item->deferRead()) {
        nodeOf_[t] = node;
        return t;
      }
      run_->toWorkers(node);
    }
  }

  void completed(IDeferredTransfer *t, const std::exception_ptr &error) override
  {
    auto at = nodeOf_.find(t);
    const unsigned node = at->second;
    nodeOf_.erase(at);
    run_->nodes_[node].item->endDeferred(error);
    std::unique_lock<std::mutex> lock(run_->mtx_);
    run_->finish(node);
    unsigned hire = run_->workersWanted();
    run_->workers_ += hire;
    run_->postRunners(lock);
    lock.unlock();
    run_->hireWorkers(hire);
  }
};

CBatchRun::CBatchRun(const std::vector<BatchItemImpl> &items) : maxWorkers_(batchWorkers().maxThreads())
{
  std::unordered_map<const IAddress *, unsigned> groupOf;
  for (const BatchItemImpl &i : items) {
    if (!i->address_) {
      local_.push_back(i.get());
      continue;
    }
    auto g = groupOf.emplace(i->address_, static_cast<unsigned>(groups_.size()));
    unsigned group = g.first->second;
    if (g.second)
      groups_.push_back(Group{i->address_, CBatchImpl::windowOf(i->address_), {}, {}, {}});
    groups_[group].members.push_back(static_cast<unsigned>(nodes_.size()));
    nodes_.push_back(Node{i.get(), group, i->deferrable(), 0, {}});
  }
  for (Group &g : groups_)
    linkConflicts(g);
  left_ = static_cast<unsigned>(nodes_.size());
  for (unsigned n = 0; n < nodes_.size(); ++n)
    if (nodes_[n].waitingFor == 0)
      makeReady(n);
  for (unsigned g = 0; g < groups_.size(); ++g)
    makeRunnable(g);
}

// Each item waits for every earlier item of the group it conflicts with, up
// to the last earlier write that covers it (what lies before that write is
// ordered before the write already). A read can conflict with writes only,
// so it looks at those alone.
void CBatchRun::linkConflicts(Group &g)
{
  std::vector<unsigned> writes;  // positions in members
  for (size_t k = 0; k < g.members.size(); ++k) {
    Node &later = nodes_[g.members[k]];
    const bool write = later.item->write_;
    for (size_t j = write ? k : writes.size(); j-- > 0;) {
      const unsigned earlierAt = g.members[write ? j : writes[j]];
      Node &earlier = nodes_[earlierAt];
      if (!later.item->conflictsWith(*earlier.item))
        continue;
      earlier.next.push_back(g.members[k]);
      ++later.waitingFor;
      if (earlier.item->covers(*later.item))
        break;
    }
    if (write)
      writes.push_back(static_cast<unsigned>(k));
  }
}

// A node all of whose earlier conflicting items have run: to its group's
// runner, which is started when none is active, or to the workers.
void CBatchRun::makeReady(unsigned node)
{
  Group &g = groups_[nodes_[node].group];
  if (!nodes_[node].deferrable) {
    g.ready.push_back(node);
    return;
  }
  g.readyDeferred.push_back(node);
  if (g.runners < std::min(RUNNERS_PER_ADDRESS, g.window) && g.runners < g.readyDeferred.size()) {
    ++g.runners;
    ++workers_;
    ++runners_;
    runnersDue_.push_back(nodes_[node].group);
  }
}

void CBatchRun::makeRunnable(unsigned group)
{
  Group &g = groups_[group];
  if (!g.queued && !g.ready.empty() && g.running < g.window) {
    g.queued = true;
    runnable_.push_back(group);
  }
}

// Takes the next ready item, one group after the other.
bool CBatchRun::pick(unsigned *node)
{
  if (runnable_.empty())
    return false;
  unsigned group = runnable_.front();
  runnable_.pop_front();
  Group &g = groups_[group];
  g.queued = false;
  *node = g.ready.front();
  g.ready.pop_front();
  ++g.running;
  makeRunnable(group);
  return true;
}

void CBatchRun::finish(unsigned node)
{
  Node &n = nodes_[node];
  if (!n.deferrable)
    --groups_[n.group].running;
  for (unsigned later : n.next)
    if (--nodes_[later].waitingFor == 0) {
      makeReady(later);
      makeRunnable(nodes_[later].group);
    }
  makeRunnable(n.group);
  --left_;
}

// The workers to add so that every item that could start now has one: the
// startable items beyond the workers not busy with an item, within the
// limit.
unsigned CBatchRun::workersWanted()
{
  const unsigned free = workers_ - runners_ - busy_;
  const unsigned room = maxWorkers_ - std::min(maxWorkers_, workers_);
  unsigned startable = 0;
  for (unsigned group : runnable_) {
    const Group &g = groups_[group];
    startable += std::min<unsigned>(static_cast<unsigned>(g.ready.size()), g.window - g.running);
    if (startable >= free + room)
      break;
  }
  return startable > free ? std::min(startable - free, room) : 0;
}

// Posts n more workers, already counted in workers_.
void CBatchRun::hireWorkers(unsigned n)
{
  for (unsigned i = 0; i < n; ++i) {
    try {
      batchWorkers().post([this] { work(); });
    } catch (...) {
      // No thread to spare: the workers there are take the items.
      std::lock_guard<std::mutex> guard(mtx_);
      workers_ -= n - i;
      return;
    }
  }
}

// A node the runner could not defer, or whose runner could not be posted:
// it runs as the ordinary call on a worker.
void CBatchRun::toWorkers(unsigned node)
{
  unsigned hire;
  {
    std::lock_guard<std::mutex> guard(mtx_);
    nodes_[node].deferrable = false;
    groups_[nodes_[node].group].ready.push_back(node);
    makeRunnable(nodes_[node].group);
    hire = workersWanted();
    workers_ += hire;
  }
  hireWorkers(hire);
}

// Posts the runners due, each counted in workers_ already; called and
// returning with the lock held. A runner that cannot be posted hands its
// group's deferred reads to the workers, counted as hired then.
void CBatchRun::postRunners(std::unique_lock<std::mutex> &lock)
{
  while (!runnersDue_.empty()) {
    std::vector<unsigned> due;
    due.swap(runnersDue_);
    lock.unlock();
    std::vector<unsigned> refused;
    for (unsigned group : due) {
      try {
        batchWorkers().post([this, group] { runDeferred(group); });
      } catch (...) {
        refused.push_back(group);
      }
    }
    lock.lock();
    for (unsigned group : refused) {
      Group &g = groups_[group];
      for (unsigned node : g.readyDeferred) {
        nodes_[node].deferrable = false;
        g.ready.push_back(node);
      }
      g.readyDeferred.clear();
      --g.runners;
      --workers_;
      --runners_;
      makeRunnable(group);
    }
  }
}

// A worker's share: items until none is ready; hires more workers when an
// item it finished made several ready.
void CBatchRun::work()
{
  std::unique_lock<std::mutex> lock(mtx_);
  unsigned node;
  for (;;) {
    postRunners(lock);
    if (!pick(&node))
      break;
    ++busy_;
    unsigned hire = workersWanted();
    workers_ += hire;
    lock.unlock();
    hireWorkers(hire);
    nodes_[node].item->run();
    lock.lock();
    --busy_;
    finish(node);
  }
  --workers_;
  if (workers_ == 0)
    finished_.notify_all();
}

// A group's runner: the address keeps the group's deferred reads in
// flight; the reads it cannot take go to the workers.
void CBatchRun::runDeferred(unsigned group)
{
  RunnerQueue queue(this, group);
  try {
    groups_[group].address->runDeferred(&queue);
  } catch (...) {
    // runDeferred ends each read it took with its error and raises nothing
    // of its own; should it, the reads still ready go to the workers.
    std::lock_guard<std::mutex> guard(mtx_);
    Group &g = groups_[group];
    for (unsigned node : g.readyDeferred) {
      nodes_[node].deferrable = false;
      g.ready.push_back(node);
    }
    g.readyDeferred.clear();
    if (!queue.left)
      --g.runners;
    makeRunnable(group);
  }
  std::unique_lock<std::mutex> lock(mtx_);
  unsigned hire = workersWanted();
  workers_ += hire;
  lock.unlock();
  hireWorkers(hire);
  lock.lock();
  --workers_;
  --runners_;
  if (workers_ == 0)
    finished_.notify_all();
}

// Routes the deferred reads ahead of their runners, the groups in turn,
// each in the order its runner takes them; a runner routes those it gets
// to first itself.
void CBatchRun::prepareDeferred()
{
  for (size_t k = 0;; ++k) {
    // At exit the devices the paths reach may be going: the runners, if
    // any, route for themselves.
    if (batchWorkers().stopped())
      return;
    bool more = false;
    for (const Group &g : groups_) {
      if (k >= g.members.size())
        continue;
      more = true;
      nodes_[g.members[k]].item->prepare();
    }
    if (!more)
      return;
  }
}

// The dispatching thread hires the workers and runners, runs the local
// items, routes the deferred reads ahead and waits until every worker has
// left. It takes no network item
// itself: at exit the workers are stopped in order, and a thread of the
// program may still be inside a dispatch then. When no worker could be
// hired, it does their work, unless the workers have stopped at exit: the
// items then fail unrun.
void CBatchRun::execute()
{
  unsigned hire;
  {
    std::unique_lock<std::mutex> lock(mtx_);
    postRunners(lock);
    hire = workersWanted();
    workers_ += hire;
  }
  hireWorkers(hire);
  for (CBatchItemImpl *i : local_)
    i->run();
  prepareDeferred();
  std::unique_lock<std::mutex> lock(mtx_);
  if (workers_ == 0 && left_ > 0 && batchWorkers().stopped()) {
    // The process is exiting and its statics go: nothing more may run.
    std::exception_ptr exiting =
        std::make_exception_ptr(IOError("Batch: not run, the process is exiting and its batch workers stopped"));
    for (Node &n : nodes_)
      if (!n.item->isDone())
        n.item->abandon(exiting);
    left_ = 0;
  }
  if (workers_ == 0 && left_ > 0) {
    workers_ = 1;
    lock.unlock();
    work();
    lock.lock();
  }
  finished_.wait(lock, [this] { return workers_ == 0; });
  // Every item became ready once the earlier ones it waited for had run.
  if (left_ != 0)
    throw InternalError("Batch: items left after dispatch");
}

}  // namespace

// ---- The batch ------------------------------------------------------------------

// The one place that decides how many items of an address run at once:
// the register client's window, so that the batch keeps as many
// transactions in flight as the address overlaps.
unsigned CBatchImpl::windowOf(const IAddress *address)
{
  return std::max(1u, address->getInFlight());
}

BatchItem CBatchImpl::add(std::function<unsigned()> call, const IScalVal_Base &val, const IndexRange *range, bool write,
                          std::unique_ptr<CBatchItemImpl::ReadForm> readForm)
{
  BatchItemImpl item =
      boost::make_shared<CBatchItemImpl>(std::move(call), val.getPath(), range, write, std::move(readForm));
  std::lock_guard<std::mutex> guard(mtx_);
  pending_.push_back(item);
  return item;
}

// The range is copied: the caller's may be gone by the dispatch.
template <typename V, typename T>
BatchItem CBatchImpl::addRead(V val, T *values, unsigned nelms, const IndexRange *range)
{
  if (!val)
    throw InvalidArgError("Batch: no value to read");
  boost::optional<IndexRange> r;
  if (range)
    r = *range;
  IScalVal_RO *v = val.get();
  std::unique_ptr<CBatchItemImpl::ReadForm> form;
  if constexpr (std::is_integral<T>::value) {
    if (const CScalVal_ROAdapt *adapt = dynamic_cast<const CScalVal_ROAdapt *>(v))
      form.reset(new CBatchItemImpl::ReadForm{val, adapt, reinterpret_cast<uint8_t *>(values), nelms, sizeof(T), r});
  }
  return add([val, values, nelms, r]() mutable { return val->getVal(values, nelms, r.get_ptr()); }, *v, range, false,
             std::move(form));
}

template <typename V, typename T>
BatchItem CBatchImpl::addWrite(V val, T *values, unsigned nelms, const IndexRange *range)
{
  if (!val)
    throw InvalidArgError("Batch: no value to write");
  boost::optional<IndexRange> r;
  if (range)
    r = *range;
  IScalVal_WO *v = val.get();
  return add([val, values, nelms, r]() mutable { return val->setVal(values, nelms, r.get_ptr()); }, *v, range, true);
}

BatchItem CBatchImpl::read(ScalVal_RO val, uint64_t *values, unsigned nelms, IndexRange *range)
{
  return addRead(val, values, nelms, range);
}

BatchItem CBatchImpl::read(ScalVal_RO val, uint32_t *values, unsigned nelms, IndexRange *range)
{
  return addRead(val, values, nelms, range);
}

BatchItem CBatchImpl::read(ScalVal_RO val, uint16_t *values, unsigned nelms, IndexRange *range)
{
  return addRead(val, values, nelms, range);
}

BatchItem CBatchImpl::read(ScalVal_RO val, uint8_t *values, unsigned nelms, IndexRange *range)
{
  return addRead(val, values, nelms, range);
}

BatchItem CBatchImpl::read(ScalVal_RO val, CString *strings, unsigned nelms, IndexRange *range)
{
  return addRead(val, strings, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, uint64_t *values, unsigned nelms, IndexRange *range)
{
  return addWrite(val, values, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, uint32_t *values, unsigned nelms, IndexRange *range)
{
  return addWrite(val, values, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, uint16_t *values, unsigned nelms, IndexRange *range)
{
  return addWrite(val, values, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, uint8_t *values, unsigned nelms, IndexRange *range)
{
  return addWrite(val, values, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, const char **strings, unsigned nelms, IndexRange *range)
{
  return addWrite(val, strings, nelms, range);
}

BatchItem CBatchImpl::write(ScalVal_WO val, uint64_t value, IndexRange *range)
{
  if (!val)
    throw InvalidArgError("Batch: no value to write");
  boost::optional<IndexRange> r;
  if (range)
    r = *range;
  IScalVal_WO *v = val.get();
  return add([val, value, r]() mutable { return val->setVal(value, r.get_ptr()); }, *v, range, true);
}

BatchItem CBatchImpl::write(ScalVal_WO val, const char *string, IndexRange *range)
{
  if (!val)
    throw InvalidArgError("Batch: no value to write");
  boost::optional<IndexRange> r;
  if (range)
    r = *range;
  IScalVal_WO *v = val.get();
  return add([val, string, r]() mutable { return val->setVal(string, r.get_ptr()); }, *v, range, true);
}

unsigned CBatchImpl::size() const
{
  std::lock_guard<std::mutex> guard(mtx_);
  return static_cast<unsigned>(pending_.size());
}

void CBatchImpl::dispatch()
{
  std::vector<BatchItemImpl> items;
  {
    std::lock_guard<std::mutex> guard(mtx_);
    items.swap(pending_);
  }
  if (items.empty())
    return;
  CBatchRun(items).execute();
  for (const BatchItemImpl &i : items)
    if (i->error())
      std::rethrow_exception(i->error());
}

Batch IBatch::create()
{
  return boost::make_shared<CBatchImpl>();
}
