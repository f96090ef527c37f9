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

// Go's strconv.FormatFloat(f, 'g', -1, 64) (the %v of a float64): shortest digits,
// exponent form for exponents < -4 or >= 21 ("1e+21", "1e-05").
std::string FormatFloatG(double f);

// Go's fmt.Sscanf(s, "%d", &n): leading blanks and one sign allowed, digits read up to the
// first non-digit, text after the number ignored. No digits or an overflow gives nullopt.
std::optional<int64_t> ParseLeadingInt(std::string_view s);

}  // namespace tolvo::base
