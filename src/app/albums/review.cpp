// The duplicate review: preparation, the examination on its own thread, resolution and the
// commit of a reviewed folder, and AddFolder, which goes through a review without a dialog.
#include "app/albums/review.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <thread>

#include "app/albums/album_content.h"
#include "app/albums/management.h"
#include "app/albums/names.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace tolvo::app::albums {

// Decides whether a folder may become a memory album: preparation compares it with the phone's
// albums, an optional examination hashes both sides on a detached thread, and a resolution adds
// the folder or drops the review. Preparation stores a session in a table, and the later calls
// find it there by review id. The table has one lock and each session its own; where both are
// held, the table lock comes first. A commit looks again for an album on the same folder, because
// albums may have been added since the preparation.
std::string exactDirectoryError(const std::string& albumName) {
  return fmt::format("This exact directory already exists as {} and cannot be added again", base::Quote(albumName));
}

base::OrderedJson ToJSON(const AlbumImportReview& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = r.ID;
  j["deviceId"] = r.DeviceID;
  j["path"] = r.Path;
  j["name"] = r.Name;
  j["exact"] = r.Exact;
  base::OrderedJson candidates = base::OrderedJson::array();
  for (const auto& c : r.Candidates) {
    base::OrderedJson cj = base::OrderedJson::object();
    cj["name"] = c.Name;
    cj["path"] = c.Path;
    cj["reason"] = c.Reason;
    candidates.push_back(std::move(cj));
  }
  j["candidates"] = std::move(candidates);
  return j;
}

base::OrderedJson ToJSON(const AlbumImportProgress& p) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = p.State;
  j["phase"] = p.Phase;
  j["done"] = p.Done;
  j["total"] = p.Total;
  base::OrderedJson results = base::OrderedJson::array();
  for (const auto& r : p.Results) {
    base::OrderedJson rj = base::OrderedJson::object();
    rj["name"] = r.Name;
    rj["status"] = r.Status;
    rj["detail"] = r.Detail;
    results.push_back(std::move(rj));
  }
  j["results"] = std::move(results);
  return j;
}

namespace {

constexpr const char* kReasonName = "Same folder name";
constexpr const char* kReasonStats = "Same cached file count and total bytes";
constexpr const char* kReasonBoth = "Same folder name, cached file count and total bytes";

// An album of the phone as the preparation sees it.
struct existingAlbum {
  std::string name;
  std::string path;  // its source folder, or its album folder
  db::AlbumImportStats stats;
  // False when the album has no database or its stored figures could not be read; stats then holds
  // no usable figures and the album can match by name only.
  bool known = false;
};

// 16 random bytes give the 32 hex digits that serve as the key of the session table.
std::string newReviewID() {
  std::array<unsigned char, 16> raw{};
  platform::RandomBytes(raw.data(), raw.size());
  return base::HexLower(std::span<const unsigned char>(raw.data(), raw.size()));
}

std::string albumFolder(const devicectx::SubfolderCtx& album) {
  std::string source = album.SourcePath();
  return source.empty() ? album.Path : source;
}

// The candidate's reason, or "" when the album is none.
std::string candidateReason(const existingAlbum& a, const AlbumImportReview& review, const db::AlbumImportStats& stats) {
  // Either the last path parts or the album names may agree. A wanted "Italy.Rome" from
  // /p/Italy/Rome still matches an album "Rome" whose source is /q/Rome, because both paths end in
  // "Rome".
  const bool nameMatch = base::BaseName(a.path) == base::BaseName(review.Path) || a.name == review.Name;
  // A count of 0 never matches, otherwise every two empty folders would look like duplicates of
  // each other.
  const bool statsMatch = a.known && stats.Count > 0 && stats.Count == a.stats.Count && stats.Bytes == a.stats.Bytes;
  if (nameMatch && statsMatch) return kReasonBoth;
  if (nameMatch) return kReasonName;
  if (statsMatch) return kReasonStats;
  return "";
}

// The examination of one review, on its own thread.
class Examination {
 public:
  Examination(std::shared_ptr<albumImportSession> s, base::Context ctx, std::function<void(int64_t)> onBytes)
      : s_(std::move(s)), ctx_(std::move(ctx)), onBytes_(std::move(onBytes)) {}

