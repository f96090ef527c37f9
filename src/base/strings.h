// Text helpers. Trimming, splitting and UTF-8 handling follow the Go semantics that the
// phone and the existing stored files were written with, since the system's texts depend on
// them. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::base {

// Drops leading and trailing Unicode white space (ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// ASCII lower case: A..Z only, every other byte (UTF-8 included) unchanged.
std::string ToLowerASCII(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view s, std::string_view sub);  // ASCII case-insensitive
bool EqualFold(std::string_view a, std::string_view b);       // ASCII case-insensitive

// Splits at every sep: "" splits into {""}; an empty separator splits after each UTF-8
// sequence (each invalid byte on its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Two lower-case hex digits per byte ("\x01\xab" gives "01ab"): digests, ids, dumps.
std::string HexLower(std::string_view bytes);
inline std::string HexLower(std::span<const unsigned char> bytes) {
  return HexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Text made safe inside HTML: the five characters that can change markup become "&lt;",
// "&gt;", "&amp;", "&#39;" and "&#34;" (the status page and redirect bodies carry exactly
// these escapes); every other byte stays as it is.
std::string EscapeHTML(std::string_view s);

// The standard Base64 alphabet with "=" padding: data URLs of inlined images.
std::string Base64(std::string_view bytes);

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD, one
// replacement per such byte, as the JSON writer and the stored texts have them ("\xe3\x80"
// gives two); a run of invalid bytes is not folded into one.
std::string ToValidUTF8(std::string_view s);
// Well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequences.
bool IsValidUTF8(std::string_view s);

// One decoded rune and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
// Decodes the first rune of s: an invalid or truncated sequence gives {kRuneError, 1},
// an empty s gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (a surrogate or a value above U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Unicode white space: the ASCII blanks \t \n \v \f \r and space, U+0085, U+00A0 and the
// other White_Space runes listed at TrimSpace.
bool IsSpaceRune(char32_t r);

}  // namespace tolvo::base
