#ifndef ZELT_SIM_DESCRIPTION_H
#define ZELT_SIM_DESCRIPTION_H

// The board a description file describes, as the simulator serves it: one
// port per register or stream port of every network device, each register
// port with the memory its children lay out. The file is read by the
// library's description loader, so that the simulator and its clients
// understand the file alike; only this unit uses the library, the wire code
// of the ports stays the simulator's own.

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim_options.h"

struct DescribedPort {
  PortKind kind;
  struct in_addr bind;  // where it listens, network order
  uint16_t filePort;    // its port in the file
  uint16_t port;        // where it listens (--port FILEPORT=PORT; 0: a free one)
  // A register port's memory after reset: its children at their offsets,
  // each integer field holding its reset value; readOnly has a bit set for
  // every bit of a read-only field. Children of one port share its memory.
  std::vector<uint8_t> image;
  std::vector<uint8_t> readOnly;
};

// The ports of the board in the order of their devices' paths (children
// by name, as the hierarchy lists them). Throws std::runtime_error
// with the loader's text for a file it refuses, for an --address naming no
// network device of the file and for a --port naming no port of it, and for
// two register children of one port with different protocol versions.
std::vector<DescribedPort> describedPorts(const SimOptions &o);

#endif
