// The album media database: one tolvo.db per album folder, holding the album's file rows
// (backed_up_files), the phone's favourites, the source folder's import figures and the
// album statistics cache (see db/album_stats.h for how a computation uses it).
//
// Thread safety: a DB is held through std::shared_ptr and every method may be called from
// any number of threads at once. Writes of file rows, statistics writes and statistics
// reads are serialised by the DB's own write lock; other reads and the favourite writes
// rely on SQLite's locking. After Close (by any holder) every call answers an error
// ("sql: database is closed") instead of touching the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/album_stats.h"
#include "sqlite/db.h"

namespace tolvo::db {

// One row of backed_up_files. NULL in the three defaulted columns reads as 0.
struct BackedUpFile {
  int64_t ID = 0;
  std::string Filename;      // stored file name inside the album folder; unique
  std::string OriginalName;  // the phone's name for it (re-sync rows: the file's own name)
  int64_t ReceivedAt = 0;    // Unix seconds
  int64_t SizeBytes = 0;
  int64_t MediaID = 0;            // the phone's media id; 0 when not from the phone
  int64_t OriginalDateAdded = 0;  // Unix seconds; 0 when not given
  int64_t DurationMs = 0;         // 0 for photos

  bool operator==(const BackedUpFile&) const = default;
};

// One row a re-sync stores for a file found on disk: the arguments of InsertResyncWithSHA256.
struct ResyncInsert {
  std::string Filename;
  std::string OriginalName;
  int64_t SizeBytes = 0;
  int64_t Date = 0;  // Unix seconds; 0 or less means now
  int64_t DurationMs = 0;
  std::string SHA256;

  bool operator==(const ResyncInsert&) const = default;
};

// Id and stored name of one file row.
struct FileRef {
  int64_t ID = 0;
  std::string Filename;

  bool operator==(const FileRef&) const = default;
};

// One favourite of the phone: album name ("default" for the phone's own album), file name,
// Unix seconds of the last marking.
struct Favorite {
  std::string Folder;
  std::string Filename;
  int64_t AddedAt = 0;

  bool operator==(const Favorite&) const = default;
};

// File count and byte total of an album's source folder as last measured.
struct AlbumImportStats {
  int64_t Count = 0;  // JSON "count"
  int64_t Bytes = 0;  // JSON "bytes"

  bool operator==(const AlbumImportStats&) const = default;
};

// {"count":..,"bytes":..} in that order.
base::OrderedJson AlbumImportStatsJSON(const AlbumImportStats& s);

class DB;

// One statistics computation in steps (CachedAlbumStats runs exactly these). Holds the
// album's computation lock (albumStatsMu) from BeginAlbumStats until destroyed; use it on
// one thread and never keep it past the DB's lifetime. Move-only.
class AlbumStatsRun {
 public:
  AlbumStatsRun(AlbumStatsRun&&) noexcept = default;
  AlbumStatsRun& operator=(AlbumStatsRun&&) = delete;

  // Whether the statistics objects exist (created at begin); false: compute, do not store.
  bool ready() const { return ready_; }
  // The generation read by ReadCached; nullopt before it or when that read failed.
  std::optional<int64_t> generation() const { return generation_; }

  // Reads the generation G and the payload cached for (G, key); returns the record when it
  // may be served. Remembers G and key for Store. Any failure reads as "nothing cached".
  std::optional<AlbumStats> ReadCached(const std::string& key);

  // When key equals the key given to ReadCached (and that read succeeded): stamps stats
  // (CacheVersion 1, UpdatedAt now) and stores it, but only while the generation is still G,
  // so a file row changed during the computation leaves the cache empty; a failed write is
  // ignored. Returns the record, stamped when it was offered for storing.
  AlbumStats Store(const std::string& key, AlbumStats stats);

 private:
  friend class DB;
  AlbumStatsRun(DB* db, std::unique_lock<std::mutex> lock, bool ready)
      : db_(db), lock_(std::move(lock)), ready_(ready) {}

