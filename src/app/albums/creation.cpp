// Adding an album (its folder, `.source`, both registry rows and its first re-sync) and
// relocating a memory album to a folder the user has moved its media to.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "albumsdb/albumsdb.h"
#include "app/albums/folder_stats.h"
#include "app/albums/management.h"
#include "app/albums/names.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::albums {
namespace {

constexpr const char* kAlbumAddBusy = "album add in progress";
constexpr const char* kRelocationBusy = "album relocation in progress";
constexpr const char* kRelocated =
    "Album location updated. Tolvo will use the new source folder for future browsing and re-sync.";
constexpr int kRelocationSampleSize = 9;

// Runs fn when the scope ends, on every way out.
template <typename F>
class OnExit {
 public:
  // The callable is stored by value, but the lambdas passed here capture locals by reference, so a
  // guard has to be declared after whatever its lambda uses.
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  // Copying is forbidden because two guards holding the same callable would run it twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// A missing manager, an empty id and a failed lookup all come back as a null pointer, so callers
// need only one test. The shared pointer keeps the phone's context alive for as long as the caller
// holds it.
std::shared_ptr<devicectx::Ctx> phoneContext(devicectx::Manager* mgr, const std::string& deviceId) {
  if (mgr == nullptr || deviceId.empty()) return nullptr;
  auto ctx = mgr->Get(deviceId);
  return ctx ? *ctx : nullptr;
}

// The source folder's last element as the album's display name; "" when it names nothing.
std::string displayNameOfSource(const std::string& source) {
  // For "/media/Trips" this gives "Trips". A leaf of "." or "/" is no usable title, and the empty
  // result tells the caller to keep the name it already has.
  std::string leaf = base::TrimSpace(base::BaseName(source));
  return (leaf.empty() || leaf == "." || leaf == "/") ? std::string() : leaf;
}

// Whether folder holds name as an entry that is not a folder.
bool holdsFile(const std::string& folder, const std::string& name) {
  // stat follows links, so a link to a file counts as a file. A failed stat, whatever its cause,
  // counts as the file not being there.
  struct stat st {};
  return ::stat(base::JoinPath(folder, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Stored names are joined directly under the destination, so one with a separator could point into
// another folder. The test for ".." looks anywhere in the name, which means that "a..b.jpg" is
// refused too.
bool unsafeStoredName(const std::string& name) {
  return name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos;
}

}  // namespace

base::OrderedJson ToJSON(const RelocateFolderResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = r.OK;
  j["message"] = r.Message;
  j["folder"] = r.Folder;
  j["oldPath"] = r.OldPath;
  j["newPath"] = r.NewPath;
  // With no sampled names the value is null, not an empty array.
  j["checkedFiles"] = r.CheckedFiles.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(r.CheckedFiles);
  j["missingFilename"] = r.MissingFilename;
  return j;
}

// Picks up to n names spread evenly over the rows, in row order. An n below 1 counts as 1. The
// result can be shorter than n, because rows with a blank name are passed over and not replaced by
// a neighbour.
std::vector<std::string> sampledRelocationFilenames(const std::vector<db::BackedUpFile>& rows, int n) {
  std::vector<std::string> out;
  if (rows.empty()) return out;
  const size_t count = rows.size();
  const size_t want = n < 1 ? 1 : static_cast<size_t>(n);
  const auto take = [&](size_t pos) {
    // Trimming serves only the test for blank names. The name is returned exactly as stored, since
    // it is later looked up on disk.
    std::string name = base::TrimSpace(rows[pos].Filename);
    if (!name.empty()) out.push_back(rows[pos].Filename);
  };
  // Taking every row here also leaves want below count for the spread that follows.
  if (want >= count) {
    for (size_t i = 0; i < count; ++i) take(i);
    return out;
  }
  std::set<size_t> taken;
  // The positions run from the first row to the last in equal steps, rounded. With 100 rows and 9
  // samples the step is 99 / 8 = 12.375, which gives rows 0, 12, 25, 37, 50, 62, 74, 87 and 99.
  for (size_t i = 0; i < want; ++i) {
    // One sample is the first row (the spread needs two ends).
    const size_t pos = want == 1 ? 0
                                 : static_cast<size_t>(std::round(static_cast<double>(i * (count - 1)) /
                                                                  static_cast<double>(want - 1)));
    if (!taken.insert(pos).second) continue;
    take(pos);
  }
  return out;
}

void syncFolderToSidecarDBs(const devicectx::Ctx* phone, const std::string& name, const std::string& fullPath,
                            const std::string& displayName, const std::string& parent, int64_t sizeBytes,
                            const std::string& mediaInfo) {
  // Both registries are written on a best-effort basis: a handle that is not set is skipped, and a
  // failure in one is logged without keeping the other from its update. The caller is not told of
  // either.
  if (phone == nullptr) return;
  if (phone->AlbumsDB) {
    if (auto st = phone->AlbumsDB->UpsertFolder(name, fullPath, displayName, parent, sizeBytes, mediaInfo); !st) {
      base::Logf("albumsdb: upsert folder {} failed: {}", name, st.error().message());
    }
  }
  if (phone->SemanticFoldersDB) {
    if (auto st = phone->SemanticFoldersDB->UpsertFolder(name, fullPath, displayName, parent, sizeBytes, mediaInfo);
        !st) {
      base::Logf("semantic_folders.db: upsert folder {} failed: {}", name, st.error().message());
    }
  }
}

std::pair<int64_t, std::string> AlbumManager::computeFolderStats(const std::string& deviceId,
                                                                 const std::string& albumName,
                                                                 const std::string& folder) {
  // The folder to measure is chosen in this order: the album's recorded source path, the album's
  // own folder, then the folder argument. The argument therefore counts only when the album cannot
  // be opened or has neither path.
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr || base::TrimSpace(deviceId).empty() || base::TrimSpace(albumName).empty()) {
    return {0, mediaSummary(0, 0)};
  }
  std::string dir;
  if (auto album = mgr->GetSubfolder(deviceId, albumName); album && *album) {
    dir = base::TrimSpace((*album)->SourcePath());
    if (dir.empty()) dir = (*album)->Path;
  }
  if (dir.empty()) dir = base::TrimSpace(folder);
  const db::AlbumStatsResult counted = readSourceStats(dir);
  return {counted.stats.SourceSizeBytes, mediaSummary(counted.stats.SourceVideoCount, counted.stats.SourcePhotoCount)};
}

base::Status AlbumManager::addFolderInternal(const std::string& deviceId, const std::string& rawName,
                                             const std::string& source, bool resync) {
  // Being the first guard, this one runs last, after the busy mark is released. It also runs when
  // a check below refuses the call.
  OnExit sizes([&] { host_.invalidateStorageSize(deviceId); });
  const std::string name = sanitizeFolderName(rawName);
  if (name.empty()) return base::Fail("folder name cannot be empty");
  // The comparison uses the sanitized name, so a raw name that only becomes the default album's
  // name through sanitizing is refused as well.
  if (name == kDefaultAlbumName) return base::Fail(fmt::format("cannot add folder named {}", base::Quote(name)));
  if (auto st = checkAlbumFolderName(name); !st) return st;
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  // The device id names a folder of the library; one that is not a plain name would put
  // the album elsewhere.
  if (!base::IsSafePathComponent(deviceId)) return base::Fail(fmt::format("invalid device id {}", base::Quote(deviceId)));
  // The busy mark is set only after the checks have passed, so a refused name or device never
  // shows as an add in progress.
  auto releaseBusy = host_.beginUpdateBusy(kAlbumAddBusy);
  OnExit busy([&] { releaseBusy(); });

  const std::string albumDir = base::JoinPath(host_.GetBasePath(), deviceId, devicectx::kAlbumsDirName, name);
  if (auto st = base::MkdirAll(albumDir); !st) return st;
  const std::string trimmedSource = base::TrimSpace(source);
  std::string absSource;
  if (!source.empty()) {
    auto abs = base::AbsPath(source);
    if (!abs) return base::FailWrap("source path: ", abs.error());
    absSource = *abs;
    // The file is written before the manager is told, so a failed write returns without the
    // manager pointing at a source that .source does not record.
    if (auto st = writeSourceFile(albumDir, absSource); !st) return base::FailWrap("write .source: ", st.error());
    mgr->SetSubfolderSourcePath(deviceId, name, absSource);
  }

  if (auto phone = phoneContext(mgr, deviceId)) {
    const HierarchyParts parts = albumHierarchyParts(name);
    std::string fullPath = base::TrimSpace(albumDir);
    std::string displayName = parts.leaf;
    // For an album with a source, the registry rows carry the source folder as their path and its
    // last element as the display name. Without one they keep the album folder and the leaf of the
    // hierarchical name.
    if (!source.empty()) {
      fullPath = absSource;
      if (std::string dn = displayNameOfSource(source); !dn.empty()) displayName = dn;
    }
    // An album added with a source but without a re-sync gets no registry rows from this call.
    if (resync || trimmedSource.empty()) {
      auto [size, summary] = computeFolderStats(deviceId, name, fullPath);
      syncFolderToSidecarDBs(phone.get(), name, fullPath, displayName, parts.parent, size, summary);
    }
  }
  host_.EmitUIRefresh();
  // By now the album folder and its .source exist, so a failing re-sync is only logged and the add
  // still reports success.
  if (!source.empty() && resync) {
    if (auto st = host_.ResyncFolder(deviceId, name); !st) {
      base::Logf("AddFolder: resync after add: {}", st.error().message());
    }
  }
  return {};
}

base::Status AlbumManager::updateFolderSourcePath(const std::string& deviceId, const std::string& albumName,
                                                  devicectx::SubfolderCtx* album, const std::string& newFolder) {
  // Points an existing album at newFolder without checking that folder; relocateFolderSource does
  // the checks before it calls this.
  OnExit sizes([&] { host_.invalidateStorageSize(deviceId); });
  if (album == nullptr) return base::Fail("album not found");
  // The refresh is prepared while the old source is still set and runs on the way out, even when
  // writing .source fails. As the later guard it runs before the storage size is invalidated.
  auto refresh = refreshMemoryAlbumStatsAfter(host_.settings(), album->DB, album->Path, newFolder);
  OnExit recompute([&] { refresh(); });
  // The file comes first: if it cannot be written, the open album, the manager and the registries
  // all keep the old source.
  if (auto st = writeSourceFile(album->Path, newFolder); !st) return base::FailWrap("write .source: ", st.error());
  album->SetSourcePath(newFolder);
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr != nullptr) mgr->SetSubfolderSourcePath(deviceId, albumName, newFolder);

  if (auto phone = phoneContext(mgr, deviceId)) {
    const HierarchyParts parts = albumHierarchyParts(albumName);
    std::string displayName = parts.leaf;
    if (phone->AlbumsDB) {
      if (auto rows = phone->AlbumsDB->ListFolders()) {
        // A display name already in the registry is kept; without this lookup the move would
        // replace it with the leaf of the album name. Deleted rows and blank names are ignored,
        // and the name found here is used for both registries.
        for (const auto& row : *rows) {
          if (row.State == "deleted" || row.Name != albumName) continue;
          if (std::string dn = base::TrimSpace(row.DisplayName); !dn.empty()) {
            displayName = dn;
            break;
          }
        }
      }
      // Old and new name are the same on purpose: the album keeps its name and only its location
      // changes.
      if (auto st = phone->AlbumsDB->MoveFolder(albumName, albumName, newFolder, displayName, parts.parent); !st) {
        base::Logf("albumsdb: relocate folder {} failed: {}", albumName, st.error().message());
      }
    }
    if (phone->SemanticFoldersDB) {
      if (auto st = phone->SemanticFoldersDB->MoveFolder(albumName, albumName, newFolder, displayName, parts.parent);
          !st) {
        base::Logf("semantic_folders.db: relocate folder {} failed: {}", albumName, st.error().message());
      }
    }
  }
  return {};
}

base::Result<base::OrderedJson> AlbumManager::RelocateFolderSource(const std::string& deviceId,
                                                                   const std::string& albumName,
                                                                   const std::string& newFolder) {
  // A destination that lacks a sampled file is not an error here: it arrives as JSON with ok set
  // to false and the missing name.
  auto r = relocateFolderSource(deviceId, albumName, newFolder);
  if (!r) return std::unexpected(r.error());
  return ToJSON(*r);
}

base::Result<RelocateFolderResult> AlbumManager::relocateFolderSource(const std::string& deviceIdIn,
                                                                      const std::string& albumIn,
                                                                      const std::string& newFolderIn) {
  // There are three outcomes: an error for bad input or a failed read or write, a result with OK
  // false when nothing was changed, and a result with OK true. Nothing is modified before
  // updateFolderSourcePath, so any earlier return leaves the album as it was.
  RelocateFolderResult res;
  res.Folder = albumIn;
  const std::string deviceId = base::TrimSpace(deviceIdIn);
  const std::string album = base::TrimSpace(albumIn);
  const std::string newFolder = base::TrimSpace(newFolderIn);
  if (deviceId.empty()) return base::Fail("device id required");
  if (album.empty() || album == kDefaultAlbumName) return base::Fail("memory album required");
  if (album.find('/') != std::string::npos || album.find('\\') != std::string::npos) {
    return base::Fail(fmt::format("invalid album name {}", base::Quote(album)));
  }
  if (auto st = checkAlbumFolderName(album); !st) return base::Fail(st.error());
  // An empty destination yields a result with OK false and no message, before the busy mark is
  // set.
  if (newFolder.empty()) return res;
  auto releaseBusy = host_.beginUpdateBusy(kRelocationBusy);
  OnExit busy([&] { releaseBusy(); });

  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  auto abs = base::AbsPath(newFolder);
  if (!abs) return base::FailWrap("invalid destination: ", abs.error());
  auto exists = base::PathExists(*abs);
  if (!exists) return base::FailWrap("destination is not available: ", exists.error());
  // A path that does not exist is reported as a stat failure, so it reads the same as a path that
  // could not be examined.
  if (!*exists) return base::FailWrap("destination is not available: ", base::PathError("stat", *abs, ENOENT));
  if (!base::IsDir(*abs)) return base::Fail("destination is not a folder");
  auto opened = mgr->GetSubfolder(deviceId, album);
  if (!opened || !*opened) return base::Fail("album not found");
  devicectx::SubfolderCtx& ctx = **opened;

  res.OldPath = base::TrimSpace(ctx.SourcePath());
  if (res.OldPath.empty()) res.OldPath = ctx.Path;
  res.NewPath = *abs;
  // The recorded path is made absolute before the comparison, as the new one already is. If that
  // fails, the recorded text is compared as it stands.
  if (base::AbsPath(res.OldPath).value_or(res.OldPath) == res.NewPath) {
    res.OK = true;
    res.Message = "Album is already using this location.";
    return res;
  }

  auto rows = ctx.DB->ListAll();
  if (!rows) return base::FailWrap("read album database: ", rows.error());
  const auto counts = directIndexedMediaStats(ctx.DB);
  const bool hasIndexed = counts && (counts->photos > 0 || counts->videos > 0);
  const std::vector<std::string> sample = sampledRelocationFilenames(*rows, kRelocationSampleSize);
  if (!sample.empty()) {
    // The whole sample is listed before the checks, so after a missing file it also holds names
    // that were not looked for.
    res.CheckedFiles = sample;
    for (const std::string& name : sample) {
      if (unsafeStoredName(name)) return base::Fail("album database contains an unsafe filename: " + name);
      if (!holdsFile(res.NewPath, name)) {
        res.MissingFilename = name;
        res.Message = fmt::format("The destination does not contain {} from the source album.", base::Quote(name));
        return res;
      }
    }
  } else if (hasIndexed) {
    // The index counts media but no row gave a usable name, so nothing can show that the
    // destination is the right folder. An album with no indexed media passes and may be moved
    // anywhere.
    return base::Fail("album database has no media files to validate");
  }
  if (auto st = updateFolderSourcePath(deviceId, album, &ctx, res.NewPath); !st) return base::Fail(st.error());
  res.OK = true;
  res.Message = kRelocated;
  host_.EmitUIRefresh();
  return res;
}

}  // namespace tolvo::app::albums
