// The album statistics computation and its cache key. What the figures depend on outside
// tolvo.db (the media folder, the active models and their database files) goes into the
// key; the album's own rows are watched by the database's generation counter.
#include "app/albums/folder_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "aisearch/descriptor.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/media.h"
#include "base/paths.h"
#include "base/strings.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "vectordb/count.h"
#include "vectordb/paths.h"

namespace tolvo::app::albums {
namespace {

// A name as the statistics count it: neither "/" nor "\" in it (isDirectAlbumFile).
bool isDirectAlbumFile(std::string_view name) { return name.find_first_of("/\\") == std::string_view::npos; }

// The extension from the last "." of the name, lower-cased; none when a "/" or "\" comes
// after it (names come from Windows as often as from here).
std::string mediaExt(std::string_view name) {
  size_t cut = name.find_last_of("./\\");
  if (cut == std::string_view::npos || name[cut] != '.') return "";
  return base::ToLowerASCII(name.substr(cut));
}

// A file the media folder counts: a media extension and none of the album's own files.
// (The re-sync applies the same rule when it scans an album.)
bool isStatsMediaFile(std::string_view name) {
  return name != "tolvo.db" && name != ".source" && base::isMediaExt(mediaExt(name));
}

// stat of path (links followed): nullopt when it does not exist, "stat <path>: <cause>" for
// any other failure.
base::Result<std::optional<struct stat>> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  int e = errno;
  if (e == ENOENT) return std::nullopt;
  return base::Fail("stat " + path + ": " + base::ErrnoText(e));
}

// "|missing" or "|<size>:<mtime ns>" for one watched file.
base::Result<std::string> fileStamp(const std::string& path) {
  auto st = statPath(path);
  if (!st) return base::Fail(st.error());
  if (!*st) return std::string("|missing");
  const int64_t mtimeNs = int64_t{(*st)->st_mtim.tv_sec} * 1'000'000'000 + (*st)->st_mtim.tv_nsec;
  return fmt::format("|{}:{}", int64_t{(*st)->st_size}, mtimeNs);
}

// One directory entry of the media folder: its name and whether it is a folder (a link is not).
struct ListedEntry {
  std::string name;
  bool isDir = false;
};

// The entries of dir (without "." and ".."); a failure reads "open <dir>: <cause>" or
// "readdirent <dir>: <cause>".
base::Result<std::vector<ListedEntry>> listDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + dir + ": " + base::ErrnoText(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail("readdirent " + dir + ": " + base::ErrnoText(e));
  }
  std::vector<ListedEntry> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      bool isDir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), isDir});
    }
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail("readdirent " + dir + ": " + base::ErrnoText(e));
  return out;
}

std::optional<base::Error> joined(const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::nullopt;
  return base::Join(errs);
}

// Everything the statistics read, in order; the errors of every step are joined and the
// record holds whatever could be read.
db::AlbumStatsResult computeAlbumStats(const config::Settings& settings, const std::shared_ptr<db::DB>& database,
                                       const std::string& albumDir, const std::string& mediaDir) {
  db::AlbumStats s;
  std::vector<base::Error> errs;
  if (auto media = directIndexedMediaStats(database)) {
    s.PhotoCount = media->photos;
    s.VideoCount = media->videos;
  } else {
    errs.push_back(media.error());
  }
  if (auto total = database->TotalSizeBytes()) {
    s.TotalSizeBytes = *total;
  } else {
    errs.push_back(total.error());
  }
  auto source = readSourceStats(mediaDir);
  s.SourceFileCount = source.stats.SourceFileCount;
  s.SourcePhotoCount = source.stats.SourcePhotoCount;
  s.SourceVideoCount = source.stats.SourceVideoCount;
  s.SourceSizeBytes = source.stats.SourceSizeBytes;
  if (source.error) errs.push_back(*source.error);

  const facerec::Descriptor faceModel = facerec::ActiveDescriptor(settings);
  const aisearch::Descriptor searchModel = aisearch::ActiveDescriptor(settings);
  auto faces = face::ReadStats(albumDir, faceModel.ModelID);
  s.FaceCount = faces.faces;
  s.UniqueFaceCount = faces.visibleClusters;
  if (faces.error) errs.push_back(*faces.error);
  if (auto vectors = vectordb::ReadCount(albumDir, searchModel.ModelID)) {
    s.VectorCount = *vectors;
  } else {
    errs.push_back(vectors.error());
  }
  s.FaceModelID = faceModel.ModelID;
  s.VectorModelID = searchModel.ModelID;
  return db::AlbumStatsResult{std::move(s), joined(errs)};
}

}  // namespace

