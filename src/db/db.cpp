// The media database: opening and migration, file rows, favourites and import figures.
// The statistics cache and the guarded write of file rows live in stats_cache.cpp.
#include "db/db.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/timefmt.h"

namespace tolvo::db {
namespace {

using sqlite::Conn;
using sqlite::ExecResult;
using sqlite::Row;

// Holds the base columns only. Migrate adds sha256, original_date_added and duration_ms with ALTER
// statements, so new and older files reach the same schema by one path. AUTOINCREMENT keeps the id
// of a deleted row from being handed out again.
constexpr std::string_view kCreateFiles =
    "CREATE TABLE IF NOT EXISTS backed_up_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL "
    "UNIQUE, original_name TEXT NOT NULL, received_at INTEGER NOT NULL, size_bytes INTEGER NOT NULL, media_id "
    "INTEGER DEFAULT 0)";
constexpr std::string_view kCreateReceivedIndex =
    "CREATE INDEX IF NOT EXISTS idx_backed_up_received_at ON backed_up_files(received_at)";
constexpr std::string_view kAddSHA256 = "ALTER TABLE backed_up_files ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''";
// A partial index: rows with an empty hash are left out. It names the sha256 column, so it can
// only be created once that column exists.
constexpr std::string_view kCreateSHA256Index =
    "CREATE INDEX IF NOT EXISTS idx_backed_up_sha256 ON backed_up_files(sha256) WHERE sha256 != ''";
constexpr std::string_view kCreateFavorites =
    "CREATE TABLE IF NOT EXISTS favorites (folder TEXT NOT NULL, filename TEXT NOT NULL, added_at INTEGER NOT "
    "NULL, PRIMARY KEY (folder, filename));"
    "CREATE INDEX IF NOT EXISTS idx_favorites_added_at ON favorites(added_at DESC)";
// The CHECK on id limits the table to a single row, which the upsert in SaveAlbumImportStats
// relies on.
constexpr std::string_view kCreateImportStats =
    "CREATE TABLE IF NOT EXISTS album_import_stats (id INTEGER PRIMARY KEY CHECK(id=1),source TEXT NOT "
    "NULL,file_count INTEGER NOT NULL,total_bytes INTEGER NOT NULL)";

// Columns that older files lack; each ALTER fails harmlessly where the column exists.
constexpr std::string_view kAddLaterColumns[] = {
    "ALTER TABLE backed_up_files ADD COLUMN media_id INTEGER DEFAULT 0",
    "ALTER TABLE backed_up_files ADD COLUMN original_date_added INTEGER DEFAULT 0",
    "ALTER TABLE backed_up_files ADD COLUMN duration_ms INTEGER DEFAULT 0",
};
// The embedding data moved to the embedding stores; these are its leftovers.
constexpr std::string_view kLegacyColumns[] = {"embedding_scanned_at", "embedding_model", "embedding"};
constexpr std::string_view kLegacyTables[] = {
    "DROP TABLE IF EXISTS folder_display_names",
    "DROP TABLE IF EXISTS memory_folder_members",
    "DROP TABLE IF EXISTS memory_folders",
};

// The column order is a contract with ReadFile, which reads by position 0 to 7; change both
// together. COALESCE turns NULL in the later columns into 0.
constexpr std::string_view kFileColumns =
    "SELECT id, filename, original_name, received_at, size_bytes, COALESCE(media_id, 0), "
    "COALESCE(original_date_added, 0), COALESCE(duration_ms, 0) FROM backed_up_files";
// NULLIF turns a date of 0 into NULL so that COALESCE moves on to received_at. A row with date 0
// received at 1700 sorts as 1700; one with date 1500 received at 1700 sorts as 1500.
constexpr std::string_view kNewestFirst = " ORDER BY COALESCE(NULLIF(original_date_added, 0), received_at) DESC";
// The outer parentheses matter: CountPhotos puts NOT in front, which would otherwise negate the
// first LIKE alone.
constexpr std::string_view kVideoName =
    "(lower(filename) LIKE '%.mp4' OR lower(filename) LIKE '%.mov' OR lower(filename) LIKE '%.avi' OR "
    "lower(filename) LIKE '%.mkv' OR lower(filename) LIKE '%.webm')";

// Shared by the single and the batch re-sync insert, so both must bind the same seven values in
// this order; media_id is the literal 0 and takes no placeholder.
constexpr std::string_view kInsertResync =
    "INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, media_id, "
    "original_date_added, duration_ms, sha256) VALUES (?, ?, ?, ?, 0, ?, ?, ?)";

constexpr int kSyncListMax = 1000;
constexpr int kListDefault = 100;
constexpr int kFavoritesMax = 100;

int64_t NowUnix() { return base::UnixSeconds(std::chrono::system_clock::now()); }

// Positions follow kFileColumns and the outer SELECT in FindDuplicatesByOriginalName; a reordered
// column would land silently in the wrong field.
BackedUpFile ReadFile(const Row& r) {
  return BackedUpFile{r.Int64(0), r.Text(1), r.Text(2), r.Int64(3), r.Int64(4), r.Int64(5), r.Int64(6), r.Int64(7)};
}

// The tail is appended without a separator, so it must begin with a space. Only fixed SQL text
// belongs here; values go in as bound arguments.
std::string FileQuery(std::string_view tail) { return std::string(kFileColumns) + std::string(tail); }

}  // namespace

base::OrderedJson AlbumImportStatsJSON(const AlbumImportStats& s) {
  // The ordered object keeps insertion order, so these assignments fix the key order of the
  // output.
  base::OrderedJson j = base::OrderedJson::object();
  j["count"] = s.Count;
  j["bytes"] = s.Bytes;
  return j;
}

// ---- opening and migration

base::Result<std::shared_ptr<DB>> DB::New(const std::string& folder) {
  std::string path = base::JoinPath(folder, "tolvo.db");
  // A write that meets a reader waits for it instead of failing with "database is locked";
  // the journal mode is left as the file has it (rollback journal).
  auto sql = sqlite::DB::Open(path, sqlite::Options{.busyTimeoutMs = 5000, .maxIdle = 4});
  if (!sql) return base::Fail(sql.error());
  auto db = std::make_shared<DB>(Key(), *sql);
  // A database whose migration fails is never handed out: its handle is closed and the migration
  // error is returned, not the result of the close.
  if (auto st = db->Migrate(); !st) {
    (void)(*sql)->Close();
    return base::Fail(st.error());
  }
  base::Logf("Tolvo DB: opened {}", path);
  return db;
}

DB::DB(Key, std::shared_ptr<sqlite::DB> sql) : sql_(std::move(sql)) {}

DB::~DB() = default;

base::Status DB::Close() { return sql_->Close(); }

const std::string& DB::Path() const { return sql_->path(); }

// Runs on every open; every step is safe to repeat, so a current file stays as it is.
base::Status DB::Migrate() {
  return sql_->With([&](Conn& c) -> base::Status {
    // Column test: a failure to read the table's columns counts as "absent".
    auto has = [&](std::string_view column) {
      // The columns are read afresh on each call, so a test made after an ALTER sees the table as
      // that step left it.
      auto cols = c.TableColumns("backed_up_files");
      return cols && std::ranges::find(*cols, column) != cols->end();
    };
    if (auto r = c.Exec(std::string(kCreateFiles) + ";" + std::string(kCreateReceivedIndex)); !r) {
      return base::Fail(r.error());
    }
    for (std::string_view alter : kAddLaterColumns) (void)c.Exec(alter);
    // Unlike the columns above, sha256 is tested for first and a failed ALTER stops the opening,
    // because the index below and the hash queries depend on the column.
    if (!has("sha256")) {
      if (auto r = c.Exec(kAddSHA256); !r) return base::FailWrap("add sha256: ", r.error());
    }
    if (auto r = c.Exec(kCreateSHA256Index); !r) return base::Fail(r.error());
    for (std::string_view column : kLegacyColumns) {
      // An absent column, or a column list that could not be read, skips the drop, so nothing is
      // removed on a guess.
      if (!has(column)) continue;
      if (auto r = c.Exec("ALTER TABLE backed_up_files DROP COLUMN " + std::string(column)); !r) {
        // A column that cannot be dropped is only logged. The queries here name their columns, so
        // a leftover one does not disturb them.
        base::Logf("Tolvo DB: drop legacy column backed_up_files.{}: {}", column, r.error());
      }
    }
    (void)c.Exec(kCreateFavorites);
    for (std::string_view drop : kLegacyTables) (void)c.Exec(drop);
    return {};
  });
}

// ---- file rows: writes

base::Result<int64_t> DB::InsertWithSHA256(const std::string& filename, const std::string& originalName,
                                           int64_t sizeBytes, int64_t mediaID, int64_t originalDateAdded,
                                           int64_t durationMs, const std::string& sha256) {
  // Taken before GuardedWrite, so received_at is the time of the call even when the write has to
  // wait its turn.
  const int64_t now = NowUnix();
  auto r = GuardedWrite([&](Conn& c) {
    return c.Exec(
        "INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, media_id, "
        "original_date_added, duration_ms, sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        filename, originalName, now, sizeBytes, mediaID, originalDateAdded, durationMs, sha256);
  });
  if (!r) return base::Fail(r.error());
  return r->lastInsertRowid;
}

base::Status DB::InsertResyncWithSHA256(const std::string& filename, const std::string& originalName,
                                        int64_t sizeBytes, int64_t date, int64_t durationMs,
                                        const std::string& sha256) {
  // One value feeds both received_at and original_date_added, so the newest-first order comes out
  // the same whichever of the two it uses.
  const int64_t when = date > 0 ? date : NowUnix();
  auto r = GuardedWrite([&](Conn& c) {
    return c.Exec(kInsertResync, filename, originalName, when, sizeBytes, when, durationMs, sha256);
  });
  if (!r) return base::Fail(r.error());
  return {};
}

// One transaction instead of one per row: with the rollback journal every commit costs its
// own round of file syncs, which dominated a first re-sync of many small files.
base::Status DB::InsertResyncBatch(std::span<const ResyncInsert> rows) {
  if (rows.empty()) return {};
  // Read once for the whole batch, so all rows without a usable date share the same timestamp.
  const int64_t now = NowUnix();
  auto r = GuardedWrite([&](Conn& c) -> base::Result<ExecResult> {
    // Immediate mode takes SQLite's write lock at the start, so waiting for another writer happens
    // here and not at the first insert. Every early return below leaves the transaction
    // uncommitted, which is what makes the batch all or nothing.
    auto tx = c.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    // Prepared once and reused for every row, which saves parsing the same SQL again each time.
    auto stmt = c.Prepare(kInsertResync);
    if (!stmt) return base::Fail(stmt.error());
    for (const ResyncInsert& row : rows) {
      const int64_t when = row.Date > 0 ? row.Date : now;
      if (auto b = stmt->Bind(row.Filename, row.OriginalName, when, row.SizeBytes, when, row.DurationMs, row.SHA256);
          !b) {
        return base::Fail(b.error());
      }
      if (auto step = stmt->Step(); !step) return base::Fail(step.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset. Old
      // bindings survive a reset, but all seven are overwritten for the next row.
      stmt->Reset();
    }
    // The commit happens inside the GuardedWrite callback, so a failed commit is reported as a
    // failed write and not as success.
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    // Each successful step inserted one row, so the batch size is the number of changes.
    return ExecResult{c.LastInsertRowId(), static_cast<int64_t>(rows.size())};
  });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::SetMissingSHA256(const std::string& filename, const std::string& sha256) {
  auto r = GuardedWrite([&](Conn& c) {
    // The test for a missing hash is part of the UPDATE, so no other writer can set one between
    // check and write. Matching no row, because the file is unknown or already hashed, still
    // counts as success.
    return c.Exec("UPDATE backed_up_files SET sha256 = ? WHERE filename = ? AND COALESCE(sha256, '') = ''", sha256,
                  filename);
  });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::UpdateRepairedFile(int64_t id, const std::string& filename, const std::string& originalName,
                                    int64_t sizeBytes, int64_t mediaID, int64_t originalDateAdded,
                                    int64_t durationMs, const std::string& sha256) {
  auto r = GuardedWrite([&](Conn& c) {
    // Both id and filename must match, so a row that was renamed or replaced since the caller read
    // it is not overwritten.
    return c.Exec(
        "UPDATE backed_up_files SET original_name = ?, size_bytes = ?, media_id = ?, original_date_added = ?, "
        "duration_ms = ?, sha256 = ? WHERE id = ? AND filename = ?",
        originalName, sizeBytes, mediaID, originalDateAdded, durationMs, sha256, id, filename);
  });
  if (!r) return base::Fail(r.error());
  // The id is the primary key, so the count is 1 or 0; 0 means that the pair no longer exists.
  if (r->changes != 1) return base::Fail("repair target changed or no longer exists");
  return {};
}

base::Status DB::DeleteByID(int64_t id) {
  // The change count is not looked at: deleting an id that has no row succeeds.
  auto r = GuardedWrite([&](Conn& c) { return c.Exec("DELETE FROM backed_up_files WHERE id = ?", id); });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::DeleteByFilename(const std::string& filename) {
  auto r = GuardedWrite([&](Conn& c) { return c.Exec("DELETE FROM backed_up_files WHERE filename = ?", filename); });
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::DeleteAll() {
  // AUTOINCREMENT remembers the highest id across this, so later inserts continue above it instead
  // of starting again at 1.
  auto r = GuardedWrite([&](Conn& c) { return c.Exec("DELETE FROM backed_up_files"); });
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- file rows: reads

base::Result<std::vector<BackedUpFile>> DB::QueryFiles(const std::string& sql, const std::vector<sqlite::Arg>& args) {
  // Rows are copied out while the connection is held. If the query fails midway, the rows gathered
  // so far are dropped and only the error is returned.
  std::vector<BackedUpFile> out;
  auto st = sql_->With([&](Conn& c) {
    return c.QueryArgs(sql, args, [&](const Row& r) -> base::Status {
      out.push_back(ReadFile(r));
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::optional<BackedUpFile>> DB::QueryOneFile(const std::string& sql, const sqlite::Arg& arg) {
  auto rows = QueryFiles(sql, {arg});
  if (!rows) return base::Fail(rows.error());
  // No row is a normal answer, an empty optional, and stays distinct from a failed query. Callers
  // filter on id or filename, both unique, so there is at most one row to take.
  if (rows->empty()) return std::optional<BackedUpFile>();
  return std::optional<BackedUpFile>(std::move(rows->front()));
}

base::Result<std::string> DB::SHA256(const std::string& filename) {
  // COALESCE applies only to a row that exists: a NULL hash reads as "", while an unknown filename
  // still yields the no-rows error.
  return sql_->QueryValue<std::string>("SELECT COALESCE(sha256, '') FROM backed_up_files WHERE filename = ?",
                                       filename);
}

base::Result<std::unordered_set<std::string>> DB::FilenamesWithSHA256() {
  std::unordered_set<std::string> out;
  auto st = sql_->Query("SELECT filename FROM backed_up_files WHERE COALESCE(sha256, '') <> ''",
                        [&](const Row& r) { out.insert(r.Text(0)); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<int64_t> DB::DirectSHA256Count() {
  // The GLOB pattern matches text containing at least one non-hex character, so NOT GLOB leaves
  // only all-hex hashes. A NULL hash makes the length test NULL and drops the row. "a.jpg" with 64
  // hex digits counts; "sub/a.jpg" does not.
  return sql_->QueryValue<int64_t>(
      "SELECT COUNT(*) FROM backed_up_files WHERE instr(filename, '/') = 0 AND instr(filename, '\\') = 0 AND "
      "length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-fA-F]*'");
}

base::Result<std::optional<BackedUpFile>> DB::GetByMediaID(int64_t mediaID) {
  // With ids 3 and 9 sharing a media id, 9 is chosen. The full row is then fetched by name in a
  // second read, so a row deleted between the two reads gives nullopt, not an error.
  auto name = sql_->QueryValue<std::string>(
      "SELECT filename FROM backed_up_files WHERE media_id = ? ORDER BY id DESC LIMIT 1", mediaID);
  if (!name) {
    if (name.error().Is(sqlite::kErrNoRows)) return std::optional<BackedUpFile>();
    return base::Fail(name.error());
  }
  return GetByFilename(*name);
}

base::Result<std::optional<BackedUpFile>> DB::GetByFilename(const std::string& filename) {
  return QueryOneFile(FileQuery(" WHERE filename = ?"), std::string_view(filename));
}

base::Result<std::optional<BackedUpFile>> DB::GetByID(int64_t id) {
  return QueryOneFile(FileQuery(" WHERE id = ?"), id);
}

base::Result<bool> DB::ExistsByFilename(const std::string& filename) {
  // SELECT EXISTS yields one row holding 0 or 1 whether or not the file is known, so an unknown
  // name gives false and not the no-rows error.
  return sql_->QueryValue<bool>("SELECT EXISTS(SELECT 1 FROM backed_up_files WHERE filename = ?)", filename);
}

base::Result<int64_t> DB::GetLastReceivedAt() {
  return sql_->QueryValue<int64_t>("SELECT COALESCE(MAX(received_at), 0) FROM backed_up_files");
}

base::Result<std::vector<BackedUpFile>> DB::ListForSync(int limit) {
  if (limit <= 0 || limit > kSyncListMax) limit = kSyncListMax;
  return QueryFiles(FileQuery(std::string(kNewestFirst) + " LIMIT ?"), {int64_t{limit}});
}

base::Result<std::vector<BackedUpFile>> DB::List(int limit, int offset) {
  if (limit <= 0) limit = kListDefault;
  // The offset is passed on unchecked; SQLite treats a negative one as 0.
  return QueryFiles(FileQuery(std::string(kNewestFirst) + " LIMIT ? OFFSET ?"), {int64_t{limit}, int64_t{offset}});
}

base::Result<std::vector<BackedUpFile>> DB::ListAll() { return QueryFiles(FileQuery(kNewestFirst), {}); }

base::Result<std::unordered_map<std::string, BackedUpFile>> DB::ListAllAsMap() {
  auto rows = ListAll();
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<std::string, BackedUpFile> out;
  out.reserve(rows->size());
  // Filenames are unique in the table, so no entry replaces another. The newest-first order of
  // ListAll is lost in the map.
  for (auto& f : *rows) out.insert_or_assign(f.Filename, std::move(f));
  return out;
}

base::Result<std::vector<FileRef>> DB::ListAllFileRefs() {
  std::vector<FileRef> out;
  auto st = sql_->Query("SELECT id, filename FROM backed_up_files ORDER BY id ASC",
                        [&](const Row& r) { out.push_back(FileRef{r.Int64(0), r.Text(1)}); });
  if (!st) return base::Fail(st.error());
  return out;
}

// The first row of each (original_name, size_bytes) group survives: a row with a phone date
// beats rows without one, then the oldest row wins.
base::Result<std::vector<BackedUpFile>> DB::FindDuplicatesByOriginalName() {
  // Take ids 4 (no date), 7 and 9 (both dated) with the same name and size: they rank 7, 9, 4, so
  // 7 survives and 4 and 9 are returned in id order. The inner aliases let the outer SELECT keep
  // the column order ReadFile expects.
  return QueryFiles(
      "SELECT id, filename, original_name, received_at, size_bytes, media_id, original_date_added, duration_ms "
      "FROM (SELECT id, filename, original_name, received_at, size_bytes, COALESCE(media_id, 0) AS media_id, "
      "COALESCE(original_date_added, 0) AS original_date_added, COALESCE(duration_ms, 0) AS duration_ms, "
      "ROW_NUMBER() OVER (PARTITION BY original_name, size_bytes ORDER BY (CASE WHEN "
      "COALESCE(original_date_added, 0) != 0 THEN 0 ELSE 1 END) ASC, id ASC) AS rn "
      "FROM backed_up_files WHERE original_name != '') WHERE rn > 1 ORDER BY id ASC",
      {});
}

base::Result<int64_t> DB::CountVideos() {
  return sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM backed_up_files WHERE " + std::string(kVideoName));
}

base::Result<int64_t> DB::CountPhotos() {
  // The exact complement of CountVideos. The filename column is NOT NULL, so each row falls into
  // one of the two counts.
  return sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM backed_up_files WHERE NOT " + std::string(kVideoName));
}

base::Result<int64_t> DB::TotalSizeBytes() {
  return sql_->QueryValue<int64_t>("SELECT COALESCE(SUM(size_bytes), 0) FROM backed_up_files");
}

// ---- favourites: no lock of ours; SQLite's own locking (and the busy timeout) suffices.

base::Status DB::InsertFavorite(const std::string& folder, const std::string& filename) {
  // The conflict clause turns a repeated marking into an update of added_at, so the primary key on
  // (folder, filename) never makes it fail.
  auto r = sql_->Exec(
      "INSERT INTO favorites (folder, filename, added_at) VALUES (?, ?, ?) ON CONFLICT(folder, filename) DO "
      "UPDATE SET added_at = excluded.added_at",
      folder, filename, NowUnix());
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::DeleteFavorite(const std::string& folder, const std::string& filename) {
  auto r = sql_->Exec("DELETE FROM favorites WHERE folder = ? AND filename = ?", folder, filename);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<Favorite>> DB::ListFavorites(int limit, int offset) {
  if (limit <= 0 || limit > kFavoritesMax) limit = kFavoritesMax;
  std::vector<Favorite> out;
  auto st = sql_->Query("SELECT folder, filename, added_at FROM favorites ORDER BY added_at DESC LIMIT ? OFFSET ?",
                        limit, offset, [&](const Row& r) { out.push_back(Favorite{r.Text(0), r.Text(1), r.Int64(2)}); });
  if (!st) return base::Fail(st.error());
  return out;
}

// ---- import statistics

base::Status DB::SaveAlbumImportStats(const std::string& source, const AlbumImportStats& stats) {
  auto r = StatsWrite([&](Conn& c) -> base::Result<ExecResult> {
    // Migrate does not create this table, so it is created here on first use, on the same
    // connection as the write that follows.
    if (auto created = c.Exec(kCreateImportStats); !created) return created;
    // The id is fixed at 1, so saving for source B replaces the figures of source A, and a later
    // read for A finds nothing.
    return c.Exec(
        "INSERT INTO album_import_stats VALUES(1,?,?,?) ON CONFLICT(id) DO UPDATE SET "
        "source=excluded.source,file_count=excluded.file_count,total_bytes=excluded.total_bytes",
        source, stats.Count, stats.Bytes);
  });
  if (!r) return base::Fail(r.error());
  return {};
}

std::optional<AlbumImportStats> DB::ReadAlbumImportStats(const std::string& source) {
  // Before the first save the table does not exist and the query fails; that reads as nullopt,
  // just like a row saved for another source.
  auto row = sql_->QueryTuple<int64_t, int64_t>(
      "SELECT file_count,total_bytes FROM album_import_stats WHERE id=1 AND source=?", source);
  if (!row) return std::nullopt;
  auto [count, bytes] = *row;
  if (count < 0 || bytes < 0) return std::nullopt;
  return AlbumImportStats{count, bytes};
}

// ---- read-only opener

base::Result<std::shared_ptr<sqlite::DB>> OpenReadOnlySQLite(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing. A relative path is
  // resolved against the current working directory.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::ErrnoText(ec.value()));
  // The layer turns the absolute path into "file:/...?mode=ro", percent-escaped.
  return sqlite::DB::Open(abs.string(), sqlite::Options{.busyTimeoutMs = 1000, .readOnly = true});
}

}  // namespace tolvo::db