  // Lists the new folder and all candidates first, then hashes, so that Total is known before the
  // first byte is counted. The final state is the last thing written to the session: once it is no
  // longer "running", a new examination or a resolution may begin.
  void run() {
    AlbumImportReview review;
    {
      // Works on a copy, so that the slow reading below runs without the session lock and the page
      // can poll the progress meanwhile.
      std::lock_guard lock(s_->mu);
      review = s_->review;
    }
    auto own = readAlbumContentContext(ctx_, review.Path);
    if (!own) {
      // A cancelled listing can come back as a failure too, so the context decides which of the
      // two states is reported.
      setState(ctx_.Done() ? kReviewCancelled : kReviewError);
      return;
    }
    std::vector<std::pair<AlbumImportCandidate, albumContent>> kept;
    for (const auto& c : review.Candidates) {
      auto listed = readAlbumContentContext(ctx_, c.Path);
      // Tested before the error, so that a cancel is not recorded as an unavailable candidate.
      if (ctx_.Done()) return setState(kReviewCancelled);
      if (!listed) {
        // One unreadable candidate does not end the examination; it gets its own result and is
        // left out of the total.
        addResult({c.Name, "unavailable", listed.error().message()});
        continue;
      }
      kept.emplace_back(c, std::move(*listed));
    }
    // Only folders that could be listed count. With 300 bytes in the new folder and candidates of
    // 500 and 200 bytes, Total becomes 1000.
    int64_t total = own->bytes();
    for (const auto& [c, content] : kept) total += content.bytes();
    {
      std::lock_guard lock(s_->mu);
      s_->progress.Total = total;
      s_->progress.Phase = "Examining new folder";
    }
    // The new folder is hashed once, and each candidate's fingerprint is compared with this one.
    auto mine = own->fingerprint(ctx_, counter());
    if (!mine) {
      if (ctx_.Done()) return setState(kReviewCancelled);
      // Result and state change under one lock, so a poll never sees the error state without its
      // explanation. That is also why addResult and setState are not used here: each takes the
      // same lock itself.
      std::lock_guard lock(s_->mu);
      s_->progress.Results.push_back({review.Name, kReviewError, mine.error().message()});
      s_->progress.State = kReviewError;
      return;
    }
    for (const auto& [c, content] : kept) {
      if (ctx_.Done()) return setState(kReviewCancelled);
      {
        std::lock_guard lock(s_->mu);
        s_->progress.Phase = "Comparing with " + c.Name;
      }
      auto theirs = content.fingerprint(ctx_, counter());
      // Checked again after hashing, because a fingerprint cut short by a cancel must not become
      // an "unavailable" result.
      if (ctx_.Done()) return setState(kReviewCancelled);
      if (!theirs) {
        addResult({c.Name, "unavailable", theirs.error().message()});
        continue;
      }
      addResult({c.Name, *theirs == *mine ? "identical" : "different", ""});
    }
    // A cancel that arrives after the last comparison still ends as "cancelled"; the results
    // gathered so far stay in the progress.
    setState(ctx_.Done() ? kReviewCancelled : kReviewComplete);
  }

  // Takes the session lock itself, so the caller must not hold it.
  void setState(const char* state) {
    std::lock_guard lock(s_->mu);
    s_->progress.State = state;
  }

 private:
  // The returned function adds the bytes just read to Done. It refers to this object and must not
  // outlive it.
  ByteCountFn counter() {
    return [this](int64_t n) {
      {
        std::lock_guard lock(s_->mu);
        s_->progress.Done += n;
      }
      // Called after the session lock is released, so the hook may itself read the progress
      // without blocking on that lock.
      if (onBytes_) onBytes_(n);
    };
  }
  void addResult(AlbumImportResult r) {
    std::lock_guard lock(s_->mu);
    s_->progress.Results.push_back(std::move(r));
  }

