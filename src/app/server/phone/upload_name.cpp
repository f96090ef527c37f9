/*
 * Turns the name a phone sends into names fit for the desktop: cleanPhoneFileName strips folders
 * and control bytes, and storedUploadName puts the upload time between stem and extension.
 */
#include "app/server/phone/upload_name.h"

#include <fmt/format.h>

namespace tolvo::app::server::phone {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// s cut to at most n bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharBoundary(std::string_view s, size_t n) {
  // Past this return s[n] exists, so the loop may read it; "é" (two bytes) cut at n = 1 becomes
  // empty.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string cleanPhoneFileName(std::string_view raw) {
  size_t sep = raw.find_last_of("/\\");
  if (sep != std::string_view::npos) raw.remove_prefix(sep + 1);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (!isControl(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

std::string storedUploadName(std::string_view phoneName, int64_t unixNanos) {
  const std::string suffix = fmt::format("_{}", unixNanos);
  size_t dot = phoneName.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? phoneName : phoneName.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : phoneName.substr(dot);
  if (suffix.size() + ext.size() > kMaxStoredNameBytes) {
    stem = phoneName;  // no real media extension is this long
    ext = {};
  }
  // The check above keeps this subtraction from wrapping: "_1700000000000000000" (20 bytes) and
  // ".jpg" leave 231 bytes for the stem.
  stem = cutAtCharBoundary(stem, kMaxStoredNameBytes - suffix.size() - ext.size());
  return fmt::format("{}{}{}", stem, suffix, ext);
}

}  // namespace tolvo::app::server::phone
