#ifndef ZELT_SEQUENCE_COMMAND_H
#define ZELT_SEQUENCE_COMMAND_H

// A command that is data rather than code: writes to registers of the device
// holding it, made in order, each followed by an optional pause. Description
// files describe commands this way.

#include <string>
#include <vector>

#include "zelt_command.h"

class CSequenceCommandImpl;
typedef boost::shared_ptr<CSequenceCommandImpl> SequenceCommandImpl;

class CSequenceCommandImpl : public CCommandImpl {
 public:
  // One write. The value goes to every element the path selects, as
  // IScalVal_WO::setVal(uint64_t) takes it: a negative value of a signed
  // field in two's complement. A step with a name writes the item of that
  // name of the field's enumeration instead (setVal(const char *)).
  struct Step {
    std::string path;  // relative to the device holding the command
    uint64_t value;
    unsigned delayUs;    // pause after the write, before the next step
    std::string name{};  // empty: the value is written
  };
  typedef std::vector<Step> Sequence;

  CSequenceCommandImpl(Key &k, const char *name, const Sequence &sequence);
  CSequenceCommandImpl(const CSequenceCommandImpl &orig, Key &k) : CCommandImpl(orig, k), sequence_(orig.sequence_) {}

  virtual CSequenceCommandImpl *clone(Key &k) override { return new CSequenceCommandImpl(*this, k); }

  const Sequence &getSequence() const { return sequence_; }

  // Makes the writes in order. The first write that fails (a path not
  // found, a field that cannot be written, a transfer error) raises its
  // error and ends the command; the writes before it stay made.
  virtual void executeCommand(Path parent) const override;

  static SequenceCommandImpl create(const char *name, const Sequence &sequence);

 private:
  Sequence sequence_;
};

#endif
