// The fixed media extension sets. Matching ignores ASCII letter case, as file names from
// phones and cameras come as ".JPG" as often as ".jpg".
#include "base/media.h"

#include <array>

namespace tolvo::base {
namespace {

constexpr std::array<std::string_view, 6> kPhotoExts = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic"};
constexpr std::array<std::string_view, 5> kVideoExts = {".mp4", ".mov", ".avi", ".mkv", ".webm"};

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ext equals the lower-case want, ignoring ASCII case in ext.
bool SameFold(std::string_view ext, std::string_view want) {
  if (ext.size() != want.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    if (LowerASCII(ext[i]) != want[i]) return false;
  }
  return true;
}

template <size_t N>
bool InSet(std::string_view ext, const std::array<std::string_view, N>& set) {
  for (std::string_view want : set) {
    if (SameFold(ext, want)) return true;
  }
  return false;
}

}  // namespace

bool isVideo(std::string_view ext) { return InSet(ext, kVideoExts); }

bool isPhotoExt(std::string_view ext) { return InSet(ext, kPhotoExts); }

bool isMediaExt(std::string_view ext) { return isPhotoExt(ext) || isVideo(ext); }

}  // namespace tolvo::base
