// The base's calls into album management (the album catalogue, adding, scanning, importing,
// relocating, moving and removing albums, the deletion tombstones).
// One process-wide implementation; until album management installs its own, every call gives
// the inert answer of a desktop without it. Any thread may call, and Install may run while
// others call: a call in flight keeps the implementation it started with.
//
// Lives in App, not here: the library move (LibraryMove), the folder scan (AlbumScan) and
// the album deletion (AlbumDelete) of app/core/jobs.h, each with its own lock; the album
// imports under review and the deletion tombstones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::seams {

// The error of every album operation while album management is absent.
inline constexpr std::string_view kAlbumManagementUnavailable = "album management unavailable";
// The answer to an import review id that nobody knows (with album management absent: any).
inline constexpr std::string_view kAlbumReviewExpired = "album review expired; select the folder again";

class AlbumManagement {
 public:
  virtual ~AlbumManagement() = default;

  // `recoverSubfolderSourcePath` of App: the album's usable source folder, repairing its
  // `.source` from `folders.db`; sourcePath is the album context's. Inert: "" (none known).
  virtual std::string recoverSubfolderSourcePath(const std::string& deviceId, const std::string& albumName,
                                                 const std::string& sourcePath);
  // `albumSourcePathMissing`: the album's recorded source folder (sourcePath) is gone;
  // albumDir is the album's own folder. Inert: false.
  virtual bool albumSourcePathMissing(const std::string& sourcePath, const std::string& albumDir);
  // `memoryAlbumHasIndexedRows`: the media database of the album in albumDir has an
  // indexed photo or video row. Inert: false.
  virtual bool memoryAlbumHasIndexedRows(const std::string& albumDir);
  // `repairAlbumHierarchyForDevice` of App: rewrites the phone's album rows in both
  // registries. Inert: does nothing.
  virtual void repairAlbumHierarchyForDevice(const std::string& deviceId);
  // `loadDeleteTombstones` of App: reads the stored deletion tombstones. Inert: does nothing.
  virtual void loadDeleteTombstones();
  // `retryDeleteTombstones` of App: body of the task "tombstones.retryDelete". Inert: returns at once.
  virtual void retryDeleteTombstones();

  // `OpenFolder` of App: opens the phone's library folder. Inert: kAlbumManagementUnavailable.
  virtual base::Status OpenFolder(const std::string& deviceId);
  // `OpenFolderPath` of App: opens a folder in the file explorer. Inert: kAlbumManagementUnavailable.
  virtual base::Status OpenFolderPath(const std::string& path);
  // `OpenFolderPickerForMove` of App: the chosen folder, "" on cancel. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> OpenFolderPickerForMove();
  // `OpenFolderPicker` of App: the chosen folder, "" on cancel. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> OpenFolderPicker();
  // `OpenFolderPickerForScan` of App: the chosen folder, "" on cancel. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> OpenFolderPickerForScan();
  // `OpenFolderPickerForRelocate` of App: the chosen folder, "" on cancel. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> OpenFolderPickerForRelocate();
  // `OpenFolderPickerForImportAlbum` of App: the chosen folder, "" on cancel. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> OpenFolderPickerForImportAlbum();

  // `GetFolders` of App: the phone's album records as the page reads them (a JSON array,
  // Camera Roll first). Inert: an empty array.
  virtual base::OrderedJson GetFolders(const std::string& deviceId);
  // `GetAlbumsHierarchy` of App: both album trees and their database paths. Inert: the empty
  // structure with empty paths, as for an unknown phone.
  virtual base::OrderedJson GetAlbumsHierarchy(const std::string& deviceId);

  // `AddFolder` of App: adds an album, empty or over a folder. Inert: kAlbumManagementUnavailable.
  virtual base::Status AddFolder(const std::string& deviceId, const std::string& albumName,
                                 const std::string& sourcePath);
  // `PrepareAlbumImport` of App: the import review record. Inert: kAlbumManagementUnavailable.
  virtual base::Result<base::OrderedJson> PrepareAlbumImport(const std::string& deviceId,
                                                             const std::string& albumName,
                                                             const std::string& folderPath);
  // `ResolveAlbumImport` of App: the added album's name. Inert: kAlbumReviewExpired.
  virtual base::Result<std::string> ResolveAlbumImport(const std::string& reviewId, bool add);
  // `StartAlbumImportExamination` of App. Inert: kAlbumReviewExpired.
  virtual base::Status StartAlbumImportExamination(const std::string& reviewId);
  // `GetAlbumImportProgress` of App: the import's progress record. Inert: kAlbumReviewExpired.
  virtual base::Result<base::OrderedJson> GetAlbumImportProgress(const std::string& reviewId);
  // `CancelAlbumImportExamination` of App. Inert: kAlbumReviewExpired.
  virtual base::Status CancelAlbumImportExamination(const std::string& reviewId);

  // `StartAlbumScan` of App: starts the task "albumScan". Inert: kAlbumManagementUnavailable.
  virtual base::Status StartAlbumScan(const std::string& deviceId, const std::string& rootPath);
  // `StopAlbumScan` of App: sets the scan's stop flag. Inert: does nothing.
  virtual void StopAlbumScan();

  // `RelocateFolderSource` of App: the relocation's result record. Inert: kAlbumManagementUnavailable.
  virtual base::Result<base::OrderedJson> RelocateFolderSource(const std::string& deviceId,
                                                               const std::string& albumName,
                                                               const std::string& newFolder);
  // `ValidateImportTolvoAlbum` of App: the album import's validation record.
  // Inert: kAlbumManagementUnavailable.
  virtual base::Result<base::OrderedJson> ValidateImportTolvoAlbum(const std::string& deviceId,
                                                                   const std::string& folder);
  // `ImportTolvoAlbum` of App: the album import's validation record. Inert: kAlbumManagementUnavailable.
  virtual base::Result<base::OrderedJson> ImportTolvoAlbum(const std::string& deviceId, const std::string& folder);
  // `RemoveFolder` of App: removes one album's folder, rows and person links. Inert: kAlbumManagementUnavailable.
  virtual base::Status RemoveFolder(const std::string& deviceId, const std::string& albumName);
  // `DeleteFolderCascadeByDB` of App: the number of albums deleted. Inert: kAlbumManagementUnavailable.
  virtual base::Result<int64_t> DeleteFolderCascadeByDB(const std::string& deviceId, const std::string& albumName);
  // `MoveDefaultFolderTo` of App: always "" on success. Inert: kAlbumManagementUnavailable.
  virtual base::Result<std::string> MoveDefaultFolderTo(const std::string& destination, bool copy);
  // `MoveDefaultFolder` of App: OpenFolderPickerForMove (its error returned), then, unless
  // cancelled, MoveDefaultFolderTo with the choice and copying on; always "" on success.
  // Not overridden: made of the two calls above (inert: their error).
  virtual base::Result<std::string> MoveDefaultFolder();
};

// Album management in force: the installed one, else the inert default. Never null.
std::shared_ptr<AlbumManagement> albums();
// Installs album management for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<AlbumManagement> impl);

}  // namespace tolvo::app::seams
