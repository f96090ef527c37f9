// Album removal of AlbumManager: RemoveFolder, the cascade delete over the album hierarchy of
// folders.db, the registry and person-store clean-up, and the deletion tombstones.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/albums/names.h"
#include "app/albums/registry_handle.h"
#include "app/albums/removal.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::albums {
namespace {

// Runs fn when the scope ends, however it ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  // Several guards in one function run in the reverse order of their declaration.
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// A device id or album name that cannot be joined to a folder as one plain name.
base::Status checkPlainNames(const std::string& deviceId, const std::string& albumName) {
  if (!base::IsSafePathComponent(deviceId)) return base::Fail("invalid device id " + base::Quote(deviceId));
  if (!base::IsSafePathComponent(albumName)) return base::Fail("invalid folder name " + base::Quote(albumName));
  return {};
}

constexpr const char* kRemoveBusyText = "album remove in progress";

}  // namespace

std::string AlbumManager::managedAlbumDir(const std::string& deviceId, const std::string& albumName) const {
  // This is the album's folder inside the library, where .source is kept, not the folder that
  // .source names. The removals of this file are aimed here, so the linked source folder is not
  // their target.
  return base::JoinPath(host_.GetBasePath(), deviceId, devicectx::kAlbumsDirName, albumName);
}

// ---- Single removal

base::Status AlbumManager::RemoveFolder(const std::string& deviceId, const std::string& albumName) {
  // Removes one album and none of its sub-albums. Unlike the cascade it makes no retries and
  // records no tombstone; a folder that cannot be removed is returned as an error.
  OnExit dirty([&] { host_.invalidateStorageSize(deviceId); });
  if (albumName == kDefaultAlbumName) return base::Fail("cannot remove default folder");
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  // Both names become parts of a path that is deleted recursively, so they are checked before the
  // path is built.
  if (auto st = checkPlainNames(deviceId, albumName); !st) return st;
  const std::function<void()> release = host_.beginUpdateBusy(kRemoveBusyText);
  OnExit released([&] { release(); });

  const std::string dir = managedAlbumDir(deviceId, albumName);
  // The manager drops the album before its files go, so it does not keep an entry for a folder
  // that is being deleted.
  mgr->RemoveSubfolder(deviceId, albumName);
  // Returning here leaves the registry rows in place, so the album stays listed and its removal
  // can be tried again.
  if (auto st = removeAll(dir); !st) return base::FailWrap("remove folder dir: ", st.error());
  if (auto phone = mgr->Get(deviceId); phone && *phone) removeFolderFromSidecarDBs(phone->get(), deviceId, albumName);
  host_.EmitUIRefresh();
  return {};
}

void AlbumManager::removeFolderFromSidecarDBs(const devicectx::Ctx* phone, const std::string& deviceId,
                                              const std::string& albumName) {
  // Each store is cleaned independently: a failure is logged and the next one is still tried. The
  // person links are removed even when neither registry is open.
  if (phone == nullptr) return;
  if (phone->AlbumsDB) {
    if (auto st = phone->AlbumsDB->DeleteFolder(albumName); !st) {
      base::Logf("albumsdb: delete folder {} failed: {}", albumName, st.error().message());
    }
  }
  if (phone->SemanticFoldersDB) {
    if (auto st = phone->SemanticFoldersDB->DeleteFolder(albumName); !st) {
      base::Logf("semantic_folders.db: delete folder {} failed: {}", albumName, st.error().message());
    }
  }
  if (auto st = seams::persons()->RemoveAlbumLinksForAlbums(deviceId, {albumName}); !st) {
    base::Logf("global_faces.db: delete album links for {} failed: {}", albumName, st.error().message());
  }
}

void AlbumManager::purgeDeletedFromSidecarDBs(const devicectx::Ctx* phone, const std::string& deviceId,
                                              const std::vector<std::string>& albumNames) {
  // An empty list would purge every deleted row of the registries.
  if (phone == nullptr || albumNames.empty()) return;
  if (phone->AlbumsDB) {
    if (auto st = phone->AlbumsDB->PurgeDeletedFolders(albumNames); !st) {
      base::Logf("albumsdb: purge deleted folders failed: {}", st.error().message());
    }
  }
  if (phone->SemanticFoldersDB) {
    if (auto st = phone->SemanticFoldersDB->PurgeDeletedFolders(albumNames); !st) {
      base::Logf("semantic_folders.db: purge deleted folders failed: {}", st.error().message());
    }
  }
  if (auto st = seams::persons()->RemoveAlbumLinksForAlbums(deviceId, albumNames); !st) {
    base::Logf("global_faces.db: purge deleted album links failed: {}", st.error().message());
  }
}

// ---- Cascade

