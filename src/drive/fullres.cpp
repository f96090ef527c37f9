/*
 * Answers requests for camera-roll files that arrive as small JSON files in a Drive folder.
 * WatchFullresRequests starts a task that alternates between two jobs until its context ends: a
 * poll, which lists the pending requests, uploads each named file to a temporary folder and
 * rewrites the request as completed, and a clean-up, which deletes uploads past their age limit.
 * Progress is recorded only in the request file on Drive, so a request whose handling fails before
 * that rewrite is still pending at the next poll.
 */
#include "drive/fullres.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/media.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "drive/sync.h"

namespace tolvo::drive {
namespace {

constexpr int kListPageSize = 100;
constexpr const char* kRequestPrefix = "request_";
constexpr const char* kRequestSuffix = ".json";
constexpr const char* kPending = "pending";
constexpr const char* kCompleted = "completed";

// A text member: absent is "", any other kind is not a request.
bool TextMember(const base::OrderedJson& obj, const char* key, std::string& out) {
  // A null counts as absent. In both cases out is left untouched, so the caller has to pass in an
  // empty string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Only a media file lying directly in the camera-roll folder may leave the machine: the
// name names one entry there, and it is not the album's database, its .source or a store.
bool ServableName(const std::string& name) {
  // The name comes from the request file and is joined to a folder path later, so anything that
  // could lead elsewhere is refused: "../a.jpg" fails on its "/".
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  if (name == "tolvo.db" || name == ".source") return false;
  return base::isMediaExt(base::Ext(name));
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder is refused even when it points
  // to a regular file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Result<FullresRequest> decodeFullresRequest(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return base::Fail("not a request object");
  FullresRequest r;
  // A missing status still decodes, as "", and listPendingRequests then drops the request because
  // "" is not "pending".
  if (!TextMember(*doc, "file_name", r.fileName) || !TextMember(*doc, "request_time", r.requestTime) ||
      !TextMember(*doc, "status", r.status) || !TextMember(*doc, "drive_file_id", r.driveFileId)) {
    return base::Fail("not a request object");
  }
  return r;
}

std::string encodeFullresRequest(const FullresRequest& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["file_name"] = r.fileName;
  j["request_time"] = r.requestTime;
  j["status"] = r.status;
  // Only these four members are ever written. Rewriting a request therefore loses any other member
  // its file had.
  if (!r.driveFileId.empty()) j["drive_file_id"] = r.driveFileId;
  return base::Marshal(j);
}

std::string savedNameFor(const std::string& fileName) {
  return base::isVideo(base::Ext(fileName)) ? std::string() : fileName;
}

bool isTransientNetworkError(const base::Error& err) {
  // The test is a case-sensitive search anywhere in the message, so a wrapped error still matches,
  // and "connection refused" and "Connection refused" both need an entry. A text not listed here
  // counts as lasting.
  const std::string& m = err.message();
  for (const char* t : {"forcibly closed", "connection reset", "wsarecv", "connection refused",
                        "use of closed network connection",
                        // libcurl's connect, send, receive and empty-reply failures
                        "Failed to connect to", "Couldn't connect to server", "Send failure:",
                        "Failed sending data to the peer", "Recv failure:", "Failure when receiving data from the peer",
                        "Empty reply from server",
                        // the system's texts of ECONNRESET, ECONNREFUSED and EPIPE
                        "Connection reset by peer", "Connection refused", "Broken pipe"}) {
    if (m.find(t) != std::string::npos) return true;
  }
  return false;
}

// ---- SyncService

base::Result<std::string> SyncService::ensureTolvoRequestsFolder(const base::Context& ctx) {
  auto folder = EnsureFolder(ctx);
  if (!folder) return base::Fail(folder.error());
  return EnsureSubfolder(ctx, folder->first, requestFolderName());
}

base::Result<std::string> SyncService::ensureTolvoTempFullresFolder(const base::Context& ctx) {
  auto folder = EnsureFolder(ctx);
  if (!folder) return base::Fail(folder.error());
  return EnsureSubfolder(ctx, folder->first, tempFolderName());
}

base::Result<std::vector<PendingRequest>> SyncService::listPendingRequests(const base::Context& ctx) {
  auto folder = ensureTolvoRequestsFolder(ctx);
  if (!folder) return base::Fail(folder.error());
  const std::string q = fmt::format("'{}' in parents and trashed=false", *folder);
  std::vector<DriveFile> items;
  std::string pageToken;
  // The empty token asks for the first page, and an empty token in the answer ends the loop. With
  // at most 100 entries a page, 250 files take at least three calls.
  do {
    auto page = service_.List(ctx, q, "nextPageToken, files(id, name)", kListPageSize, pageToken);
    if (!page) return base::Fail(page.error());
    for (auto& f : page->files) items.push_back(std::move(f));
    pageToken = page->nextPageToken;
  } while (!pageToken.empty());

  std::vector<PendingRequest> out;
  for (const auto& f : items) {
    if (!f.name.starts_with(kRequestPrefix) || !f.name.ends_with(kRequestSuffix)) continue;
    auto content = service_.Download(ctx, f.id, kMaxRequestFileBytes);
    if (!content) {
      // A transient failure gives up the whole list, including requests already decoded, so that
      // the poll can wait and list again. Other failures cost only this one file.
      if (isTransientNetworkError(content.error())) return base::Fail(content.error());
      base::Logf("drive: download request {}: {}", f.name, content.error().message());
      continue;
    }
    auto req = decodeFullresRequest(*content);
    // The status is known only from the content, so completed requests are downloaded too and
    // dropped here.
    if (!req || req->status != kPending) continue;
    out.push_back({f.id, f.name, std::move(*req)});
  }
  return out;
}

base::Result<std::string> SyncService::processFullresRequest(const base::Context& ctx, const std::string& cameraRollDir,
                                                             const std::string& requestFileId, FullresRequest request,
                                                             int64_t chunkSize) {
  const std::string name = request.fileName;
  const std::string local = base::JoinPath(cameraRollDir, name);
  // Checked before any Drive call. The name test comes first, so a refused name is never looked up
  // on disk; both cases give the same error.
  if (!ServableName(name) || !RegularFile(local)) return base::Fail(fmt::format("local file not found: {}", name));
  auto temp = ensureTolvoTempFullresFolder(ctx);
  if (!temp) return base::Fail(temp.error());
  // The upload must come before the rewrite, since the completed request carries the new file's
  // id. If the rewrite does not take effect, the request stays pending and a later poll uploads
  // another copy; the earlier one is left to the age clean-up.
  auto id = service_.UploadFileResumable(ctx, name, {*temp}, local, chunkSize);
  if (!id) return base::Fail(id.error());
  request.status = kCompleted;
  request.driveFileId = *id;
  if (auto st = service_.UpdateMedia(ctx, requestFileId, encodeFullresRequest(request), "application/json"); !st) {
    return base::Fail(st.error());
  }
  return name;
}

void SyncService::cleanupOldTempFullres(const base::Context& ctx, base::SystemTime now,
                                        std::chrono::milliseconds maxAge) {
  auto temp = ensureTolvoTempFullresFolder(ctx);
  if (!temp) return;
  const base::SystemTime cutoff = now - maxAge;
  const std::string q = fmt::format("'{}' in parents and trashed=false", *temp);
  std::vector<DriveFile> items;
  std::string pageToken;
  do {
    auto page = service_.List(ctx, q, "nextPageToken, files(id, name, createdTime)", kListPageSize, pageToken);
    // A failed page ends the clean-up before anything is deleted, as deletions start only once the
    // full list is in.
    if (!page) return;
    for (auto& f : page->files) items.push_back(std::move(f));
    pageToken = page->nextPageToken;
  } while (!pageToken.empty());
  for (const auto& f : items) {
    auto created = base::ParseRFC3339(f.createdTime);
    // With now at 12:00 and maxAge of one hour the cutoff is 11:00: a file created at 10:59 is
    // deleted, one created at exactly 11:00 stays. A creation time that cannot be parsed also
    // keeps the file.
    if (!created || *created >= cutoff) continue;
    if (auto st = service_.Delete(ctx, f.id); !st) {
      base::Logf("drive: cleanup delete {}: {}", f.name, st.error().message());
    } else {
      base::Logf("drive: cleaned up old temp fullres: {}", f.name);
    }
  }
}

void SyncService::pollFullresRequests(const base::Context& ctx, const std::string& cameraRollDir,
                                      const OnFullresRequestProcessed& onProcessed, const WatchTiming& timing) {
  auto pending = listPendingRequests(ctx);
  // Only one retry per poll. If the second listing fails as well, for whatever reason, the error
  // is logged and the next poll starts afresh.
  if (!pending && isTransientNetworkError(pending.error())) {
    if (timing.Wait(ctx, timing.retry)) return;
    pending = listPendingRequests(ctx);
  }
  if (!pending) {
    base::Logf("drive: list pending requests: {}", pending.error().message());
    return;
  }
  for (auto& p : *pending) {
    if (ctx.Done()) return;
    // Both names are taken before p.request is moved into the call below, because the log lines
    // and the callback still need them.
    const std::string fileName = p.request.fileName;
    const std::string saved = savedNameFor(fileName);
    auto served = processFullresRequest(ctx, cameraRollDir, p.fileId, std::move(p.request), timing.chunkSize);
    if (!served) {
      base::Logf("drive: process fullres request {}: {}", fileName, served.error().message());
      continue;
    }
    base::Logf("drive: processed fullres request: {}", fileName);
    // Runs on the watcher's own task, so a slow callback delays the remaining requests and the
    // next clean-up.
    if (onProcessed) onProcessed(fileName, saved);
  }
}

void SyncService::WatchFullresRequests(const base::Context& ctx, const std::string& cameraRollDir,
                                       OnFullresRequestProcessed onProcessed, WatchTiming timing) const {
  // The task works on its own copy, so the caller's SyncService may be destroyed while it runs.
  // The shared pointer also lets the lambda, whose captures are const, pass a non-const service
  // on.
  auto svc = std::make_shared<SyncService>(*this);
  crashlog::StartTask(kWatchFullresTaskName, [ctx, svc, cameraRollDir, onProcessed = std::move(onProcessed),
                                              timing = std::move(timing)] {
    runFullresWatcher(ctx, *svc, cameraRollDir, onProcessed, timing);
  });
}

void runFullresWatcher(const base::Context& ctx, SyncService& svc, const std::string& cameraRollDir,
                       const OnFullresRequestProcessed& onProcessed, const WatchTiming& timing) {
  using std::chrono::milliseconds;
  // Time waited since the last poll and the last clean-up; work is not counted, so ticks
  // that fall while a poll runs are not made up.
  milliseconds sincePoll{0};
  milliseconds sinceCleanup{0};
  for (;;) {
    // Waits for whichever job is due first. With poll at 30 s and cleanup at 50 s, the waits are
    // 30 (poll), 20 (clean-up), 10 (poll). The first poll comes after a full interval, not at
    // once.
    const milliseconds d = std::max(milliseconds{0}, std::min(timing.poll - sincePoll, timing.cleanup - sinceCleanup));
    if (timing.Wait(ctx, d) || ctx.Done()) return;
    sincePoll += d;
    sinceCleanup += d;
    // When both are due, the clean-up goes first and sincePoll keeps its value, so the next wait
    // is zero and the poll follows directly. timing.cleanup must be above zero, or this branch
    // would be taken every round and no poll would run.
    if (sinceCleanup >= timing.cleanup) {
      sinceCleanup = milliseconds{0};
      svc.cleanupOldTempFullres(ctx, timing.Now(), timing.maxAge);
    } else if (sincePoll >= timing.poll) {
      sincePoll = milliseconds{0};
      svc.pollFullresRequests(ctx, cameraRollDir, onProcessed, timing);
    }
  }
}

}  // namespace tolvo::drive
