// JPEG and PNG decoding as the previews, the face index and the search read a phone's
// photos: the format told by the bytes, DCT scaling to a short side, EXIF orientation
// turned or reported, and the pixel cap. Input: one byte of options, then the file. The cap
// here is 4 megapixels and the fuzz run limits single allocations to 64 MiB, so a
// file that declares a larger size and is not refused before its pixels are allocated
// fails the run.
#include <cstdlib>
#include <string_view>

#include "fuzz_input.h"
#include "imaging/codec.h"
#include "imaging/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  tolvo::fuzz::Input in(data, size);
  uint8_t opts = in.Byte();
  std::string_view file = in.rest();

  tolvo::imaging::DecodeOptions options;
  options.maxPixels = 4'000'000;
  options.applyOrientation = (opts & 1) == 0;
  static constexpr int kShortSides[] = {0, 0, 16, 48, 160, 360, 480, 1};
  options.minShortSide = kShortSides[(opts >> 1) & 7];

  (void)tolvo::imaging::DetectFormat(file);
  int orientation = tolvo::imaging::ExifOrientation(file);
  if (orientation < 1 || orientation > 8) std::abort();
  auto decoded = tolvo::imaging::Decode(file, options);
  if (!decoded) return 0;
  const auto& img = decoded->image;
  if (img.width <= 0 || img.height <= 0) std::abort();
  if (img.pix.size() != static_cast<size_t>(img.width) * img.height * 4) std::abort();
  if (static_cast<int64_t>(decoded->fullWidth) * decoded->fullHeight > options.maxPixels) std::abort();
  if (decoded->orientation < 1 || decoded->orientation > 8) std::abort();
  return 0;
}
