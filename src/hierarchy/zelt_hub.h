#ifndef ZELT_HUB_H
#define ZELT_HUB_H

// The hierarchy's process-wide state: the host byte order, which addresses
// without their own take, and the root device, where paths start.

#include "zelt_address.h"

// Raises InvalidArgError for a value that ByteOrder does not define.
void checkByteOrder(ByteOrder o);

// The root device, "ROOT": the default origin of paths.
DevImpl rootDevImpl();

#endif
