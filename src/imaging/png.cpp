// PNG through libpng's simplified API: the header is read first so the pixel cap applies
// before the pixel buffer exists; every colour type comes out as 8-bit RGBA.
#include <png.h>

#include <utility>

#include <fmt/format.h>

#include "imaging/codec.h"
#include "imaging/formats.h"

namespace tolvo::imaging {
namespace {

// Frees libpng's state however the read or write ends.
class PngImage {
 public:
  PngImage() {
    img_.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&img_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  png_image* get() { return &img_; }
  png_image* operator->() { return &img_; }

 private:
  png_image img_{};
};

}  // namespace

namespace detail {

base::Result<Decoded> DecodePNG(std::string_view data, const DecodeOptions& opts, Image recycled) {
  PngImage png;
  if (!png_image_begin_read_from_memory(png.get(), data.data(), data.size())) {
    return base::Fail(fmt::format("png: invalid format: {}", png->message));
  }
  const int w = static_cast<int>(png->width), h = static_cast<int>(png->height);
  if (auto st = CheckPixelCap(png->width, png->height, opts.maxPixels); !st) return std::unexpected(st.error());
  png->format = PNG_FORMAT_RGBA;
  Decoded out{Reshape(std::move(recycled), w, h), "png", w, h};
  if (!png_image_finish_read(png.get(), nullptr, out.image.pix.data(), 0, nullptr)) {
    return base::Fail(fmt::format("png: invalid format: {}", png->message));
  }
  return out;
}

}  // namespace detail

base::Result<std::string> EncodePNG(const Image& img) {
  if (img.empty()) return base::Fail("png: invalid image size");
  PngImage png;
  png->width = static_cast<png_uint_32>(img.width);
  png->height = static_cast<png_uint_32>(img.height);
  std::vector<uint8_t> rgb;
  const void* pixels = img.pix.data();
  if (img.Opaque()) {  // an opaque image is written without its alpha channel
    png->format = PNG_FORMAT_RGB;
    rgb.reserve(img.pix.size() / 4 * 3);
    for (size_t i = 0; i < img.pix.size(); i += 4) rgb.insert(rgb.end(), &img.pix[i], &img.pix[i] + 3);
    pixels = rgb.data();
  } else {
    png->format = PNG_FORMAT_RGBA;
  }
  std::string out(PNG_IMAGE_PNG_SIZE_MAX(*png.get()), '\0');
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(png.get(), out.data(), &size, 0, pixels, 0, nullptr)) {
    return base::Fail(fmt::format("png: {}", png->message));
  }
  out.resize(size);
  return out;
}

}  // namespace tolvo::imaging
