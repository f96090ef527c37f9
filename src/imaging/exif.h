// Reading the two EXIF facts the system uses from a photo's bytes: its orientation and its
// capture date. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo::imaging {

// The EXIF orientation (1..8) of JPEG data or of a bare EXIF block ("Exif\0\0..."); 1 when
// the data carries none or an invalid one.
int ExifOrientation(std::string_view data);

// The capture date as Unix seconds: the tag DateTimeOriginal, else DateTime, written
// "YYYY:MM:DD HH:MM:SS" (trailing NUL bytes ignored) and read in the local time zone unless
// OffsetTimeOriginal (for DateTimeOriginal) or OffsetTime names the offset. Nothing when the
// data has no EXIF block, no such tag, or a value that does not parse.
std::optional<int64_t> ExifDateTaken(std::string_view data);

}  // namespace tolvo::imaging