  // Shared ownership keeps the session alive for the thread even after its review has been
  // forgotten.
  std::shared_ptr<albumImportSession> s_;
  base::Context ctx_;
  std::function<void(int64_t)> onBytes_;
};

}  // namespace

// ---- Adding a folder

base::Status AlbumManager::AddFolder(const std::string& deviceId, const std::string& name, const std::string& source) {
  if (base::TrimSpace(source).empty()) {
    // A blank source is no source: the album gets no `.source` naming the working folder.
    return addFolderInternal(deviceId, uniqueFolderName(host_.deviceManager(), deviceId, name), "", true);
  }
  auto review = prepareAlbumImport(deviceId, name, source);
  if (!review) return base::Fail(review.error());
  // An exact match comes back without an id or a session, so there is nothing to forget on this
  // path.
  if (!review->Exact.empty()) return base::Fail(exactDirectoryError(review->Exact));
  if (!review->Candidates.empty()) {
    // Nobody will resolve this review, so it is taken out of the table at once instead of waiting
    // for the purge.
    forgetAlbumImport(review->ID);
    return base::Fail(kErrPossibleDuplicates);
  }
  // Resolving commits the folder and also removes the session, whether or not the commit succeeds.
  auto added = ResolveAlbumImport(review->ID, true);
  if (!added) return base::Fail(added.error());
  return {};
}

// ---- Preparation

base::Result<base::OrderedJson> AlbumManager::PrepareAlbumImport(const std::string& deviceId, const std::string& name,
                                                                 const std::string& folderPath) {
  auto r = prepareAlbumImport(deviceId, name, folderPath);
  if (!r) return base::Fail(r.error());
  return ToJSON(*r);
}

base::Result<AlbumImportReview> AlbumManager::prepareAlbumImport(const std::string& deviceId, const std::string& name,
                                                                 const std::string& folderPath) {
  return prepareAlbumImportWithStats(deviceId, name, folderPath, false, std::nullopt);
}

// The common preparation of page and scan. The scan passes the figures it has already counted in
// `known`, which saves reading the folder again; without them the folder is listed here. Callers
// must look at Exact before they use the ID.
base::Result<AlbumImportReview> AlbumManager::prepareAlbumImportWithStats(const std::string& deviceId,
                                                                          const std::string& nameIn,
                                                                          const std::string& folderPath, bool scan,
                                                                          std::optional<db::AlbumImportStats> known) {
  AlbumImportReview review;
  review.DeviceID = deviceId;
  review.Path = folderPath;
  review.Name = sanitizeFolderName(nameIn);
  devicectx::Manager* mgr = host_.deviceManager();
  // Tests the cleaned name, since cleaning can turn a non-empty input into one of the refused
  // names.
  if (mgr == nullptr || deviceId.empty() || review.Name.empty() || review.Name == kDefaultAlbumName ||
      review.Name == "." || review.Name == ".." || base::TrimSpace(folderPath).empty()) {
    return base::Fail(kErrValidDeviceAndName);
  }
  auto abs = base::AbsPath(folderPath);
  if (!abs) return base::Fail(abs.error());
  review.Path = *abs;
  auto listed = mgr->ListSubfolders(deviceId);
  if (!listed) return base::Fail(listed.error());

  const std::string canonical = canonicalAlbumSource(review.Path);
  std::vector<existingAlbum> albums;
  for (const std::string& albumName : *listed) {
    auto opened = mgr->GetSubfolder(deviceId, albumName);
    if (!opened) return base::Fail(opened.error());
    const devicectx::SubfolderCtx& album = **opened;
    existingAlbum a{albumName, albumFolder(album), {}, false};
    // Compares canonical forms, so two spellings of one folder count as the same. The review
    // returned here has no ID and no session, and thus cannot be resolved.
    if (canonicalAlbumSource(a.path) == canonical) {
      review.Exact = albumName;
      return review;
    }
    if (album.DB) {
      // Missing figures are no error; the album stays in the list and is compared by name alone.
      if (auto stats = album.DB->ReadAlbumImportStats(a.path)) {
        a.stats = *stats;
        a.known = true;
      }
    }
    albums.push_back(std::move(a));
  }

  db::AlbumImportStats stats;
  if (known) {
    stats = *known;
  } else {
    auto content = readAlbumContent(review.Path);
    if (!content) return base::Fail(content.error());
    stats = {content->count(), content->bytes()};
  }
  for (const auto& a : albums) {
    if (std::string reason = candidateReason(a, review, stats); !reason.empty()) {
      review.Candidates.push_back({a.name, a.path, std::move(reason)});
    }
  }
  review.ID = newReviewID();

  auto session = std::make_shared<albumImportSession>();
  // The session is not in the table yet, so no other thread can reach it and its fields are set
  // without its lock.
  session->review = review;
  session->stats = stats;
  session->scan = scan;
  session->created = options_.now();

  // Taken only after the slow listing and comparing, so that other reviews are not held up
  // meanwhile.
  std::lock_guard table(albumImportMu);
  const auto now = options_.now();
  // Each preparation clears out old page reviews. A session of the scan stays because the scan
  // removes it itself, and a running one stays because its examination is still reporting. An age
  // exactly equal to reviewPurgeAge is still kept.
  for (auto it = albumImports.begin(); it != albumImports.end();) {
    bool stale = false;
    {
      std::lock_guard lock(it->second->mu);
      stale = !it->second->scan && it->second->progress.State != kReviewRunning &&
              now - it->second->created > options_.reviewPurgeAge;
    }
    it = stale ? albumImports.erase(it) : std::next(it);
  }
  albumImports[review.ID] = std::move(session);
  return review;
}

