// Album management: the object that the base's album seam (app/seams/albums.h) calls once it
// is installed at start-up. This part holds the album catalogue and hierarchy for the page
// (GetFolders, GetAlbumsHierarchy, the hierarchy repair), opening album folders in the file
// manager, the source checks of memory albums, adding and relocating albums, the duplicate
// review of a folder before it becomes an album (review.h), the folder scan (scan.h) and
// album removal with its deletion tombstones (removal.h).
//
// AlbumManager keeps the table of open duplicate reviews, under its review-table lock
// (albumImportMu) with one lock per review (see review.h for the order), and the deletion
// tombstones under tombstoneMu, which is held while their file is written and never over a
// removal, a registry call or an event (the two locks are never held together);
// the folder scan's state lives in the host under the host's scan lock. Otherwise the device
// context manager guards its caches, each registry write is one transaction, and the busy
// registrations of the host count per text. Every method may run on any thread, several at
// once (binding calls, HTTP handlers, the start-up repair, the scan's task); two repairs of
// one phone write the same values.
//
// The host (App) outlives the manager; the manager is shared by the seam's callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/albums/import.h"
#include "app/albums/removal.h"
#include "app/albums/review.h"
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
  // Starts a named background task (crashlog's starter: a panic is reported under the name).
  virtual void startTask(std::string name, std::function<void()> fn) = 0;
  // Whether the window exists, so that events reach the page.
  virtual bool hasWindow() const = 0;
  // Sends the named event with a flat map / a record as its payload (dropped without a window).
  virtual void emit(std::string_view event, const base::Json& payload) = 0;
  virtual void emitRecord(std::string_view event, const base::OrderedJson& payload) = 0;
  // Re-syncs one album to its end on the caller's thread (catalogue only: no AI phases).
  virtual void resyncFolderBlockingWithOptions(const std::string& deviceId, const std::string& albumName,
                                               bool catalogOnly) = 0;

  // The folder scan's state (App::albumScan()), each call under the scan lock alone.
  // When no scan runs: marks one running for the phone and root (stop request cleared,
  // counters 0) and returns true; else changes nothing and returns false.
  virtual bool beginAlbumScan(const std::string& deviceId, const std::string& rootPath) = 0;
  // Sets the stop request, whether a scan runs or not.
  virtual void requestAlbumScanStop() = 0;
  virtual bool albumScanStopRequested() const = 0;
  virtual void setAlbumScanCounts(int64_t done, int64_t total, int64_t found) = 0;
  // Clears the running flag and the stop request.
  virtual void endAlbumScan() = 0;

  // The configuration folder ("" when there is none).
  virtual const std::string& configDir() const = 0;
  // The album deletion's state (App::deletion()), replaced whole under its lock.
  virtual void setDeleteState(const std::string& deviceId, const std::string& folder, bool running, int64_t done,
                              int64_t total) = 0;
  // Asks the re-sync run to stop.
  virtual void StopResync() = 0;
  // Whether each job that may hold album files runs, each read under its own lock alone.
  virtual bool resyncRunning() const = 0;
  virtual bool faceIndexRunning() const = 0;
  virtual bool driveFolderSyncRunning() const = 0;
  virtual bool albumScanRunning() const = 0;
  // Opens the window shell's folder dialog: the chosen folder, "" when cancelled, or the
  // dialog's error; nullopt when there is no window.
  // Saves the new base folder and switches App and the device context manager to it.
  virtual base::Status SetBasePath(const std::string& path) = 0;
  // The ids of the phones in the device registry, in registry order.
  virtual std::vector<std::string> knownDeviceIds() const = 0;
  // Whether an album deletion runs (its own lock alone).
  virtual bool deleteRunning() const = 0;
  // The library move's state (App::move()), each under its lock alone.
  virtual void beginMove(int64_t total) = 0;
  virtual void setMoveDone(int64_t done) = 0;
  virtual void endMove(const std::string& error) = 0;
  virtual std::optional<base::Result<std::string>> pickFolder(const std::string& title, bool showHiddenFiles,
                                                              bool canCreateDirectories) = 0;
};

