// Text to register value on arbitrary text, for fields of several layouts:
// a text is either refused, leaving memory untouched (ConversionError for no
// number, InvalidArgError for a number the field cannot hold), or written;
// the value then read back as text writes the same bits again.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"

namespace {

const uint64_t MEM_SIZE = 0x100;

struct Board {
  MemDev mem = IMemDev::create("mem", MEM_SIZE);
  std::vector<ScalVal> vals;

  Board()
  {
    MMIODev regs = IMMIODev::create("regs", MEM_SIZE, BE);
    regs->addAtAddress(IIntField::create("u32", 32), 0x00, 2);
    regs->addAtAddress(IIntField::create("s64", 64, true), 0x10);
    regs->addAtAddress(IIntField::create("u64", 64, false), 0x18);
    // Twelve bits from bit 4 up fill bits 4 to 15 of a 16-bit word, so bits 0 to 3 lie outside the
    // value, yet the comparisons of the whole image cover them too.
    regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true)->build("s12"), 0x20, 3);
    regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(1)->lsBit(7)->build("bit"), 0x30);
    regs->addAtAddress(IIntField::IBuilder::create()->sizeBits(48)->wordSwap(2)->isSigned(true)->build("sw48"), 0x40);
    mem->addAtAddress(regs);
    for (const char *name : {"regs/u32", "regs/s64", "regs/u64", "regs/s12", "regs/bit", "regs/sw48"})
      vals.push_back(IScalVal::create(mem->findByName(name)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Board board;
  if (size < 1)
    return 0;
  ScalVal v = board.vals[data[0] % board.vals.size()];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const uint8_t *image = board.mem->getBufp();
  std::vector<uint8_t> before(image, image + MEM_SIZE);
  try {
    v->setVal(text.c_str());
  } catch (ConversionError &) {
    if (memcmp(before.data(), image, MEM_SIZE))
      abort();
    return 0;
  } catch (InvalidArgError &) {
    if (memcmp(before.data(), image, MEM_SIZE))
      abort();
    return 0;
  }
  std::vector<CString> back(v->getNelms());
  v->getVal(back.data(), static_cast<unsigned>(back.size()));
  std::vector<uint8_t> written(image, image + MEM_SIZE);
  v->setVal(back[0]->c_str());
  if (memcmp(written.data(), image, MEM_SIZE))
    abort();
  return 0;
}
