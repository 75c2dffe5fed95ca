#ifndef ZELT_DESCRIPTION_H
#define ZELT_DESCRIPTION_H

/// @file
/// Hardware descriptions as data: a YAML file describes a whole hierarchy
/// (devices of every kind, their children and placements, integer fields with
/// all their properties, commands made of register writes), and a hierarchy,
/// however it was built, can be written back as such a file. The schema is in
/// docs/descriptions.md.

#include <stdint.h>

#include <map>
#include <string>

#include "zelt_api_builder.h"

/// What a load changes against the file: the same file then serves the
/// hardware and a simulator.
struct DescriptionOptions {
  /// Network device name -> IPv4 text used instead of the file's address;
  /// the name "*" stands for every network device not named.
  std::map<std::string, std::string> addresses;
  /// UDP destination port in the file -> port used instead (register and
  /// stream children alike).
  std::map<unsigned, unsigned> ports;

  // Bounds of what a load may cost: a block placing another twice, nested,
  // builds a number of entries that doubles with every level, and a file
  // name may name a device that never ends (/dev/zero).
  /// Default of maxEntries.
  static constexpr uint64_t DFLT_MAX_ENTRIES = 100000;
  /// Default of maxFileBytes (16 MiB).
  static constexpr uint64_t DFLT_MAX_FILE_BYTES = uint64_t(16) << 20;
  /// Entries (fields and devices, an array counting once) a load may build.
  uint64_t maxEntries = DFLT_MAX_ENTRIES;
  /// Bytes loadDescription reads from a file at most.
  uint64_t maxFileBytes = DFLT_MAX_FILE_BYTES;
};

// The overrides the command line of a tool that loads descriptions (zelt,
// zelt-tango) gives, added to options. A value that is none raises
// InvalidArgError with the line the tool shows.

/// Adds "--address [DEVICE=]IP": the address of network device DEVICE, or of
/// every network device without "DEVICE=". Raises InvalidArgError "--address
/// takes [DEVICE=]IP, not 'fpga=10.0.0.x': '10.0.0.x' is no IPv4 address"
/// for a value that is none.
void addAddressOverride(DescriptionOptions *options, const std::string &value);
/// Adds "--port FILEPORT=PORT": UDP port PORT wherever the file says FILEPORT
/// (both 0..65535, decimal or 0x hexadecimal). Raises InvalidArgError
/// "--port takes FILEPORT=PORT with ports 0..65535, not '8192'" for a value
/// that is none.
void addPortOverride(DescriptionOptions *options, const std::string &value);

/// How deep entries may be nested below the top device, blocks may use
/// blocks and mappings merge mappings: far beyond any board, and well below
/// what the loader's recursion and yaml-cpp's parser take.
static constexpr unsigned DESCRIPTION_MAX_NESTING = 100;

/// Builds the hierarchy the file describes and returns its top device, placed
/// nowhere: the caller places it (IDev::getRootDev()->addAtAddress(top)), so
/// a failed load leaves nothing reachable. Raises DescriptionError with
/// "FILE:LINE:COLUMN: problem" for unreadable files (also anything but a
/// regular file, and files larger than maxFileBytes), YAML syntax errors,
/// unknown keys (listing the known ones), wrong types, missing keys, values
/// out of range, duplicate names, an address override naming no network
/// device of the file, an entry that contains itself (through blocks,
/// anchors or merge keys), nesting deeper than DESCRIPTION_MAX_NESTING, more
/// entries than maxEntries, and every library error raised while building
/// (with the path of the entry being built).
Dev loadDescription(const std::string &fileName, const DescriptionOptions &options = DescriptionOptions());
/// The same for YAML text; sourceName stands for the file name in errors.
Dev loadDescriptionText(const std::string &text, const std::string &sourceName = "<text>",
                        const DescriptionOptions &options = DescriptionOptions());

/// The YAML description of the hierarchy below top (top included), which
/// loads into the same hierarchy. Raises DescriptionError for a placement
/// that a description cannot express (a plain placement into a network
/// device). A sequence command is written with its sequence; other commands
/// are written as plain command fields: what a command derived in code does
/// is not data.
std::string writeDescription(Dev top);
/// writeDescription into a file; raises DescriptionError when it cannot be
/// written.
void saveDescription(Dev top, const std::string &fileName);

#endif
