// Text formatting that reproduces the Go runtime's forms byte for byte, for the system's
// log lines, errors and wire texts that peers and stored files rely on. Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

// Go's strconv.Quote (the %q verb of a string): double quotes, \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 bytes as \xNN, printable runes as they are,
// non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String (the %v of a duration): "0s", "250ms", "1.5s", "1m30s",
// "2m0s", "1h0m0s", "1.234µs", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's %v of a list of texts: "[a b]", "[]" for an empty list.
std::string FormatList(const std::vector<std::string>& items);

// Go's strconv.FormatFloat(f, 'g', -1, 64) (the %v of a float64): shortest round-trip
// digits, exponent form when the decimal exponent is < -4 or >= 6 (Go uses precision 6 for
// that choice in its shortest mode): "100000", "1e+06", "1.23456789e+08", "0.0001",
// "1e-05"; "+Inf", "-Inf", "NaN".
std::string FormatFloatG(double f);

// Go's strconv.FormatFloat(f, fmt, -1, 64) for fmt 'e', 'f' or 'g': shortest round-trip
// digits in that form ("1e+21", "123456789", "-0").
std::string FormatFloat(double f, char fmt);

// Go's fmt.Sscanf(s, "%d", &n): leading white space other than a line end is skipped
// (Sscanf refuses a newline before the number), then one optional sign and decimal digits
// up to the first non-digit; text after the number is ignored. No digits, a leading line
// end or an overflow of int64 gives nullopt.
std::optional<int64_t> ParseLeadingInt(std::string_view s);

}  // namespace tolvo::base
