// The re-sync engine. A run is one ResyncRun: set-up, a snapshot of the folder and its rows,
// de-duplication, removal of vanished files, the file loop feeding the thumbnail workers,
// video proxies, the AI phases and the orphan-preview clean-up, in that order.
//
// Uploads into the Camera Roll may land at any moment of a run. An upload holds the phone's
// upload lock from staging until its previews and Drive copy exist, so the run takes the same
// lock (after the repair lock it holds for the whole run, as the upload orders them) around
// every step whose outcome depends on which files and rows exist: the listing together with
// the row snapshot, each deletion of a row, and each deletion of an orphan preview.
//
// Rows for new files go to the database in batches (one transaction each) rather than one
// by one: with the rollback journal each commit syncs the file several times, which made a
// first re-sync of many small files many times slower than hashing them. A file's thumbnail
// job, its count and its "added" line follow its stored row, as they did when each row was
// stored at once; the batch is stored before the loop ends in any way, so every later step
// sees the rows.
#include "app/media/resync_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/albums/folder_stats.h"
#include "app/media/resync_ai.h"
#include "app/media/resync_helpers.h"
#include "app/seams/drive.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "diag/debuglog.h"
#include "ffmpeg/ffmpeg.h"
#include "metadata/metadata.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::media {
namespace {

constexpr int kMaxThumbnailWorkers = 10;
// A batch of new rows is stored once it holds this many rows or its first row has waited
// this long, whichever comes first.
constexpr size_t kRowBatchSize = 256;
constexpr std::chrono::milliseconds kRowBatchAge{250};

// Runs a function when the scope ends, however it ends; what it throws is logged, never passed on.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    try {
      f_();
    } catch (...) {
      base::Logf("resync: end step failed: {}", resyncPanicText(std::current_exception()));
    }
  }

 private:
  F f_;
};

// Once the stop function said stop, every later poll of this run says stop too: an
// overlapping run's start clears the shared stop flag, and a run that stopped its listing
// early must never go on to treat the partial listing as the folder's content.
class StopLatch {
 public:
  explicit StopLatch(const StopFn& stop) : stop_(stop) {}
  bool operator()() {
    if (stopped_.load()) return true;
    if (stop_ && stop_()) stopped_.store(true);
    return stopped_.load();
  }

 private:
  const StopFn& stop_;
  std::atomic<bool> stopped_{false};
};

// The identity and state of a file when it was examined; a later stat must find it unchanged.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOfStat(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The stamp of a regular file (links followed); nullopt for anything else or nothing.
std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StampOfStat(st);
}

bool Examinable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The bounded job queue and the workers behind it. Workers are named tasks that outlive no
// run: CloseAndWait returns once every one of them has taken its last job.
class ThumbnailPool {
 public:
  // What a job asks of its worker: a preview for a file just stored, or the check of an
  // existing file's previews (remaking what is missing).
  enum class Kind { kMake, kEnsure };
  using Work = std::function<void(const thumbnailJob&, Kind)>;

  // Room for two jobs per worker plus extraRoom, so that a stored batch of rows can hand over
  // its jobs while the workers still have the previous ones to do.
  ThumbnailPool(int workers, size_t extraRoom, Work work) : s_(std::make_shared<Shared>()) {
    s_->capacity = static_cast<size_t>(2 * workers) + extraRoom;
    s_->work = std::move(work);
    for (int i = 0; i < workers; ++i) Start();
  }
  ThumbnailPool(const ThumbnailPool&) = delete;
  ThumbnailPool& operator=(const ThumbnailPool&) = delete;
  ~ThumbnailPool() { CloseAndWait(); }

  // Queues a job, waiting while the queue is full. Without any worker the job runs here.
  void Push(thumbnailJob job, Kind kind = Kind::kMake) {
    std::unique_lock lock(s_->mu);
    if (s_->live == 0) {
      lock.unlock();
      RunJob(*s_, Queued{std::move(job), kind});
      return;
    }
    s_->notFull.wait(lock, [&] { return s_->queue.size() < s_->capacity; });
    s_->queue.push_back(Queued{std::move(job), kind});
    s_->notEmpty.notify_one();
  }

