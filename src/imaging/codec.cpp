// Format detection and dispatch, file reading, and the EXIF orientation step of decoding.
#include "imaging/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "imaging/exif.h"
#include "imaging/formats.h"

namespace tolvo::imaging {
namespace {

constexpr std::string_view kJPEGMagic = "\xff\xd8";
constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";
// Enough leading bytes to tell the formats apart.
constexpr size_t kMagicLen = 8;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Reads up to limit bytes from the current position, appending to out; stops at end of file.
base::Status readUpTo(int fd, const std::string& path, size_t limit, std::string& out) {
  char buf[64 * 1024];
  while (limit > 0) {
    ssize_t n = ::read(fd, buf, std::min(limit, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(pathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    limit -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

namespace detail {

base::Status CheckPixelCap(int64_t w, int64_t h, int64_t maxPixels) {
  if (w * h > maxPixels) return base::Fail(fmt::format("image: too large: {}x{}", w, h));
  return {};
}

}  // namespace detail

std::string_view DetectFormat(std::string_view data) {
  if (data.starts_with(kJPEGMagic)) return "jpeg";
  if (data.starts_with(kPNGMagic)) return "png";
  return {};
}

base::Result<Decoded> Decode(std::string_view data, const DecodeOptions& opts) {
  const std::string_view format = DetectFormat(data);
  if (format == "png") return detail::DecodePNG(data, opts);
  if (format != "jpeg") return base::Fail("image: unknown format");
  auto decoded = detail::DecodeJPEGStored(data, opts);
  if (!decoded) return decoded;
  // DCT scaling works on the stored layout, so orientation comes after it.
  const int orientation = ExifOrientation(data);
  decoded->image = ApplyOrientation(std::move(decoded->image), orientation);
  if (orientation >= 5 && orientation <= 8) std::swap(decoded->fullWidth, decoded->fullHeight);
  return decoded;
}

base::Result<Decoded> DecodeFile(const std::string& path, const DecodeOptions& opts) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  std::string data;
  if (auto st = readUpTo(fd.get(), path, kMagicLen, data); !st) return std::unexpected(st.error());
  if (DetectFormat(data).empty()) return base::Fail("image: unknown format");
  struct stat sb {};
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) data.reserve(static_cast<size_t>(sb.st_size));
  if (auto st = readUpTo(fd.get(), path, SIZE_MAX, data); !st) return std::unexpected(st.error());
  return Decode(data, opts);
}

}  // namespace tolvo::imaging
