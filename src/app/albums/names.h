// The album naming rules (the reserved name "default", cleaning a name for use as a folder
// name, dotted names as parent and child, a free name, the comparable form of a folder
// path) and the checks of a memory album's source folder: the `.source` file, whether the
// folder it names can be used or has gone missing, and its repair from `folders.db`.
//
// Free functions without state of their own. Safe from any thread: the device context
// manager guards its caches, the album context its source path.
//
// Folder names on Linux are case-sensitive: every "same folder" test here compares cleaned
// absolute paths exactly, so /x/Trip and /x/trip are two folders.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::albums {

// The phone's own album: the phone's folder itself. No album operation makes, relocates or
// imports an album of this name.
inline constexpr std::string_view kDefaultAlbumName = "default";

// Trims white space, turns every blank (U+0020) into "_" and drops / \ : * ? < > |, the
// double quote and the control characters U+0000..U+001F and U+007F. A byte that is not
// valid UTF-8 becomes U+FFFD. The result may be empty.
std::string sanitizeFolderName(std::string_view name);

// A cleaned name that may become an album folder: refuses "." and "..", and a name that
// begins with "." (the album listing hides such folders, so that album could never be seen
// or removed): "invalid album name %q". Empty and "default" are the caller's refusals.
base::Status checkAlbumFolderName(std::string_view name);

// A dotted name as parent and leaf: split at the last "." unless it is the first or the
// last character (then no parent and the whole trimmed name as leaf).
struct HierarchyParts {
  std::string parent;
  std::string leaf;
};
HierarchyParts albumHierarchyParts(std::string_view name);

// wanted ("folder" when empty) when no album of the phone has that name, else the first
// free wanted + "_1", "_2", ...; compared exactly. An album list that cannot be read counts
// as empty. The name is not cleaned here.
std::string uniqueFolderName(devicectx::Manager* mgr, const std::string& deviceId, const std::string& wanted);

// The comparable form of a folder path: trimmed and cleaned lexically. Case is kept.
std::string normalizePathKey(std::string_view path);

// Whether the trimmed path is a source folder that can be used: not empty, not a phone's
// virtual folder ("semantic://", any case) and an existing folder.
bool usableAlbumSourcePath(std::string_view path);

// Whether the album's recorded source folder (sourcePath) is gone: false for none, for a
// virtual folder and for a usable one; true otherwise, unless it names the album's own
// folder albumDir (also true when either cannot be made absolute).
bool albumSourcePathMissing(std::string_view sourcePath, std::string_view albumDir);
// The same for an album context; false without one.
bool albumSourcePathMissing(const devicectx::SubfolderCtx* album);

// The album's usable source folder: the context's own when usable, else the one that the
// album's first non-deleted `folders.db` row names (unless it is not usable or is the album
// folder itself), which is then written into `.source` and set on the context. "" when
// none can be had.
std::string recoverSubfolderSourcePath(devicectx::Manager* mgr, const std::string& deviceId,
                                       const std::string& albumName, devicectx::SubfolderCtx* album);

// Whether the album's media database counts an indexed photo or video row.
bool memoryAlbumHasIndexedRows(const devicectx::SubfolderCtx* album);

// Writes `.source` in albumDir: exactly the path, no line end, mode 0644. Staged and
// renamed, so a crash leaves the old content or the new one, never a truncated file.
base::Status writeSourceFile(const std::string& albumDir, std::string_view sourcePath);

}  // namespace tolvo::app::albums