// ---- The table

base::Result<std::shared_ptr<albumImportSession>> AlbumManager::albumImport(const std::string& reviewId) {
  // The returned pointer keeps the session usable after the table lock is released, even if the
  // review is forgotten in between.
  std::lock_guard table(albumImportMu);
  auto it = albumImports.find(reviewId);
  if (it == albumImports.end()) return base::Fail(kErrAlbumReviewExpired);
  return it->second;
}

// An unknown id is ignored. The caller must hold neither the table lock nor a session lock.
void AlbumManager::forgetAlbumImport(const std::string& reviewId) {
  std::lock_guard table(albumImportMu);
  albumImports.erase(reviewId);
}

size_t AlbumManager::albumImportCount() {
  std::lock_guard table(albumImportMu);
  return albumImports.size();
}

// ---- Examination

base::Status AlbumManager::StartAlbumImportExamination(const std::string& reviewId) {
  auto session = albumImport(reviewId);
  if (!session) return base::Fail(session.error());
  std::shared_ptr<albumImportSession> s = *session;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(s->mu);
    // The test and the switch to "running" share one lock, so of two simultaneous starts the
    // second is refused.
    if (s->resolved || s->progress.State == kReviewRunning) return base::Fail(kErrReviewBusyOrFinished);
    if (s->cancel) s->cancel();
    s->cancel = cancel;
    // Replaces the whole progress, so results and byte counts of an earlier examination do not mix
    // with the new ones.
    s->progress = AlbumImportProgress{kReviewRunning, "Listing candidate media", 0, 0, {}};
  }
  // A plain thread, not a named task: a crash of the examination is this review's error,
  // not the program's.
  std::thread([s, ctx, cancel, onBytes = options_.onExaminedBytes] {
    // The session is captured by value as a shared pointer, because this thread is detached and
    // may outlast the table entry.
    Examination exam(s, ctx, onBytes);
    try {
      exam.run();
    } catch (const std::exception& e) {
      base::Logf("album review examination crashed: {}", e.what());
      // Without this the state would stay "running" after a crash, and both a new start and the
      // resolution would be refused for good.
      exam.setState(kReviewError);
    } catch (...) {
      exam.setState(kReviewError);
    }
    cancel();
  }).detach();
  return {};
}

