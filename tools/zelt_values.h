#ifndef ZELT_VALUES_H
#define ZELT_VALUES_H

// What the subcommands that read integer fields (get, watch) share with
// set: the field at a path and the forms a value is printed in.

#include <stdint.h>

#include <string>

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

}  // namespace zeltcli

#endif
