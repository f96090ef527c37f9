// Media dates. Probes never fail loudly: every problem falls back to the next source of a
// date, and finally to 0.
#include "metadata/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/media.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/exif.h"
#include "metadata/internal.h"
#include "platform/platform.h"

namespace tolvo::metadata {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(30);
// The EXIF block sits at the start of a JPEG (APP1 is at most 64 KiB, after APP0 at worst).
constexpr size_t kExifReadLimit = 1024 * 1024;

std::string readHead(const std::string& path, size_t limit) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  data.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

int64_t photoDate(const std::string& path) {
  return imaging::ExifDateTaken(readHead(path, kExifReadLimit)).value_or(0);
}

int64_t modTime(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_mtim.tv_sec);
}

// ffprobe's creation time as Unix seconds, or nothing on any failure. ffprobe reports the
// creation time as a container tag (format.tags.creation_time); asking for format=creation_time
// alone yields an empty object, which would date every video by its modification time. So the
// tag is asked for too, and a plain format.creation_time still wins when a tool reports one.
std::optional<int64_t> probedCreationTime(const std::string& path, const internal::ProbePathFn& probe_path) {
  auto probe = probe_path();
  if (!probe) return std::nullopt;
  platform::ProcessOptions opts;
  opts.timeout = kProbeLimit;
  opts.captureStdout = true;
  auto run = platform::RunProcess(
      {*probe, "-v", "quiet", "-show_entries", "format=creation_time:format_tags=creation_time", "-of", "json", path}, opts);
  if (!run || run->exitCode != 0) return std::nullopt;
  auto doc = base::ParseJSON(run->out);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto format = doc->find("format");
  if (format == doc->end() || !format->is_object()) return std::nullopt;
  auto created = format->find("creation_time");
  if (created == format->end()) {
    auto tags = format->find("tags");
    if (tags == format->end() || !tags->is_object()) return std::nullopt;
    created = tags->find("creation_time");
    if (created == tags->end()) return std::nullopt;
  }
  if (!created->is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(created->get<std::string>());
  if (!t) return std::nullopt;
  return base::UnixSeconds(*t);
}

}  // namespace

namespace internal {

int64_t GetMediaDateTakenWith(const std::string& path, const std::string& ext, const ProbePathFn& probe_path) {
  const std::string lower = base::ToLowerASCII(ext);
  if (base::isPhotoExt(lower)) return photoDate(path);
  if (!base::isVideo(lower)) return 0;
  if (auto t = probedCreationTime(path, probe_path)) return *t;
  return modTime(path);
}

}  // namespace internal

int64_t GetMediaDateTaken(const ffmpeg::Tools& tools, const std::string& path, const std::string& ext) {
  return internal::GetMediaDateTakenWith(path, ext, [&tools] { return tools.FFprobePath(); });
}

}  // namespace tolvo::metadata
