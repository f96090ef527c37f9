// Album removal: the pieces without state that RemoveFolder, the cascade delete and the
// tombstone retry of AlbumManager (management.h, removal.cpp) are made of: the recursive
// folder removal with its retries, the lock-error test and the deletion tombstone with its
// file form. The tombstone map itself lives in AlbumManager under its tombstone lock.
//
// Every function here may run on any thread, several at once; removing one folder twice at
// the same time is harmless (both end with the folder gone or report the same error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::albums {

// One album folder whose removal failed, kept until a later try removes it.
struct deleteTombstone {
  std::string DeviceID;
  std::string FolderName;
  std::string Path;
  std::string LastError;
  int64_t UpdatedAt = 0;  // Unix seconds of the last failed try
};

// The file of the tombstones in the configuration folder.
inline constexpr const char* kDeleteTombstonesFile = "delete_tombstones.json";
// Tries of a removal in a cascade and in the tombstone retry.
inline constexpr int kCascadeRemoveTries = 12;
inline constexpr int kTombstoneRemoveTries = 8;

// The trimmed device id, album name and path joined by "|".
std::string tombstoneKey(const std::string& deviceId, const std::string& albumName, const std::string& path);

// Keys "deviceId", "folderName", "path", "lastError", "updatedAt", in that order.
base::OrderedJson ToJSON(const deleteTombstone& t);
// The file's tombstones; a text that is not an array of tombstone objects is an error.
base::Result<std::vector<deleteTombstone>> parseDeleteTombstones(const std::string& text);

// Whether a tombstone may be handed to the recursive removal: its device id and album name
// are plain folder names and its cleaned path ends in "/<deviceId>/Albums/<folderName>". The
// file can be edited by hand, so anything else must never reach a removal.
bool tombstoneIsSafe(const deleteTombstone& t);

// Whether the removal error means that something still uses a file of the folder: the
// lower-cased text holds one of the phrases of a file in use ("used by another process",
// "being used by another process", "cannot access the file", "sharing violation"), or
// Linux's "in use" errors, EBUSY ("device or resource busy", e.g. a mount point inside the
// folder) and ETXTBSY ("text file busy").
bool isLikelyWindowsLockError(const base::Error& err);

// Removes path and everything below it, never following symbolic links; a path that does not
// exist counts as removed. Goes on after a failure and returns the first one, so the error
// names what is actually in the way (the busy mount point, not its parent left non-empty).
base::Status removeAll(const std::string& path);

// Told after each failed try (i from 0) with its error, before the wait; tests use it.
using RemoveTryHook = std::function<void(const std::string& path, int attempt, const base::Error& err)>;

// removeAll with up to `tries` tries: an empty (trimmed) path is done at once; a failure that
// is not a lock error is returned at once; after a lock error on try i it waits
// baseWait × (1 + 2i/3) (120 ms + i × 80 ms for the usual 120 ms) and tries again; after the
// last try its error is returned.
base::Status removeAllWithRetry(const std::string& path, int tries, std::chrono::milliseconds baseWait,
                                const RemoveTryHook& onFailedTry = {});

}  // namespace tolvo::app::albums
