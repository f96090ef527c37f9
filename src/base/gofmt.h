// Text formatting for the system's log lines, errors and wire texts, byte for byte as the
// phone, the page and the stored files compare them. The forms are the Go formats (the %q
// and %v verbs, Sscanf's %d) that the phone and the existing stored files were written with,
// since those define the wire format. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

// The %q form of a text: double quotes, \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 bytes as \xNN, printable runes as they are,
// non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// The %v form of a duration: "0s", "250ms", "1.5s", "1m30s",
// "2m0s", "1h0m0s", "1.234µs", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The %v form of a list of texts: "[a b]", "[]" for an empty list.
std::string FormatList(const std::vector<std::string>& items);

// The %v form of a double: shortest round-trip digits, exponent form when the decimal
// exponent is < -4 or >= 6 (the shortest form decides at 6 whatever the number of digits):
// "100000", "1e+06", "1.23456789e+08", "0.0001",
// "1e-05"; "+Inf", "-Inf", "NaN".
std::string FormatFloatG(double f);

// The shortest round-trip digits of f in the form fmt, 'e', 'f' or 'g' (the last as
// FormatFloatG) ("1e+21", "123456789", "-0").
std::string FormatFloat(double f, char fmt);

// The leading integer of s as the %d verb scans it: leading white space other than a line
// end is skipped (a newline before the number is refused), then one optional sign and
// decimal digits up to the first non-digit; text after the number is ignored. No digits, a
// leading line end or an overflow of int64 gives nullopt.
std::optional<int64_t> ParseLeadingInt(std::string_view s);

}  // namespace tolvo::base