  DB* db_;
  std::unique_lock<std::mutex> lock_;  // albumStatsMu
  bool ready_ = false;
  std::optional<int64_t> generation_;
  std::string key_;
};

class DB {
 public:
  using KeyFn = std::function<base::Result<std::string>()>;
  using ComputeFn = std::function<AlbumStatsResult()>;

  // Opens folder/tolvo.db by its plain path (rollback journal, busy timeout 5000 ms, no
  // foreign-key enforcement), connects at once, migrates the schema and logs
  // "Tolvo DB: opened <path>". Never creates the folder: a missing folder fails here.
  static base::Result<std::shared_ptr<DB>> New(const std::string& folder);

  class Key {  // DBs are made by New only
    friend class DB;
    Key() = default;
  };
  DB(Key, std::shared_ptr<sqlite::DB> sql);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Closes the handle; later calls from any holder fail with "sql: database is closed".
  base::Status Close();
  // Path of the database file.
  const std::string& Path() const;

  // ---- file rows (text arguments used unchanged; "newest first" is
  // COALESCE(NULLIF(original_date_added, 0), received_at) DESC)

  // Inserts an upload's row with received_at = now; a taken filename fails with SQLite's
  // uniqueness error and leaves the stored row alone. Returns the new row id.
  base::Result<int64_t> InsertWithSHA256(const std::string& filename, const std::string& originalName,
                                         int64_t sizeBytes, int64_t mediaID, int64_t originalDateAdded,
                                         int64_t durationMs, const std::string& sha256);
  // Inserts a row for a file found on disk: media_id 0, received_at and original_date_added
  // both the date, or now when the date is 0 or less.
  base::Status InsertResyncWithSHA256(const std::string& filename, const std::string& originalName,
                                      int64_t sizeBytes, int64_t date, int64_t durationMs,
                                      const std::string& sha256);
  // Inserts the rows as InsertResyncWithSHA256 would, in one transaction: either every row is
  // stored or none is, and then the first failing row's error is returned (the caller may
  // store the rows one by one to learn each one's outcome). An empty batch does nothing.
  base::Status InsertResyncBatch(std::span<const ResyncInsert> rows);
  // Stores the hash of a row that has none; a known hash is never replaced.
  base::Status SetMissingSHA256(const std::string& filename, const std::string& sha256);
  // Rewrites the row with this id and filename (received_at stays); fails with "repair
  // target changed or no longer exists" unless exactly one row changed.
  base::Status UpdateRepairedFile(int64_t id, const std::string& filename, const std::string& originalName,
                                  int64_t sizeBytes, int64_t mediaID, int64_t originalDateAdded,
                                  int64_t durationMs, const std::string& sha256);
  // The stored hash ("" when empty or NULL); a filename without a row gives kErrNoRows.
  base::Result<std::string> SHA256(const std::string& filename);
  // The file names whose stored hash is not empty, in one read (a re-sync's snapshot).
  base::Result<std::unordered_set<std::string>> FilenamesWithSHA256();
  // Rows with a bare name (no "/" or "\") and a valid 64-digit hex hash, counted afresh.
  base::Result<int64_t> DirectSHA256Count();

  // The newest row (highest id) with this media id; nullopt when none.
  base::Result<std::optional<BackedUpFile>> GetByMediaID(int64_t mediaID);
  // The row with this filename; nullopt when none.
  base::Result<std::optional<BackedUpFile>> GetByFilename(const std::string& filename);
  // The row with this id; nullopt when none.
  base::Result<std::optional<BackedUpFile>> GetByID(int64_t id);
  // Whether a row with this filename exists.
  base::Result<bool> ExistsByFilename(const std::string& filename);
  // MAX(received_at), 0 for an empty table.
  base::Result<int64_t> GetLastReceivedAt();

