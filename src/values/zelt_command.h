#ifndef ZELT_COMMAND_H
#define ZELT_COMMAND_H

// Commands: fields that stand for an action, and their adapter.

#include "zelt_entry_adapt.h"

class CCommandImpl;
typedef boost::shared_ptr<CCommandImpl> CommandImpl;
typedef boost::shared_ptr<const CCommandImpl> ConstCommandImpl;

// A command field. Concrete commands derive from it and override
// executeCommand(); the base fails when executed.
class CCommandImpl : public CEntryImpl, public virtual ICommandField {
 public:
  CCommandImpl(Key &k, const char *name);
  CCommandImpl(const CCommandImpl &orig, Key &k) : CEntryImpl(orig, k) {}

  virtual CCommandImpl *clone(Key &k) override { return new CCommandImpl(*this, k); }
  virtual Kind getKind() const override { return COMMAND_FIELD; }

  // The action; parent is the path to the device that holds the command,
  // from which it can reach its sibling registers.
  virtual void executeCommand(Path parent) const;
};

class CCommand_Adapt;
typedef boost::shared_ptr<CCommand_Adapt> Command_Adapt;

class CCommand_Adapt : public virtual ICommand, public virtual IEntryAdapt {
  Path pParent_;  // the adapter's path without its last level

 public:
  CCommand_Adapt(Key &k, Path p, ConstCommandImpl e);

  virtual void execute() override;
  virtual ConstCommandImpl asCommandImpl() const { return boost::static_pointer_cast<const CCommandImpl>(ie_); }

  static Command_Adapt create(Path p);
};

#endif
