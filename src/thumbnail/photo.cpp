// Photo thumbnails and micro thumbnails: decode, scale the short side to the square's size
// with Catmull-Rom, copy the centred square, encode, and move the finished file into place.
// The scaling and the copy are one step that filters only the square, and the EXIF turn is
// read through rather than applied to the whole decoded photo; the pixels are the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "platform/platform.h"
#include "thumbnail/internal.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::thumbnail {

namespace internal {

base::Result<CropPlan> PlanCenterCrop(int w, int h, int size) {
  if (w <= 0 || h <= 0) return base::Fail("invalid image dimensions");
  const double f = double(size) / std::min(w, h);
  CropPlan p;
  p.scaledWidth = static_cast<int>(w * f);
  p.scaledHeight = static_cast<int>(h * f);
  // The short side is the square's side by construction; float rounding (97 * (400/97)
  // is 399.99...) must not leave a one-pixel stripe.
  if (w <= h) p.scaledWidth = size;
  if (h <= w) p.scaledHeight = size;
  p.xOffset = std::max(0, (p.scaledWidth - size) / 2);
  p.yOffset = std::max(0, (p.scaledHeight - size) / 2);
  return p;
}

}  // namespace internal

namespace {

constexpr int kThumbSize = 400;
constexpr int kThumbQuality = 85;
constexpr int kTinySize = 48;
constexpr int kTinyQuality = 40;
constexpr char kThumbSuffix[] = ".thumb";
// Preview files are created like any file the user makes: 0666 less the umask.
constexpr mode_t kPreviewMode = 0666;

// How large, as a percentage of the square's side, the short side of the decoded photo is
// at least: the JPEG decoder picks the smallest DCT scale that reaches it, which skips most
// of the IDCT work. Twice the side keeps the thumbnails as they have always been; 150 would
// let a 12 MP photo decode at 1/4 instead of 3/8 scale, which is faster but changes pixels.
constexpr int kDecodeMinShortSidePercent = 200;

// The pixels stay as stored and are turned upright while the square is filtered.
imaging::DecodeOptions decodeOptionsFor(int size) {
  return imaging::DecodeOptions{.minShortSide = size * kDecodeMinShortSidePercent / 100, .applyOrientation = false};
}

// Scales the decoded photo (possibly reduced already by DCT scaling, and still as stored) to
// the upright size its full dimensions call for and gives the centred square.
base::Result<imaging::Image> centerCropSquare(const imaging::Decoded& d, int size) {
  if (d.image.empty()) return base::Fail("invalid image dimensions");
  auto plan = internal::PlanCenterCrop(d.fullWidth, d.fullHeight, size);
  if (!plan) return std::unexpected(plan.error());
  return imaging::ScaleCatmullRomRegion(d.image, d.orientation, plan->scaledWidth, plan->scaledHeight,
                                        imaging::Rect{plan->xOffset, plan->yOffset, size, size});
}

// Decoded-photo memory each worker thread keeps between photos: a run of photos needs
// buffers of about one size, and a fresh one per photo costs its zeroing and page faults.
// A rare huge photo's buffer is let go rather than held by an idle thread.
class DecodeBuffer {
 public:
  imaging::Image take() { return std::move(threadImage()); }
  void giveBack(imaging::Image img) {
    constexpr size_t kKeep = size_t{64} << 20;
    if (img.pix.capacity() <= kKeep) threadImage() = std::move(img);
  }