  // Closes the queue and waits until every worker has ended.
  void CloseAndWait() {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->notEmpty.notify_all();
    s_->ended.wait(lock, [&] { return s_->live == 0; });
  }

 private:
  struct Queued {
    thumbnailJob job;
    Kind kind;
  };

  struct Shared {
    std::mutex mu;
    std::condition_variable notFull, notEmpty, ended;
    std::deque<Queued> queue;
    size_t capacity = 2;
    bool closed = false;
    int live = 0;
    Work work;
  };

  static void RunJob(Shared& s, const Queued& q) {
    try {
      s.work(q.job, q.kind);
    } catch (...) {  // one job's failure never ends its worker
      base::Logf("resync: thumbnail {}: panic: {}", q.job.filename, resyncPanicText(std::current_exception()));
    }
  }

  static void Loop(const std::shared_ptr<Shared>& s) {
    for (;;) {
      std::unique_lock lock(s->mu);
      s->notEmpty.wait(lock, [&] { return s->closed || !s->queue.empty(); });
      if (s->queue.empty()) break;
      Queued q = std::move(s->queue.front());
      s->queue.pop_front();
      s->notFull.notify_one();
      lock.unlock();
      RunJob(*s, q);
    }
    std::lock_guard lock(s->mu);
    s->live -= 1;
    s->ended.notify_all();
  }

  void Start() {
    {
      std::lock_guard lock(s_->mu);
      s_->live += 1;
    }
    try {
      crashlog::StartTask("resync.thumbnailWorker", [s = s_] { Loop(s); });
    } catch (const std::exception& e) {
      base::Logf("resync: start thumbnail worker: {}", e.what());
      std::lock_guard lock(s_->mu);
      s_->live -= 1;
    }
  }

  std::shared_ptr<Shared> s_;
};

// The four preview folders as the orphan clean-up treats them.
struct PreviewFolder {
  std::string dir;
  bool thumbs;          // entries are "<media name>.thumb"
  const char* failWord;  // "resync: remove orphan <failWord> %s: %v"
  const char* doneWord;  // "resync: removed orphan <doneWord> %s"
  bool counted;          // counts in ThumbnailsRemoved
  bool drive;            // its Camera Roll copies live on Drive too
};

// One preview whose media file the run did not find.
struct OrphanCandidate {
  const PreviewFolder* folder;
  std::string entry;
  std::string media;
};

// The entries of dir that are not folders; nullopt when it cannot be listed completely.
std::optional<std::vector<std::string>> ListNonFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type != DT_DIR) names.emplace_back(name);
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

class ResyncRun {
 public:
  ResyncRun(const std::string& scanDir, const std::string& thumbDir, const std::string& albumDir,
            const std::shared_ptr<db::DB>& database, const std::string& deviceId, const std::string& albumName,
            ResyncHost& app, const ResyncProgressFn& progress, const StopFn& stop, ResyncOptions options)
      : scanDir_(scanDir),
        thumbDir_(thumbDir),
        albumDir_(albumDir.empty() ? scanDir : albumDir),
        database_(database),
        deviceId_(deviceId),
        albumName_(albumName),
        app_(app),
        progress_(progress),
        options_(options),
        stop_(stop),
        stopFn_([this] { return stop_(); }),
        cameraRoll_(albumName == kDefaultAlbum) {}

  ResyncResult Run() {
    std::shared_lock<std::shared_mutex> repairLock;
    if (cameraRoll_) repairLock = HoldRepairLock();
    ScopeExit markSizes([this] { app_.invalidateStorageSize(deviceId_); });
    std::function<void()> recompute;
    if (!cameraRoll_) recompute = albums::refreshMemoryAlbumStatsAfter(app_.settings(), database_, albumDir_, scanDir_);
    ScopeExit recomputeStats([&recompute] {
      if (recompute) recompute();
    });
    // Only the Camera Roll's thumbnails go to Drive from here; other albums never need the flag.
    drive_ = cameraRoll_ && app_.driveConnected(deviceId_);

    if (!TakeSnapshot()) return {};
    Dedupe();
    RemoveVanished();
    if (!removed_.empty()) cleanupRemovedDerivedIndexes(app_.settings(), deviceId_, albumName_, albumDir_, removed_);
    ProcessFiles();
    MakeProxies();
    if (options_.CatalogOnly) return Counters();
    runResyncEmbeddingPhase(app_.settings(), albumDir_, database_, albumName_, progress_, stopFn_, thumbDir_,
                            countersMu_, result_);
    runResyncFacePhase(stopFn_, app_, deviceId_, albumName_, progress_, scanDir_, sorted_, albumDir_, thumbDir_);
    if (stop_()) return Counters();
    CleanupOrphans();
    return Counters();
  }