// Only signals the cancel. The state stays "running" until the thread notices, so a resolution
// right after this call can still be refused. Before the first examination there is nothing to
// cancel and the call succeeds.
base::Status AlbumManager::CancelAlbumImportExamination(const std::string& reviewId) {
  auto session = albumImport(reviewId);
  if (!session) return base::Fail(session.error());
  std::lock_guard lock((*session)->mu);
  if ((*session)->cancel) (*session)->cancel();
  return {};
}

base::Result<base::OrderedJson> AlbumManager::GetAlbumImportProgress(const std::string& reviewId) {
  auto p = getAlbumImportProgress(reviewId);
  if (!p) return base::Fail(p.error());
  return ToJSON(*p);
}

base::Result<AlbumImportProgress> AlbumManager::getAlbumImportProgress(const std::string& reviewId) {
  auto session = albumImport(reviewId);
  if (!session) return base::Fail(session.error());
  // Returns a copy made under the lock, so state, counts and results belong to the same moment.
  std::lock_guard lock((*session)->mu);
  return (*session)->progress;
}

// ---- Resolution and commit

base::Result<std::string> AlbumManager::ResolveAlbumImport(const std::string& reviewId, bool add) {
  auto session = albumImport(reviewId);
  if (!session) return base::Fail(session.error());
  std::shared_ptr<albumImportSession> s = *session;
  {
    std::lock_guard lock(s->mu);
    if (s->resolved) return base::Fail(kErrReviewAlreadyFinished);
    if (s->progress.State == kReviewRunning) return base::Fail(kErrCancelOrFinishFirst);
    // Set under the same lock as the tests above, so a double click cannot add the folder twice:
    // the second call finds the review finished.
    s->resolved = true;
    if (s->scan) {
      // The waiting scan commits or skips and then removes the review; the queue has room
      // for this one decision, so the page never waits for the scan.
      s->decision = add;
      s->decided.notify_all();
      return std::string();
    }
  }
  if (!add) {
    forgetAlbumImport(reviewId);
    return std::string();
  }
  // The table lock is taken inside and released on return, which the next line relies on because
  // it takes that lock again.
  auto name = commitAlbumImport(s, true);
  // Also done when the commit failed; another try needs a new review.
  forgetAlbumImport(reviewId);
  return name;
}

base::Result<std::string> AlbumManager::commitAlbumImport(const std::shared_ptr<albumImportSession>& session,
                                                          bool resync) {
  // Commits run one after the other, so the check below sees every album added before.
  std::lock_guard table(albumImportMu);
  AlbumImportReview review;
  db::AlbumImportStats stats;
  {
    // Table lock first, then session lock, the order used wherever both are held.
    std::lock_guard lock(session->mu);
    review = session->review;
    stats = session->stats;
  }
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  auto listed = mgr->ListSubfolders(review.DeviceID);
  if (!listed) return base::Fail(listed.error());
  const std::string canonical = canonicalAlbumSource(review.Path);
  // Repeats only the test for the same folder. Candidates are not searched again, since the
  // decision to add has already been made.
  for (const std::string& albumName : *listed) {
    auto opened = mgr->GetSubfolder(review.DeviceID, albumName);
    if (!opened) return base::Fail(opened.error());
    if (canonicalAlbumSource(albumFolder(**opened)) == canonical) return base::Fail(exactDirectoryError(albumName));
  }
  // Picked under the table lock, so two commits wanting the same name get different ones.
  const std::string name = uniqueFolderName(mgr, review.DeviceID, review.Name);
  if (auto st = addFolderInternal(review.DeviceID, name, review.Path, resync); !st) return base::Fail(st.error());
  // Stores the figures for later duplicate checks. The album already exists at this point, so a
  // failure here does not fail the commit.
  if (auto album = mgr->GetSubfolder(review.DeviceID, name); album && *album && (*album)->DB) {
    (void)(*album)->DB->SaveAlbumImportStats(review.Path, stats);
  }
  return name;
}

}  // namespace tolvo::app::albums