// Timings of album management; tests shorten them.
struct AlbumManagerOptions {
  using Clock = std::chrono::steady_clock;
  // A review from the page that was left idle this long is dropped at the next preparation.
  Clock::duration reviewPurgeAge = std::chrono::seconds(3600);
  // How often a scan waiting for a review decision looks at its stop request.
  Clock::duration decisionPoll = std::chrono::milliseconds(150);
  // The clock of the review ages.
  std::function<Clock::time_point()> now;
  // Told of every byte count the examination hashes (after it is counted); lets a test
  // change a file in the middle of an examination.
  std::function<void(int64_t n)> onExaminedBytes;
  // Called before each proposal of a scan is handled, with the proposal's folder.
  std::function<void(const std::string& folder)> onScanProposal;
  // The wait after the first failed removal try of an album folder; later waits grow by
  // two thirds of it per try (120 ms, 200 ms, 280 ms, ...).
  std::chrono::milliseconds deleteRetryWait{120};
  // How often and how long a cascade delete waits for the jobs it asked to stop.
  Clock::duration drainPoll = std::chrono::milliseconds(120);
  Clock::duration drainLimit = std::chrono::seconds(3);
  // Told after each failed removal try (removal.h).
  RemoveTryHook onRemoveFailedTry;
  // Asked for every entry a copying library move walks; an error counts as an entry that
  // cannot be read (tests inject one: root reads everything).
  std::function<base::Status(const std::string& path)> onMoveWalkEntry;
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
  AlbumManager(AlbumHost& host, FolderOpener opener, AlbumManagerOptions options = {});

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
  // Adds an album to a phone: an empty one under a free name for a blank source, else the
  // folder after a duplicate review without a dialog (refused when the review finds the
  // folder in use or possible duplicates).
  base::Status AddFolder(const std::string& deviceId, const std::string& name, const std::string& source) override;

  // ---- The duplicate review (review.h)
  base::Result<base::OrderedJson> PrepareAlbumImport(const std::string& deviceId, const std::string& name,
                                                     const std::string& folderPath) override;
  base::Status StartAlbumImportExamination(const std::string& reviewId) override;
  base::Status CancelAlbumImportExamination(const std::string& reviewId) override;
  base::Result<base::OrderedJson> GetAlbumImportProgress(const std::string& reviewId) override;
  base::Result<std::string> ResolveAlbumImport(const std::string& reviewId, bool add) override;
  // The typed forms of the calls above.
  base::Result<AlbumImportReview> prepareAlbumImport(const std::string& deviceId, const std::string& name,
                                                     const std::string& folderPath);
  base::Result<AlbumImportProgress> getAlbumImportProgress(const std::string& reviewId);
  // The preparation with the session's scan flag and, when given, the folder's figures
  // instead of listing it.
  base::Result<AlbumImportReview> prepareAlbumImportWithStats(const std::string& deviceId, const std::string& name,
                                                              const std::string& folderPath, bool scan,
                                                              std::optional<db::AlbumImportStats> known);
  // The session, or kErrAlbumReviewExpired.
  base::Result<std::shared_ptr<albumImportSession>> albumImport(const std::string& reviewId);
  // Removes the session from the table (nothing when it is not there).
  void forgetAlbumImport(const std::string& reviewId);
  // How many reviews the table holds.
  size_t albumImportCount();
  // Adds the review's folder as an album under a free name, unless an album uses that folder
  // by now; saves the folder's figures in the new album. Runs under the review-table lock.
  base::Result<std::string> commitAlbumImport(const std::shared_ptr<albumImportSession>& session, bool resync);

  // ---- Folder pickers and album import (import.h)
  base::Result<std::string> OpenFolderPicker() override;
  base::Result<std::string> OpenFolderPickerForScan() override;
  base::Result<std::string> OpenFolderPickerForMove() override;
  base::Result<std::string> OpenFolderPickerForRelocate() override;
  base::Result<std::string> OpenFolderPickerForImportAlbum() override;
  base::Result<base::OrderedJson> ValidateImportTolvoAlbum(const std::string& deviceId,
                                                           const std::string& folder) override;
  base::Result<base::OrderedJson> ImportTolvoAlbum(const std::string& deviceId, const std::string& folder) override;
  // The typed forms: a check that did not pass is a result with its message (the import
  // turns it into its error).
  base::Result<ImportAlbumValidationResult> validateImport(const std::string& deviceId, const std::string& folder);
  base::Result<ImportAlbumValidationResult> importTolvoAlbum(const std::string& deviceId, const std::string& folder);