base::Result<MediaCounts> directIndexedMediaStats(const std::shared_ptr<db::DB>& database) {
  if (!database) return base::Fail("album database unavailable");
  auto rows = database->ListAll();
  if (!rows) return base::Fail(rows.error());
  MediaCounts out;
  for (const auto& row : *rows) {
    const std::string name = base::TrimSpace(row.Filename);
    if (name.empty() || !isDirectAlbumFile(name)) continue;
    const std::string ext = mediaExt(name);
    if (!base::isMediaExt(ext)) continue;
    if (base::isVideo(ext)) {
      ++out.videos;
    } else {
      ++out.photos;
    }
  }
  return out;
}

db::AlbumStatsResult readSourceStats(const std::string& mediaDir) {
  db::AlbumStatsResult out;
  const std::string dir = base::TrimSpace(mediaDir);
  if (dir.empty()) {
    out.error = base::Error("album source unavailable");
    return out;
  }
  auto entries = listDir(dir);
  if (!entries) {
    out.error = entries.error();
    return out;
  }
  std::vector<base::Error> errs;
  db::AlbumStats& s = out.stats;
  for (const auto& e : *entries) {
    if (e.isDir || !isStatsMediaFile(e.name)) continue;
    ++s.SourceFileCount;
    if (base::isVideo(mediaExt(e.name))) {
      ++s.SourceVideoCount;
    } else {
      ++s.SourcePhotoCount;
    }
    const std::string path = base::JoinPath(dir, e.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      s.SourceSizeBytes += st.st_size;
    } else {
      errs.push_back(base::Error("lstat " + path + ": " + base::ErrnoText(errno)));
    }
  }
  out.error = joined(errs);
  return out;
}

base::Result<std::string> albumStatsKey(const config::Settings& settings, const std::string& albumDir,
                                        const std::string& mediaDir) {
  const facerec::Descriptor faceModel = facerec::ActiveDescriptor(settings);
  const aisearch::Descriptor searchModel = aisearch::ActiveDescriptor(settings);
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}", 1, mediaDir, faceModel.ModelID, faceModel.ClusterMetric,
                                base::FormatFloatG(faceModel.ClusterThreshold),
                                base::FormatFloatG(faceModel.ClusterCentroidThreshold), searchModel.ModelID);
  for (const std::string& db :
       {face::DBPath(albumDir, faceModel.ModelID), vectordb::DBPath(albumDir, searchModel.ModelID)}) {
    for (const std::string& path : {db, db + "-wal"}) {
      auto stamp = fileStamp(path);
      if (!stamp) return base::Fail(stamp.error());
      key += *stamp;
    }
  }
  return key;
}

db::AlbumStats memoryAlbumStats(const config::Settings& settings, const std::shared_ptr<db::DB>& database,
                                const std::string& albumDir, const std::string& mediaDir) {
  if (!database) return {};
  db::AlbumStatsResult r = database->CachedAlbumStats(
      [&] { return albumStatsKey(settings, albumDir, mediaDir); },
      [&] { return computeAlbumStats(settings, database, albumDir, mediaDir); });
  if (r.error) base::Logf("album statistics {} (not cached): {}", albumDir, *r.error);
  auto hashes = database->CachedDirectSHA256Count();
  if (!hashes) base::Logf("album SHA-256 statistics {}: {}", albumDir, hashes.error());
  r.stats.SHA256Count = hashes.value_or(0);
  return r.stats;
}

std::function<void()> refreshMemoryAlbumStatsAfter(const config::Settings& settings, std::shared_ptr<db::DB> database,
                                                   std::string albumDir, std::string mediaDir) {
  if (!database) return [] {};
  auto invalidate = [](db::DB& d) {
    if (auto st = d.InvalidateAlbumStats(); !st) base::Logf("album stats invalidate: {}", st.error());
  };
  invalidate(*database);
  auto once = std::make_shared<std::once_flag>();
  return [once, invalidate, &settings, database = std::move(database), albumDir = std::move(albumDir),
          mediaDir = std::move(mediaDir)] {
    std::call_once(*once, [&] {
      invalidate(*database);
      (void)memoryAlbumStats(settings, database, albumDir, mediaDir);
    });
  };
}

face::Stats readFaceStats(const config::Settings& settings, const std::string& albumDir) {
  // The read-only reader gives the figures a full open would: it looks only at the model's
  // own file (so never the legacy faces.db) and reads missing columns as "no persons",
  // which is what the migration's defaults would give, without writing to the file.
  return face::ReadStats(albumDir, facerec::ActiveDescriptor(settings).ModelID);
}

FaceCounts countFaceStats(const config::Settings& settings, const std::string& albumDir) {
  auto s = readFaceStats(settings, albumDir);
  return FaceCounts{s.faces, s.visibleClusters};
}

base::Result<int64_t> readVectorStats(const config::Settings& settings, const std::string& albumDir) {
  // Read-only as well: a store without its table counts 0, as a freshly migrated one would.
  return vectordb::ReadCount(albumDir, aisearch::ActiveDescriptor(settings).ModelID);
}

int64_t countVectorRows(const config::Settings& settings, const std::string& albumDir) {
  return readVectorStats(settings, albumDir).value_or(0);
}

}  // namespace tolvo::app::albums
