// The names of an uploaded file: the phone's name as the desktop keeps it, and the stored
// name of a new upload ("IMG_0001.jpg" -> "IMG_0001_<Unix nanoseconds>.jpg"). Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::app::server::phone {

// The longest file name the file systems of the library take.
inline constexpr size_t kMaxStoredNameBytes = 255;

// The phone's file name as kept: its last path element (after the last "/" or "\") with
// NUL and every other control byte removed.
std::string cleanPhoneFileName(std::string_view raw);

// "%s_%d%s" of the name's stem, nanos and extension (from the last "." on, possibly empty),
// kept within kMaxStoredNameBytes by shortening the stem at a character boundary; an
// extension too long to leave room for "_" and the time counts as part of the stem.
std::string storedUploadName(std::string_view phoneName, int64_t unixNanos);

}  // namespace tolvo::app::server::phone
