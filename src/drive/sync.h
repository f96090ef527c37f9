// The Drive folder tree of one phone and the thumbnail syncs.
//
// The tree: the root "Tolvo" ("dev_Tolvo" when TOLVO_DEV is set) anywhere on the user's
// Drive; in it one folder per phone named by its device id; in that, the Camera Roll's
// thumbnails, one folder per album, the request folder and the temporary folder. Folders
// are found by name (or made) when first needed; nothing is cached beyond one SyncService.
//
// A SyncService is made for one operation or one long task and used by one thread. Two
// services of one phone may run at once; they may then both make a missing folder, and
// later lookups take whichever of the two Drive returns first.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "drive/client.h"

namespace tolvo::drive {

// (done, total) while a sync runs.
using ProgressFn = std::function<void(int done, int total)>;
// True once the user asked the sync to stop.
using StopFn = std::function<bool()>;

// The tree's fixed names, with the development prefix when TOLVO_DEV is not empty (read
// at each call).
std::string rootFolderName();
std::string requestFolderName();
std::string tempFolderName();

class SyncService {
 public:
  SyncService(Service service, std::string deviceId);

  // The phone's folder id and web link, found or made (root first); the first success is
  // kept for the service's life. With an empty device id the root itself.
  base::Result<std::pair<std::string, std::string>> EnsureFolder(const base::Context& ctx);
  // The id of the folder name in parent, found or made; list and create errors unchanged.
  base::Result<std::string> EnsureSubfolder(const base::Context& ctx, const std::string& parentId,
                                            const std::string& name);
  // Whether a file or folder of that name (not trashed) is in parent.
  base::Result<bool> FileExistsInFolder(const base::Context& ctx, const std::string& parentId,
                                        const std::string& name);
  // Uploads the local file as a new Drive file named driveName in parent.
  base::Status UploadThumbnail(const base::Context& ctx, const std::string& parentId, const std::string& driveName,
                               const std::string& localPath);
  // Deletes the first file of that name in parent for good; none is no error.
  base::Status DeleteThumbnail(const base::Context& ctx, const std::string& parentId, const std::string& name);
  // Deletes every item of the phone's folder, then the folder; only a listing failure is
  // an error. With an empty device id nothing is deleted, since the phone folder would then
  // be the root with every phone's folder in it.
  base::Status DeleteAll(const base::Context& ctx);

  // The Camera Roll's two-way sync between the local thumbnail folder and the phone's
  // folder: Drive files without a local thumbnail are deleted, local thumbnails missing on
  // Drive are uploaded. Only failures before any file work are errors.
  base::Status SyncDriveThumbnails(const base::Context& ctx, const std::string& localThumbDir,
                                   const ProgressFn& progress);
  // One album's one-way sync into its folder in the phone's: uploads what is missing, deletes
  // nothing, ends early (without error) once stop says so.
  base::Status SyncDriveThumbnailsForFolder(const base::Context& ctx, const std::string& localThumbDir,
                                            const std::string& albumName, const ProgressFn& progress,
                                            const StopFn& stop);

  // The phone folder's web link as known so far.
  const std::string& FolderLink() const { return folderLink_; }
  const std::string& deviceId() const { return deviceId_; }
  Service& service() { return service_; }

 private:
  base::Result<std::pair<std::string, std::string>> ensureTolvoRoot(const base::Context& ctx);
  // The names of every non-folder file in the folder (all pages).
  base::Result<std::set<std::string>> listThumbnailNamesInTolvoFolder(const base::Context& ctx,
                                                                     const std::string& folderId);

  Service service_;
  std::string deviceId_;
  std::string folderId_;
  std::string folderLink_;
};

// A SyncService for the phone on its authorised client; "no valid token: ..." without one.
base::Result<SyncService> NewSyncService(const base::Context& ctx, const std::string& deviceId);

// The names of the non-folder entries of a local folder that end in ".thumb", in name order.
base::Result<std::vector<std::string>> localThumbnails(const std::string& dir);

}  // namespace tolvo::drive