base::Result<int64_t> AlbumManager::DeleteFolderCascadeByDB(const std::string& deviceId,
                                                            const std::string& albumNameIn) {
  // Deletes an album together with everything below it in the registry's hierarchy. The order is
  // to collect the names, mark them deleted, stop background jobs, remove the folders, and purge
  // the rows of those that are gone. A folder that resists becomes a tombstone for a later retry
  // and does not fail the call.
  OnExit dirty([&] { host_.invalidateStorageSize(deviceId); });
  const std::string albumName = base::TrimSpace(albumNameIn);
  if (albumName.empty()) return base::Fail("folder name required");
  if (albumName == kDefaultAlbumName) return base::Fail("cannot remove default folder");
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  if (auto st = checkPlainNames(deviceId, albumName); !st) return base::Fail(st.error());

  // Leftovers of earlier deletions are tried first, so the rows they purge are gone before the
  // registry is listed below.
  retryDeleteTombstones();

  auto got = mgr->Get(deviceId);
  if (!got || !*got) return base::Fail(fmt::format("device {} not found", base::Quote(deviceId)));
  const std::shared_ptr<devicectx::Ctx> phone = *got;
  const std::string albumsDir = base::JoinPath(phone->Path, devicectx::kAlbumsDirName);
  CallRegistry folders(phone->AlbumsDB, albumsDir, false);
  // The first registry holds the hierarchy, so the call cannot go on without it. The semantic one
  // is optional and is tested before each use.
  if (folders.get() == nullptr) return base::Fail("folders.db not available");
  CallRegistry semantic(phone->SemanticFoldersDB, albumsDir, true);

  auto rows = folders.get()->ListFolders();
  if (!rows) return base::Fail(rows.error());
  auto links = folders.get()->ListFolderMembers();
  if (!links) return base::Fail(links.error());

  // Links refer to albums by id while folders are removed by name, so both directions are needed.
  // Names and ids are trimmed here and in the links, otherwise stray spaces would break the match.
  std::map<std::string, std::string> idByName, nameById;
  for (const auto& row : *rows) {
    const std::string name = base::TrimSpace(row.Name);
    const std::string id = base::TrimSpace(row.ID);
    if (name.empty() || id.empty()) continue;
    idByName[name] = id;
    nameById[id] = name;
  }
  const auto chosen = idByName.find(albumName);
  if (chosen == idByName.end()) {
    return base::Fail(fmt::format("folder {} not found in folders.db", base::Quote(albumName)));
  }
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& link : *links) {
    const std::string parent = base::TrimSpace(link.FolderID);
    const std::string child = base::TrimSpace(link.SubFolderID);
    // Links with a blank end, or from an album to itself, add nothing to the tree and are dropped.
    if (parent.empty() || child.empty() || parent == child) continue;
    children[parent].push_back(child);
  }

  // Depth-first from the chosen album; a shared child or a cycle is visited once.
  std::vector<std::pair<std::string, int>> stack{{chosen->second, 0}};
  std::set<std::string> seen;
  std::vector<std::pair<std::string, int>> visited;
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    // The depth is that of the path by which the walk first reaches the album, which for a shared
    // child need not be the shortest one.
    visited.emplace_back(id, depth);
    for (const std::string& child : children[id]) {
      if (!seen.contains(child)) stack.emplace_back(child, depth + 1);
    }
  }
  // Deepest albums come first and equal depths are ordered by id, so the order is the same for the
  // same tree. For a chain A, B, C with A chosen, the depths 0, 1 and 2 give the order C, B, A.
  std::sort(visited.begin(), visited.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> names;
  for (const auto& [id, depth] : visited) {
    const auto it = nameById.find(id);
    // A link can lead to an id that has no row. It is left out here, but the albums linked below
    // it were still walked.
    if (it == nameById.end()) continue;
    const std::string name = base::TrimSpace(it->second);
    // A registry name that is not one plain folder name is never joined to a path.
    if (name.empty() || name == kDefaultAlbumName || !base::IsSafePathComponent(name)) continue;
    names.push_back(name);
  }
  if (names.empty()) return 0;

  // Marking comes before any file is touched, so a failure here ends the call with all folders
  // intact. The mark also covers albums whose folder cannot be removed now: their rows stay marked
  // until a tombstone retry purges them. The semantic registry's result is ignored, so it cannot
  // block the deletion.
  if (auto st = folders.get()->MarkFoldersDeleted(names); !st) return base::Fail(st.error());
  if (semantic.get() != nullptr) (void)semantic.get()->MarkFoldersDeleted(names);

  const int64_t total = static_cast<int64_t>(names.size());
  setDeleteProgress(deviceId, albumName, true, 0, total);
  // Every way out from here on reports the deletion as no longer running, with both counts back at
  // zero.
  OnExit idle([&] { setDeleteProgress(deviceId, albumName, false, 0, 0); });

  // Jobs that may be reading or writing album folders are stopped before the first removal, or
  // they could hold files open or create new ones in a folder being deleted.
  drainDeleteRelatedActivity(deviceId);

  std::map<std::string, std::string> failures;
  std::vector<std::string> removed;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The count sent is the number of albums already handled: three albums give 0, 1 and 2 of 3
    // here, and 3 of 3 after the loop.
    setDeleteProgress(deviceId, albumName, true, static_cast<int64_t>(i), total);
    const std::string dir = managedAlbumDir(deviceId, name);
    mgr->RemoveSubfolder(deviceId, name);
    if (auto st = removeAllWithRetry(dir, kCascadeRemoveTries, options_.deleteRetryWait, options_.onRemoveFailedTry);
        !st) {
      // One stubborn folder does not stop the others. Its error goes both to the event sent at the
      // end and to the tombstone that lets a later call try again.
      failures[dir] = st.error().message();
      addTombstone(deviceId, name, dir, st.error().message());
    } else {
      // A tombstone left by an earlier failed attempt at the same folder is cleared, or it would
      // be retried for a folder already gone.
      removeTombstone(deviceId, name, dir);
      removed.push_back(name);
    }
  }
  // Purged through this call's handles, so a registry opened for the call is purged too.
  if (!removed.empty()) {
    // Only albums whose folder is gone are purged; the failed ones are not in this list.
    if (auto st = folders.get()->PurgeDeletedFolders(removed); !st) {
      base::Logf("albumsdb: purge deleted folders failed: {}", st.error().message());
    }
    if (semantic.get() != nullptr) {
      if (auto st = semantic.get()->PurgeDeletedFolders(removed); !st) {
        base::Logf("semantic_folders.db: purge deleted folders failed: {}", st.error().message());
      }
    }
    if (auto st = seams::persons()->RemoveAlbumLinksForAlbums(deviceId, removed); !st) {
      base::Logf("global_faces.db: purge deleted album links failed: {}", st.error().message());
    }
  }
  // Reaches the total even when some folders failed, because it counts albums handled and not
  // albums removed.
  setDeleteProgress(deviceId, albumName, true, total, total);
  if (!failures.empty()) emitDeleteLocked(deviceId, failures);
  host_.EmitUIRefresh();
  // With failures this is lower than the total shown as progress.
  return static_cast<int64_t>(removed.size());
}

