// The album statistics cache inside tolvo.db, and the guarded write of file rows.
//
// Triggers on backed_up_files advance a generation counter and empty the cached payload in
// the very statement that changes a row, so no write path needs statistics code. A
// computation remembers the generation it started from and stores its result only while
// the generation is unchanged. Lock order: albumStatsMu, albumStatsInitMu, albumStatsWriteMu.
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace tolvo::db {
namespace {

using sqlite::Conn;
using sqlite::ExecResult;

// Created together on first use, never at open.
constexpr std::string_view kCreateStatsObjects =
    "CREATE TABLE IF NOT EXISTS album_stats_state (id INTEGER PRIMARY KEY CHECK(id=1), generation INTEGER NOT "
    "NULL);"
    "INSERT OR IGNORE INTO album_stats_state VALUES (1,(random() & 4611686018427387903));"
    "CREATE TABLE IF NOT EXISTS album_stats_cache (id INTEGER PRIMARY KEY CHECK(id=1), generation INTEGER NOT "
    "NULL, cache_key TEXT NOT NULL, payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS album_stats_sha256_cache (id INTEGER PRIMARY KEY CHECK(id=1), count INTEGER NOT "
    "NULL);"
    "CREATE TRIGGER IF NOT EXISTS album_stats_sha256_insert AFTER INSERT ON backed_up_files BEGIN DELETE FROM "
    "album_stats_sha256_cache; END;"
    "CREATE TRIGGER IF NOT EXISTS album_stats_sha256_delete AFTER DELETE ON backed_up_files BEGIN DELETE FROM "
    "album_stats_sha256_cache; END;"
    "CREATE TRIGGER IF NOT EXISTS album_stats_sha256_update AFTER UPDATE OF filename,sha256 ON backed_up_files "
    "BEGIN DELETE FROM album_stats_sha256_cache; END;"
    "CREATE TRIGGER IF NOT EXISTS album_stats_insert AFTER INSERT ON backed_up_files BEGIN UPDATE "
    "album_stats_state SET generation=generation+1 WHERE id=1; DELETE FROM album_stats_cache; END;"
    "CREATE TRIGGER IF NOT EXISTS album_stats_delete AFTER DELETE ON backed_up_files BEGIN UPDATE "
    "album_stats_state SET generation=generation+1 WHERE id=1; DELETE FROM album_stats_cache; END;"
    "CREATE TRIGGER IF NOT EXISTS album_stats_update AFTER UPDATE OF filename,size_bytes ON backed_up_files "
    "BEGIN UPDATE album_stats_state SET generation=generation+1 WHERE id=1; DELETE FROM album_stats_cache; END;";

// Triggers first: a table dropped before its trigger would leave the trigger broken.
constexpr std::string_view kDropStatsObjects[] = {
    "DROP TRIGGER IF EXISTS album_stats_insert",
    "DROP TRIGGER IF EXISTS album_stats_delete",
    "DROP TRIGGER IF EXISTS album_stats_update",
    "DROP TRIGGER IF EXISTS album_stats_sha256_insert",
    "DROP TRIGGER IF EXISTS album_stats_sha256_delete",
    "DROP TRIGGER IF EXISTS album_stats_sha256_update",
    "DROP TABLE IF EXISTS album_stats_sha256_cache",
    "DROP TABLE IF EXISTS album_stats_cache",
    "DROP TABLE IF EXISTS album_stats_state",
};

constexpr std::string_view kReadGeneration = "SELECT generation FROM album_stats_state WHERE id=1";
constexpr std::string_view kReadPayload =
    "SELECT payload FROM album_stats_cache WHERE id=1 AND generation=? AND generation=(SELECT generation FROM "
    "album_stats_state WHERE id=1) AND cache_key=?";
constexpr std::string_view kStorePayload =
    "INSERT INTO album_stats_cache(id,generation,cache_key,payload) SELECT 1,generation,?,? FROM "
    "album_stats_state WHERE id=1 AND generation=? ON CONFLICT(id) DO UPDATE SET "
    "generation=excluded.generation,cache_key=excluded.cache_key,payload=excluded.payload";
constexpr std::string_view kReadHashCount = "SELECT count FROM album_stats_sha256_cache WHERE id=1";
constexpr std::string_view kFillHashCount =
    "INSERT OR IGNORE INTO album_stats_sha256_cache(id,count) SELECT 1,COUNT(*) FROM backed_up_files WHERE "
    "instr(filename, '/') = 0 AND instr(filename, '\\') = 0 AND length(sha256) = 64 AND sha256 NOT GLOB "
    "'*[^0-9a-fA-F]*'";

// A trigger that refers to a missing statistics table or column fails every file-row write.
bool IsDamagedStatsError(const base::Error& err) {
  std::string msg = base::ToLowerASCII(err.message());
  return (msg.find("no such table") != std::string::npos && msg.find("album_stats_") != std::string::npos) ||
         msg.find("no such column: generation") != std::string::npos;
}

int64_t NowUnix() { return base::UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace

// ---- writes

base::Result<ExecResult> DB::StatsWrite(const WriteFn& stmt) {
  std::lock_guard write(albumStatsWriteMu);
  return sql_->With(stmt);
}

base::Result<ExecResult> DB::GuardedWrite(const WriteFn& stmt) {
  auto first = StatsWrite(stmt);
  if (first || !IsDamagedStatsError(first.error())) return first;
  if (auto dropped = DiscardAlbumStatsObjects(); !dropped) {
    return base::Fail(base::Join({first.error(), dropped.error()}));
  }
  base::Logf("Tolvo DB: discarded invalid album statistics cache: {}", first.error());
  return StatsWrite(stmt);
}

// Drops every statistics object in one transaction; the next statistics call makes them anew.
base::Status DB::DiscardAlbumStatsObjects() {
  std::lock_guard init(albumStatsInitMu);
  std::lock_guard write(albumStatsWriteMu);
  auto st = sql_->InTx(
      [](Conn& c) -> base::Status {
        for (std::string_view drop : kDropStatsObjects) {
          if (auto r = c.Exec(drop); !r) return base::Fail(r.error());
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
  albumStatsInitialized = false;
  return st;
}

base::Status DB::EnsureAlbumStatsCache() {
  std::lock_guard init(albumStatsInitMu);
  if (albumStatsInitialized) return {};
  // One transaction for the whole set: statement by statement, each table and trigger was a
  // commit of its own, and with the rollback journal every commit syncs the file and its
  // journal, which made the first start on a library of thousands of albums take minutes.
  auto r = StatsWrite([](Conn& c) -> base::Result<ExecResult> {
    auto tx = c.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    auto made = c.Exec(kCreateStatsObjects);
    if (!made) return made;
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return made;
  });
  if (!r) return base::Fail(r.error());
  albumStatsInitialized = true;
  return {};
}

base::Status DB::InvalidateAlbumStats() {
  if (auto st = EnsureAlbumStatsCache(); !st) return st;
  auto r = StatsWrite(
      [](Conn& c) { return c.Exec("UPDATE album_stats_state SET generation=generation+1 WHERE id=1"); });
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- the cached result

AlbumStatsRun DB::BeginAlbumStats() {
  std::unique_lock lock(albumStatsMu);
  bool ready = EnsureAlbumStatsCache().has_value();
  return AlbumStatsRun(this, std::move(lock), ready);
}

std::optional<AlbumStats> AlbumStatsRun::ReadCached(const std::string& key) {
  generation_.reset();
  key_ = key;
  if (!ready_) return std::nullopt;
  std::lock_guard write(db_->albumStatsWriteMu);
  auto payload = db_->sql_->With([&](Conn& c) -> base::Result<std::optional<std::string>> {
    auto g = c.QueryValue<int64_t>(kReadGeneration);
    if (!g) return base::Fail(g.error());
    auto p = c.QueryValue<std::string>(kReadPayload, *g, key);
    if (!p && !p.error().Is(sqlite::kErrNoRows)) return base::Fail(p.error());
    generation_ = *g;
    return p ? std::optional<std::string>(std::move(*p)) : std::nullopt;
  });
  if (!payload || !*payload) return std::nullopt;
  return DecodeAlbumStatsPayload(**payload);
}

AlbumStats AlbumStatsRun::Store(const std::string& key, AlbumStats stats) {
  if (!ready_ || !generation_ || key != key_) return stats;
  stats.CacheVersion = kAlbumStatsCacheVersion;
  stats.UpdatedAt = NowUnix();
  const std::string payload = MarshalAlbumStats(stats);
  // Writes nothing when the generation moved on since ReadCached; a failure is only a miss.
  (void)db_->StatsWrite([&](Conn& c) { return c.Exec(kStorePayload, key, payload, *generation_); });
  return stats;
}

AlbumStatsResult DB::CachedAlbumStats(const KeyFn& key, const ComputeFn& compute) {
  AlbumStatsRun run = BeginAlbumStats();
  if (!run.ready()) return compute();
  auto before = key();
  if (!before) return compute();
  if (auto cached = run.ReadCached(*before)) return AlbumStatsResult{std::move(*cached), std::nullopt};
  if (!run.generation()) return compute();
  AlbumStatsResult r = compute();
  if (r.error) return r;
  auto after = key();
  if (!after) return r;
  r.stats = run.Store(*after, std::move(r.stats));
  return r;
}

// ---- the hash count

base::Result<int64_t> DB::CachedDirectSHA256Count() {
  if (!EnsureAlbumStatsCache()) return DirectSHA256Count();
  base::Result<int64_t> cached;
  {
    // Held through a full count when the cache is empty, so no write slips in between.
    std::lock_guard write(albumStatsWriteMu);
    cached = sql_->With([](Conn& c) -> base::Result<int64_t> {
      if (auto n = c.QueryValue<int64_t>(kReadHashCount)) return n;
      if (auto filled = c.Exec(kFillHashCount); !filled) return base::Fail(filled.error());
      return c.QueryValue<int64_t>(kReadHashCount);
    });
  }
  if (!cached) return DirectSHA256Count();
  return cached;
}

}  // namespace tolvo::db
