// The small functions under the album re-sync and the upload and deletion routes: which
// names are media, the date in a camera-style name, the preview folders, making one missing
// preview, listing an album's media with its import figures, and removing a deleted file's
// previews, Drive thumbnail and derived index entries.
// No function keeps state; all may run on several threads (the ensure functions are meant
// for one file at a time per album, as the previews of one file share output paths).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/media/upload_integrity.h"
#include "base/media.h"
#include "db/db.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::app::media {

// Reserved names of an album folder that are never media.
inline constexpr std::string_view kAlbumDBName = "tolvo.db";
inline constexpr std::string_view kAlbumSourceName = ".source";
// The album name of a phone's own album, the Camera Roll.
inline constexpr std::string_view kDefaultAlbum = "default";

// True for ".mp4", ".mov", ".avi", ".mkv", ".webm" in any case (extension with its dot).
using base::isVideo;

// The extension of a name: from the last "." after the last "/" or "\", else "".
std::string_view resyncExt(std::string_view name);

// True when name is a media file name: not empty, not "tolvo.db" or ".source", and its
// lower-cased extension is one of the eleven media extensions.
bool isResyncMediaFile(std::string_view name);

// True when name can only name an entry directly in its folder: not empty, not "." or "..",
// no "/" or "\", no NUL or other control character.
bool isSafeEntryName(std::string_view name);

// Unix seconds (local time) of a name beginning "YYYYMMDD_HHMMSS"; 0 when none or impossible.
int64_t parseTimestampFromFilename(std::string_view name);

// True when a path relative to the album root is a preview folder or lies below one.
bool skipThumbStorageTree(std::string_view rel);

// Each makes one preview of fileName only when it is missing (videos with the tools of the
// set-up handed in); failures are logged. An empty or cut-off preview, which a power loss can
// leave because previews are not synced, counts as missing (thumbnail::PreviewMissing).
void ensureMainThumbnail(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                         const std::string& fullPath, const std::string& lowerExt);
void ensureAlbumMicroThumbnail(const std::string& thumbDir, const std::string& fileName);
void ensureVideoProxy(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                      const std::string& fullPath, const std::string& ext);
void ensureVideoTinyProxy(const ffmpeg::Tools& tools, const std::string& thumbDir, const std::string& fileName,
                          const std::string& fullPath, const std::string& ext);

// The media of one album folder.
struct ResyncListing {
  std::vector<std::string> names;          // base names in listing order (may repeat)
  std::unordered_set<std::string> set;     // the names once each
  std::optional<db::AlbumImportStats> stats;  // only from a complete walk of another album
  bool readable = true;                    // false when the folder itself could not be read
};

// Lists folder's media: the Camera Roll ("default") directly, any other album recursively
// without entering preview folders (a symlinked folder is followed only as the root). A
// listing error is never mistaken for the end of a folder.
ResyncListing collectResyncMediaFilesWithStats(const std::string& folder, std::string_view albumName,
                                               const StopFn& stop);

// The number of distinct media names directly in folder (0 when it cannot be read).
int64_t CountMediaFilesInDir(const std::string& folder);

// Removes the names' embeddings, their faces of the face model active in settings and (when
// faces went) re-clusters and re-links the album's persons. Failures are logged only.
void cleanupRemovedDerivedIndexes(const config::Settings& settings, const std::string& deviceId,
                                  const std::string& albumName, const std::string& albumDir,
                                  const std::vector<std::string>& removed);

// Marks the phone's folder sizes dirty (`invalidateStorageSize` of App); may be empty.
using InvalidateStorageFn = std::function<void(const std::string& deviceId)>;

// Deletes fileName's thumbnail, micro thumbnail, proxies and Drive thumbnail, not the file.
// A name that would leave its folders is skipped and logged.
void removeThumbAndDrive(const std::string& thumbDir, const std::string& deviceId, const std::string& albumName,
                         const std::string& fileName);

// Deletes fileName in mediaDir and then as removeThumbAndDrive, and always marks the
// phone's sizes dirty. The database row is the caller's. Failures are logged only.
void removeFileAndThumbAndDrive(const std::string& mediaDir, const std::string& thumbDir, const std::string& deviceId,
                                const std::string& albumName, const InvalidateStorageFn& invalidateStorageSize,
                                const std::string& fileName);

}  // namespace tolvo::app::media
