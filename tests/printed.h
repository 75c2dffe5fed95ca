#ifndef ZELT_TESTS_PRINTED_H
#define ZELT_TESTS_PRINTED_H

// What a dump or report writes into a FILE*, as a string.

#include <stdio.h>
#include <stdlib.h>

#include <string>

template <typename Print>
std::string printed(Print print)
{
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  print(f);
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

#endif