 private:
  enum class Next { Go, EndLoop };

  // A new file's row waiting for its batch, with its thumbnail job and the file's stamp from
  // before it was dated and hashed.
  struct PendingRow {
    db::ResyncInsert row;
    thumbnailJob job;
    FileStamp stamp;
  };

  std::shared_lock<std::shared_mutex> HoldRepairLock() {
    devicectx::Manager* mgr = app_.deviceManager();
    if (mgr == nullptr) return {};
    auto ctx = mgr->Get(deviceId_);
    if (!ctx || !*ctx) return {};
    ctx_ = *ctx;
    return std::shared_lock(ctx_->RepairMu);
  }

  // The phone's upload lock for the Camera Roll; nothing for other albums, which get no uploads.
  std::unique_lock<std::mutex> LockUploads() {
    if (!ctx_) return {};
    return std::unique_lock(ctx_->UploadMu);
  }

  void Count(int64_t ResyncResult::* field) {
    std::lock_guard lock(countersMu_);
    result_.*field += 1;
  }

  ResyncResult Counters() {
    std::lock_guard lock(countersMu_);
    return result_;
  }

  void Progress(int64_t done, int64_t total, std::string_view phase = {}) { progress_(done, total, phase); }

  // The listing and the rows (and the Camera Roll's duplicates) as one consistent picture:
  // no upload is half-way between its file and its row while they are read.
  bool TakeSnapshot() {
    ResyncListing listing;
    {
      auto lock = LockUploads();
      listing = collectResyncMediaFilesWithStats(scanDir_, albumName_, stopFn_);
      if (!listing.readable) {
        base::Logf("resync: cannot read {}; nothing changed", scanDir_);
        return false;
      }
      if (auto rows = database_->ListAll(); rows) {
        rows_ = std::move(*rows);
        for (const auto& row : *rows_) known_.insert(row.Filename);
      } else {
        base::Logf("resync: ListAll: {}", rows.error());
      }
      // Unreadable: every name asks the database itself, as without the snapshot.
      if (auto hashed = database_->FilenamesWithSHA256(); hashed) hashed_ = std::move(*hashed);
      if (cameraRoll_) {
        if (auto dups = database_->FindDuplicatesByOriginalName(); dups) {
          dups_ = std::move(*dups);
        } else {
          base::Logf("resync: FindDuplicatesByOriginalName: {}", dups.error());
        }
      }
    }
    if (listing.stats) {
      if (auto st = database_->SaveAlbumImportStats(scanDir_, *listing.stats); !st) {
        base::Logf("resync: SaveAlbumImportStats {}: {}", scanDir_, st.error());
      }
    }
    disk_ = std::move(listing.set);
    return true;
  }

  // ---- de-duplication (Camera Roll)

  using GroupKey = std::pair<std::string, int64_t>;

  // The row each duplicate group keeps: the one row of the group that is not a duplicate
  // (null when the snapshot shows none or several).
  std::map<GroupKey, const db::BackedUpFile*> Survivors() const {
    std::unordered_set<int64_t> dupIds;
    for (const auto& d : *dups_) dupIds.insert(d.ID);
    std::map<GroupKey, const db::BackedUpFile*> keep;
    for (const auto& row : *rows_) {
      if (row.OriginalName.empty() || dupIds.contains(row.ID)) continue;
      auto [it, fresh] = keep.emplace(GroupKey{row.OriginalName, row.SizeBytes}, &row);
      if (!fresh) it->second = nullptr;
    }
    return keep;
  }