void AlbumManager::setDeleteProgress(const std::string& deviceId, const std::string& albumName, bool running,
                                     int64_t done, int64_t total) {
  // The stored state and the event get the same values in one place, so a client that reads the
  // state and one that listens agree.
  host_.setDeleteState(deviceId, albumName, running, done, total);
  host_.emit("folderDeleteProgress", base::Json{{"deleteRunning", running},
                                                {"deleteDeviceId", deviceId},
                                                {"deleteFolder", albumName},
                                                {"deleteDone", done},
                                                {"deleteTotal", total}});
}

void AlbumManager::emitDeleteLocked(const std::string& deviceId, const std::map<std::string, std::string>& failures) {
  // Each failed folder path becomes a key with its error text as the value.
  base::Json failed = base::Json::object();
  for (const auto& [path, text] : failures) failed[path] = text;
  host_.emit("folderDeleteLocked", base::Json{{"deviceId", deviceId}, {"failed", std::move(failed)}});
}

void AlbumManager::drainDeleteRelatedActivity(const std::string&) {
  // All four jobs are asked to stop before any waiting begins, so they wind down side by side. The
  // wait ends when none is running or when drainLimit has passed, and the caller is not told
  // which. After a timeout the deletion goes ahead anyway, and a folder that cannot be removed
  // then ends up as a tombstone. The stop is not limited to one device.
  host_.StopResync();
  seams::faces()->StopFaceIndex();
  seams::drive()->StopDriveSyncForFolder();
  StopAlbumScan();
  const auto until = AlbumManagerOptions::Clock::now() + options_.drainLimit;
  while (AlbumManagerOptions::Clock::now() < until) {
    // One job's lock at a time: each read returns before the next is asked.
    const bool busy = host_.resyncRunning() || host_.faceIndexRunning() || host_.driveFolderSyncRunning() ||
                      host_.albumScanRunning();
    if (!busy) return;
    std::this_thread::sleep_for(options_.drainPoll);
  }
}

// ---- Tombstones

std::map<std::string, deleteTombstone> AlbumManager::deleteTombstones() {
  // Returns a copy made under the lock, so the caller can go through it while other threads add or
  // remove entries.
  std::lock_guard lock(tombstoneMu);
  return tombstones;
}

