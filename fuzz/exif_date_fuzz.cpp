// The EXIF reader behind a photo's capture date and orientation, over JPEG data or a bare
// EXIF block as a phone's file may carry it (any byte order, offsets pointing anywhere,
// dates and offsets of any text).
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "imaging/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tolvo::imaging::ExifDateTaken(bytes);
  int orientation = tolvo::imaging::ExifOrientation(bytes);
  if (orientation < 1 || orientation > 8) std::abort();
  return 0;
}