  // The stored hash of a row, else the file's own.
  base::Result<std::string> StoredOrFileSHA256(const std::string& name) {
    if (auto stored = database_->SHA256(name); stored && !stored->empty()) return *stored;
    return fileSHA256(base::JoinPath(scanDir_, name));
  }

  struct DupCheck {
    std::string keepReason;  // empty: the duplicate may go
    FileStamp dup, survivor;
  };

  // A duplicate goes only when both files are here and hold the same bytes. The survivor is
  // always hashed from its file: it is the copy that stays.
  DupCheck CheckDuplicate(const db::BackedUpFile& dup, const db::BackedUpFile& survivor) {
    DupCheck c;
    if (!isSafeEntryName(dup.Filename) || !isSafeEntryName(survivor.Filename)) {
      c.keepReason = "unsafe file name";
      return c;
    }
    auto dupStamp = StampOf(base::JoinPath(scanDir_, dup.Filename));
    auto keepStamp = StampOf(base::JoinPath(scanDir_, survivor.Filename));
    if (!dupStamp) c.keepReason = "its file is missing";
    if (dupStamp && !keepStamp) c.keepReason = fmt::format("the kept copy {} is missing", survivor.Filename);
    if (!c.keepReason.empty()) return c;
    auto dupHash = StoredOrFileSHA256(dup.Filename);
    auto keepHash = fileSHA256(base::JoinPath(scanDir_, survivor.Filename));
    if (!dupHash || !keepHash) {
      c.keepReason = fmt::format("checksum: {}", !dupHash ? dupHash.error() : keepHash.error());
    } else if (*dupHash != *keepHash) {
      c.keepReason = fmt::format("its content differs from {}", survivor.Filename);
    }
    c.dup = *dupStamp;
    c.survivor = *keepStamp;
    return c;
  }

  // True when both rows and both files are still the ones that were checked.
  bool Unchanged(const db::BackedUpFile& dup, const db::BackedUpFile& survivor, const DupCheck& c) {
    auto dupRow = database_->GetByFilename(dup.Filename);
    auto keepRow = database_->GetByFilename(survivor.Filename);
    if (!dupRow || !*dupRow || (*dupRow)->ID != dup.ID) return false;
    if (!keepRow || !*keepRow || (*keepRow)->ID != survivor.ID) return false;
    return StampOf(base::JoinPath(scanDir_, dup.Filename)) == c.dup &&
           StampOf(base::JoinPath(scanDir_, survivor.Filename)) == c.survivor;
  }

  void DeleteDuplicate(const db::BackedUpFile& dup, const db::BackedUpFile& survivor, const DupCheck& c) {
    auto lock = LockUploads();
    if (!Unchanged(dup, survivor, c)) {
      base::Logf("resync: dedup kept {} (original_name={}, size={}): changed during the run", dup.Filename,
                 dup.OriginalName, dup.SizeBytes);
      return;
    }
    if (auto st = database_->DeleteByFilename(dup.Filename); !st) {
      base::Logf("resync: dedup delete {}: {}", dup.Filename, st.error());
      return;
    }
    removeFileAndThumbAndDrive(
        scanDir_, thumbDir_, deviceId_, albumName_, [this](const std::string& id) { app_.invalidateStorageSize(id); },
        dup.Filename);
    disk_.erase(dup.Filename);
    removed_.push_back(dup.Filename);
    base::Logf("resync: deduped {} (original_name={}, size={})", dup.Filename, dup.OriginalName, dup.SizeBytes);
    Count(&ResyncResult::Deduped);
  }

  void Dedupe() {
    if (!cameraRoll_ || !dups_ || !rows_) return;
    const auto survivors = Survivors();
    for (const auto& dup : *dups_) {
      if (stop_()) break;
      auto it = survivors.find(GroupKey{dup.OriginalName, dup.SizeBytes});
      if (it == survivors.end() || it->second == nullptr) continue;
      DupCheck c = CheckDuplicate(dup, *it->second);
      if (!c.keepReason.empty()) {
        base::Logf("resync: dedup kept {} (original_name={}, size={}): {}", dup.Filename, dup.OriginalName,
                   dup.SizeBytes, c.keepReason);
        continue;
      }
      DeleteDuplicate(dup, *it->second, c);
    }
  }