  // Newest first, at most 1000 rows (a limit of 0 or less, or above 1000, is 1000).
  base::Result<std::vector<BackedUpFile>> ListForSync(int limit);
  // Newest first, LIMIT limit OFFSET offset; a limit of 0 or less is 100, no upper bound.
  base::Result<std::vector<BackedUpFile>> List(int limit, int offset);
  // Every row, newest first.
  base::Result<std::vector<BackedUpFile>> ListAll();
  // Every row by filename.
  base::Result<std::unordered_map<std::string, BackedUpFile>> ListAllAsMap();
  // Id and filename of every row, by ascending id.
  base::Result<std::vector<FileRef>> ListAllFileRefs();
  // The rows a re-sync drops as duplicates: per (original_name, size_bytes) with a
  // non-empty name, every row but the first by (has a phone date first, then lowest id).
  base::Result<std::vector<BackedUpFile>> FindDuplicatesByOriginalName();
  // Rows whose lower-cased filename ends in .mp4, .mov, .avi, .mkv or .webm.
  base::Result<int64_t> CountVideos();
  // Every other row, names without a media extension included.
  base::Result<int64_t> CountPhotos();
  // SUM(size_bytes), 0 for an empty table.
  base::Result<int64_t> TotalSizeBytes();
  // Deletes the row with this id.
  base::Status DeleteByID(int64_t id);
  // Deletes the row with this filename.
  base::Status DeleteByFilename(const std::string& filename);
  // Deletes every file row (favourites stay).
  base::Status DeleteAll();

  // ---- favourites (the phone's own album database)

  // Marks (album, filename) now; marking again moves it to the top.
  base::Status InsertFavorite(const std::string& folder, const std::string& filename);
  // Removes a favourite; an absent one is no error.
  base::Status DeleteFavorite(const std::string& folder, const std::string& filename);
  // Newest marking first; a limit of 0 or less, or above 100, is 100.
  base::Result<std::vector<Favorite>> ListFavorites(int limit, int offset);

  // ---- import statistics

  // Creates album_import_stats when missing and writes its one row for this source.
  base::Status SaveAlbumImportStats(const std::string& source, const AlbumImportStats& stats);
  // The saved figures when they belong to exactly this source; nullopt on any failure,
  // for another source and for a negative value. Never an error.
  std::optional<AlbumImportStats> ReadAlbumImportStats(const std::string& source);

  // ---- statistics cache (db/album_stats.h)

  // Serves the cached statistics or computes and stores them (the sequence of
  // AlbumStatsRun), all under albumStatsMu. Any cache failure falls back to compute(); a
  // failed computation (error set) is returned as it is and not stored.
  AlbumStatsResult CachedAlbumStats(const KeyFn& key, const ComputeFn& compute);
  // Takes albumStatsMu and creates the statistics objects when needed.
  AlbumStatsRun BeginAlbumStats();
  // Advances the generation, so the cached result no longer matches.
  base::Status InvalidateAlbumStats();
  // DirectSHA256Count through the one-row hash-count cache (filled when empty); any cache
  // failure falls back to the uncached count.
  base::Result<int64_t> CachedDirectSHA256Count();

 private:
  friend class AlbumStatsRun;

  base::Status Migrate();
  base::Status EnsureAlbumStatsCache();
  base::Status DiscardAlbumStatsObjects();
  using WriteFn = std::function<base::Result<sqlite::ExecResult>(sqlite::Conn&)>;
  base::Result<sqlite::ExecResult> GuardedWrite(const WriteFn& stmt);
  base::Result<sqlite::ExecResult> StatsWrite(const WriteFn& stmt);
  base::Result<std::vector<BackedUpFile>> QueryFiles(const std::string& sql, const std::vector<sqlite::Arg>& args);
  base::Result<std::optional<BackedUpFile>> QueryOneFile(const std::string& sql, const sqlite::Arg& arg);

  std::shared_ptr<sqlite::DB> sql_;
  std::mutex albumStatsMu;       // one statistics computation at a time
  std::mutex albumStatsInitMu;   // creation and discarding of the statistics objects
  std::mutex albumStatsWriteMu;  // file-row writes, statistics writes and statistics reads
  bool albumStatsInitialized = false;  // under albumStatsInitMu
};

// Opens any SQLite file read-only through a file URI of its absolute path (mode=ro, busy
// timeout 1000 ms): the file is never written or created. The caller closes the handle.
base::Result<std::shared_ptr<sqlite::DB>> OpenReadOnlySQLite(const std::string& path);

}  // namespace tolvo::db
