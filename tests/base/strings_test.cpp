/*
 * Checks the text helpers for trimming, splitting, ASCII case, UTF-8, hex, HTML escapes and
 * Base64. Inputs are byte strings that may hold broken UTF-8, and the cases fix what each helper
 * does with it: TrimSpace, Split and EscapeHTML pass such bytes on, ToValidUTF8 replaces them, and
 * DecodeRune reports them one byte at a time.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tolvo::base {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(StringsTest, TrimSpaceDropsUnicodeWhiteSpace) {
  // White space is recognised as whole characters, not bytes: U+00A0 is trimmed, but a lone 0xa0
  // byte is not that character and stays.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t\n abc \r\n", "abc"},
      {"a b", "a b"},
      {"\u00a0\u3000x\u2029", "x"},
      {"\u0085x\u0085", "x"},
      {"\u1680\u2000\u200ax\u202f\u205f\u2028", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\u180ex", "\u180ex"},              // nor the Mongolian vowel separator
      {"\x1c" "x", "\x1c" "x"},
      {"\xff" "a ", "\xff" "a"},
      {" a\xc2", "a\xc2"},                // a cut sequence stops the trim
      {" a\xa0", "a\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(StringsTest, SplitFollowsGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,c", ","), (V{"a", "b", "c"}));
  // Empty text still yields one empty piece, not an empty list.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a,", ","), (V{"a", ""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a--b--", "--"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("abc", "x"), (V{"abc"}));
  // An empty separator splits into characters: the two bytes of é stay together, and a broken byte
  // is a piece of its own.
  EXPECT_EQ(Split("aé\xff", ""), (V{"a", "é", "\xff"}));
  EXPECT_EQ(JoinStrings({"a", "b", ""}, ", "), "a, b, ");
  EXPECT_EQ(JoinStrings({}, ","), "");
}

TEST(StringsTest, AsciiCaseHelpers) {
  // Only ASCII letters change, so the bytes of Ä pass through untouched.
  EXPECT_EQ(ToLowerASCII("AbC-Ä"), "abc-Ä");
  EXPECT_TRUE(EqualFold("BasePath", "basepath"));
  EXPECT_FALSE(EqualFold("basePath", "basePat"));
  EXPECT_TRUE(ContainsFold("Hello World", "O w"));
  EXPECT_TRUE(ContainsFold("abc", ""));
  EXPECT_FALSE(ContainsFold("ab", "abc"));
  EXPECT_TRUE(HasPrefix("tolvo", "tol"));
  EXPECT_FALSE(HasPrefix("to", "tol"));
  EXPECT_TRUE(HasSuffix("a.json", ".json"));
}

TEST(StringsTest, ToValidUTF8ReplacesEachInvalidByte) {
  const std::string r = "\uFFFD";
  const Case cases[] = {
      {"abc é日\U0001F600", "abc é日\U0001F600"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe3\x80", r + r},                  // cut three-byte sequence
      {"\xe3\x80" "a", r + r + "a"},
      {"\xc0\xaf", r + r},                  // overlong '/'
      {"\xed\xa0\x80", r + r + r},          // encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\xbf", r + r},                  // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
    // Text is valid exactly when the repair leaves it unchanged, so the table needs no extra
    // column.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << Quote(c.in);
  }
  // These are the highest code point and the two neighbours of the surrogate range.
  EXPECT_TRUE(IsValidUTF8("\U0010FFFF\uD7FF\uE000"));
  EXPECT_TRUE(IsValidUTF8(std::string("\0", 1)));
}

TEST(StringsTest, DecodeRuneLikeGo) {
  struct DecodeCase {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The size separates the two error cases: 0 means no input is left, and 1 means a broken byte to
  // step over. The bytes f0 8f bf bf would encode U+FFFF in one byte too many, and f5 starts a
  // value above U+10FFFF.
  const DecodeCase cases[] = {
      {"", kRuneError, 0},       {"a", 'a', 1},
      {"é", 0xE9, 2},            {"\u20AC", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4}, {"\xe2\x82", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1}, {"\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
  std::string out;
  AppendRune(out, 0x1F600);
  // A surrogate has no UTF-8 form, so U+FFFD is appended instead.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\U0001F600\uFFFD");
}

TEST(StringsTest, HexAndHTMLEscapesKeepTheirBytes) {
  const Case hex[] = {
      {"", ""},
      {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"},
      {"Tolvo", "546f6c766f"},
  };
  for (const auto& c : hex) EXPECT_EQ(HexLower(c.in), c.want) << Quote(c.in);
  const unsigned char id[] = {0xde, 0xad, 0x0b, 0x07};
  EXPECT_EQ(HexLower(id), "dead0b07");

  // Quotes use the numeric forms &#34; and &#39;. Text that is already escaped is escaped again,
  // so a caller must apply this once only.
  const Case html[] = {
      {"", ""},
      {R"(<a href="x">Tom & Jerry's</a>)", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"/Bilder/Ünterwegs\t\xff", "/Bilder/Ünterwegs\t\xff"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : html) EXPECT_EQ(EscapeHTML(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace tolvo::base

namespace tolvo::base {
namespace {

TEST(Base64Test, PaddingAndAllBytes) {
  // Lengths of 1, 2 and 3 bytes need two, one and no padding signs. The bytes ff fe 00 split into
  // the six-bit values 63, 63, 56 and 0, which the standard alphabet writes as "//4A".
  const std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want);
}

}  // namespace
}  // namespace tolvo::base