  // ---- removal of vanished files

  // Deletes a vanished file's row and previews, unless the row is no longer the snapshot's
  // (an upload may have stored the name anew meanwhile).
  void RemoveVanishedRow(const db::BackedUpFile& row) {
    auto lock = LockUploads();
    auto current = database_->GetByFilename(row.Filename);
    if (!current) {
      base::Logf("resync: delete {}: {}", row.Filename, current.error());
      return;
    }
    if (!*current || (*current)->ID != row.ID) return;
    if (auto st = database_->DeleteByFilename(row.Filename); !st) {
      base::Logf("resync: delete {}: {}", row.Filename, st.error());
      return;
    }
    base::Logf("resync: removed {} (file deleted from directory)", row.Filename);
    Count(&ResyncResult::Removed);
    removeThumbAndDrive(thumbDir_, deviceId_, albumName_, row.Filename);
    removed_.push_back(row.Filename);
  }

  void RemoveVanished() {
    if (!rows_) return;
    const std::unordered_set<std::string> deduped(removed_.begin(), removed_.end());
    for (const auto& row : *rows_) {
      if (stop_()) break;
      if (disk_.contains(row.Filename) || deduped.contains(row.Filename)) continue;
      RemoveVanishedRow(row);
    }
  }

  // ---- files

  void MakeThumbnail(const thumbnailJob& job) {
    auto made = isVideo(job.ext) ? thumbnail::GenerateVideo(app_.tools(), job.fullPath, thumbDir_)
                                 : thumbnail::Generate(job.fullPath, thumbDir_);
    if (!made) {
      base::Logf("resync: thumbnail {}: {}", job.filename, made.error());
      diag::addDebugLog("resync: thumbnail failed {}: {}", job.filename, made.error());
      return;
    }
    base::Logf("resync: added {} thumbnail created", job.filename);
    Count(&ResyncResult::ThumbnailsCreated);
    if (cameraRoll_ && drive_ && seams::drive()->AddThumbnailToDrive(deviceId_, job.filename)) {
      base::Logf("resync: added {} thumbnail uploaded to drive", job.filename);
      Count(&ResyncResult::DriveUploaded);
    }
    if (auto tiny = thumbnail::GenerateTinyFromExistingThumb(*made, thumbnail::TinyDirAdjacent(thumbDir_)); !tiny) {
      base::Logf("resync: micro thumbnail {}: {}", job.filename, tiny.error());
      diag::addDebugLog("resync: micro thumbnail failed {}: {}", job.filename, tiny.error());
    }
  }

  static void LogChecksumFailure(const std::string& name, const base::Error& err) {
    base::Logf("resync: checksum {}: {}", name, err);
    diag::addDebugLog("resync: checksum failed {}: {}", name, err);
  }

  // The previews of an existing file, looked at (and remade where missing) by a worker: on
  // an album whose previews are all there, these checks are most of a run's work.
  void EnsurePreviews(const thumbnailJob& job) {
    if (stop_()) return;
    ensureMainThumbnail(app_.tools(), thumbDir_, job.filename, job.fullPath, job.ext);
    ensureAlbumMicroThumbnail(thumbDir_, job.filename);
  }

  Next ExistingFile(const thumbnailJob& job, const StopFn& hashStop, ThumbnailPool& pool) {
    // The back-fill never replaces a stored hash, so a name hashed in the snapshot needs no
    // lookup; any other name asks the database, which may have a hash by now.
    if (!hashed_.contains(job.filename)) {
      if (auto st = backfillResyncSHA256Until(*database_, scanDir_, job.filename, hashStop); !st) {
        if (st.error().Is(errCanceled)) return Next::EndLoop;
        LogChecksumFailure(job.filename, st.error());
      }
    }
    if (isVideo(job.ext)) videos_.push_back(job);
    pool.Push(job, ThumbnailPool::Kind::kEnsure);
    return Next::Go;
  }

