/*
 * Finds or makes the phone's folder on Drive and brings thumbnails there in line with a local
 * folder by comparing names. Both syncs start with EnsureFolder, which keeps the folder's id and
 * link in the service, where later calls reuse them until DeleteAll clears them. They then collect
 * the local names and the names on Drive in full before touching a thumbnail, and work through the
 * differences one file at a time. A failure while collecting is returned; a failed upload or
 * deletion is logged and the loop goes on.
 */
#include "drive/sync.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "drive/drive.h"

namespace tolvo::drive {
namespace {

// Used by the listings that read a whole folder; lookups of a single name ask for 1 result.
constexpr int kListPageSize = 100;

bool DevMode() {
  const char* v = std::getenv("TOLVO_DEV");
  return v != nullptr && *v != '\0';
}

std::string Dev(const char* name) { return DevMode() ? std::string("dev_") + name : std::string(name); }

// The name may hold quotes and so is escaped; the parent is an id from Drive and goes in as it is.
// The type clause keeps a plain file of the same name from being taken for the folder, and a
// folder in the trash does not match, so a new one is made in its place.
std::string FolderQuery(const std::string& parentId, const std::string& name) {
  return fmt::format("'{}' in parents and name='{}' and mimeType='{}' and trashed=false", parentId,
                     escapeQueryValue(name), kFolderMimeType);
}

}  // namespace

std::string rootFolderName() { return Dev("Tolvo"); }
std::string requestFolderName() { return Dev("Tolvo_Requests"); }
std::string tempFolderName() { return Dev("Tolvo_Temp_Fullres"); }

SyncService::SyncService(Service service, std::string deviceId)
    : service_(std::move(service)), deviceId_(std::move(deviceId)) {}

base::Result<SyncService> NewSyncService(const base::Context& ctx, const std::string& deviceId) {
  auto client = clientWithTokenRefresh(ctx, TokenPathForDevice(deviceId));
  if (!client) return base::FailWrap("no valid token: ", client.error());
  return SyncService(Service(*client), deviceId);
}

// Returns the root's id and link. The query names no parent, so a root the user has moved into
// another folder is still found.
base::Result<std::pair<std::string, std::string>> SyncService::ensureTolvoRoot(const base::Context& ctx) {
  const std::string name = rootFolderName();
  const std::string q =
      fmt::format("name='{}' and mimeType='{}' and trashed=false", escapeQueryValue(name), kFolderMimeType);
  auto list = service_.List(ctx, q, "files(id, webViewLink)", 1, "");
  if (!list) return base::FailWrap("list folders: ", list.error());
  if (!list->files.empty()) return std::pair{list->files[0].id, list->files[0].webViewLink};
  auto id = service_.CreateFolder(ctx, name, {});
  if (!id) return base::FailWrap("create folder: ", id.error());
  auto link = service_.GetWebViewLink(ctx, *id);
  // The link is a convenience: when it cannot be fetched, the folder still counts as made and the
  // link is empty.
  return std::pair{*id, link ? *link : std::string()};
}

base::Result<std::pair<std::string, std::string>> SyncService::EnsureFolder(const base::Context& ctx) {
  // A filled folderId_ is the mark that the folder is known; from then on no request is sent.
  if (!folderId_.empty()) return std::pair{folderId_, folderLink_};
  auto root = ensureTolvoRoot(ctx);
  if (!root) return base::Fail(root.error());
  if (deviceId_.empty()) {
    folderId_ = root->first;
    folderLink_ = root->second;
    return *root;
  }
  auto id = EnsureSubfolder(ctx, root->first, deviceId_);
  if (!id) return base::Fail(id.error());
  // A failed link lookup is no error and leaves folderLink_ as it was. The id is stored after the
  // subfolder is known, so a failure before that point lets the next call start over.
  if (auto link = service_.GetWebViewLink(ctx, *id); link) folderLink_ = *link;
  folderId_ = *id;
  return std::pair{folderId_, folderLink_};
}

base::Result<std::string> SyncService::EnsureSubfolder(const base::Context& ctx, const std::string& parentId,
                                                       const std::string& name) {
  // The lookup must come before the creation, since Drive accepts several folders of one name in
  // the same parent.
  auto list = service_.List(ctx, FolderQuery(parentId, name), "files(id)", 1, "");
  if (!list) return base::Fail(list.error());
  if (!list->files.empty()) return list->files[0].id;
  return service_.CreateFolder(ctx, name, {parentId});
}

base::Result<bool> SyncService::FileExistsInFolder(const base::Context& ctx, const std::string& parentId,
                                                   const std::string& name) {
  const std::string q = fmt::format("'{}' in parents and name='{}' and trashed=false", parentId, escapeQueryValue(name));
  auto list = service_.List(ctx, q, "files(id)", 1, "");
  if (!list) return base::Fail(list.error());
  return !list->files.empty();
}

// Does not look for an existing file of that name, so a second call adds a second file. The syncs
// therefore consult their listing first.
base::Status SyncService::UploadThumbnail(const base::Context& ctx, const std::string& parentId,
                                          const std::string& driveName, const std::string& localPath) {
  auto id = service_.UploadFile(ctx, driveName, {parentId}, localPath);
  if (!id) return base::Fail(id.error());
  return {};
}

// One call removes one file. The listing behind SyncDriveThumbnails holds each name once, so of
// two files with the same name one remains for a later sync to remove.
base::Status SyncService::DeleteThumbnail(const base::Context& ctx, const std::string& parentId,
                                          const std::string& name) {
  const std::string q = fmt::format("'{}' in parents and name='{}' and trashed=false", parentId, escapeQueryValue(name));
  auto list = service_.List(ctx, q, "files(id)", 1, "");
  if (!list) return base::Fail(list.error());
  if (list->files.empty()) return {};
  return service_.Delete(ctx, list->files[0].id);
}

base::Status SyncService::DeleteAll(const base::Context& ctx) {
  if (deviceId_.empty()) return {};
  if (folderId_.empty()) {
    // When the folder can be neither found nor made there is nothing to empty, and the call ends
    // as a success.
    if (auto folder = EnsureFolder(ctx); !folder) return {};
  }
  const std::string q = fmt::format("'{}' in parents and trashed=false", folderId_);
  // The ids of all pages are gathered before the first deletion, because deleting between pages
  // could shift the listing and skip items.
  std::vector<std::string> ids;
  std::string pageToken;
  do {
    auto page = service_.List(ctx, q, "nextPageToken, files(id)", kListPageSize, pageToken);
    if (!page) return base::Fail(page.error());
    for (auto& f : page->files) ids.push_back(std::move(f.id));
    pageToken = page->nextPageToken;
  } while (!pageToken.empty());
  for (const auto& id : ids) {
    if (auto st = service_.Delete(ctx, id); !st) base::Logf("drive: delete {} failed: {}", id, st.error().message());
  }
  if (auto st = service_.Delete(ctx, folderId_); !st) base::Logf("drive: delete folder failed: {}", st.error().message());
  // Forgotten even if a deletion failed, so that the next EnsureFolder looks the folder up afresh
  // instead of handing out the id of a deleted one.
  folderId_.clear();
  folderLink_.clear();
  return {};
}

base::Result<std::set<std::string>> SyncService::listThumbnailNamesInTolvoFolder(const base::Context& ctx,
                                                                                const std::string& folderId) {
  const std::string q =
      fmt::format("'{}' in parents and mimeType!='{}' and trashed=false", folderId, kFolderMimeType);
  std::set<std::string> names;
  std::string pageToken;
  do {
    // The field list must ask for nextPageToken, or the loop would end after the first page. With
    // pages of 100, 250 files take three calls.
    auto page = service_.List(ctx, q, "nextPageToken, files(name)", kListPageSize, pageToken);
    if (!page) return base::Fail(page.error());
    for (auto& f : page->files) names.insert(std::move(f.name));
    pageToken = page->nextPageToken;
  } while (!pageToken.empty());
  return names;
}

base::Result<std::vector<std::string>> localThumbnails(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened must be an error and not an empty list, since
  // SyncDriveThumbnails would answer an empty list by deleting the phone's thumbnails on Drive.
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::vector<std::string> names;
  for (const auto& entry : it) {
    // Entries are judged by their own type: a link to a folder is not a folder here.
    const bool isDir = entry.symlink_status(ec).type() == std::filesystem::file_type::directory;
    std::string name = entry.path().filename().string();
    if (!isDir && name.ends_with(".thumb")) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes uploads and progress run in the same order each
  // time.
  std::sort(names.begin(), names.end());
  return names;
}

// Files are matched by name alone, so a local thumbnail whose content changed under the same name
// is not uploaded again.
base::Status SyncService::SyncDriveThumbnails(const base::Context& ctx, const std::string& localThumbDir,
                                              const ProgressFn& progress) {
  auto folder = EnsureFolder(ctx);
  if (!folder) return base::Fail(folder.error());
  auto local = localThumbnails(localThumbDir);
  if (!local) return base::Fail(local.error());
  const std::set<std::string> localSet(local->begin(), local->end());
  auto onDrive = listThumbnailNamesInTolvoFolder(ctx, folder->first);
  if (!onDrive) return base::Fail(onDrive.error());

  int deleted = 0;
  for (const auto& name : *onDrive) {
    if (localSet.contains(name)) continue;
    if (auto st = DeleteThumbnail(ctx, folder->first, name); st) {
      ++deleted;
    } else {
      base::Logf("drive: sync delete {}: {}", name, st.error().message());
    }
  }
  // Counts the successful deletions and every local file, including those already on Drive. With 3
  // deleted and 10 local files, progress starts at (3, 13) and ends at (13, 13).
  const int total = deleted + static_cast<int>(local->size());
  if (progress && total > 0) progress(deleted, total);
  int done = deleted;
  for (const auto& name : *local) {
    if (!onDrive->contains(name)) {
      if (auto st = UploadThumbnail(ctx, folder->first, name, base::JoinPath(localThumbDir, name)); !st) {
        base::Logf("drive: sync upload {}: {}", name, st.error().message());
      }
    }
    // A failed upload counts as done too, so progress reaches the total; the name is still missing
    // on Drive and the next sync tries it again.
    ++done;
    if (progress) progress(done, total);
  }
  return {};
}

base::Status SyncService::SyncDriveThumbnailsForFolder(const base::Context& ctx, const std::string& localThumbDir,
                                                       const std::string& albumName, const ProgressFn& progress,
                                                       const StopFn& stop) {
  auto folder = EnsureFolder(ctx);
  if (!folder) return base::Fail(folder.error());
  auto album = EnsureSubfolder(ctx, folder->first, albumName);
  if (!album) return base::FailWrap(fmt::format("ensure subfolder {}: ", albumName), album.error());
  auto local = localThumbnails(localThumbDir);
  if (!local) return base::Fail(local.error());
  auto onDrive = listThumbnailNamesInTolvoFolder(ctx, *album);
  if (!onDrive) return base::Fail(onDrive.error());

  const int total = static_cast<int>(local->size());
  int done = 0;
  for (const auto& name : *local) {
    // Asked before each file, so an upload already running is finished first. Stopping after 3 of
    // 10 files leaves the last progress report at (3, 10).
    if (stop && stop()) break;
    if (!onDrive->contains(name)) {
      if (auto st = UploadThumbnail(ctx, *album, name, base::JoinPath(localThumbDir, name)); !st) {
        base::Logf("drive: sync folder {} upload {}: {}", albumName, name, st.error().message());
      }
    }
    ++done;
    if (progress && total > 0) progress(done, total);
  }
  return {};
}

}  // namespace tolvo::drive
