/*
 * Tests how errors carry a text and an optional sentinel through wrapping and joining, and how
 * errno values turn into text. Callers test the sentinel with Is, so it has to survive while the
 * message grows around it.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

constexpr ErrorId kErrTest{"test sentinel"};
constexpr ErrorId kErrOther{"other sentinel"};

TEST(ErrorTest, WrapKeepsIdentityAndPrefixesText) {
  Error wrapped = Wrap("write .source: ", Error(kErrTest));
  EXPECT_EQ(wrapped.message(), "write .source: test sentinel");
  EXPECT_TRUE(wrapped.Is(kErrTest));
  // Wrapping adds no identity: an error made from plain text matches no sentinel afterwards.
  EXPECT_FALSE(Wrap("x: ", Error("plain")).Is(kErrTest));
}

TEST(ErrorTest, JoinPutsLineEndsBetweenTextsAndKeepsFirstSentinel) {
  // The first error has no sentinel, so the search moves on to kErrOther. The later kErrTest
  // survives in the text only, and Is no longer finds it.
  Error joined = Join({Error("first"), Error(kErrOther), Error(kErrTest)});
  EXPECT_EQ(joined.message(), "first\nother sentinel\ntest sentinel");
  EXPECT_TRUE(joined.Is(kErrOther));
  EXPECT_FALSE(joined.Is(kErrTest));

  EXPECT_EQ(Join({Error("only")}).message(), "only");
  Error empty = Join({});
  EXPECT_EQ(empty.message(), "");
  EXPECT_EQ(empty.id(), nullptr);
}

TEST(ErrorTest, ErrnoTextMatchesGoSyscallTexts) {
  struct Case {
    int err;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EPERM, "operation not permitted"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOTEMPTY, "directory not empty"},
      {ENOSPC, "no space left on device"},
      {EIO, "input/output error"},
      {ECONNREFUSED, "connection refused"},
      {EAGAIN, "resource temporarily unavailable"},
      {EDOTDOT, "RFS specific error"},  // an acronym keeps its capitals
      {0, "errno 0"},
      {9999, "errno 9999"},
  };
  // Numbers without a system text, here 0 and 9999, fall back to the word errno and the number.
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace tolvo::base
