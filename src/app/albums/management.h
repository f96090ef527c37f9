// Album management: the object that the base's album seam (app/seams/albums.h) calls once it
// is installed at start-up. This part holds the album catalogue and hierarchy for the page
// (GetFolders, GetAlbumsHierarchy, the hierarchy repair), opening album folders in the file
// manager, the source checks of memory albums, and adding and relocating albums.
//
// AlbumManager keeps no album state of its own: the device context manager guards its
// caches, each registry write is one transaction, and the busy registrations of the host
// count per text. Every method may run on any thread, several at once (binding calls, HTTP
// handlers, the start-up repair); two repairs of one phone write the same values.
//
// The host (App) outlives the manager; the manager is shared by the seam's callers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/seams/albums.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "devicectx/devicectx.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::app::albums {

// What album management uses of the application object. App implements it; its methods may
// be called from any thread.
class AlbumHost {
 public:
  virtual ~AlbumHost() = default;
  // The device context manager, or null when it could not be made.
  virtual devicectx::Manager* deviceManager() = 0;
  virtual const config::Settings& settings() const = 0;
  // The library's base folder.
  virtual std::string GetBasePath() const = 0;
  // Sends "refreshUI" (dropped while the window does not exist).
  virtual void EmitUIRefresh() = 0;
  // Marks the base folder's and the phone's folder sizes dirty.
  virtual void invalidateStorageSize(const std::string& deviceId) = 0;
  // Starts the album's re-sync in the background.
  virtual base::Status ResyncFolder(const std::string& deviceId, const std::string& albumName) = 0;
  // Registers a busy text that holds back a self-update; returns its release.
  virtual std::function<void()> beginUpdateBusy(std::string text) = 0;
};

// Shows a folder in the file manager without waiting for it (platform::OpenFolder).
using FolderOpener = std::function<base::Status(const std::string& path)>;

// The result of a relocation, as the page reads it.
struct RelocateFolderResult {
  bool OK = false;
  std::string Message;
  std::string Folder;
  std::string OldPath;
  std::string NewPath;
  std::vector<std::string> CheckedFiles;  // null in JSON when empty
  std::string MissingFilename;
};
// Keys "ok", "message", "folder", "oldPath", "newPath", "checkedFiles", "missingFilename".
base::OrderedJson ToJSON(const RelocateFolderResult& r);

// One album's row as the hierarchy repair writes it.
struct albumHierarchyRepairNode {
  std::string name;
  std::string fullPath;  // the absolute effective folder
  std::string displayName;
  int64_t sizeBytes = 0;
  std::string mediaInfo;
};

// The album whose folder, by path key, is the nearest ancestor of path ("" when none): the
// walk starts at path's parent and stops at "", ".", path itself and the top folder "/".
std::string nearestExistingParentAlbumNameAny(const std::string& path,
                                              const std::map<std::string, std::string>& albumByKey);

// "%d videos, %d photos".
std::string mediaSummary(int64_t videos, int64_t photos);

// n stored file names spread over rows: the first, the last and the rest evenly between
// (positions Round(i*(R-1)/(n-1)), halves away from zero); every row when n >= R. Blank
// names are skipped, n below 1 counts as 1.
std::vector<std::string> sampledRelocationFilenames(const std::vector<db::BackedUpFile>& rows, int n);

class AlbumManager : public seams::AlbumManagement {
 public:
  AlbumManager(AlbumHost& host, FolderOpener opener);

  // ---- Source checks (the seam's calls)
  std::string recoverSubfolderSourcePath(const std::string& deviceId, const std::string& albumName,
                                         const std::string& sourcePath) override;
  bool albumSourcePathMissing(const std::string& sourcePath, const std::string& albumDir) override;
  bool memoryAlbumHasIndexedRows(const std::string& albumDir) override;

  // ---- Catalogue and hierarchy
  base::OrderedJson GetFolders(const std::string& deviceId) override;
  base::OrderedJson GetAlbumsHierarchy(const std::string& deviceId) override;
  void repairAlbumHierarchyForDevice(const std::string& deviceId) override;

  // ---- Folders in the file manager
  // The base folder joined with one plain name (the base folder itself for ""); a sub-path
  // of more than one name, "." or ".." is refused, so the page cannot open arbitrary folders.
  base::Status OpenFolder(const std::string& subPath) override;
  base::Status OpenFolderPath(const std::string& path) override;

  // ---- Adding and relocating
  base::Result<base::OrderedJson> RelocateFolderSource(const std::string& deviceId, const std::string& albumName,
                                                       const std::string& newFolder) override;
  // The relocation with its typed result.
  base::Result<RelocateFolderResult> relocateFolderSource(const std::string& deviceId, const std::string& albumName,
                                                          const std::string& newFolder);
  // Makes the album folder, writes `.source` for a memory album, records the album in both
  // registries and, with resync, starts its first re-sync.
  base::Status addFolderInternal(const std::string& deviceId, const std::string& name, const std::string& source,
                                 bool resync);
  // Size and media summary of the media files directly in the album's folder.
  std::pair<int64_t, std::string> computeFolderStats(const std::string& deviceId, const std::string& albumName,
                                                     const std::string& folder);
  base::Status updateFolderSourcePath(const std::string& deviceId, const std::string& albumName,
                                      devicectx::SubfolderCtx* album, const std::string& newFolder);

 private:
  AlbumHost& host_;
  FolderOpener opener_;
};

// Upserts the album's row into both registries of the phone; failures are logged.
void syncFolderToSidecarDBs(const devicectx::Ctx* phone, const std::string& name, const std::string& fullPath,
                            const std::string& displayName, const std::string& parent, int64_t sizeBytes,
                            const std::string& mediaInfo);

// Installs album management for the process (the seam) and then reads what must be loaded
// before the server starts (the stored deletion tombstones). Call once, right after NewApp.
std::shared_ptr<AlbumManager> InstallAlbumManagement(AlbumHost& host, FolderOpener opener);

}  // namespace tolvo::app::albums
