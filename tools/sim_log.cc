/*
 * Appends labelled hex lines to one file that several threads may share; until open succeeds f_
 * stays null and both write methods do nothing.
 */
#include "sim_log.h"

#include <errno.h>
#include <string.h>

#include <stdexcept>

DatagramLog::~DatagramLog()
{
  if (f_)
    fclose(f_);
}

void DatagramLog::open(const std::string &path)
{
  f_ = fopen(path.c_str(), "ae");
  if (!f_)
    throw std::runtime_error("cannot open the log " + path + ": " + strerror(errno));
}

void DatagramLog::write(bool tx, const char *kind, const uint8_t *bytes, size_t n)
{
  if (!f_)
    return;
  std::string label = std::string(tx ? "tx " : "rx ") + kind;
  writeLine(label.c_str(), bytes, n);
}

void DatagramLog::writeLine(const char *label, const uint8_t *bytes, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  if (!f_)
    return;
  // Held for the whole line, which is built from many separate stdio calls.
  std::lock_guard<std::mutex> g(m_);
  fputs(label, f_);
  putc(' ', f_);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0xa5 is written as a5.
    putc(digits[bytes[i] >> 4], f_);
    putc(digits[bytes[i] & 15], f_);
  }
  putc('\n', f_);
  fflush(f_);
}
