#ifndef ZELT_VALUES_H
#define ZELT_VALUES_H

// What the subcommands that read integer fields (get, watch) share with
// set: the field at a path and the forms a value is printed in.

#include <stdint.h>

#include <string>
#include <vector>

#include "zelt_api_batch.h"
#include "zelt_cli.h"
#include "zelt_sval.h"

namespace zeltcli {

// The integer field at the tail of the path, or a ToolError naming what is
// there instead.
const CIntEntryImpl *intFieldAt(Path p, const std::string &text);
// The path's value for reading; a write-only field is refused.
ScalVal_RO readableValue(Path p, const std::string &text);
// The form the options choose: "" (hexadecimal), "--dec", "--signed" or
// "--string"; a UsageError when more than one is given.
std::string valueForm(const Args &a);
// v as read from the field, in a form of valueForm: hexadecimal with the
// field's digits, unsigned decimal, decimal negative for signed fields, or
// the enumeration's name (else decimal, negative for signed fields).
std::string formatValue(uint64_t v, const CIntEntryImpl *f, const std::string &form);
// The part of v that the field's bits hold.
uint64_t fieldBits(uint64_t v, const CIntEntryImpl *f);

// Reads of many registers run in one batch, each register and address at
// the same time. A failure is raised once all were tried, as the ToolError
// of the first failing read in the order added: its name, ": " and the
// library's text.
class BatchedReads {
  struct Read {
    BatchItem item;
    std::string name;
  };
  Batch batch_;
  std::vector<Read> reads_;

 public:
  BatchedReads() : batch_(IBatch::create()) {}
  // Adds the read of all elements of v into *values, which is sized for
  // them now and must neither move nor change until run() returns.
  void add(ScalVal_RO v, std::vector<uint64_t> *values, const std::string &name);
  void run();
};

}  // namespace zeltcli

#endif
