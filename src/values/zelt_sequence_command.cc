/*
 * Carries out a stored list of register writes, opening a scalar value for each step from its path
 * below the parent.
 */
#include "zelt_sequence_command.h"

#include <chrono>
#include <thread>

CSequenceCommandImpl::CSequenceCommandImpl(Key &k, const char *name, const Sequence &sequence)
    : CCommandImpl(k, name), sequence_(sequence)
{
}

void CSequenceCommandImpl::executeCommand(Path parent) const
{
  for (const Step &s : sequence_) {
    ScalVal_WO target = IScalVal_WO::create(parent->findByName(s.path.c_str()));
    if (s.name.empty())
      target->setVal(s.value);
    else
      target->setVal(s.name.c_str());
    // A zero delay skips the call; the last step's pause also holds up the return.
    if (s.delayUs)
      std::this_thread::sleep_for(std::chrono::microseconds(s.delayUs));
  }
}

SequenceCommandImpl CSequenceCommandImpl::create(const char *name, const Sequence &sequence)
{
  return CShObj::create<SequenceCommandImpl>(name, sequence);
}
