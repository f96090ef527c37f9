// The album catalogue, the hierarchy repair and snapshot, opening folders, and the seam's
// source checks.
#include "app/albums/management.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "albumsdb/albumsdb.h"
#include "app/albums/folder_stats.h"
#include "app/albums/registry_handle.h"
#include "app/albums/names.h"
#include "app/seams/drive.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "diag/activity.h"

namespace tolvo::app::albums {
namespace {

// Null covers three cases alike: no manager, an empty id, and a context that Get could not give.
// Callers therefore test only the pointer, and a non-null result also proves that mgr was not
// null. The shared pointer keeps the context alive while the caller works with it.
std::shared_ptr<devicectx::Ctx> phoneContext(devicectx::Manager* mgr, const std::string& deviceId) {
  if (mgr == nullptr || deviceId.empty()) return nullptr;
  auto ctx = mgr->Get(deviceId);
  return ctx ? *ctx : nullptr;
}

// Registered albums of folders.db: trimmed name -> trimmed display name (first row wins).
struct Registered {
  std::map<std::string, std::string> displayNames;
  // Filled together with displayNames under the same keys, so at() on either map cannot throw once
  // has(name) is true.
  std::map<std::string, std::string> fullPaths;
  bool has(const std::string& name) const { return displayNames.contains(name); }
};

// nullopt means the registry is absent or could not be listed, which differs from a Registered
// without entries: GetFolders then returns the phone's own record alone, while the repair stops in
// both cases.
std::optional<Registered> registeredAlbums(albumsdb::DB* registry) {
  if (registry == nullptr) return std::nullopt;
  auto rows = registry->ListFolders();
  if (!rows) return std::nullopt;
  Registered reg;
  for (const auto& row : *rows) {
    std::string name = base::TrimSpace(row.Name);
    // Names are compared after trimming, so rows "Trip" and " Trip" are one album, and the row
    // that ListFolders gives first supplies both its display name and its path.
    if (name.empty() || reg.has(name)) continue;
    reg.displayNames[name] = base::TrimSpace(row.DisplayName);
    reg.fullPaths[name] = base::TrimSpace(row.FullPath);
  }
  return reg;
}

// A missing context or database, or a count that fails, shows as 0 instead of failing the whole
// catalogue. The face and vector figures are looked up by folder, so they are asked for even when
// the phone has no context. With 40 photos and 3 videos, totalDirCount is 43.
base::Json ownAlbumRecord(const config::Settings& settings, const std::string& phoneDir,
                          const std::shared_ptr<devicectx::Ctx>& phone) {
  int64_t photos = 0, videos = 0, bytes = 0;
  if (phone && phone->DB) {
    photos = phone->DB->CountPhotos().value_or(0);
    videos = phone->DB->CountVideos().value_or(0);
    bytes = phone->DB->TotalSizeBytes().value_or(0);
  }
  const FaceCounts faces = countFaceStats(settings, phoneDir);
  return base::Json{{"name", std::string(kDefaultAlbumName)},
                    {"path", phoneDir},
                    {"photoCount", photos},
                    {"videoCount", videos},
                    {"totalDirCount", photos + videos},
                    {"sizeBytes", bytes},
                    {"faceCount", faces.faces},
                    {"uniqueFaceCount", faces.persons},
                    {"vectorCount", countVectorRows(settings, phoneDir)}};
}

// The record of an album whose context cannot be opened: its folder and zero counts.
base::Json unopenedAlbumRecord(base::Json rec, const std::string& albumDir) {
  rec["path"] = albumDir;
  rec["managedPath"] = albumDir;
  for (const char* key : {"photoCount", "videoCount", "totalDirCount", "faceCount", "uniqueFaceCount", "vectorCount"}) {
    rec[key] = 0;
  }
  return rec;
}

// A null registry gives the two keys with empty arrays, which is how GetAlbumsHierarchy builds its
// blank answer. A list that fails also leaves its array empty, so the caller cannot tell a failure
// from a registry without rows.
base::Json snapshotOf(albumsdb::DB* registry) {
  base::Json folders = base::Json::array();
  base::Json members = base::Json::array();
  if (registry != nullptr) {
    if (auto rows = registry->ListFolders()) {
      for (const auto& f : *rows) {
        folders.push_back(base::Json{{"id", f.ID}, {"name", f.Name}, {"fullPath", f.FullPath},
                                     {"displayName", f.DisplayName}, {"createdBy", f.CreatedBy},
                                     {"originDisplayName", f.OriginDisplayName}, {"sizeBytes", f.SizeBytes},
                                     {"mediaInfo", f.MediaInfo}, {"state", f.State}, {"createdAt", f.CreatedAt},
                                     {"updatedAt", f.UpdatedAt}});
      }
    }
    if (auto links = registry->ListFolderMembers()) {
      for (const auto& m : *links) {
        members.push_back(base::Json{{"folderId", m.FolderID}, {"subFolderId", m.SubFolderID},
                                     {"createdAt", m.CreatedAt}, {"updatedAt", m.UpdatedAt}});
      }
    }
  }
  return base::Json{{"folders", std::move(folders)}, {"members", std::move(members)}};
}

// Folder rows alone decide; a snapshot that holds only member links still counts as empty.
bool snapshotEmpty(const base::Json& snap) { return snap["folders"].empty(); }

// The registry's snapshot from the phone context's handle, or, when that shows no rows,
// from a handle opened for this call.
base::Json registrySnapshot(const std::shared_ptr<albumsdb::DB>& held, const std::string& albumsDir, bool semantic) {
  base::Json snap = snapshotOf(held.get());
  if (!snapshotEmpty(snap)) return snap;
  // This object must outlive the snapshot taken through it, and its scope ends with the call. When
  // it has no registry either, the empty snapshot from above is returned.
  CallRegistry own(nullptr, albumsDir, semantic);
  if (own.get() != nullptr) snap = snapshotOf(own.get());
  return snap;
}

// Serves as the depth of an absolute path: "/a/b" gives 2 and "/a/b/c" gives 3. The top folder "/"
// gives 1, the same as "/a", and the sort's byte order then still puts "/" first.
size_t separatorCount(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

}  // namespace

// Videos come first: mediaSummary(2, 40) is "2 videos, 40 photos". Both parameters have the same
// type, so swapped arguments would compile unnoticed.
std::string mediaSummary(int64_t videos, int64_t photos) { return fmt::format("{} videos, {} photos", videos, photos); }

// Climbs one folder at a time and compares normalizePathKey of each with the map's keys, so the
// map must be built with the same function. For "/p/a/b" and an album at "/p", "/p/a" misses and
// "/p" hits. The path's own entry is not considered, so an album does not become its own parent.
std::string nearestExistingParentAlbumNameAny(const std::string& path,
                                              const std::map<std::string, std::string>& albumByKey) {
  const std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  std::string dir = base::DirName(p);
  for (;;) {
    if (dir.empty() || dir == "." || dir == p) return "";
    // An entry with a blank name counts as no match, and the climb goes on to the next folder up.
    if (auto it = albumByKey.find(normalizePathKey(dir)); it != albumByKey.end() && !base::TrimSpace(it->second).empty()) {
      return it->second;
    }
    std::string parent = base::DirName(dir);
    // At the top, DirName returns its own input; without this test the loop would not end. The top
    // folder itself has been looked up by then, so an album there can still be a parent.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

AlbumManager::AlbumManager(AlbumHost& host, FolderOpener opener, AlbumManagerOptions options)
    : host_(host), opener_(std::move(opener)), options_([&] {
        // options_ is const, so the default clock has to be put in before the member is made. Code
        // using options_.now can then call it without testing for an empty function.
        if (!options.now) options.now = [] { return AlbumManagerOptions::Clock::now(); };
        return std::move(options);
      }()) {}

// ---- Source checks

std::string AlbumManager::recoverSubfolderSourcePath(const std::string& deviceId, const std::string& albumName,
                                                     const std::string& sourcePath) {
  // A usable path is returned trimmed without opening the album. Otherwise the album is opened and
  // the search left to the free function; "" is the answer when there is no manager or the album
  // cannot be opened.
  if (usableAlbumSourcePath(sourcePath)) return base::TrimSpace(sourcePath);
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return "";
  auto album = mgr->GetSubfolder(deviceId, albumName);
  if (!album || !*album) return "";
  // The namespace is needed: inside the class the bare name would find this member instead of the
  // free function.
  return albums::recoverSubfolderSourcePath(mgr, deviceId, albumName, album->get());
}

bool AlbumManager::albumSourcePathMissing(const std::string& sourcePath, const std::string& albumDir) {
  return albums::albumSourcePathMissing(sourcePath, albumDir);
}

bool AlbumManager::memoryAlbumHasIndexedRows(const std::string& albumDir) {
  // The album is known here by its folder only: base/<device>/Albums/<album>.
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return false;
  const std::string basePath = host_.GetBasePath();
  // Both sides are made absolute first, so that a relative base path and an absolute album folder
  // can still be compared. Where that fails, the path is used as given.
  auto rel = base::RelPath(base::AbsPath(basePath).value_or(basePath), base::AbsPath(albumDir).value_or(albumDir));
  if (!rel) return false;
  const std::vector<std::string> parts = base::Split(*rel, "/");
  // With base "/lib", the folder "/lib/ph1/Albums/Trip" splits into ph1, Albums and Trip. A folder
  // deeper inside the album gives four parts and is refused, as is one outside the base, whose
  // relative path begins with "..".
  if (parts.size() != 3 || parts[1] != devicectx::kAlbumsDirName) return false;
  auto album = mgr->GetSubfolder(parts[0], parts[2]);
  return album && albums::memoryAlbumHasIndexedRows(album->get());
}

// ---- Catalogue

base::OrderedJson AlbumManager::GetFolders(const std::string& deviceId) {
  devicectx::Manager* mgr = host_.deviceManager();
  const config::Settings& settings = host_.settings();
  const std::string phoneDir = deviceId.empty() ? host_.GetBasePath() : base::JoinPath(host_.GetBasePath(), deviceId);
  const std::shared_ptr<devicectx::Ctx> phone = phoneContext(mgr, deviceId);

  std::optional<Registered> reg;
  {
    // The block ends the registry's use before the albums are opened one by one; the names and
    // paths needed later have been copied into reg.
    CallRegistry registry(phone ? phone->AlbumsDB : nullptr, base::JoinPath(phoneDir, devicectx::kAlbumsDirName),
                          false);
    reg = registeredAlbums(registry.get());
  }

  base::Json out = base::Json::array();
  // The phone's own record comes first and does not depend on the registry, so the page gets at
  // least this entry when a later step cannot go on.
  out.push_back(ownAlbumRecord(settings, phoneDir, phone));
  if (!reg || mgr == nullptr) return base::ToOrdered(out);
  auto listed = mgr->ListSubfolders(deviceId);
  if (!listed) return base::ToOrdered(out);
  for (const std::string& name : *listed) {
    if (!reg->has(name)) continue;  // removal under way, or a folder nothing registered
    base::Json rec{{"name", name}, {"driveSynced", seams::drive()->IsDriveFolderSyncCompleted(deviceId, name)}};
    if (const std::string& dn = reg->displayNames.at(name); !dn.empty()) rec["displayName"] = dn;
    auto opened = mgr->GetSubfolder(deviceId, name);
    // An album that fails to open still gets a record, so one broken album neither vanishes from
    // the page nor ends the listing.
    if (!opened || !*opened) {
      out.push_back(unopenedAlbumRecord(std::move(rec), base::JoinPath(phoneDir, devicectx::kAlbumsDirName, name)));
      continue;
    }
    devicectx::SubfolderCtx& album = **opened;
    rec["managedPath"] = album.Path;
    const std::string source = albums::recoverSubfolderSourcePath(mgr, deviceId, name, &album);
    if (!source.empty()) {
      rec["sourcePath"] = source;
      rec["path"] = source;
    } else {
      // Without a source there are two cases: a source that is gone gives an empty path and the
      // sourceMissing flag, and otherwise the managed folder serves as the path. The statistics
      // below use the managed folder in both.
      const bool missing = albums::albumSourcePathMissing(&album);
      if (missing) rec["sourceMissing"] = true;
      rec["path"] = missing ? std::string() : album.Path;
    }
    const db::AlbumStats st = memoryAlbumStats(settings, album.DB, album.Path, source.empty() ? album.Path : source);
    rec["photoCount"] = st.PhotoCount;
    rec["videoCount"] = st.VideoCount;
    rec["sizeBytes"] = st.TotalSizeBytes;
    rec["sha256Count"] = st.SHA256Count;
    // Here the figure is the statistics' SourceFileCount, whereas the phone's own record adds up
    // its photos and videos.
    rec["totalDirCount"] = st.SourceFileCount;
    rec["faceCount"] = st.FaceCount;
    rec["uniqueFaceCount"] = st.UniqueFaceCount;
    rec["vectorCount"] = st.VectorCount;
    out.push_back(std::move(rec));
  }
  return base::ToOrdered(out);
}

// ---- Hierarchy repair

void AlbumManager::repairAlbumHierarchyForDevice(const std::string& deviceIdIn) {
  const std::string deviceId = base::TrimSpace(deviceIdIn);
  devicectx::Manager* mgr = host_.deviceManager();
  const std::shared_ptr<devicectx::Ctx> phone = phoneContext(mgr, deviceId);
  if (!phone) return;
  auto listed = mgr->ListSubfolders(deviceId);
  if (!listed || listed->empty()) return;
  // A null AlbumsDB yields nullopt and ends the repair here, which is why the handle can be used
  // further down without another test.
  const std::optional<Registered> reg = registeredAlbums(phone->AlbumsDB.get());
  if (!reg || reg->displayNames.empty()) return;

  std::vector<albumHierarchyRepairNode> nodes;
  std::map<std::string, std::string> albumByKey;
  for (const std::string& listedName : *listed) {
    const std::string name = base::TrimSpace(listedName);
    // Only registered albums go on, so the repair does not bring back the row of an album whose
    // removal has already dropped it.
    if (!reg->has(name)) continue;
    auto opened = mgr->GetSubfolder(deviceId, name);
    if (!opened || !*opened) continue;
    devicectx::SubfolderCtx& album = **opened;
    std::string source = base::TrimSpace(album.SourcePath());
    if (source.empty()) {
      // A lost `.source`: recover it first, and leave the album alone while its row names
      // a folder that cannot be had, so the row is not forked into one for the album folder.
      source = albums::recoverSubfolderSourcePath(mgr, deviceId, name, &album);
      const std::string& recorded = reg->fullPaths.at(name);
      // Example: a row recording "/photos/trip" is left untouched while that source cannot be
      // recovered. A row that is blank or names the album's own folder goes on, with that folder
      // as its path.
      if (source.empty() && !recorded.empty() && normalizePathKey(recorded) != normalizePathKey(album.Path)) continue;
    }
    std::string effective = source.empty() ? album.Path : source;
    // Depth sorting and the parent search both compare paths as text, so they need absolute ones.
    effective = base::AbsPath(effective).value_or(effective);
    albumHierarchyRepairNode node{name, effective, reg->displayNames.at(name), 0, ""};
    if (node.displayName.empty()) {
      const std::string leaf = base::TrimSpace(base::BaseName(base::TrimSpace(effective)));
      // A blank display name is filled from the folder, "/photos/Trip" giving "Trip". A path
      // without a usable last part, such as "/", falls back to the leaf of the album's name.
      node.displayName = (leaf.empty() || leaf == "." || leaf == "/") ? albumHierarchyParts(name).leaf : leaf;
    }
    const db::AlbumStats st = memoryAlbumStats(host_.settings(), album.DB, album.Path, effective);
    node.sizeBytes = st.SourceSizeBytes;
    node.mediaInfo = mediaSummary(st.SourceVideoCount, st.SourcePhotoCount);
    // When two albums share one folder, the later one replaces the earlier as the possible parent,
    // but both keep their nodes and rows.
    albumByKey[normalizePathKey(effective)] = name;
    nodes.push_back(std::move(node));
  }
  // Parents first: fewer separators, then the path in byte order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    const size_t sa = separatorCount(a.fullPath), sb = separatorCount(b.fullPath);
    return sa != sb ? sa < sb : a.fullPath < b.fullPath;
  });
  // Both registries are written in one transaction each: a row at a time, a library of
  // thousands of albums cost thousands of commits on every start.
  std::vector<albumsdb::DB::FolderUpsert> rows;
  rows.reserve(nodes.size());
  for (const auto& n : nodes) {
    // Parents can be looked up only now, because albumByKey is complete only after every album has
    // been visited; a lookup in the loop above would miss parents listed later.
    rows.push_back({n.name, n.fullPath, n.displayName, nearestExistingParentAlbumNameAny(n.fullPath, albumByKey),
                    n.sizeBytes, n.mediaInfo});
  }
  int written = 0;
  const std::vector<base::Status> folders = phone->AlbumsDB->UpsertFolders(rows, false);
  std::vector<base::Status> semantic;
  if (phone->SemanticFoldersDB) semantic = phone->SemanticFoldersDB->UpsertFolders(rows, true);
  // Statuses are matched to rows by index. The semantic list stays empty when that registry is
  // absent, hence its size test. A failed row is logged and the others still count; written
  // follows folders.db alone.
  for (size_t i = 0; i < rows.size(); i++) {
    if (!folders[i]) {
      base::Logf("albumsdb: repair hierarchy for {}/{} failed: {}", deviceId, rows[i].name,
                 folders[i].error().message());
    } else {
      ++written;
    }
    if (i < semantic.size() && !semantic[i]) {
      base::Logf("semantic_folders.db: repair hierarchy for {}/{} failed: {}", deviceId, rows[i].name,
                 semantic[i].error().message());
    }
  }
  if (written > 0) base::Logf("album hierarchy: repaired {} folders for device {}", written, deviceId);
}

// ---- Hierarchy snapshot

base::OrderedJson AlbumManager::GetAlbumsHierarchy(const std::string& deviceId) {
  diag::ActivityScope activity("Refreshing album hierarchy");
  const base::Json empty = snapshotOf(nullptr);
  // The early returns below hand out this object, so the page finds the same keys whether or not
  // there is a phone.
  base::Json result{{"folders", empty}, {"semantic", empty}, {"foldersDbPath", ""}, {"semanticDbPath", ""}};
  if (base::TrimSpace(deviceId).empty()) return base::ToOrdered(result);
  const std::shared_ptr<devicectx::Ctx> phone = phoneContext(host_.deviceManager(), deviceId);
  if (!phone) return base::ToOrdered(result);
  // Must come before the snapshots, so that they show the repaired rows. It also means that this
  // query writes to the registries.
  repairAlbumHierarchyForDevice(deviceId);
  const std::string albumsDir = base::JoinPath(phone->Path, devicectx::kAlbumsDirName);
  base::Json folders = registrySnapshot(phone->AlbumsDB, albumsDir, false);
  base::Json semantic = registrySnapshot(phone->SemanticFoldersDB, albumsDir, true);
  // This copy has to be taken before folders is moved into the result below.
  if (snapshotEmpty(semantic)) semantic = folders;
  result["folders"] = std::move(folders);
  result["semantic"] = std::move(semantic);
  result["foldersDbPath"] = base::JoinPath(albumsDir, "folders.db");
  result["semanticDbPath"] = base::JoinPath(albumsDir, "semantic_folders.db");
  return base::ToOrdered(result);
}

// ---- Folders in the file manager

base::Status AlbumManager::OpenFolder(const std::string& subPath) {
  if (!subPath.empty() && !base::IsSafePathComponent(subPath)) {
    return base::Fail(fmt::format("invalid folder name {}", base::Quote(subPath)));
  }
  const std::string joined = subPath.empty() ? host_.GetBasePath() : base::JoinPath(host_.GetBasePath(), subPath);
  // Unlike OpenFolderPath, this does not check that the folder exists; the opener's status is what
  // the caller gets.
  return opener_(base::AbsPath(joined).value_or(joined));
}

base::Status AlbumManager::OpenFolderPath(const std::string& pathIn) {
  const std::string path = base::TrimSpace(pathIn);
  if (path.empty()) return base::Fail("folder path is empty");
  auto abs = base::AbsPath(path);
  if (!abs) return base::Fail(abs.error());
  // A failed check and a plain absence are separate outcomes. The second has no error of its own,
  // so an ENOENT one is built and both messages read alike.
  auto exists = base::PathExists(*abs);
  if (!exists) return base::FailWrap("folder is not available: ", exists.error());
  if (!*exists) return base::FailWrap("folder is not available: ", base::PathError("stat", *abs, ENOENT));
  if (!base::IsDir(*abs)) return base::Fail("path is not a folder: " + *abs);
  return opener_(*abs);
}

// ---- Installation

std::shared_ptr<AlbumManager> InstallAlbumManagement(AlbumHost& host, FolderOpener opener,
                                                    AlbumManagerOptions options) {
  auto mgr = std::make_shared<AlbumManager>(host, std::move(opener), std::move(options));
  // The seam must be installed before the next line, which reaches the manager through it. The
  // manager keeps only a reference to host, so host has to outlive every holder of the shared
  // pointer.
  seams::Install(mgr);
  seams::albums()->loadDeleteTombstones();
  return mgr;
}

}  // namespace tolvo::app::albums
