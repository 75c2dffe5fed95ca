#include "zelt_udp_stream_address.h"

#include "zelt_proto_mod_depack.h"
#include "zelt_proto_mod_udp.h"

static_assert(INoQvlDev::MAX_Q_DEPTH <= CBufQueue::MAX_DEPTH, "a stream's queues are buffer queues");

// Frame numbers have 12 bits: a window of 2^12 slots or more could not tell
// an old frame from a new one. Fragment numbers have 24 bits. The windows
// are allocated whole, so their product is bounded too.
static void checkStackConfig(unsigned inQDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads)
{
  CProtoModDepack::checkWindows(ldFrameWinSize, ldFragWinSize);
  // The depacketizer's worker takes the fragments from this queue; without
  // one, nothing would ever be received.
  if (inQDepth == 0)
    throw InvalidArgError("stream input queue needs a depth of at least 1: inQDepth");
  if (inQDepth > INoQvlDev::MAX_Q_DEPTH)
    throw InvalidArgError("stream input queue too deep: inQDepth must be at most " +
                          std::to_string(INoQvlDev::MAX_Q_DEPTH));
  // The receiver threads are the only readers of the stream's socket.
  if (nUdpThreads == 0)
    throw InvalidArgError("stream needs at least 1 receiver thread: nUdpThreads");
}

CUdpStreamAddressImpl::CUdpStreamAddressImpl(AKey key, const CommPeer &peer, uint16_t dport, unsigned timeoutUs,
                                             unsigned inQDepth, unsigned outQDepth, unsigned ldFrameWinSize,
                                             unsigned ldFragWinSize, unsigned nUdpThreads)
    : CCommAddressImpl(key, peer),
      dport_(dport),
      config_{timeoutUs, inQDepth, outQDepth, ldFrameWinSize, ldFragWinSize, nUdpThreads},
      sampleType_("uint8"),
      udp_(0)
{
  checkStackConfig(inQDepth, ldFrameWinSize, ldFragWinSize, nUdpThreads);
  struct sockaddr_in dest = peer.socketAddress(dport);

  // The depacketizer first: it checks its own arguments and starts no
  // thread before it is attached, so a refused configuration opens no socket.
  ProtoModDepack depack =
      CShObj::create<ProtoModDepack>(outQDepth, ldFrameWinSize, ldFragWinSize, static_cast<uint64_t>(timeoutUs));
  // The poller's first keep-alive starts the peer's frames off: the
  // receive buffer is large before it leaves.
  ProtoModUdp udp = CShObj::create<ProtoModUdp>(&dest, inQDepth, nUdpThreads, POLL_SECS, false, RX_BUFFER_BYTES);
  udp->addAtPort(depack);
  protoStack_ = depack;
  udp_ = udp.get();
}

CUdpStreamAddressImpl *CUdpStreamAddressImpl::clone(AKey)
{
  throw InternalError("Clone not implemented");
}

// How long a reader waits for the frame queue at a time while the
// receiver thread reads the socket: then it looks whether it can receive
// itself.
static const CTimeout READER_STEP(0, 1000 * 1000);

// Of two absolute times, a comes first; an indefinite one never comes.
static bool before(const CTimeout &a, const CTimeout &b)
{
  if (a.isIndefinite())
    return false;
  if (b.isIndefinite())
    return true;
  return a.tv_.tv_sec < b.tv_.tv_sec || (a.tv_.tv_sec == b.tv_.tv_sec && a.tv_.tv_nsec < b.tv_.tv_nsec);
}

BufChain CUdpStreamAddressImpl::waitForFrame(const CTimeout &timeout)
{
  BufChain frame = protoStack_->tryPop();
  if (frame)
    return frame;
  ProtoPortImpl port = boost::static_pointer_cast<CPortImpl>(protoStack_);
  const CTimeout deadline = port->getAbsTimeout(&timeout);
  CProtoModUdp::CReaderWaiting waiting(udp_);
  for (;;) {
    const bool late = !before(port->getAbsTimeout(&TIMEOUT_NONE), deadline);
    if (udp_->receiveForReader(deadline)) {
      if ((frame = protoStack_->tryPop()) || late)
        return frame;
      continue;
    }
    const CTimeout step = port->getAbsTimeout(&READER_STEP);
    const bool lastStep = before(deadline, step);
    if ((frame = protoStack_->pop(lastStep ? &deadline : &step, IProtoPort::ABS_TIMEOUT)) || late || lastStep)
      return frame;
  }
}

