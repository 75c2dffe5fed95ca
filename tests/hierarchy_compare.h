/*
 * Walks two device trees in step and appends a line of text for each disagreement to one string
 * that all the helpers share. differences() starts at the two roots; compareEntries() checks an
 * entry and, if it is a device, pairs the children by position, sending each pair through
 * compareAddresses() for the placement and back through itself for the entry placed there. Both
 * comparers first require equal dynamic types, which is what makes their later static_casts of the
 * second operand valid. A type mismatch ends the comparison of that pair, while other mismatches
 * are recorded and the walk goes on.
 */
#ifndef ZELT_TESTS_HIERARCHY_COMPARE_H
#define ZELT_TESTS_HIERARCHY_COMPARE_H

// Compares two hierarchies entry by entry through the library's own classes
// (not through a description): kinds, names, sizes, descriptions, cache
// attributes, integer field properties and enumerations, and every
// placement's element count, byte order, offset, stride and network
// settings, and the steps of sequence commands. Returns the differences, one per line; empty when they agree.

#include <string>
#include <typeinfo>

#include "zelt_command.h"
#include "zelt_mem_dev.h"
#include "zelt_mmio_dev.h"
#include "zelt_noqvl_dev.h"
#include "zelt_sequence_command.h"
#include "zelt_sval.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace hierarchy_compare {

// Adds lines such as "/top/reg: size 4 != 8". It returns void, so callers can write "return
// differ(...)" to report and leave in one statement.
inline void differ(std::string *out, const std::string &path, const std::string &what, const std::string &a,
                   const std::string &b)
{
  *out += path + ": " + what + " " + a + " != " + b + "\n";
}

// T is deduced from both values, so they must have the same type, and one that std::to_string()
// accepts; callers cast settings such as the byte order to int for that reason.
template <typename T>
inline void check(std::string *out, const std::string &path, const char *what, const T &a, const T &b)
{
  if (!(a == b))
    differ(out, path, what, std::to_string(a), std::to_string(b));
}

inline void compareEntries(std::string *out, const std::string &path, const CEntryImpl *a, const CEntryImpl *b);

inline void compareAddresses(std::string *out, const std::string &path, const IAddress *a, const IAddress *b,
                             bool compareOrder)
{
  // Needs non-null pointers, as typeid of a dereferenced null pointer throws. The names printed
  // are the compiler's own type names, not the library's.
  if (typeid(*a) != typeid(*b))
    return differ(out, path, "address kind", typeid(*a).name(), typeid(*b).name());
  check(out, path, "nelms", a->getNelms(), b->getNelms());
  if (compareOrder)
    check(out, path, "byte order", static_cast<int>(a->getByteOrder()), static_cast<int>(b->getByteOrder()));
  // The cast of a selects the checks for its class; b needs no test of its own because its type
  // was found equal above.
  if (auto ma = dynamic_cast<const CMMIOAddressImpl *>(a)) {
    auto mb = static_cast<const CMMIOAddressImpl *>(b);
    check(out, path, "offset", ma->getOffset(), mb->getOffset());
    check(out, path, "stride", ma->getStride(), mb->getStride());
  }
  if (auto ta = dynamic_cast<const CUdpTKVAddressImpl *>(a)) {
    auto tb = static_cast<const CUdpTKVAddressImpl *>(b);
    check(out, path, "protocol", static_cast<int>(ta->getProtoVersion()), static_cast<int>(tb->getProtoVersion()));
    check(out, path, "port", ta->getDport(), tb->getDport());
    check(out, path, "timeout", ta->getTimeoutUs(), tb->getTimeoutUs());
    check(out, path, "retries", ta->getRetryCount(), tb->getRetryCount());
    check(out, path, "vc", ta->getVC(), tb->getVC());
    check(out, path, "in-flight", ta->getInFlight(), tb->getInFlight());
  }
  if (auto sa = dynamic_cast<const CUdpStreamAddressImpl *>(a)) {
    auto sb = static_cast<const CUdpStreamAddressImpl *>(b);
    const auto &ca = sa->getConfig(), &cb = sb->getConfig();
    check(out, path, "stream port", sa->getDport(), sb->getDport());
    check(out, path, "stream timeout", ca.timeoutUs, cb.timeoutUs);
    check(out, path, "in-queue depth", ca.inQDepth, cb.inQDepth);
    check(out, path, "out-queue depth", ca.outQDepth, cb.outQDepth);
    check(out, path, "frame window", ca.ldFrameWinSize, cb.ldFrameWinSize);
    check(out, path, "fragment window", ca.ldFragWinSize, cb.ldFragWinSize);
    check(out, path, "threads", ca.nUdpThreads, cb.nUdpThreads);
  }
}

