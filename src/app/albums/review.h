// The duplicate review of a folder that is to become a memory album: the records the page
// and the folder scan read, and one review session with its own lock.
//
// AlbumManager (management.h) owns the table of sessions under its review-table lock and
// runs the preparation, examination, resolution and commit. A session's fields are read and
// changed only under the session's lock; where both locks are held, the table lock is taken
// first, and the session lock is never held while the table lock is taken. The examination
// of a session runs on a plain thread of its own, at most one per session (a new start
// cancels the previous one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "db/db.h"

namespace tolvo::app::albums {

// The errors of the review, as the page shows them.
inline constexpr const char* kErrAlbumReviewExpired = "album review expired; select the folder again";
inline constexpr const char* kErrValidDeviceAndName = "valid device and album name required";
inline constexpr const char* kErrReviewBusyOrFinished = "review is busy or finished";
inline constexpr const char* kErrReviewAlreadyFinished = "review already finished";
inline constexpr const char* kErrCancelOrFinishFirst = "cancel or finish the examination first";
inline constexpr const char* kErrPossibleDuplicates =
    "possible duplicate albums found; review this folder in Add Folder before adding it";
// With the album's name in double quotes.
std::string exactDirectoryError(const std::string& albumName);

// The review states.
inline constexpr const char* kReviewSuspected = "suspected";
inline constexpr const char* kReviewRunning = "running";
inline constexpr const char* kReviewComplete = "complete";
inline constexpr const char* kReviewCancelled = "cancelled";
inline constexpr const char* kReviewError = "error";

// An album that may hold the same media.
struct AlbumImportCandidate {
  std::string Name;
  std::string Path;    // its source folder, or its album folder
  std::string Reason;  // "Same folder name", "Same cached file count and total bytes", or both
};

// The review as prepared.
struct AlbumImportReview {
  std::string ID;  // 32 lower-case hex digits; "" when Exact is set
  std::string DeviceID;
  std::string Path;   // the folder, made absolute
  std::string Name;   // the wanted album name, cleaned
  std::string Exact;  // the album that already uses this very folder, "" otherwise
  std::vector<AlbumImportCandidate> Candidates;
};
// Keys "id", "deviceId", "path", "name", "exact", "candidates" (a list, never null).
base::OrderedJson ToJSON(const AlbumImportReview& r);

// The outcome for one examined folder.
struct AlbumImportResult {
  std::string Name;
  std::string Status;  // "identical", "different", "unavailable" or "error"
  std::string Detail;  // the error's text for "unavailable" and "error"
};

struct AlbumImportProgress {
  std::string State = kReviewSuspected;
  std::string Phase;
  int64_t Done = 0;   // bytes hashed
  int64_t Total = 0;  // bytes to hash, 0 until listing ends
  std::vector<AlbumImportResult> Results;
};
// Keys "state", "phase", "done", "total", "results" (a list, never null).
base::OrderedJson ToJSON(const AlbumImportProgress& p);

// One open review.
struct albumImportSession {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;  // every field below
  AlbumImportReview review;
  db::AlbumImportStats stats;  // the new folder's figures at preparation
  AlbumImportProgress progress;
  base::CancelFunc cancel;  // the running examination's; empty before the first
  // The add/skip decision handed to a waiting folder scan: a queue of one.
  std::optional<bool> decision;
  std::condition_variable decided;
  bool scan = false;  // opened by the folder scan
  bool resolved = false;
  Clock::time_point created;
};

}  // namespace tolvo::app::albums
