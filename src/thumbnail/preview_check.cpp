// The test for an empty or cut-off preview. Both encoders end their files with a fixed
// trailer (JPEG's end-of-image marker, PNG's IEND chunk with its constant CRC), so a file
// whose writes did not all reach the disk is told from a whole one by its last bytes alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::thumbnail {

namespace {

constexpr std::array<unsigned char, 2> kJPEGEnd = {0xFF, 0xD9};
constexpr std::array<unsigned char, 12> kPNGEnd = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
                                                   0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

bool EndsWith(const unsigned char* tail, size_t tailSize, const unsigned char* end, size_t endSize) {
  return tailSize >= endSize && std::memcmp(tail + tailSize - endSize, end, endSize) == 0;
}

}  // namespace

bool PreviewCutOff(int fd, int64_t size, PreviewKind kind) {
  if (size <= 0) return true;
  if (kind != PreviewKind::kImage) return false;
  std::array<unsigned char, kPNGEnd.size()> tail{};
  const size_t want = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(tail.size())));
  ssize_t n = -1;
  do {
    n = ::pread(fd, tail.data(), want, static_cast<off_t>(size - static_cast<int64_t>(want)));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(want)) return true;
  return !EndsWith(tail.data(), want, kJPEGEnd.data(), kJPEGEnd.size()) &&
         !EndsWith(tail.data(), want, kPNGEnd.data(), kPNGEnd.size());
}

bool PreviewMissing(const std::string& path, PreviewKind kind) {
  // O_NONBLOCK: a FIFO planted under a preview name must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat st{};
    return ::stat(path.c_str(), &st) != 0;  // present but unreadable is not remade
  }
  base::UniqueFd closer(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  return PreviewCutOff(fd, static_cast<int64_t>(st.st_size), kind);
}

}  // namespace tolvo::thumbnail
