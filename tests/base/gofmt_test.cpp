/*
 * Tests formatting and parsing helpers against the results Go gives for the same input: quoted
 * strings, durations, lists, floating point numbers and leading integers. Most tests are tables of
 * input and expected text, so a new edge case is one more row.
 */
#include "base/gofmt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

using std::chrono::nanoseconds;

// The input is a std::string and not a C string, so that a row can hold a zero byte by giving its
// length.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(GoFmtTest, QuoteMatchesStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Invalid UTF-8: each byte that starts no valid sequence on its own.
      {"\xff", R"("\xff")"},
      {"a\xe3\x80" "b", R"("a\xe3\x80b")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Printable runes stay as they are.
      {"é日本ß Ωж", "\"é日本ß Ωж\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"\U0001F600\U0001F44D\U0001F3FD", "\"\U0001F600\U0001F44D\U0001F3FD\""},
      {"\U0001FAE8", "\"\U0001FAE8\""},  // assigned in Unicode 15.0
      {"\uFFFD", "\"\uFFFD\""},          // a real replacement character is printable
      // Non-printable runes.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},    // private use
      {"\u0378", R"("\u0378")"},    // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Leading zero units are left out but later ones stay: 120s is 2m0s. Below one second the unit
// changes instead, so 1500ns is 1.5µs. The smallest int64 has no positive counterpart, so its last
// digits end in 808 where the largest value ends in 807.
TEST(GoFmtTest, FormatDurationMatchesGo) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1234567ns, "1.234567ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {1h, "1h0m0s"},
      {2min + 3004ms, "2m3.004s"},
      {1h + 2min + 3s + 1ns, "1h2m3.000000001s"},
      {100h, "100h0m0s"},
      {-5s, "-5s"},
      {-1500ns, "-1.5µs"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoFmtTest, FormatListIsSpaceSeparatedInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  // An empty item prints nothing, so this looks the same as an empty list; the text cannot be
  // turned back into the list.
  EXPECT_EQ(FormatList({""}), "[]");
  EXPECT_EQ(FormatList({"a", ""}), "[a ]");
}

// Prints the fewest digits that read back as the same double, so 0.1 + 0.2 needs seventeen.
// Decimal exponents from -4 to 5 are written plainly: 123456 and 0.0001 stay, while 1e6 becomes
// 1e+06 and 0.00001 becomes 1e-05. The exponent has at least two digits.
TEST(GoFmtTest, FormatFloatGMatchesShortestG) {
  struct Case {
    double f;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {383260575764816448.0, "3.8326057576481645e+17"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.f), c.want) << c.want;
}

// With a fixed format the size of the number no longer picks the notation: 1e21 is written out in
// full under f, and 0 gets an exponent under e.
TEST(GoFmtTest, FormatFloatEAndF) {
  EXPECT_EQ(FormatFloat(1e21, 'e'), "1e+21");
  EXPECT_EQ(FormatFloat(0, 'e'), "0e+00");
  EXPECT_EQ(FormatFloat(1.25e-7, 'e'), "1.25e-07");
  EXPECT_EQ(FormatFloat(1e21, 'f'), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(1.5e-7, 'f'), "0.00000015");
  EXPECT_EQ(FormatFloat(123456789, 'f'), "123456789");
  EXPECT_EQ(FormatFloat(-0.0, 'f'), "-0");
}

// Reading stops at the first character that is not a decimal digit, so 0x10 gives 0 and 1_000
// gives 1. Leading blanks are skipped, but a newline is not a blank, and a sign must stand
// directly before a digit. A value outside int64 gives no result; it is not clamped to the limit.
TEST(GoFmtTest, ParseLeadingIntMatchesSscanfD) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {" 42abc", 42},
      {"-7", -7},
      {"+3", 3},
      {"007", 7},
      {" \t 5", 5},
      {"\r5", 5},
      {"\u00a0" "12", 12},
      {"12 34", 12},
      {"0x10", 0},
      {"1_000", 1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"+-1", std::nullopt},
      {"\n5", std::nullopt},    // Sscanf does not take a newline for a blank
      {"\r\n5", std::nullopt},
      {"\xff" "5", std::nullopt},
  };
  // Quote makes control characters and broken bytes readable when a row fails.
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace tolvo::base