inline void compareEntries(std::string *out, const std::string &path, const CEntryImpl *a, const CEntryImpl *b)
{
  // Ends the walk for this whole subtree: children of entries of different kinds are not compared.
  if (typeid(*a) != typeid(*b))
    return differ(out, path, "kind", typeid(*a).name(), typeid(*b).name());
  // Wrapping one side in std::string makes this compare characters, even where the getter returns
  // a plain C string.
  if (std::string(a->getName()) != b->getName())
    differ(out, path, "name", a->getName(), b->getName());
  if (std::string(a->getDescription()) != b->getDescription())
    differ(out, path, "description", a->getDescription(), b->getDescription());
  check(out, path, "size", a->getSize(), b->getSize());
  check(out, path, "cache", static_cast<int>(a->getCacheable()), static_cast<int>(b->getCacheable()));
  if (auto ia = dynamic_cast<const CIntEntryImpl *>(a)) {
    auto ib = static_cast<const CIntEntryImpl *>(b);
    check(out, path, "bits", ia->getSizeBits(), ib->getSizeBits());
    check(out, path, "ls-bit", ia->getLsBit(), ib->getLsBit());
    check(out, path, "signed", ia->isSigned(), ib->isSigned());
    check(out, path, "mode", static_cast<int>(ia->getMode()), static_cast<int>(ib->getMode()));
    check(out, path, "word swap", ia->getWordSwap(), ib->getWordSwap());
    check(out, path, "repeatable", ia->isRepeatable(), ib->isRepeatable());
    check(out, path, "reset value", ia->getResetValue(), ib->getResetValue());
    std::string ea, eb;
    for (Enum e : {ia->getEnum(), ib->getEnum()}) {
      std::string &s = e == ia->getEnum() ? ea : eb;
      // A null Enum adds nothing, so an entry without an enumeration and one with an empty
      // enumeration give the same text.
      if (e)
        for (IEnum::iterator it = e->begin(); it != e->end(); ++it)
          s += *(*it).first + "=" + std::to_string((*it).second) + ",";
    }
    if (ea != eb)
      differ(out, path, "enum", ea, eb);
  }
  if (auto qa = dynamic_cast<const CSequenceCommandImpl *>(a)) {
    // Flattens the steps in order, so a reordered sequence counts as different. A step on path "a"
    // with value 3 and delay 10 becomes "a=3+10us,". A step with a name shows the name in place of
    // the value, so for named steps the value is not compared.
    auto steps = [](const CSequenceCommandImpl *q) {
      std::string s;
      for (const auto &st : q->getSequence())
        s += st.path + "=" + (st.name.empty() ? std::to_string(st.value) : st.name) + "+" + std::to_string(st.delayUs) +
             "us,";
      return s;
    };
    const std::string sa = steps(qa), sb = steps(static_cast<const CSequenceCommandImpl *>(b));
    if (sa != sb)
      differ(out, path, "sequence", sa, sb);
  }
  // The device's own default is checked here because the byte order of a hub's placement is left
  // out below.
  if (auto ma = dynamic_cast<const CMMIODevImpl *>(a))
    check(out, path, "default byte order", static_cast<int>(ma->getByteOrder()),
          static_cast<int>(static_cast<const CMMIODevImpl *>(b)->getByteOrder()));
  if (auto na = dynamic_cast<const CNoQvlDevImpl *>(a)) {
    std::string ipa = na->getIpAddressString(), ipb = static_cast<const CNoQvlDevImpl *>(b)->getIpAddressString();
    if (ipa != ipb)
      differ(out, path, "address", ipa, ipb);
  }
  // Entries that are not devices have no children, which is where the recursion ends.
  auto da = dynamic_cast<const CDevImpl *>(a);
  if (!da)
    return;
  Children ca = da->getChildren(), cb = static_cast<const CDevImpl *>(b)->getChildren();
  check(out, path, "child count", ca->size(), cb->size());
  // Stops at the shorter list; the surplus shows only in the child count. Pairing goes by
  // position, so children x, y, z against y, z report x against y and y against z, and the last z
  // is not visited.
  for (size_t i = 0; i < ca->size() && i < cb->size(); ++i) {
    auto xa = static_cast<const IAddress *>((*ca)[i].get());
    auto xb = static_cast<const IAddress *>((*cb)[i].get());
    // The path is built from the first tree's names, even where the second tree's name differs.
    const std::string p = path + "/" + xa->getName();
    // A device's data is read through its children, whose placements carry
    // the byte order that counts.
    compareAddresses(out, p, xa, xb, !xa->isHub());
    // An entry placed at several addresses is compared again for each placement, under that
    // placement's path.
    compareEntries(out, p, xa->getEntryImpl().get(), xb->getEntryImpl().get());
  }
}

// Both devices must be non-null. The roots are compared as entries only, so where a root itself
// may be placed plays no part. Temporaries returned by getSelf() live until the call has finished,
// which keeps the raw pointers usable during the walk.
inline std::string differences(Dev a, Dev b)
{
  std::string out;
  compareEntries(&out, std::string("/") + a->getName(), a->getSelf().get(), b->getSelf().get());
  return out;
}

}  // namespace hierarchy_compare

#endif
