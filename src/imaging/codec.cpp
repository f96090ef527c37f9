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

#include "base/fd.h"
#include "base/files.h"
#include "imaging/exif.h"
#include "imaging/formats.h"

namespace tolvo::imaging {
namespace {

constexpr std::string_view kJPEGMagic = "\xff\xd8";
constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";
// Enough leading bytes to tell the formats apart.
constexpr size_t kMagicLen = 8;

// Reads up to limit bytes from the current position straight into out's memory, appending;
// stops at end of file.
base::Status readUpTo(int fd, const std::string& path, size_t limit, std::string& out) {
  constexpr size_t kGrowth = 64 * 1024;
  while (limit > 0) {
    if (out.size() == out.capacity()) out.reserve(out.size() + std::min(limit, kGrowth));
    const size_t old = out.size(), want = std::min(limit, out.capacity() - old);
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(fd, p + old, want);
      err = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", path, err));
    if (n == 0) break;
    limit -= static_cast<size_t>(n);
  }
  return {};
}

// The bytes of the file being decoded, in memory each thread keeps between files: photos
// come in runs of similar sizes, and a fresh buffer each time costs its page faults. A rare
// huge file's memory is let go afterwards rather than held by an idle thread.
class FileBytes {
 public:
  FileBytes() : data_(threadBuffer()) { data_.clear(); }
  ~FileBytes() {
    constexpr size_t kKeep = size_t{64} << 20;
    if (data_.capacity() > kKeep) std::string().swap(data_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  std::string& get() { return data_; }

 private:
  static std::string& threadBuffer() {
    thread_local std::string buffer;
    return buffer;
  }
  std::string& data_;
};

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

base::Result<Decoded> Decode(std::string_view data, const DecodeOptions& opts, Image recycled) {
  const std::string_view format = DetectFormat(data);
  if (format == "png") return detail::DecodePNG(data, opts, std::move(recycled));
  if (format != "jpeg") return base::Fail("image: unknown format");
  auto decoded = detail::DecodeJPEGStored(data, opts, std::move(recycled));
  if (!decoded) return decoded;
  // DCT scaling works on the stored layout, so orientation comes after it.
  const int orientation = ExifOrientation(data);
  if (orientation >= 5 && orientation <= 8) std::swap(decoded->fullWidth, decoded->fullHeight);
  if (!opts.applyOrientation) {
    decoded->orientation = orientation;
    return decoded;
  }
  decoded->image = ApplyOrientation(std::move(decoded->image), orientation);
  return decoded;
}

base::Result<Decoded> DecodeFile(const std::string& path, const DecodeOptions& opts, Image recycled) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::PathError("open", path, errno));
  FileBytes bytes;
  std::string& data = bytes.get();
  if (auto st = readUpTo(fd.get(), path, kMagicLen, data); !st) return std::unexpected(st.error());
  if (DetectFormat(data).empty()) return base::Fail("image: unknown format");
  struct stat sb {};
  // One byte more than the file, so the read that finds its end needs no larger buffer.
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) data.reserve(static_cast<size_t>(sb.st_size) + 1);
  if (auto st = readUpTo(fd.get(), path, SIZE_MAX, data); !st) return std::unexpected(st.error());
  return Decode(data, opts, std::move(recycled));
}

}  // namespace tolvo::imaging
