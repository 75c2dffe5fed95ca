#ifndef ZELT_TESTS_EXPECT_ERROR_H
#define ZELT_TESTS_EXPECT_ERROR_H

#include <gtest/gtest.h>

#include <string>

// Expects f() to raise an error of class E whose text is text.
template <typename E, typename F>
void expectError(F f, const std::string &text)
{
  try {
    f();
    ADD_FAILURE() << "expected error \"" << text << "\"";
  } catch (E &e) {
    EXPECT_EQ(text, e.getInfo());
  }
}

#endif
