// Text helpers with Go's semantics where the system's texts depend on them. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

// Go's strings.TrimSpace: drops leading and trailing Unicode white space (ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// ASCII lower/upper case (Go's strings.ToLower on the ASCII range; other bytes unchanged).
std::string ToLowerASCII(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view s, std::string_view sub);  // ASCII case-insensitive
bool EqualFold(std::string_view a, std::string_view b);       // ASCII case-insensitive

// Go's strings.Split: "" splits into {""}; an empty separator is not supported.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Replaces every invalid UTF-8 sequence with U+FFFD, as Go's strings.ToValidUTF8 would with
// "\uFFFD" (each maximal invalid run of bytes becomes one replacement per invalid byte, as
// Go's range loop decodes them).
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

}  // namespace tolvo::base
