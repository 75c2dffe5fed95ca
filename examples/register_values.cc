// Backs a register block with process memory and reads and writes its
// registers through paths: byte order, bit fields, sign extension, arrays.
#include <inttypes.h>
#include <stdio.h>

#include "zelt_api_builder.h"
#include "zelt_api_user.h"

static void printBytes(const char *what, const uint8_t *p, unsigned n)
{
  printf("%-34s", what);
  for (unsigned i = 0; i < n; ++i)
    printf(" %02x", p[i]);
  printf("\n");
}

int main()
{
  // A big-endian register block backed by a 0x100-byte memory.
  MemDev board = IMemDev::create("board", 0x100);
  MMIODev regs = IMMIODev::create("regs", 0x100, BE);
  regs->addAtAddress(IIntField::create("id", 32, false, 0, IIntField::RO), 0x00);
  regs->addAtAddress(IIntField::create("status", 32), 0x10, 4);  // 4 words
  // Four signed 12-bit values, each starting at bit 4 of a 2-byte slot.
  IntField gain = IIntField::IBuilder::create()->sizeBits(12)->lsBit(4)->isSigned(true)->build("gain");
  regs->addAtAddress(gain, 0x20, 4);
  board->addAtAddress(regs);
  IDev::getRootDev()->addAtAddress(board);

  ScalVal status = IScalVal::create(IPath::create("/board/regs/status"));
  uint32_t words[4] = {0x12345678, 0xcafe, 0, 0xffffffff};
  status->setVal(words, 4);
  printBytes("status[0-3] in memory (big-endian):", board->getBufp() + 0x10, 16);

  uint64_t one;
  IScalVal_RO::create(IPath::create("/board/regs/status[1]"))->getVal(&one, 1);
  printf("%-34s 0x%" PRIx64 "\n", "status[1] read back:", one);

  ScalVal gains = IScalVal::create(IPath::create("/board/regs/gain"));
  gains->setVal(static_cast<uint64_t>(-3));  // one value for every element
  IndexRange second(1);
  gains->setVal(static_cast<uint64_t>(0x7ff), &second);
  uint16_t g[4];
  gains->getVal(g, 4);
  printf("%-34s %d %d %d %d\n", "gain[0-3] (signed 12 bits):", (int16_t)g[0], (int16_t)g[1], (int16_t)g[2],
         (int16_t)g[3]);
  printBytes("gain slots in memory:", board->getBufp() + 0x20, 8);

  CString text[4];
  gains->getVal(text, 4);
  printf("%-34s %s\n", "gain[0] as text:", text[0]->c_str());

  try {
    IScalVal::create(IPath::create("/board/regs/id"));
  } catch (InterfaceNotImplementedError &e) {
    printf("%-34s refused: %s\n", "IScalVal::create(/board/regs/id):", e.getInfo().c_str());
  }
  return 0;
}
