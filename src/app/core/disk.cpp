#include "app/core/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "app/core/internal.h"
#include "base/paths.h"

namespace tolvo::app::core {

std::optional<DiskSpace> getDiskSpace(const std::string& path) {
  std::optional<std::string> abs = internal::absPath(path);
  if (!abs) return std::nullopt;
  std::string at = *abs;
  struct statvfs fs {};
  // Walk up to the nearest folder that exists: a phone's folder appears only with its
  // first upload, and its gauges should show before that.
  while (::statvfs(at.c_str(), &fs) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || at == "/") return std::nullopt;
    at = base::DirName(at);
  }
  DiskSpace d;
  d.total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  d.free = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  d.used = d.total - d.free;
  return d;
}

}  // namespace tolvo::app::core
