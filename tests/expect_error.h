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
    EXPECT_EQ(e.getInfo(), text);
  }
}

// Expects f() to raise an error of class E and hands it to check(e), for
// errors that carry more than their text (a status, say).
template <typename E, typename F, typename Check>
void expectErrorThat(F f, Check check)
{
  try {
    f();
    ADD_FAILURE() << "expected an error";
  } catch (E &e) {
    check(e);
  }
}

#endif
