// Media database timings on an album of 100,000 rows: the phone's sync listing, and the
// database half of an album-statistics request when the cache holds a matching payload
// (two single-row reads) against a miss (the full row scan the computation needs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/media.h"
#include "base/paths.h"
#include "base/strings.h"
#include "db/db.h"
#include "sqlite/db.h"

namespace {

namespace fs = std::filesystem;
using tolvo::db::AlbumStats;
using tolvo::db::AlbumStatsResult;
using tolvo::db::DB;

constexpr int kRows = 100'000;

// One album folder for the whole run, filled once in a single transaction.
class Album {
 public:
  Album() {
    std::string tmpl = (fs::temp_directory_path() / "db_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto db = DB::New(dir_.string());
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    Fill();
  }
  ~Album() {
    (void)db_->Close();
    fs::remove_all(dir_);
  }
  DB& db() { return *db_; }

 private:
  void Fill() {
    auto raw = tolvo::sqlite::DB::Open((dir_ / "tolvo.db").string());
    if (!raw) throw std::runtime_error(raw.error().message());
    auto st = (*raw)->InTx([](tolvo::sqlite::Conn& c) -> tolvo::base::Status {
      auto stmt = c.Prepare(
          "INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, media_id, "
          "original_date_added, duration_ms, sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      if (!stmt) return tolvo::base::Fail(stmt.error());
      for (int i = 0; i < kRows; ++i) {
        std::string name = "IMG_" + std::to_string(i) + (i % 10 == 0 ? ".mp4" : ".jpg");
        std::string hash = i % 3 == 0 ? "" : std::string(64, 'a');
        // Every fifth row is a re-sync row without a phone date.
        int64_t dateAdded = i % 5 == 0 ? 0 : 1'600'000'000 + i;
        if (auto b = stmt->Bind(name, name, 1'600'000'000 + (i * 7) % kRows, 1000 + i, i, dateAdded, 0, hash); !b) {
          return b;
        }
        if (auto r = stmt->Step(); !r) return tolvo::base::Fail(r.error());
        stmt->Reset();
      }
      return {};
    });
    if (!st) throw std::runtime_error(st.error().message());
    (void)(*raw)->Close();
  }

  fs::path dir_;
  std::shared_ptr<DB> db_;
};

Album& TheAlbum() {
  static Album album;
  return album;
}

// The row half of the statistics computation: every row read, bare names counted by kind,
// and the byte total.
AlbumStatsResult ScanRows(DB& db) {
  AlbumStatsResult r;
  auto rows = db.ListAll();
  if (!rows) {
    r.error = rows.error();
    return r;
  }
  for (const auto& f : *rows) {
    std::string name = tolvo::base::TrimSpace(f.Filename);
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
    std::string ext = tolvo::base::Ext(name);
    if (!tolvo::base::isMediaExt(ext)) continue;
    ++(tolvo::base::isVideo(ext) ? r.stats.VideoCount : r.stats.PhotoCount);
  }
  if (auto total = db.TotalSizeBytes()) r.stats.TotalSizeBytes = *total;
  return r;
}

const DB::KeyFn kKey = [] { return tolvo::base::Result<std::string>("1|/media|face|cosine|0.8|0.7|clip"); };

void BM_ListForSync(benchmark::State& state) {
  DB& db = TheAlbum().db();
  for (auto _ : state) {
    auto rows = db.ListForSync(1000);
    if (!rows || rows->size() != 1000) state.SkipWithError("ListForSync");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListForSync)->Unit(benchmark::kMillisecond);

void BM_StatsCacheHit(benchmark::State& state) {
  DB& db = TheAlbum().db();
  db.CachedAlbumStats(kKey, [&] { return ScanRows(db); });  // stores the payload
  int computed = 0;
  for (auto _ : state) {
    auto r = db.CachedAlbumStats(kKey, [&] {
      ++computed;
      return ScanRows(db);
    });
    benchmark::DoNotOptimize(r);
  }
  if (computed != 0) state.SkipWithError("cache missed");
}
BENCHMARK(BM_StatsCacheHit)->Unit(benchmark::kMicrosecond);

void BM_StatsCacheMiss(benchmark::State& state) {
  DB& db = TheAlbum().db();
  for (auto _ : state) {
    state.PauseTiming();
    (void)db.InvalidateAlbumStats();
    state.ResumeTiming();
    auto r = db.CachedAlbumStats(kKey, [&] { return ScanRows(db); });
    if (r.error || r.stats.PhotoCount + r.stats.VideoCount != kRows) state.SkipWithError("computation");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatsCacheMiss)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
