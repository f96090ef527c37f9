// Re-sync helpers. Listings tell a failed readdir from the end of a folder: a partial
// listing taken for a complete one would make the re-sync drop the rows of "vanished" files.
// The walk opens every folder below the root relative to its parent without following
// links, so a link planted inside an album never takes the walk elsewhere.
#include "app/media/resync_helpers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "diag/debuglog.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::media {
namespace {

constexpr std::array<std::string_view, 4> kPreviewDirs = {".thumbnails", ".thumbnails48x48", ".videothumbnails480p",
                                                          ".videothumbnails360p"};
// The face model whose album faces may still live in the old "faces.db".
constexpr std::string_view kLegacyFaceModel = "insightface-buffalo-sc-mbf-v1";

// Whether anything can be examined at path (links followed): stat succeeds.
bool Examinable(const std::string& path) {
  // Because stat resolves links, a dangling link or a path behind a folder that may not be
  // searched gives false, just as a missing file does.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Deletes path; a missing file is fine, any other failure is logged with logPrefix.
void RemoveLogged(const std::string& path, std::string_view what) {
  // unlink takes away a link itself, not what it points to. ENOENT counts as done, so deleting the
  // same name twice logs nothing the second time. No result goes back, so callers carry on with
  // their next deletion either way.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  base::Logf("removeFileAndThumbAndDrive: failed to remove {} {}: remove {}: {}", what, path, path,
             base::ErrnoText(errno));
}

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Owns a DIR stream.
struct DirCloser {
  // unique_ptr skips its deleter on a null pointer, so a failed open never reaches closedir.
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// All entries of an open folder sorted by name (links reported as links). ok is false when
// readdir failed, which is never taken for the end; the entries read until then are kept.
struct DirListing {
  std::vector<DirEntry> entries;
  bool ok = true;
};

DirListing ReadEntries(DIR* dir) {
  DirListing out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It has
    // to be cleared before each call, as the fstatat below or an earlier call may have left a
    // value in it.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      out.ok = errno == 0;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type, so the entry is then examined itself. Without
    // following links, a link to a folder becomes DT_LNK and is not walked as a folder. If the
    // examination fails too, the type stays DT_UNKNOWN and callers treat the entry as a
    // non-folder.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    out.entries.push_back(DirEntry{std::string(name), type});
  }
  // readdir promises no order; sorting makes two listings of an unchanged folder come out alike.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Opens a folder below parent by name, never through a link.
DirPtr OpenChildDir(DIR* parent, const std::string& name) {
  // O_NOFOLLOW makes the open itself refuse a link, so a folder swapped for a link after it was
  // listed is refused as well. Going through the parent's descriptor keeps the lookup in the
  // folder that was really listed.
  int fd = ::openat(::dirfd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  // On success fdopendir takes over the descriptor and closedir will close it; on failure it still
  // belongs to this function.
  if (d == nullptr) ::close(fd);
  return DirPtr(d);
}

// Keeps both views of the listing in step. With "a/x.jpg" and "b/x.jpg" in an album, names holds
// "x.jpg" twice and set holds it once.
void AddName(ResyncListing& out, const std::string& name) {
  out.names.push_back(name);
  out.set.insert(name);
}

ResyncListing ListCameraRoll(const std::string& folder, const StopFn& stop) {
  ResyncListing out;
  DirPtr dir(::opendir(folder.c_str()));
  DirListing listing;
  if (dir) listing = ReadEntries(dir.get());
  // Entries read before a failure are dropped here, so an unreadable Camera Roll gives an empty
  // listing with readable false. A caller must look at readable before it takes an empty set to
  // mean an empty folder.
  if (!dir || !listing.ok) {
    out.readable = false;
    return out;
  }
  for (const auto& e : listing.entries) {
    if (stop && stop()) break;
    if (e.type == DT_DIR) continue;
    if (isResyncMediaFile(e.name)) AddName(out, e.name);
  }
  return out;
}

// The recursive walk of an album other than the Camera Roll.
class AlbumWalk {
 public:
  AlbumWalk(ResyncListing& out, const StopFn& stop) : out_(out), stop_(stop) {}

  void Run(const std::string& root) {
    if (Stopped()) return;
    // The root itself may be a link (a library moved elsewhere); nothing below it is followed.
    DirPtr dir(::opendir(root.c_str()));
    if (!dir) {
      complete_ = false;
      out_.readable = false;
      return;
    }
    // The empty relative path marks the root for Walk. The root's own name is not examined, so an
    // album folder that begins with a dot still has its files counted.
    Walk(dir.get(), "", false);
  }

  std::optional<db::AlbumImportStats> Stats() const {
    // stop is asked once more, so a stop arriving after the last entry still withholds the
    // figures. This must be called after Run: before it, complete_ is still true and the result
    // would be zeros.
    if (!complete_ || (stop_ && stop_())) return std::nullopt;
    return stats_;
  }

 private:
  bool Stopped() {
    // The answer is latched: after the first stop the callback is not asked again from here, and
    // every level of the recursion returns at its next entry.
    if (!stopped_ && stop_ && stop_()) {
      stopped_ = true;
      complete_ = false;
    }
    return stopped_;
  }

  void Walk(DIR* dir, const std::string& rel, bool hiddenOnPath) {
    DirListing listing = ReadEntries(dir);
    // The entries that were read are still listed, but the figures are withheld. Only a failure at
    // the root clears readable; one further down shows solely in the missing stats.
    if (!listing.ok) {
      complete_ = false;
      if (rel.empty()) out_.readable = false;
    }
    for (const auto& e : listing.entries) {
      if (Stopped()) return;
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      // The path is compared from the album root, so ".thumbnails" directly in the album is
      // skipped, while "trips/.thumbnails" is entered as a hidden folder.
      if (skipThumbStorageTree(childRel)) continue;
      if (e.type == DT_DIR) {
        // Hidden passes down to everything below: in ".cache/sub/a.jpg" the folder "sub" has no
        // dot but still counts as hidden.
        Descend(dir, e.name, childRel, hiddenOnPath || e.name.starts_with('.'));
      } else if (isResyncMediaFile(e.name)) {
        // Files below a hidden folder are listed but left out of the figures, so stats can be
        // lower than the number of names. A dot in the file's own name does not matter.
        if (!hiddenOnPath) Count(dir, e);
        AddName(out_, e.name);
      }
    }
  }

  void Descend(DIR* parent, const std::string& name, const std::string& rel, bool hidden) {
    DirPtr child = OpenChildDir(parent, name);
    if (!child) {
      complete_ = false;  // an unreadable folder is skipped; the figures are then unknown
      return;
    }
    // The child stream stays open until its whole subtree is done, so the walk holds one
    // descriptor for each level of depth.
    Walk(child.get(), rel, hidden);
  }

  void Count(DIR* dir, const DirEntry& e) {
    struct stat st{};
    // Only regular files add to the figures. A link named "a.jpg" fails S_ISREG and is not
    // counted, though Walk still lists its name.
    if (::fstatat(::dirfd(dir), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    stats_.Count += 1;
    stats_.Bytes += static_cast<int64_t>(st.st_size);
  }

  ResyncListing& out_;
  // Held by reference, like out_, so the caller's objects must outlive the walk.
  const StopFn& stop_;
  // Goes from true to false and never back; one folder that cannot be opened or read, or a stop,
  // is enough to make Stats return nothing.
  bool complete_ = true;
  bool stopped_ = false;
  db::AlbumImportStats stats_;
};

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, which AllDigits has to establish first. The callers pass at most four
// digits, far from overflowing an int.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year through the 400 rule and
// 1900 is not, so February has 29 and 28 days.
int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Logs to the process log and the debug log.
template <typename... Args>
void LogBoth(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  base::LogPrint(line);
  diag::addDebugLogMessage(line);
}

bool FaceDBExists(const std::string& albumDir, const std::string& modelID) {
  // Each model has its own database path. The old "faces.db" is accepted for the one legacy model
  // only, so another model's cleanup does not open an album on the strength of that file.
  if (Examinable(face::DBPath(albumDir, modelID))) return true;
  return modelID == kLegacyFaceModel && Examinable(base::JoinPath(albumDir, "faces.db"));
}

// Removes the names' faces; the rows removed, or nullopt after a logged failure.
std::optional<int64_t> CleanupFaces(const config::Settings& settings, const std::string& albumName,
                                    const std::string& albumDir, const std::vector<std::string>& removed) {
  const facerec::Descriptor desc = facerec::ActiveDescriptor(settings);
  // An album without a face database is the ordinary case of no faces, so this returns without
  // logging. The caller treats it like zero rows removed.
  if (!FaceDBExists(albumDir, desc.ModelID)) return std::nullopt;
  auto fdb = seams::faces()->OpenFaceDB(albumDir, desc.ModelID, desc.ClusterMetric, desc.ClusterThreshold,
                                        desc.ClusterCentroidThreshold);
  if (!fdb) {
    LogBoth("resync: face cleanup open failed folder={}: {}", albumName, fdb.error());
    return std::nullopt;
  }
  auto n = (*fdb)->DeleteSourceFilenames(removed);
  if (!n) {
    (void)(*fdb)->Close();
    LogBoth("resync: face cleanup delete failed folder={}: {}", albumName, n.error());
    return std::nullopt;
  }
  // Clusters and unique thumbnails are rebuilt only when rows went, clusters first. A failure in
  // either is logged and the count is still returned, because the rows are already deleted and the
  // caller must still re-link persons.
  if (*n > 0) {
    if (auto st = (*fdb)->ReclusterAll(); !st) {
      base::Logf("resync: face cleanup recluster failed folder={}: {}", albumName, st.error());
    }
    if (auto st = (*fdb)->SyncUniqueThumbnails(); !st) {
      base::Logf("resync: face cleanup unique sync failed folder={}: {}", albumName, st.error());
    }
  }
  (void)(*fdb)->Close();
  return *n;
}

}  // namespace

std::string_view resyncExt(std::string_view name) {
  // i is one past the character looked at, so the unsigned counter can stop at 0 without wrapping.
  // Scanning from the end gives ".gz" for "a.tar.gz" and nothing for "dir.d/file", where the slash
  // comes first. The result is a view into name and lives no longer than it.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

bool isResyncMediaFile(std::string_view name) {
  if (name.empty() || name == kAlbumDBName || name == kAlbumSourceName) return false;
  return base::isMediaExt(resyncExt(name));
}

bool isSafeEntryName(std::string_view name) {
  if (!base::IsSafePathComponent(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // char may be signed; without the cast the bytes of a UTF-8 name above 0x7f would be negative,
    // compare below 0x20 and get the name refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

int64_t parseTimestampFromFilename(std::string_view name) {
  // Eight digits, "_" and six digits make 15 characters. The length test comes first so that the
  // index and the substr calls stay in range; whatever follows the 15 characters is ignored.
  if (name.size() < 15 || name[8] != '_' || !AllDigits(name.substr(0, 8)) || !AllDigits(name.substr(9, 6))) {
    return 0;
  }
  const int year = Num(name.substr(0, 4)), month = Num(name.substr(4, 2)), day = Num(name.substr(6, 2));
  const int hour = Num(name.substr(9, 2)), minute = Num(name.substr(11, 2)), second = Num(name.substr(13, 2));
  // The month is tested before DaysIn uses it as an index. "20240229_120000.jpg" passes, while
  // "20230229_120000.jpg" gives 0, where mktime alone would have rolled it over to 1 March.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return 0;
  if (hour > 23 || minute > 59 || second > 59) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applied on that date; 0 would
  // shift summer times by an hour in zones that use it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

bool skipThumbStorageTree(std::string_view rel) {
  for (std::string_view dir : kPreviewDirs) {
    // The character after the prefix must be "/": ".thumbnails48x48/a" begins with ".thumbnails"
    // but goes on with "4", so it matches only its own entry, and ".thumbnails_old" matches none.
    // The size test keeps that index in range.
    if (rel == dir || (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/')) return true;
  }
  return false;
}

void ensureMainThumbnail(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                         const std::string& fullPath, const std::string& lowerExt) {
  // ".thumb" is added to the whole file name, so "a.jpg" and "a.mp4" get different thumbnails.
  if (!thumbnail::PreviewMissing(base::JoinPath(thumbDir, fileName + ".thumb"), thumbnail::PreviewKind::kImage)) {
    return;
  }
  auto made = isVideo(lowerExt) ? thumbnail::GenerateVideo(tools, fullPath, thumbDir)
                                : thumbnail::Generate(fullPath, thumbDir);
  if (!made) {
    base::Logf("resync: ensure main thumbnail {}: {}", fileName, made.error());
    diag::addDebugLog("resync: ensure main thumbnail failed {}: {}", fileName, made.error());
    return;
  }
  base::Logf("resync: ensured main thumbnail {}", fileName);
}

// The micro thumbnail is made from the main one, not from the media file, so ensureMainThumbnail
// has to run first. While the main one is missing, this returns without logging.
void ensureAlbumMicroThumbnail(const std::string& thumbDir, const std::string& fileName) {
  const std::string thumb = base::JoinPath(thumbDir, fileName + ".thumb");
  const std::string tinyDir = thumbnail::TinyDirAdjacent(thumbDir);
  // The micro thumbnail is looked at first: on an album whose previews are all there, that is
  // the only file this reads.
  if (!thumbnail::PreviewMissing(base::JoinPath(tinyDir, fileName + ".thumb"), thumbnail::PreviewKind::kImage) ||
      thumbnail::PreviewMissing(thumb, thumbnail::PreviewKind::kImage)) {
    return;
  }
  auto made = thumbnail::GenerateTinyFromExistingThumb(thumb, tinyDir);
  if (!made) {
    base::Logf("resync: ensure micro thumbnail {}: {}", fileName, made.error());
    diag::addDebugLog("resync: ensure micro thumbnail failed {}: {}", fileName, made.error());
    return;
  }
  base::Logf("resync: ensured micro thumbnail {}", fileName);
}

void ensureVideoProxy(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                      const std::string& fullPath, const std::string& ext) {
  if (!isVideo(ext)) return;
  const std::string dir = thumbnail::VideoProxyDirAdjacent(thumbDir);
  // A proxy keeps the video's own name and is told apart only by its folder, so the folder passed
  // to the generator must be the one checked here.
  if (!thumbnail::PreviewMissing(base::JoinPath(dir, fileName), thumbnail::PreviewKind::kProxy)) return;
  if (auto made = thumbnail::GenerateVideoProxy(tools, fullPath, dir); !made) {
    base::Logf("resync: video proxy {}: {}", fileName, made.error());
    diag::addDebugLog("resync: video proxy failed {}: {}", fileName, made.error());
  }
}

void ensureVideoTinyProxy(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                          const std::string& fullPath, const std::string& ext) {
  if (!isVideo(ext)) return;
  const std::string dir = thumbnail::VideoTinyProxyDirAdjacent(thumbDir);
  if (!thumbnail::PreviewMissing(base::JoinPath(dir, fileName), thumbnail::PreviewKind::kProxy)) return;
  // Made from the original video rather than from the larger proxy, so neither proxy step depends
  // on the other having run.
  if (auto made = thumbnail::GenerateVideoTinyProxy(tools, fullPath, dir); !made) {
    base::Logf("resync: video tinyproxy {}: {}", fileName, made.error());
    diag::addDebugLog("resync: video tinyproxy failed {}: {}", fileName, made.error());
  }
}

ResyncListing collectResyncMediaFilesWithStats(const std::string& folder, std::string_view albumName,
                                               const StopFn& stop) {
  // A Camera Roll listing leaves stats empty, even when it was read in full.
  if (albumName == kDefaultAlbum) return ListCameraRoll(folder, stop);
  ResyncListing out;
  AlbumWalk walk(out, stop);
  walk.Run(folder);
  out.stats = walk.Stats();
  return out;
}

int64_t CountMediaFilesInDir(const std::string& folder) {
  // The default album name is passed whatever the folder is, as it selects the listing that does
  // not descend into subfolders.
  return static_cast<int64_t>(collectResyncMediaFilesWithStats(folder, kDefaultAlbum, {}).set.size());
}

void cleanupRemovedDerivedIndexes(const config::Settings& settings, const std::string& deviceId,
                                  const std::string& albumName, const std::string& albumDir,
                                  const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  // Embeddings and faces are cleaned independently: a failure here is logged and the face cleanup
  // still runs.
  auto vectors = seams::search()->DeleteFilenamesFromAllModels(albumDir, removed);
  if (!vectors) {
    LogBoth("resync: vector cleanup failed folder={}: {}", albumName, vectors.error());
  } else if (*vectors > 0) {
    base::Logf("resync: removed {} stale vector row(s) folder={}", *vectors, albumName);
  }
  auto faces = CleanupFaces(settings, albumName, albumDir, removed);
  // Persons are resolved again only when face rows went. By then CleanupFaces has closed the
  // album's face database.
  if (!faces || *faces == 0) return;
  base::Logf("resync: removed {} stale face row(s) folder={}", *faces, albumName);
  if (auto st = seams::persons()->resolveGlobalFacesForAlbum(deviceId, albumName); !st) {
    base::Logf("resync: global face cleanup resolve failed device={} folder={}: {}", base::Quote(deviceId),
               base::Quote(albumName), st.error());
  }
}

void removeThumbAndDrive(const std::string& thumbDir, const std::string& deviceId, const std::string& albumName,
                         const std::string& fileName) {
  // Checked here as well as in removeFileAndThumbAndDrive, because this can be called directly and
  // the name is joined to four folders below.
  if (!isSafeEntryName(fileName)) {
    base::Logf("removeFileAndThumbAndDrive: skipped unsafe file name {}", base::Quote(fileName));
    return;
  }
  RemoveLogged(base::JoinPath(thumbDir, fileName + ".thumb"), "thumbnail");
  RemoveLogged(base::JoinPath(thumbnail::TinyDirAdjacent(thumbDir), fileName + ".thumb"), "tiny thumbnail");
  RemoveLogged(base::JoinPath(thumbnail::VideoProxyDirAdjacent(thumbDir), fileName), "video proxy");
  RemoveLogged(base::JoinPath(thumbnail::VideoTinyProxyDirAdjacent(thumbDir), fileName), "video tinyproxy");
  // The Drive call gets an empty album name for the Camera Roll. It is made even if a local
  // deletion above failed.
  const std::string driveAlbum = albumName == kDefaultAlbum ? std::string() : albumName;
  seams::drive()->removeThumbnailFromDriveInFolder(deviceId, driveAlbum, fileName);
}

void removeFileAndThumbAndDrive(const std::string& mediaDir, const std::string& thumbDir, const std::string& deviceId,
                                const std::string& albumName, const InvalidateStorageFn& invalidateStorageSize,
                                const std::string& fileName) {
  if (isSafeEntryName(fileName)) {
    RemoveLogged(base::JoinPath(mediaDir, fileName), "file");
    removeThumbAndDrive(thumbDir, deviceId, albumName, fileName);
  } else {
    base::Logf("removeFileAndThumbAndDrive: skipped unsafe file name {}", base::Quote(fileName));
  }
  // Runs for a refused name too. The test is needed because calling an empty std::function throws.
  if (invalidateStorageSize) invalidateStorageSize(deviceId);
}

}  // namespace tolvo::app::media
