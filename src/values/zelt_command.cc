#include "zelt_command.h"

CCommandImpl::CCommandImpl(Key &k, const char *name) : CEntryImpl(k, name, 1) {}

// A command made by ICommandField::create has nothing to do; commands that
// act override this.
void CCommandImpl::executeCommand(Path parent) const
{
  throw InterfaceNotImplementedError(parent,
                                     std::string("/") + getName() + ": a plain command field, nothing to execute");
}

CommandField ICommandField::create(const char *name)
{
  return CShObj::create<CommandImpl>(name);
}

CCommand_Adapt::CCommand_Adapt(Key &k, Path p, ConstCommandImpl e) : IEntryAdapt(k, p, e), pParent_(p_->clone())
{
  pParent_->up();
}

// The command gets its own copy, so it cannot change the adapter's path.
void CCommand_Adapt::execute()
{
  asCommandImpl()->executeCommand(pParent_->clone());
}

Command_Adapt CCommand_Adapt::create(Path p)
{
  return check_interface<Command_Adapt, ConstCommandImpl>(p, " is not a command");
}

Command ICommand::create(Path p)
{
  return CCommand_Adapt::create(p);
}