 private:
  static imaging::Image& threadImage() {
    thread_local imaging::Image image;
    return image;
  }
};

// Writes a preview under ".tmp-<random>-<name>" in its folder and renames it into place, so
// a reader never finds a half-written preview under the real name while the program runs;
// the temporary file is removed on any failure. The file is not synced: a preview can always
// be made again from its media file, and the empty or cut-off file that a power loss may
// leave is taken for a missing one (PreviewMissing). The mode is 0666 less the umask, like
// the previews that ffmpeg writes.
base::Status writePreview(const std::string& path, std::string_view data) {
  const std::string dir = base::DirName(path), name = base::BaseName(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = base::JoinPath(dir, ".tmp-" + platform::RandomAlnum(6) + "-" + name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPreviewMode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(base::PathError("open", tmp, errno));
  }
  if (fd < 0) return std::unexpected(base::PathError("open", tmp, EEXIST));
  base::Status st = base::WriteAll(fd, tmp, data);
  if (::close(fd) != 0 && st) st = std::unexpected(base::PathError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = base::Fail(fmt::format("rename {} {}: {}", tmp, path, base::ErrnoText(errno)));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Result<std::string> encodeCenterCropSquareJPEG(const imaging::Decoded& d, const std::string& out_path,
                                                     int size, int quality) {
  auto square = centerCropSquare(d, size);
  if (!square) return std::unexpected(square.error());
  auto jpeg = imaging::EncodeJPEG(*square, quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  if (auto st = writePreview(out_path, *jpeg); !st) return std::unexpected(st.error());
  return out_path;
}

base::Result<std::string> encodeCenterCropThumb(const imaging::Decoded& d, const std::string& out_path, int size,
                                                int quality, bool keep_png) {
  if (!(keep_png && base::ToLowerASCII(d.format) == "png")) {
    return encodeCenterCropSquareJPEG(d, out_path, size, quality);
  }
  auto square = centerCropSquare(d, size);
  if (!square) return std::unexpected(square.error());
  auto png = imaging::EncodePNG(*square);
  if (!png) return std::unexpected(png.error());
  if (auto st = writePreview(out_path, *png); !st) return std::unexpected(st.error());
  return out_path;
}

base::Result<std::string> generateCenterCropThumb(const std::string& src_path, const std::string& dir, int size,
                                                  int quality, bool keep_png) {
  if (auto st = base::MkdirAll(dir, base::kDirMode); !st) return std::unexpected(st.error());
  DecodeBuffer buffer;
  auto decoded = imaging::DecodeFile(src_path, decodeOptionsFor(size), buffer.take());
  if (!decoded) return std::unexpected(decoded.error());
  const std::string out_path = base::JoinPath(dir, base::BaseName(src_path) + kThumbSuffix);
  auto written = encodeCenterCropThumb(*decoded, out_path, size, quality, keep_png);
  buffer.giveBack(std::move(decoded->image));
  return written;
}

std::string siblingDir(const std::string& thumb_dir, std::string_view name) {
  return base::JoinPath(base::DirName(thumb_dir), name);
}

}  // namespace

std::string TinyDirAdjacent(const std::string& thumb_dir) { return siblingDir(thumb_dir, ".thumbnails48x48"); }

std::string VideoProxyDirAdjacent(const std::string& thumb_dir) {
  return siblingDir(thumb_dir, ".videothumbnails480p");
}

std::string VideoTinyProxyDirAdjacent(const std::string& thumb_dir) {
  return siblingDir(thumb_dir, ".videothumbnails360p");
}

base::Result<std::string> Generate(const std::string& photo_path, const std::string& thumb_dir) {
  return generateCenterCropThumb(photo_path, thumb_dir, kThumbSize, kThumbQuality, true);
}

base::Result<std::string> GenerateTinyFromExistingThumb(const std::string& thumb_path, const std::string& tiny_dir) {
  if (auto st = base::MkdirAll(tiny_dir, base::kDirMode); !st) return std::unexpected(st.error());
  auto decoded = imaging::DecodeFile(thumb_path, decodeOptionsFor(kTinySize));
  if (!decoded) return std::unexpected(decoded.error());
  return encodeCenterCropSquareJPEG(*decoded, base::JoinPath(tiny_dir, base::BaseName(thumb_path)), kTinySize,
                                    kTinyQuality);
}

}  // namespace tolvo::thumbnail