  // ---- Library move (move.cpp)
  base::Result<std::string> MoveDefaultFolderTo(const std::string& destination, bool copy) override;

  // ---- Album removal (removal.cpp)
  // Removes one album: its folder (once), then its rows in both registries and its person
  // links. The name is used as given.
  base::Status RemoveFolder(const std::string& deviceId, const std::string& albumName) override;
  // Removes the album and every album below it in folders.db, deepest first; the number of
  // album folders removed. Folders that stay are kept as tombstones.
  base::Result<int64_t> DeleteFolderCascadeByDB(const std::string& deviceId, const std::string& albumName) override;
  void loadDeleteTombstones() override;
  void retryDeleteTombstones() override;
  // A copy of the tombstones, by key.
  std::map<std::string, deleteTombstone> deleteTombstones();

  // ---- The folder scan (scan.h)
  base::Status StartAlbumScan(const std::string& deviceId, const std::string& rootPath) override;
  void StopAlbumScan() override;
  // The scan task's body.
  void runAlbumScan(const std::string& deviceId, const std::string& rootPath);
  // normalizePathKey of every album's absolute source folder -> album name.
  std::map<std::string, std::string> getExistingSourcePaths(const std::string& deviceId);

 private:
  struct ScanRun;
  void handleScanProposal(ScanRun& run, size_t index);
  // The user's decision for a scan review (true: add); false once the scan is stopped.
  bool waitForScanDecision(const std::shared_ptr<albumImportSession>& session);
  void setAlbumScanProgress(const std::string& deviceId, int64_t done, int64_t total, int64_t found);
  void emitAlbumScanFound(const std::string& deviceId, const std::string& album, const std::string& folder,
                          int64_t mediaCount);
  void emitAlbumScanComplete(const std::string& deviceId, int64_t found);

  void removeFolderFromSidecarDBs(const devicectx::Ctx* phone, const std::string& deviceId,
                                  const std::string& albumName);
  void purgeDeletedFromSidecarDBs(const devicectx::Ctx* phone, const std::string& deviceId,
                                  const std::vector<std::string>& albumNames);
  // Writes the tombstone file; tombstoneMu must be held. Failures are ignored.
  void saveDeleteTombstonesLocked();
  void addTombstone(const std::string& deviceId, const std::string& albumName, const std::string& path,
                    const std::string& errText);
  void removeTombstone(const std::string& deviceId, const std::string& albumName, const std::string& path);
  void setDeleteProgress(const std::string& deviceId, const std::string& albumName, bool running, int64_t done,
                         int64_t total);
  void emitDeleteLocked(const std::string& deviceId, const std::map<std::string, std::string>& failures);
  void drainDeleteRelatedActivity(const std::string& deviceId);
  base::Result<std::string> pickFolderWith(const char* title, bool showHidden, bool canCreate,
                                           const char* noWindowError);
  base::Result<ImportAlbumValidationResult> validateImportTolvoAlbum(const std::string& deviceId,
                                                                     const std::string& folder,
                                                                     ImportAlbumValidationResult& r);
  std::string managedAlbumDir(const std::string& deviceId, const std::string& albumName) const;

  AlbumHost& host_;
  FolderOpener opener_;
  const AlbumManagerOptions options_;

  std::mutex albumImportMu;  // albumImports; held for the whole of a commit
  std::map<std::string, std::shared_ptr<albumImportSession>> albumImports;

  std::mutex tombstoneMu;  // tombstones and every write of their file; never held over a removal
  std::map<std::string, deleteTombstone> tombstones;
};

// Upserts the album's row into both registries of the phone; failures are logged.
void syncFolderToSidecarDBs(const devicectx::Ctx* phone, const std::string& name, const std::string& fullPath,
                            const std::string& displayName, const std::string& parent, int64_t sizeBytes,
                            const std::string& mediaInfo);

// Installs album management for the process (the seam) and then reads what must be loaded
// before the server starts (the stored deletion tombstones). Call once, right after NewApp.
std::shared_ptr<AlbumManager> InstallAlbumManagement(AlbumHost& host, FolderOpener opener,
                                                    AlbumManagerOptions options = {});

}  // namespace tolvo::app::albums
