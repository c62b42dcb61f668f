/*
 * Checks the joined text and identity of wrapped errors, and both states of Result.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

TEST(Error, WrapKeepsCauseIdentityAndJoinsText) {
  const Error busy = Error::sentinel("capture busy");
  // Two layers deep, so the identity check has to walk past the first cause.
  Error wrapped = Error::wrap("ocr: ", Error::wrap("capture: ", busy));
  EXPECT_EQ(wrapped.message(), "ocr: capture: capture busy");
  EXPECT_TRUE(wrapped.is(busy));
  EXPECT_FALSE(wrapped.is(Error::sentinel("capture busy")));  // same text, other error
  EXPECT_EQ(wrapped.cause().cause().message(), "capture busy");
  Error with_output = Error::wrap("screencapture: ", busy, ": no display");
  EXPECT_EQ(with_output.message(), "screencapture: capture busy: no display");
  EXPECT_TRUE(with_output.is(busy));
  EXPECT_FALSE(Error());
  // Two empty errors match each other although neither has an instance to compare.
  EXPECT_TRUE(Error().is(Error()));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error("no");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
}

}  // namespace
}  // namespace quorvin
