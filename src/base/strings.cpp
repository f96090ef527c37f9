/*
 * Text and byte helpers, most of them built around one strict UTF-8 decoder: trimming, the
 * empty-separator split, repair and validation walk a string by calling DecodeRune and dropping
 * the bytes it reports. It reports at least one byte for non-empty input, so those loops end. An
 * invalid byte shows as kRuneError with size 1, while a real U+FFFD in the text has size 3, so
 * both fields are needed to tell them apart. The case-folding, hex, Base64 and HTML helpers work
 * on single bytes and do not decode. No state is kept between calls.
 */
#include "base/strings.h"

#include <cstdint>

namespace tolvo::base {
namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

char ToLowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The rune ending s when s ends with a complete valid sequence, else {kRuneError, 1}:
// TrimSpace only needs to recognise valid spaces.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A sequence has at most four bytes, so the walk back over continuation bytes stops three before
  // the last one, however long the run of them is.
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && IsContinuation(static_cast<uint8_t>(s[start]))) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // The sequence found must reach exactly to the end of s. For "a\x80" the walk stops at 'a',
  // which covers one of the two bytes, so the stray byte is reported as invalid and not as 'a'.
  if (start + r.size != s.size()) return {kRuneError, 1};
  return r;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead byte: length and the allowed range of the second byte (the well-formed UTF-8 table), which
  // rules out overlong forms, surrogates and values above U+10FFFF.
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // 0xC0 and 0xC1 end in the error branch: they could only start two-byte forms of values below
  // 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F;
    // E0 followed by 80..9F would give a value below 0x800, and ED followed by A0..BF one from
    // 0xD800 to 0xDFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Checked before later bytes are read. A truncated sequence costs one byte only; its remaining
  // continuation bytes then fail one at a time as lead bytes.
  if (s.size() < len) return {kRuneError, 1};
  const auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch and comes
  // out as EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // kRuneError is not a space, so an invalid byte stops the trimming and stays in the text.
    if (!IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    DecodedRune r = DecodeLastRune(s);
    if (!IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return std::string(s);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerByte(c);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerByte(a[i]) != ToLowerByte(b[i])) return false;
  }
  return true;
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  // An empty sub is found at once, even in an empty s, because the loop still runs for i = 0.
  if (sub.size() > s.size()) return false;
  for (size_t i = 0; i + sub.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, sub.size()), sub)) return true;
  }
  return false;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    while (!s.empty()) {
      const size_t n = DecodeRune(s).size;
      parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return parts;
  }
  size_t start = 0;
  for (size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, start)) {
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest is added even when empty, so "a,b," split at "," gives "a", "b" and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a negative char, 0xab would index outside kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==" ("M" becomes "TQ=="), two give three and "="
  // ("Ma" becomes "TWE=").
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace tolvo::base
