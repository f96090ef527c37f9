// The media kinds by extension, one fixed set used by the re-sync, the statistics and the
// album scan. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace tolvo::base {

// True for ".mp4", ".mov", ".avi", ".mkv", ".webm" in any letter case (extension with dot).
bool isVideo(std::string_view ext);
// True for ".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic" in any letter case.
bool isPhotoExt(std::string_view ext);
// True for any of the eleven media extensions, in any letter case.
bool isMediaExt(std::string_view ext);

}  // namespace tolvo::base
