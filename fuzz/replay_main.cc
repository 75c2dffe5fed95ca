// Runs a fuzz target's entry point once for every file in the directories
// (or on the files) named on the command line: the seed corpus and the
// inputs that once found a fault are replayed by the normal test suite,
// built with any compiler and without the fuzzing engine.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static std::vector<fs::path> inputsOf(const fs::path &p)
{
  std::vector<fs::path> files;
  if (fs::is_directory(p)) {
    for (const fs::directory_entry &e : fs::directory_iterator(p))
      if (e.is_regular_file())
        files.push_back(e.path());
  } else if (fs::exists(p)) {
    files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

int main(int argc, char **argv)
{
  unsigned n = 0;
  for (int i = 1; i < argc; ++i)
    for (const fs::path &f : inputsOf(argv[i])) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++n;
    }
  printf("replayed %u inputs\n", n);
  return n ? 0 : 1;
}
