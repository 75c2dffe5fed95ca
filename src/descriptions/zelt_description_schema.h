#ifndef ZELT_DESCRIPTION_SCHEMA_H
#define ZELT_DESCRIPTION_SCHEMA_H

// The vocabulary of description files, shared by the loader and the writer:
// entry kinds, the keys each kind takes in each kind of parent, the named
// values of choices and the defaults.

#include <string>
#include <vector>

#include "zelt_api_builder.h"

namespace zeltdesc {

enum Kind { KIND_ROOT, KIND_FIELD, KIND_INT, KIND_COMMAND, KIND_DEV, KIND_MMIO, KIND_MEM, KIND_NETWORK };

struct Choice {
  const char *name;  // null ends a list
  int value;
};

const Choice *kindChoices();
const Choice *byteOrderChoices();
const Choice *cacheChoices();
const Choice *modeChoices();
// Widths of the register in which a field's 'ls-bit' may count.
const Choice *registerBitsChoices();
// The types of a stream's samples (its 'sample-type'), little-endian.
const Choice *sampleTypeChoices();
// A stream's samples unless its description says otherwise: bytes.
static const char *const DFLT_SAMPLE_TYPE = "uint8";
const char *choiceName(const Choice *choices, int value);

bool isDevice(Kind k);
// "an int entry", "a memory-mapped device", ... for messages.
std::string describeKind(Kind k);
// The keys an entry of kind takes as a child of parentKind.
std::vector<const char *> knownKeys(Kind parentKind, Kind kind);
// The keys of a stream child's "stream" mapping, null-terminated.
const char *const *streamKeys();
std::string streamKeyList();
// The keys of a step of a command's "sequence", null-terminated.
const char *const *stepKeys();
std::string stepKeyList();

static const uint64_t MAX_BITS = 65536;
// The register an 'ls-bit' above 7 counts in, without 'register-bits'.
static const unsigned DFLT_REGISTER_BITS = 32;
static const uint64_t MAX_COUNT = 0x7fffffff;
// Largest buffer of a memory device a description may ask for: 4 GiB.
static const uint64_t MAX_MEM_SIZE = uint64_t(1) << 32;
// Longest pause after a step of a command: 10 s.
static const uint64_t MAX_STEP_DELAY_US = 10000000;

// Stream settings a description may leave out.
static const unsigned STREAM_IN_QUEUE_DEPTH = 32;
static const unsigned STREAM_OUT_QUEUE_DEPTH = 16;
static const unsigned STREAM_LD_FRAME_WIN = 4;
static const unsigned STREAM_LD_FRAG_WIN = 4;
static const unsigned STREAM_UDP_THREADS = 2;

}  // namespace zeltdesc

#endif