  // The date of a new file: its capture date, else the one in its name, else now.
  int64_t DateOf(const thumbnailJob& job) const {
    int64_t date = metadata::GetMediaDateTaken(app_.tools(), job.fullPath, job.ext);
    if (date == 0) {
      const std::string_view name = job.filename;
      date = parseTimestampFromFilename(name.substr(0, name.size() - resyncExt(name).size()));
    }
    if (date < 1) date = static_cast<int64_t>(std::time(nullptr));
    return date;
  }

  Next NewFile(const thumbnailJob& job, const StopFn& hashStop) {
    struct stat st{};
    if (::stat(job.fullPath.c_str(), &st) != 0) {
      base::Logf("resync: stat {}: stat {}: {}", job.filename, job.fullPath, base::ErrnoText(errno));
      return Next::Go;
    }
    const int64_t date = DateOf(job);
    const int64_t durationMs = isVideo(job.ext) ? app_.tools().GetVideoDuration(job.fullPath) : 0;
    auto sha = cameraRoll_ ? fileSHA256(job.fullPath) : fileSHA256Until(job.fullPath, hashStop);
    if (!sha) {
      if (sha.error().Is(errCanceled)) return Next::EndLoop;
      LogChecksumFailure(job.filename, sha.error());
      return Next::Go;
    }
    if (hashStop && hashStop()) return Next::EndLoop;
    if (pending_.empty()) batchStart_ = std::chrono::steady_clock::now();
    pending_.push_back(PendingRow{
        db::ResyncInsert{job.filename, job.filename, static_cast<int64_t>(st.st_size), date, durationMs, *sha}, job,
        StampOfStat(st)});
    // In listing order; taken out again should its row not be stored.
    if (isVideo(job.ext)) videos_.push_back(job);
    return Next::Go;
  }

  // ---- the batch of new rows

  bool BatchDue() const {
    return pending_.size() >= kRowBatchSize ||
           (!pending_.empty() && std::chrono::steady_clock::now() - batchStart_ >= kRowBatchAge);
  }

  // What follows a stored row: its line, its count and its thumbnail job.
  void RowStored(const thumbnailJob& job, ThumbnailPool& pool) {
    base::Logf("resync: added {}", job.filename);
    Count(&ResyncResult::Added);
    pool.Push(job);
  }

  void RowRefused(const thumbnailJob& job, const base::Error& err) {
    base::Logf("resync: insert {}: {}", job.filename, err);
    if (isVideo(job.ext)) std::erase_if(videos_, [&](const thumbnailJob& v) { return v.filename == job.filename; });
  }

  // A file that changed while its row waited would be stored with stale figures: it is left
  // for the next run.
  std::vector<PendingRow> StillUnchanged(std::vector<PendingRow> batch) {
    std::vector<PendingRow> keep;
    keep.reserve(batch.size());
    for (auto& p : batch) {
      if (StampOf(p.job.fullPath) == p.stamp) {
        keep.push_back(std::move(p));
      } else {
        RowRefused(p.job, base::Error("file changed during the run"));
      }
    }
    return keep;
  }

  // Stores the waiting rows in one transaction. When that fails, each row is stored on its
  // own, so one refused row (a name an upload has stored meanwhile, say) costs only itself.
  // Like the single inserts before, this takes no upload lock: a name that an upload stored
  // after ProcessName found it free makes the plain INSERT fail (filenames are unique), so
  // the upload's row is never replaced; and a file that an upload or a deletion changed
  // meanwhile no longer matches its stamp.
  void FlushRows(ThumbnailPool& pool) {
    if (pending_.empty()) return;
    std::vector<PendingRow> batch = StillUnchanged(std::exchange(pending_, {}));
    std::vector<db::ResyncInsert> rows;
    rows.reserve(batch.size());
    for (const auto& p : batch) rows.push_back(p.row);
    if (database_->InsertResyncBatch(rows)) {
      for (const auto& p : batch) RowStored(p.job, pool);
      return;
    }
    for (const auto& p : batch) {
      const db::ResyncInsert& r = p.row;
      if (auto st = database_->InsertResyncWithSHA256(r.Filename, r.OriginalName, r.SizeBytes, r.Date, r.DurationMs,
                                                      r.SHA256);
          !st) {
        RowRefused(p.job, st.error());
        continue;
      }
      RowStored(p.job, pool);
    }
  }