void AlbumManager::loadDeleteTombstones() {
  const std::string& dir = host_.configDir();
  if (dir.empty()) return;
  auto text = base::ReadFile(base::JoinPath(dir, kDeleteTombstonesFile));
  // A file that cannot be read, or below one that cannot be parsed, leaves the entries in memory
  // as they are.
  if (!text) return;
  auto parsed = parseDeleteTombstones(*text);
  if (!parsed) {
    base::Logf("load tombstones: {}", parsed.error().message());
    return;
  }
  std::map<std::string, deleteTombstone> loaded;
  for (auto& t : *parsed) {
    if (base::TrimSpace(t.Path).empty()) continue;
    if (!tombstoneIsSafe(t)) {
      // The file can be edited by hand; a path outside a phone's album folders is never removed.
      base::Logf("load tombstones: dropping entry for {} outside the album folders", base::Quote(t.Path));
      continue;
    }
    // The key is built before the entry is moved, since it needs the entry's fields. Of two
    // entries with the same key the later one stays.
    std::string key = tombstoneKey(t.DeviceID, t.FolderName, t.Path);
    loaded[std::move(key)] = std::move(t);
  }
  // Reading and parsing happen without the lock, which is held only for the swap. The loaded set
  // replaces the map and is not merged into it, so loading belongs before anything adds entries.
  std::lock_guard lock(tombstoneMu);
  tombstones = std::move(loaded);
}

void AlbumManager::saveDeleteTombstonesLocked() {
  // The caller must hold tombstoneMu, because the map is read here without locking. The whole map
  // is written each time. Without a config folder the tombstones live only in memory.
  const std::string& dir = host_.configDir();
  if (dir.empty()) return;
  if (!base::MkdirAll(dir, base::kDirMode)) return;
  base::OrderedJson all = base::OrderedJson::array();
  for (const auto& [key, t] : tombstones) all.push_back(ToJSON(t));
  // Atomic, so a crash in the middle of a write cannot forget every pending deletion.
  (void)base::WriteFileAtomic(base::JoinPath(dir, kDeleteTombstonesFile), base::MarshalIndent(all), base::kFileMode);
}

void AlbumManager::addTombstone(const std::string& deviceId, const std::string& albumName, const std::string& path,
                                const std::string& errText) {
  std::lock_guard lock(tombstoneMu);
  // Device, album and path form the key, so another failure on the same folder replaces the entry
  // with the new error text and time and does not add a second one.
  tombstones[tombstoneKey(deviceId, albumName, path)] =
      deleteTombstone{deviceId, albumName, path, errText, static_cast<int64_t>(std::time(nullptr))};
  saveDeleteTombstonesLocked();
}

void AlbumManager::removeTombstone(const std::string& deviceId, const std::string& albumName,
                                   const std::string& path) {
  std::lock_guard lock(tombstoneMu);
  // Erasing a key that is not there does nothing, so callers need not check first.
  tombstones.erase(tombstoneKey(deviceId, albumName, path));
  saveDeleteTombstonesLocked();
}

void AlbumManager::retryDeleteTombstones() {
  std::vector<deleteTombstone> copies;
  {
    // Works on copies because removals with retries can be slow, and because addTombstone and
    // removeTombstone take this same lock further down.
    std::lock_guard lock(tombstoneMu);
    for (const auto& [key, t] : tombstones) copies.push_back(t);
  }
  devicectx::Manager* mgr = host_.deviceManager();
  for (const deleteTombstone& t : copies) {
    if (base::TrimSpace(t.Path).empty()) continue;
    if (!tombstoneIsSafe(t)) continue;  // never loaded or added; checked again before a removal
    if (auto st = removeAllWithRetry(t.Path, kTombstoneRemoveTries, options_.deleteRetryWait,
                                     options_.onRemoveFailedTry);
        !st) {
      // The entry stays for the next attempt, with the latest error and time.
      addTombstone(t.DeviceID, t.FolderName, t.Path, st.error().message());
    } else {
      removeTombstone(t.DeviceID, t.FolderName, t.Path);
      if (mgr != nullptr) {
        if (auto phone = mgr->Get(base::TrimSpace(t.DeviceID)); phone && *phone) {
          // The cascade that left this tombstone had already marked the row as deleted; with the
          // folder gone, the row itself can go too.
          purgeDeletedFromSidecarDBs(phone->get(), t.DeviceID, {t.FolderName});
        }
      }
    }
    // Done after failures as well, since a failed attempt may have removed part of the folder.
    host_.invalidateStorageSize(t.DeviceID);
  }
}

}  // namespace tolvo::app::albums
