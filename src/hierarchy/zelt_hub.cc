/*
 * Hands out one root device, shared by all callers, and a host byte order that starts as LE and
 * changes only after its check.
 */
#include "zelt_hub.h"

#include <string>

#include "zelt_dev.h"

static ByteOrder theHostByteOrder = LE;

ByteOrder hostByteOrder()
{
  return theHostByteOrder;
}

void checkByteOrder(ByteOrder o)
{
  int v = static_cast<int>(o);
  if (v != UNKNOWN && v != LE && v != BE)
    throw InvalidArgError("Invalid byte order " + std::to_string(v) + ": must be UNKNOWN, LE or BE");
}

void _setHostByteOrder(ByteOrder o)
{
  checkByteOrder(o);
  theHostByteOrder = o;
}

// The root device lives from load until exit; paths start there by default.
DevImpl rootDevImpl()
{
  static DevImpl root = CShObj::create<DevImpl>("ROOT", 0);
  return root;
}

// Forces creation at load; static initializers that run earlier get the same root through the
// function.
static const DevImpl createRootAtLoad = rootDevImpl();

Dev IDev::getRootDev()
{
  return rootDevImpl();
}
