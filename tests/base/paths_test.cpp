/*
 * Checks the path helpers as operations on text, with expected results that follow Go's
 * path/filepath for slash-separated paths. CleanPath defines the normal form, and the other tests
 * largely expect results in that form. AbsPath is the one that brings in process state, the
 * working folder. RelPath can fail, so its table also carries error rows.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvo::base {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// The reference table of lexical cleaning: each rule alone and combined, rooted and relative.
TEST(CleanPath, MatchesGoTable) {
  // A ".." removes the name before it, vanishes at the root, and is kept when a relative path has
  // nothing left to remove. In "a/../b:/../../c" the first two cancel a and b:, the third stays,
  // and the result is "../c". Three dots are an ordinary name, and an empty path becomes ".".
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../..", ".."},
      {"a//b/./c/", "a/b/c"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/.b", "..a/.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
    // Cleaning an already clean path must change nothing, so each expected value is fed back in.
    EXPECT_EQ(CleanPath(c.want), c.want) << "clean is idempotent for: " << c.want;
  }
}

TEST(JoinPath, MatchesGoJoin) {
  // Empty elements are skipped before joining, and if nothing is left the result is empty, not the
  // "." that CleanPath gives for an empty path.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "", "", ""), "");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/", ""), "/");
  // A leading slash on a later element does not restart the path at the root.
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("//", "a"), "/a");
  EXPECT_EQ(JoinPath("/", "a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("a", "", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b", "../c", "d"), "a/c/d");
  EXPECT_EQ(JoinPath("", "", "", "x/"), "x");
}

TEST(BaseName, MatchesGoBase) {
  // Trailing slashes are dropped before the last element is taken. An empty path gives "." and a
  // path of slashes alone gives "/".
  const std::vector<Case> cases = {
      {"", "."},       {".", "."},     {"/.", "."},         {"/", "/"},        {"////", "/"},
      {"x/", "x"},     {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << "in: " << c.in;
}

TEST(DirName, MatchesGoDir) {
  // The cut is made at the last slash, trailing or not, so "x/" gives "x" here as well as in
  // BaseName.
  const std::vector<Case> cases = {
      {"", "."},         {".", "."},         {"/.", "/"},        {"/", "/"},
      {"////", "/"},     {"/foo", "/"},      {"x/", "x"},        {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.in), c.want) << "in: " << c.in;
}

TEST(Ext, MatchesGoExt) {
  // Only the last element is searched, from its last dot on: the dot in "a.dir/b" does not count,
  // and ".hidden" is all extension.
  const std::vector<Case> cases = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},     {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {"", ""},              {"IMG_1.JPG", ".JPG"}, {".hidden", ".hidden"},
      {"name.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(Ext(c.in), c.want) << "in: " << c.in;
}

TEST(IsSafePathComponent, RejectsAnythingThatLeavesTheFolder) {
  struct Safe {
    std::string name;
    bool want;
  };
  // The NUL row needs its explicit length of 3; built from the bare literal, the string would stop
  // at "a" and be accepted. A backslash is refused as well as a slash, while "..." is an ordinary
  // name.
  const std::vector<Safe> cases = {
      {"Pixel 8", true},   {"album-2024", true}, {"...", true},         {".hidden", true},
      {"", false},         {".", false},         {"..", false},         {"a/b", false},
      {"/", false},        {"a\\b", false},      {std::string("a\0b", 3), false},
      {"../x", false},
  };
  for (const Safe& c : cases) EXPECT_EQ(IsSafePathComponent(c.name), c.want) << "name: " << c.name;
}

TEST(IsWithin, ComparesCleanedPaths) {
  EXPECT_TRUE(IsWithin("/data/photos", "/data/photos"));
  EXPECT_TRUE(IsWithin("/data/photos", "/data/photos/2024/a.jpg"));
  EXPECT_TRUE(IsWithin("/data/photos/", "/data//photos/./x"));
  // A shared text prefix is not enough; the match has to end at a slash or at the end of the path.
  EXPECT_FALSE(IsWithin("/data/photos", "/data/photos2/x"));
  // Cleaning comes first and turns this into /data/secret, which is outside.
  EXPECT_FALSE(IsWithin("/data/photos", "/data/photos/../secret"));
  EXPECT_FALSE(IsWithin("/data/photos", "/data"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
  // A rooted and a relative path are never matched, since the answer would depend on the working
  // folder.
  EXPECT_FALSE(IsWithin("/data", "data/x"));
  EXPECT_TRUE(IsWithin(".", "a/b"));
  EXPECT_FALSE(IsWithin(".", "../a"));
  EXPECT_FALSE(IsWithin("a", "a/../../b"));
}

TEST(AbsPath, CleansAbsoluteAndJoinsRelativeToWorkingFolder) {
  EXPECT_EQ(*AbsPath("/x//Trip/./a/.."), "/x/Trip");
  EXPECT_EQ(*AbsPath("/"), "/");
  // The expected values are built from the real working folder, so the test holds wherever it is
  // started.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("a/b/../c"), JoinPath(cwd, "a/c"));
  EXPECT_EQ(*AbsPath(""), CleanPath(cwd));
}

TEST(RelPath, MatchesLexicalTable) {
  // Each input is "base|target", and the result leads from base to target. Comparison goes by
  // whole elements: from ab/cd to ab/cde is "../cde" despite the common letters. From a/b/c to
  // a/c/d only a is shared, so two steps up are followed by c/d.
  const std::vector<Case> cases = {
      {"a/b|a/b", "."}, {"a/b/.|a/b", "."}, {"a/b|a/b/.", "."}, {"./a/b|a/b", "."}, {"a/b|./a/b", "."},
      {"ab/cd|ab/cde", "../cde"}, {"ab/cd|ab/c", "../c"}, {"a/b|a/b/c/d", "c/d"}, {"a/b|a/b/../c", "../c"},
      {"a/b/../c|a/b", "../b"}, {"a/b/c|a/c/d", "../../c/d"}, {"a/b|c/d", "../../c/d"},
      {"a/b/c/d|a/b", "../.."}, {"a/b/c/d|a/b/", "../.."}, {"a/b/c/d/|a/b", "../.."},
      {"../../a/b|../../a/b/c/d", "c/d"}, {"/a/b|/a/b", "."}, {"/a/b/.|/a/b", "."},
      {"/ab/cd|/ab/cde", "../cde"}, {"/a/b|/a/b/c/d", "c/d"}, {"/a/b/../c|/a/b", "../b"},
      {"/a/b/c|/a/c/d", "../../c/d"}, {"/a/b|/c/d", "../../c/d"}, {"/a/b/c/d/|/a/b/", "../.."},
      {"/../../a/b|/../../a/b/c/d", "c/d"}, {"/|/x/Trip", "x/Trip"}, {".|a/b", "a/b"}, {".|..", ".."},
      // Not answerable without the file system, or mixing rooted and relative paths.
      {"..|.", "err"}, {"..|a", "err"}, {"../..|..", "err"}, {"a|/a", "err"}, {"/a|a", "err"},
  };
  for (const auto& c : cases) {
    const size_t bar = c.in.find('|');
    const std::string base = c.in.substr(0, bar);
    const std::string targ = c.in.substr(bar + 1);
    auto got = RelPath(base, targ);
    if (c.want == "err") {
      ASSERT_FALSE(got) << c.in;
      // The message repeats both arguments as given, the target first.
      EXPECT_EQ(got.error().message(), "Rel: can't make " + targ + " relative to " + base);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tolvo::base