  Next ProcessName(const std::string& name, const StopFn& hashStop, ThumbnailPool& pool) {
    thumbnailJob job{name, base::JoinPath(scanDir_, name), base::ToLowerASCII(resyncExt(name))};
    // A name with a row in the snapshot is an existing file: one lookup per name saved, and a
    // row removed since (with its file) only makes the preview checks find nothing. A name
    // without one asks the database, in case an upload stored it since.
    if (known_.contains(name)) return ExistingFile(job, hashStop, pool);
    auto exists = database_->ExistsByFilename(name);
    if (!exists) {
      base::Logf("resync: ExistsByFilename {}: {}", name, exists.error());
      return Next::Go;
    }
    return *exists ? ExistingFile(job, hashStop, pool) : NewFile(job, hashStop);
  }

  void ProcessFiles() {
    sorted_.assign(disk_.begin(), disk_.end());
    std::sort(sorted_.begin(), sorted_.end());
    const auto total = static_cast<int64_t>(sorted_.size());
    Progress(0, total);
    // Camera Roll hashing runs to the end of the file; other albums' hashing stops with the run.
    const StopFn hashStop = cameraRoll_ ? StopFn() : stopFn_;
    ThumbnailPool pool(resyncThumbnailWorkers(app_.settings().GetThumbnailParallelism()), kRowBatchSize,
                       [this](const thumbnailJob& job, ThumbnailPool::Kind kind) {
                         if (kind == ThumbnailPool::Kind::kEnsure) {
                           EnsurePreviews(job);
                         } else {
                           MakeThumbnail(job);
                         }
                       });
    {
      // However the loop ends (a stop, a cancelled hash, an exception), the waiting rows are
      // stored and their thumbnails queued before the workers are told to finish.
      ScopeExit storeRest([&] { FlushRows(pool); });
      for (int64_t i = 0; i < total; ++i) {
        if (stop_()) break;
        if (ProcessName(sorted_[static_cast<size_t>(i)], hashStop, pool) == Next::EndLoop) break;
        if (BatchDue()) FlushRows(pool);
        Progress(i + 1, total);
      }
    }
    pool.CloseAndWait();
  }

  void MakeProxies() {
    const auto total = static_cast<int64_t>(videos_.size());
    if (total == 0) return;
    Progress(0, total, "video");
    for (int64_t k = 0; k < total; ++k) {
      if (stop_()) break;
      const thumbnailJob& job = videos_[static_cast<size_t>(k)];
      ensureVideoProxy(app_.tools(), thumbDir_, job.filename, job.fullPath, job.ext);
      ensureVideoTinyProxy(app_.tools(), thumbDir_, job.filename, job.fullPath, job.ext);
      Progress(k + 1, total, "video");
    }
  }

  // ---- orphan previews

  std::vector<PreviewFolder> PreviewFolders() const {
    return {
        {thumbDir_, true, "thumb", "thumbnail", true, true},
        {thumbnail::TinyDirAdjacent(thumbDir_), true, "tiny thumb", "tiny thumbnail", true, false},
        {thumbnail::VideoProxyDirAdjacent(thumbDir_), false, "video proxy", "video proxy", false, false},
        {thumbnail::VideoTinyProxyDirAdjacent(thumbDir_), false, "video tinyproxy", "video tinyproxy", false, false},
    };
  }

  void Candidates(const PreviewFolder& folder, std::vector<OrphanCandidate>& out) const {
    auto entries = ListNonFolders(folder.dir);
    if (!entries) return;
    for (auto& entry : *entries) {
      std::string media = entry;
      if (folder.thumbs) {
        if (!entry.ends_with(".thumb")) continue;
        media.resize(media.size() - std::string_view(".thumb").size());
      }
      if (!disk_.contains(media)) out.push_back(OrphanCandidate{&folder, std::move(entry), std::move(media)});
    }
  }