uint64_t CUdpStreamAddressImpl::read(CompositePathIterator *, CReadArgs *args)
{
  BufChain frame = waitForFrame(args->timeout_);
  if (!frame) {
    timeouts_.add();
    return 0;
  }
  framesRead_.add();
  const uint64_t size = frame->getSize();
  if (size <= args->off_) {
    shortFrames_.add();
    return 0;
  }
  if (size - args->off_ > args->nbytes_)
    cutFrames_.add();
  return frame->extract(args->dst_, args->off_, args->nbytes_);
}

uint64_t CUdpStreamAddressImpl::write(CompositePathIterator *, CWriteArgs *args)
{
  BufChain bc = IBufChain::create();
  // insert() does not modify the source; its interface just takes it
  // without const.
  bc->insert(const_cast<uint8_t *>(args->src_), args->off_ + HEADROOM, args->nbytes_);
  Buf head = bc->getHead();
  if (!head)
    throw InternalError("No buffer after insert?");
  head->setPayload(head->getPayload() + HEADROOM);
  const uint64_t size = bc->getSize();
  protoStack_->push(bc, &args->timeout_, IProtoPort::REL_TIMEOUT);
  return size;
}

void CUdpStreamAddressImpl::dump(FILE *f) const
{
  fprintf(f, "CUdpStreamAddressImpl:\n");
  CCommAddressImpl::dump(f);
  fprintf(f, "\nPeer: %s:%d\n", peer_.ipString.c_str(), static_cast<int>(dport_));
  for (ProtoMod m = protoStack_->getProtoMod(); m; m = m->getUpstreamProtoMod())
    m->dumpInfo(f);
  ReadStats s = getReadStats();
  fprintf(f, "Stream reads:\n");
  const struct {
    const char *label;
    uint64_t n;
  } lines[] = {{"Frames read", s.framesRead},
               {"Timed out (returned 0)", s.timeouts},
               {"No byte past offset (returned 0)", s.shortFrames},
               {"Cut to the read size", s.cutFrames}};
  for (const auto &l : lines)
    fprintf(f, "  %-32s: %8llu\n", l.label, static_cast<unsigned long long>(l.n));
  CProtoModUdp::RxStats rx = getRxStats();
  fprintf(f, "Datagrams lost before reassembly:\n");
  fprintf(f, "  %-32s: %8llu\n", "Receive buffer full", static_cast<unsigned long long>(rx.bufferFullDrops));
  fprintf(f, "  %-32s: %8llu\n", "Input queue full", static_cast<unsigned long long>(rx.notTakenDrops));
}

Statistics CUdpStreamAddressImpl::getStatistics() const
{
  const CProtoModDepack::Stats d = getDepackStats();
  const ReadStats r = getReadStats();
  const CProtoModUdp::RxStats rx = getRxStats();
  Statistics s;
  s.assign({{"port", dport_},
            {"frameWindowSize", uint64_t(1) << config_.ldFrameWinSize},
            {"fragWindowSize", uint64_t(1) << config_.ldFragWinSize},
            {"timeoutUs", config_.timeoutUs},
            {"fragsAccepted", d.fragsAccepted},
            {"framesAccepted", d.framesAccepted},
            {"badHeaderDrops", d.badHeaderDrops},
            {"oldFrameDrops", d.oldFrameDrops},
            {"newFrameDrops", d.newFrameDrops},
            {"oldFragDrops", d.oldFragDrops},
            {"newFragDrops", d.newFragDrops},
            {"duplicateFragDrops", d.duplicateFragDrops},
            {"duplicateLastSeen", d.duplicateLastSeen},
            {"noLastSeen", d.noLastSeen},
            {"oqueueFullDrops", d.oqueueFullDrops},
            {"evictedFrames", d.evictedFrames},
            {"incompleteDrops", d.incompleteDrops},
            {"emptyDrops", d.emptyDrops},
            {"timedOutFrames", d.timedOutFrames},
            {"pastLastDrops", d.pastLastDrops},
            {"framesRead", r.framesRead},
            {"timeouts", r.timeouts},
            {"shortFrames", r.shortFrames},
            {"cutFrames", r.cutFrames},
            {"receiveBufferFull", rx.bufferFullDrops},
            {"inputQueueFull", rx.notTakenDrops}});
  return s;
}

CUdpStreamAddressImpl::ReadStats CUdpStreamAddressImpl::getReadStats() const
{
  return ReadStats{framesRead_.get(), timeouts_.get(), shortFrames_.get(), cutFrames_.get()};
}

CProtoModUdp::RxStats CUdpStreamAddressImpl::getRxStats() const
{
  ProtoMod udp = protoStack_->getProtoMod()->getUpstreamProtoMod();
  return boost::static_pointer_cast<CProtoModUdp>(udp)->getRxStats();
}

CProtoModDepack::Stats CUdpStreamAddressImpl::getDepackStats() const
{
  return boost::static_pointer_cast<CProtoModDepack>(protoStack_->getProtoMod())->getStats();
}
