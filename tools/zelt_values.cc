// zelt set: integer fields written through paths; and what get and watch
// share with it: the field at a path, and values as text.

#include <stdio.h>

#include <string>
#include <vector>

#include "zelt_address.h"
#include "zelt_cli.h"
#include "zelt_int_field.h"
#include "zelt_values.h"

namespace zeltcli {

// The result is a bare pointer that owns nothing, so the caller keeps the hierarchy alive while
// using it, as runSet does with top and p.
const CIntEntryImpl *intFieldAt(Path p, const std::string &text)
{
  Child tail = p->tail();
  // The kind is tested before the casts below, which check nothing themselves.
  if (!tail || tail->getKind() != IEntry::INT_FIELD)
    throw ToolError(text + ": not an integer field");
  return static_cast<const CIntEntryImpl *>(static_cast<const IAddress *>(tail.get())->getEntryImpl().get());
}

static uint64_t fieldMask(uint64_t bits)
{
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. 12 bits give
  // 0xfff.
  return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

uint64_t fieldBits(uint64_t v, const CIntEntryImpl *f)
{
  return v & fieldMask(f->getSizeBits());
}

std::string valueForm(const Args &a)
{
  const int forms = a.has("--dec") + a.has("--signed") + a.has("--string");
  if (forms > 1)
    throw UsageError("--dec, --signed and --string exclude each other");
  return a.has("--dec") ? "--dec" : a.has("--signed") ? "--signed" : a.has("--string") ? "--string" : "";
}

std::string formatValue(uint64_t v, const CIntEntryImpl *f, const std::string &form)
{
  // Without an enumeration the value is formatted again as --signed, which for an unsigned field
  // means plain decimal.
  if (form == "--string") {
    if (Enum e = f->getEnum())
      return *e->map(v).first;
    return formatValue(v, f, "--signed");
  }
  char b[40];
  const uint64_t bits = f->getSizeBits();
  // The signed form prints v unmasked, so v must arrive sign-extended to 64 bits. For a signed
  // 8-bit field holding -1, --signed gives -1, --dec gives 255 and the default gives 0xff; (8 + 3)
  // / 4 makes two digits, and 13 bits would make four.
  if (form == "--signed" && f->isSigned())
    snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
  else if (form == "--dec" || form == "--signed")
    snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v & fieldMask(bits)));
  else
    snprintf(b, sizeof b, "0x%0*llx", static_cast<int>((bits + 3) / 4),
             static_cast<unsigned long long>(v & fieldMask(bits)));
  return b;
}

ScalVal_RO readableValue(Path p, const std::string &text)
{
  return interfaceAt(text, [&] { return IScalVal_RO::create(p); });
}

static ScalVal_WO writableValue(Path p, const std::string &text)
{
  return interfaceAt(text, [&] { return IScalVal_WO::create(p); });
}

// A number for the field: non-negative values up to the field's width,
// negative ones for signed fields down to -2^(bits-1).
static bool parseValue(const std::string &text, const CIntEntryImpl *f, const std::string &path, uint64_t *v)
{
  bool neg = false;
  uint64_t m = 0;
  // False means only that the text is no number, which lets runSet try it as an enumeration name;
  // a number out of range throws instead.
  if (!parseInteger(text, &neg, &m))
    return false;
  const uint64_t bits = f->getSizeBits();
  if (neg) {
    if (!f->isSigned())
      throw ToolError(path + ": negative value " + text + " for an unsigned field");
    // m is the magnitude: with 8 bits the limit is 128, so -128 passes and -129 is refused. The
    // negation below then makes the 64-bit two's complement, all ones for -1.
    if (bits < 64 ? m > (uint64_t(1) << (bits - 1)) : m > (uint64_t(1) << 63))
      throw ToolError(path + ": value " + text + " does not fit the field's " + std::to_string(bits) + " bits");
    *v = ~m + 1;
    return true;
  }
  // Signed fields also take the full unsigned range: 255 passes for 8 bits and has the same low
  // bits as -1.
  if (m > fieldMask(bits))
    throw ToolError(path + ": value " + text + " does not fit the field's " + std::to_string(bits) + " bits");
  *v = m;
  return true;
}

// Why `given` values do not suit a path of n elements: one value for all of
// them, or one for each.
static std::string valueCountProblem(unsigned n, size_t given)
{
  // The text continues the path that runSet puts before it, hence the leading space in both
  // results.
  const std::string notGiven = ", not " + std::to_string(given);
  if (n == 1)
    return " selects 1 element: give 1 value" + notGiven;
  return " selects " + std::to_string(n) + " elements: give 1 value for all or " + std::to_string(n) + " values" +
         notGiven;
}

// All values are counted and parsed before the first setVal, so a bad last argument stops the
// command with nothing written.
int runSet(const Args &a)
{
  const std::vector<std::string> &pos = a.positional();
  if (pos.size() < 3)
    throw UsageError("set takes a description file, a path and at least one value");
  Dev top = loadTop(a);
  const std::string &text = pos[1];
  Path p = lookUp(top, text);
  const CIntEntryImpl *f = intFieldAt(p, text);
  ScalVal_WO w = writableValue(p, text);
  const unsigned n = w->getNelms();
  const size_t given = pos.size() - 2;
  if (given != 1 && given != n)
    throw UsageError(text + valueCountProblem(n, given));
  std::vector<uint64_t> values;
  // These point into the strings of a, which outlive the write.
  std::vector<const char *> names;
  for (size_t i = 2; i < pos.size(); ++i) {
    uint64_t v = 0;
    // Numbers are tried first, so a name that reads as a number can't be chosen by name.
    if (parseValue(pos[i], f, text, &v)) {
      values.push_back(v);
    } else if (f->getEnum()) {
      names.push_back(pos[i].c_str());
    } else {
      throw UsageError("'" + pos[i] + "' is no number (decimal, 0x hexadecimal or negative decimal)");
    }
  }
  if (!values.empty() && !names.empty())
    throw UsageError("give either numbers or enumeration names, not both");
  try {
    // One list is empty by now and the other holds all the given values. The array calls pass n
    // entries, which the count check above guarantees.
    if (!names.empty()) {
      if (names.size() == 1)
        w->setVal(names[0]);
      else
        w->setVal(names.data(), n);
    } else if (values.size() == 1) {
      w->setVal(values[0]);
    } else {
      w->setVal(values.data(), n);
    }
  } catch (const ZELTError &e) {
    throw ToolError(text + ": " + libraryErrorText(e));
  }
  return 0;
}

void BatchedReads::add(ScalVal_RO v, std::vector<uint64_t> *values, const std::string &name)
{
  // Sizing comes first because the batch is given the address of the elements.
  values->resize(v->getNelms());
  reads_.push_back(Read{batch_->read(v, values->data(), v->getNelms()), name});
}

void BatchedReads::run()
{
  try {
    batch_->dispatch();
  } catch (const ZELTError &) {
    // dispatch's error doesn't say here which read failed, so each item is checked in the order
    // added and the first that throws supplies the name.
    for (const Read &r : reads_) {
      try {
        r.item->check();
      } catch (const ZELTError &e) {
        throw ToolError(r.name + ": " + libraryErrorText(e));
      }
    }
    // Reached when no item reports an error of its own; dispatch's exception goes on unchanged.
    throw;
  }
}

}  // namespace zeltcli
