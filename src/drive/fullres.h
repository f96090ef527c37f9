// Full-resolution requests: the phone leaves a request file ("request_*.json") in its
// request folder on Drive; the watcher uploads the named file of the phone's camera roll
// into the phone's temporary folder, rewrites the request as "completed" with the new
// file's id, and deletes temporary files once they are a day old.
//
// The request and temporary folders lie in the phone's folder (sync.h); the SyncService
// methods that work on them are declared there. A watcher owns its SyncService and runs in
// the task "drive.watchFullres" until its context ends; it serves one request at a time.
// The functions here are pure and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "drive/client.h"

namespace tolvo::drive {

inline constexpr const char* kWatchFullresTaskName = "drive.watchFullres";
// A request file is a few hundred bytes; a larger one is not a request and is not parsed.
inline constexpr size_t kMaxRequestFileBytes = 64 * 1024;

// A request file's content.
struct FullresRequest {
  std::string fileName;     // "file_name": the stored name in the phone's camera-roll folder
  std::string requestTime;  // "request_time": the phone's, carried through unchanged
  std::string status;       // "status": "pending", or "completed" once served
  std::string driveFileId;  // "drive_file_id": the uploaded file's id, left out when empty
};

// The request's JSON object; an error when it is not one with text values for the keys.
base::Result<FullresRequest> decodeFullresRequest(std::string_view text);
// The compact JSON of the request, its four keys in order ("drive_file_id" only when set).
std::string encodeFullresRequest(const FullresRequest& r);

// One pending request: its Drive file and its content.
struct PendingRequest {
  std::string fileId;
  std::string fileName;  // of the request file on Drive
  FullresRequest request;
};

// Called after a served request with the file name and the saved name (the file name, or
// "" for a video).
using OnFullresRequestProcessed = std::function<void(const std::string& fileName, const std::string& savedName)>;

// The saved name of a served file: "" for a video extension (in any case), else the name.
std::string savedNameFor(const std::string& fileName);

// Whether a request failed for a passing network fault: the error's text holds
// "forcibly closed", "connection reset", "wsarecv", "connection refused" or "use of closed
// network connection", or it is one of libcurl's connect, send, receive or empty-reply
// failures, or its cause is ECONNRESET, ECONNREFUSED or EPIPE.
bool isTransientNetworkError(const base::Error& err);

// The watcher's intervals, clock and waits; tests swap them.
struct WatchTiming {
  std::chrono::milliseconds poll = std::chrono::seconds(7);
  std::chrono::milliseconds cleanup = std::chrono::hours(1);
  std::chrono::milliseconds retry = std::chrono::seconds(2);
  std::chrono::milliseconds maxAge = std::chrono::hours(24);
  int64_t chunkSize = kResumableChunkSize;
  // The wall clock the temporary files' age is measured with; empty: the system clock.
  std::function<base::SystemTime()> now;
  // Waits d; true as soon as ctx ends. Empty: ctx.WaitFor.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> wait;

  base::SystemTime Now() const { return now ? now() : std::chrono::system_clock::now(); }
  bool Wait(const base::Context& ctx, std::chrono::milliseconds d) const {
    return wait ? wait(ctx, d) : ctx.WaitFor(d);
  }
};

}  // namespace tolvo::drive
