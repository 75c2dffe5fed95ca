// The description loader fed arbitrary YAML: a load either raises
// DescriptionError or builds a hierarchy whose written description loads
// into a hierarchy that writes the same description again. Every network
// device is pointed at loopback, so that nothing leaves the machine.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "zelt_buf.h"
#include "zelt_description.h"
#include "zelt_error.h"
#include "zelt_obj_cnt.h"

// Sizes of many MiB are legitimate but would spend the fuzzer's memory on
// zeroing device memory: inputs with numbers of more than 7 digits are left
// out.
static bool hasHugeNumber(const std::string &text)
{
  size_t run = 0;
  for (char c : text) {
    run = isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 7)
      return true;
  }
  return false;
}

// The buffer pools of network stacks hold their free nodes through packed
// (tagged) pointers, which LeakSanitizer cannot follow: it would report
// pooled buffers as lost. The target checks instead, with the library's own
// counters, that every input leaves no object and no buffer behind.
extern "C" const char *__asan_default_options()
{
  return "detect_leaks=0";
}

static void checkBalance(uint32_t objects, unsigned bufs)
{
  if (ZeltObjCounter::getSum() != objects || IBuf::numBufsInUse() != bufs) {
    ZeltObjCounter::report();
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  if (hasHugeNumber(text))
    return 0;
  const uint32_t objects = ZeltObjCounter::getSum();
  const unsigned bufs = IBuf::numBufsInUse();
  DescriptionOptions loopback;
  loopback.addresses["*"] = "127.0.0.1";
  // Inputs that multiply their entries are refused at a tenth of the
  // default, so that each costs the fuzzer little time.
  loopback.maxEntries = DescriptionOptions::DFLT_MAX_ENTRIES / 10;
  std::string written;
  try {
    Dev top = loadDescriptionText(text, "<fuzz>", loopback);
    written = writeDescription(top);
  } catch (DescriptionError &) {
    checkBalance(objects, bufs);
    return 0;
  }
  // The first hierarchy is gone (its stream ports are free again) before
  // its description is loaded.
  std::string again;
  try {
    again = writeDescription(loadDescriptionText(written, "<written>", loopback));
  } catch (DescriptionError &e) {
    fprintf(stderr, "a written description does not load: %s\n%s", e.getInfo().c_str(), written.c_str());
    abort();
  }
  if (again != written) {
    fprintf(stderr, "written twice, the descriptions differ:\n%s---\n%s", written.c_str(), again.c_str());
    abort();
  }
  checkBalance(objects, bufs);
  return 0;
}
