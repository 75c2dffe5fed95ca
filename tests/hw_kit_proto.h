#ifndef ZELT_TESTS_HW_KIT_PROTO_H
#define ZELT_TESTS_HW_KIT_PROTO_H

// The tests' recording transport: the bottom of a protocol stack that keeps
// every message sent through it, and that a test feeds with received
// messages through pushDown, as a receiver thread would.

#include <mutex>
#include <string>
#include <vector>

#include "zelt_proto_mod.h"

// A chain holding the bytes (an empty chain for none).
inline BufChain chainWith(const std::string &bytes)
{
  BufChain c = IBufChain::create();
  if (!bytes.empty())
    c->insert(const_cast<char *>(bytes.data()), 0, bytes.size());
  return c;
}

// The bytes a chain holds; "<no chain>" for an empty handle.
inline std::string textOf(const BufChain &c)
{
  if (!c)
    return "<no chain>";
  std::string s(c->getSize(), '\0');
  c->extract(&s[0], 0, s.size());
  return s;
}

class CRecordingTransport : public CProtoMod {
 public:
  std::mutex mtx_;
  std::vector<std::string> sent_;

  CRecordingTransport(Key &k, size_t depth) : CProtoMod(k, depth) {}
  const char *getName() const override { return "REC"; }

  void push(BufChain bc, const CTimeout *, bool) override { record(bc); }
  void tryPush(BufChain bc) override { record(bc); }

 private:
  void record(const BufChain &bc)
  {
    std::string s = textOf(bc);
    std::lock_guard<std::mutex> guard(mtx_);
    sent_.push_back(s);
  }
};
typedef boost::shared_ptr<CRecordingTransport> RecordingTransport;

#endif
