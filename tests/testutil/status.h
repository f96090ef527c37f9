// Checks of base::Status and base::Result values in tests. ASSERT_OK stops the test on an
// error and EXPECT_OK records it and goes on; both print the error's text. Get and
// ErrorText read a Result inside a check.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const auto& r_ = (expr);                             \
    ASSERT_TRUE(r_) << (r_ ? "" : r_.error().message()); \
  } while (0)
#define EXPECT_OK(expr)                                  \
  do {                                                   \
    const auto& r_ = (expr);                             \
    EXPECT_TRUE(r_) << (r_ ? "" : r_.error().message()); \
  } while (0)

namespace tolvo::testutil {

// The value of r, or a test failure and T{} when r is an error.
template <typename T>
T Get(const base::Result<T>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return *r;
}

// The error's text, or "<no error>" when r holds a value.
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().message();
}

}  // namespace tolvo::testutil
