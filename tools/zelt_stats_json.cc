/*
 * Turns the settings and counters of a client into one JSON object. clientStatsJson finds the
 * client's class by dynamic_cast, writes the kind and the path, and passes the object on to the
 * helper for that class. The helper copies the client's counter structs, builds a nested object
 * from each and sets it in the caller's object beside the plain settings. The counters come
 * through several getter calls, so nothing here makes the numbers of different groups belong to
 * the same moment.
 */
#include "zelt_stats_json.h"

#include "zelt_cli.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace zeltcli {

static void addRegisterStats(const CUdpTKVAddressImpl *c, Json *j)
{
  const CUdpTKVAddressImpl::DropStats d = c->getDropStats();
  Json drops = Json::object();
  drops.set("foreign_replies", d.foreignReplies)
      .set("malformed_replies", d.malformedReplies)
      .set("queue_full", d.queueFull)
      .set("unroutable", d.unroutable)
      .set("receive_buffer_full", d.receiveBufferFull);
  // The cast puts the version in as a plain unsigned number, whatever type the getter returns.
  j->set("port", c->getDport())
      .set("protocol_version", static_cast<unsigned>(c->getProtoVersion()))
      .set("vc", c->getVC())
      .set("timeout_us", c->getTimeoutUs())
      .set("dynamic_timeout_us", c->getDynTimeoutUs())
      .set("retry_limit", c->getRetryCount())
      .set("retried_ops", c->getNumRetries())
      .set("writes", c->getNumWrites())
      .set("reads", c->getNumReads())
      .set("drops", drops);
}

static void addStreamStats(const CUdpStreamAddressImpl *c, Json *j)
{
  const CUdpStreamAddressImpl::ReadStats r = c->getReadStats();
  Json reads = Json::object();
  reads.set("frames_read", r.framesRead)
      .set("timeouts", r.timeouts)
      .set("short_frames", r.shortFrames)
      .set("cut_frames", r.cutFrames);
  const CProtoModDepack::Stats s = c->getDepackStats();
  Json depack = Json::object();
  depack.set("fragments_accepted", s.fragsAccepted)
      .set("frames_accepted", s.framesAccepted)
      .set("bad_header_drops", s.badHeaderDrops)
      .set("old_frame_drops", s.oldFrameDrops)
      .set("new_frame_drops", s.newFrameDrops)
      .set("old_fragment_drops", s.oldFragDrops)
      .set("new_fragment_drops", s.newFragDrops)
      .set("duplicate_fragment_drops", s.duplicateFragDrops)
      .set("duplicate_last_seen", s.duplicateLastSeen)
      .set("no_last_seen", s.noLastSeen)
      .set("output_queue_full_drops", s.oqueueFullDrops)
      .set("evicted_frames", s.evictedFrames)
      .set("incomplete_drops", s.incompleteDrops)
      .set("empty_drops", s.emptyDrops)
      .set("timed_out_frames", s.timedOutFrames)
      .set("past_last_drops", s.pastLastDrops);
  const CProtoModUdp::RxStats rx = c->getRxStats();
  Json transport = Json::object();
  // Here key and field differ in name: notTakenDrops goes out as input_queue_full.
  transport.set("receive_buffer_full", rx.bufferFullDrops).set("input_queue_full", rx.notTakenDrops);
  const CUdpStreamAddressImpl::Config &cfg = c->getConfig();
  j->set("port", c->getDport())
      .set("timeout_us", cfg.timeoutUs)
      .set("reads", reads)
      .set("depacketizer", depack)
      .set("transport", transport);
}

Json clientStatsJson(const CCommAddressImpl *client, const std::string &path)
{
  Json j = Json::object();
  // dynamic_cast turns a null client into null as well, so a null fails both tests and ends in the
  // throw below, like a client of another class.
  if (const CUdpTKVAddressImpl *r = dynamic_cast<const CUdpTKVAddressImpl *>(client)) {
    j.set("kind", "registers").set("path", path);
    addRegisterStats(r, &j);
  } else if (const CUdpStreamAddressImpl *s = dynamic_cast<const CUdpStreamAddressImpl *>(client)) {
    j.set("kind", "stream").set("path", path);
    addStreamStats(s, &j);
  } else {
    // The path leads the message because it is what tells the user which client was meant.
    throw ToolError(path + ": a client of a kind that has no statistics");
  }
  return j;
}

}  // namespace zeltcli