  void DeleteOrphan(const OrphanCandidate& c) {
    auto lock = LockUploads();
    // An upload finished since the fresh listing: its previews are not orphans.
    if (ctx_ && Examinable(base::JoinPath(scanDir_, c.media))) return;
    const std::string path = base::JoinPath(c.folder->dir, c.entry);
    if (::unlink(path.c_str()) != 0) {
      base::Logf("resync: remove orphan {} {}: remove {}: {}", c.folder->failWord, c.entry, path,
                 base::ErrnoText(errno));
      return;
    }
    base::Logf("resync: removed orphan {} {}", c.folder->doneWord, c.entry);
    if (c.folder->counted) Count(&ResyncResult::ThumbnailsRemoved);
    if (c.folder->drive && cameraRoll_ && drive_) {
      seams::drive()->removeThumbnailFromDriveInFolder(deviceId_, "", c.media);
    }
  }

  // The preview folders are listed before the fresh listing of the media: a preview seen
  // there was made after its file was stored, so the fresh listing shows that file.
  void CleanupOrphans() {
    const std::vector<PreviewFolder> folders = PreviewFolders();
    std::vector<OrphanCandidate> candidates;
    for (const auto& folder : folders) Candidates(folder, candidates);
    if (candidates.empty()) return;
    const ResyncListing fresh = collectResyncMediaFilesWithStats(scanDir_, albumName_, {});
    if (!fresh.readable) {
      base::Logf("resync: orphan clean-up skipped: cannot read {}", scanDir_);
      return;
    }
    for (const auto& c : candidates) {
      if (!fresh.set.contains(c.media)) DeleteOrphan(c);
    }
  }

  const std::string& scanDir_;
  const std::string& thumbDir_;
  const std::string albumDir_;
  const std::shared_ptr<db::DB>& database_;
  const std::string& deviceId_;
  const std::string& albumName_;
  ResyncHost& app_;
  const ResyncProgressFn& progress_;
  const ResyncOptions options_;
  StopLatch stop_;
  const StopFn stopFn_;
  const bool cameraRoll_;

  std::shared_ptr<devicectx::Ctx> ctx_;  // the phone's context for the Camera Roll's locks
  bool drive_ = false;
  std::mutex countersMu_;
  ResyncResult result_;

  std::unordered_set<std::string> disk_;
  std::optional<std::vector<db::BackedUpFile>> rows_;
  std::unordered_set<std::string> known_;   // the snapshot's file names
  std::unordered_set<std::string> hashed_;  // the snapshot's names with a stored hash
  std::optional<std::vector<db::BackedUpFile>> dups_;
  std::vector<std::string> removed_;
  std::vector<std::string> sorted_;
  std::vector<thumbnailJob> videos_;
  std::vector<PendingRow> pending_;                   // new rows not yet stored
  std::chrono::steady_clock::time_point batchStart_;  // when the first of them was queued
};

}  // namespace

base::OrderedJson ToJSON(const ResyncResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["Added"] = r.Added;
  j["Removed"] = r.Removed;
  j["ThumbnailsCreated"] = r.ThumbnailsCreated;
  j["ThumbnailsRemoved"] = r.ThumbnailsRemoved;
  j["DriveUploaded"] = r.DriveUploaded;
  j["Deduped"] = r.Deduped;
  j["Embedded"] = r.Embedded;
  return j;
}

std::string resyncPanicText(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
  return "unknown exception";
}

int resyncThumbnailWorkers(int parallelism) { return std::clamp(parallelism, 1, kMaxThumbnailWorkers); }

ResyncResult RunResyncWithOptions(const std::string& scanDir, const std::string& thumbDir, const std::string& albumDir,
                                  const std::shared_ptr<db::DB>& database, const std::string& deviceId,
                                  const std::string& albumName, ResyncHost& app, const ResyncProgressFn& progress,
                                  const StopFn& stop, ResyncOptions options) {
  const ResyncProgressFn report = progress ? progress : ResyncProgressFn([](int64_t, int64_t, std::string_view) {});
  ResyncRun run(scanDir, thumbDir, albumDir, database, deviceId, albumName, app, report, stop, options);
  return run.Run();
}

}  // namespace tolvo::app::media
