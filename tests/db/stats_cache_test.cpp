/*
 * Checks how album statistics and the hash count are cached inside the database file and when they
 * stop being valid. A stored result is served only while its key and the generation number match;
 * otherwise the given computation runs and its result is stored if neither moved meanwhile.
 * Triggers on backed_up_files advance the generation or empty the caches, so even changes made by
 * raw SQL take effect. The tests read the statistics tables through the raw connection, which
 * works only after a first statistics call has created them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/log.h"
#include "db/db.h"
#include "db/fixture.h"

namespace tolvo::db::testing {
namespace {

using ::testing::HasSubstr;

class StatsCacheTest : public AlbumFolderTest {
 protected:
  // The starting figures used throughout: 10 + 20 = 30 bytes and one file with a hash, a.jpg. No
  // statistics call is made here, so each test begins without the statistics tables.
  void SetUp() override {
    AlbumFolderTest::SetUp();
    Open();
    Get(db_->InsertWithSHA256("a.jpg", "A", 10, 1, 100, 0, Hash('a')));
    Get(db_->InsertWithSHA256("b.mp4", "B", 20, 2, 200, 3000, ""));
  }

  // A statistics call with a fixed key whose computation counts its runs; `during` runs
  // inside the computation.
  AlbumStatsResult Stats(const std::string& key = "k", const std::function<void()>& during = {}) {
    // Whether the cache was used shows in computed_, which rises only when the inner function
    // runs.
    return db_->CachedAlbumStats([key] { return base::Result<std::string>(key); },
                                 [&] {
                                   ++computed_;
                                   // Runs before the total is read, so a row inserted here is
                                   // included in the returned figures.
                                   if (during) during();
                                   AlbumStatsResult r;
                                   r.stats.TotalSizeBytes = db_->TotalSizeBytes().value_or(-1);
                                   r.stats.FaceModelID = "face";
                                   return r;
                                 });
  }

  int64_t Generation() { return Get(Raw().QueryValue<int64_t>("SELECT generation FROM album_stats_state")); }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text. Callers pass
  // fixed names only.
  int64_t Rows(const char* table) { return Get(Raw().QueryValue<int64_t>(std::string("SELECT COUNT(*) FROM ") + table)); }

  int computed_ = 0;
};

TEST_F(StatsCacheTest, SecondCallServesTheStoredPayload) {
  EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'album_stats%'")), 0);
  auto first = Stats();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.stats.TotalSizeBytes, 30);
  EXPECT_EQ(first.stats.CacheVersion, 1);
  EXPECT_GT(first.stats.UpdatedAt, 0);
  // Three tables and six triggers appear with the first use.
  EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'album_stats%'")), 9);
  // The stored text equals the marshalled form of what the caller received, version and update
  // time included, so a later hit can return an identical result.
  EXPECT_EQ(Get(Raw().QueryValue<std::string>("SELECT payload FROM album_stats_cache")),
            MarshalAlbumStats(first.stats));

  auto second = Stats();
  EXPECT_EQ(computed_, 1);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.stats, first.stats);

  // A different key misses although no row has changed.
  Stats("other key");
  EXPECT_EQ(computed_, 2);
}

TEST_F(StatsCacheTest, GenerationStartsInRangeAndInvalidateMovesIt) {
  Stats();
  int64_t g = Generation();
  EXPECT_GE(g, 0);
  // Starting below 2 to the power 62 leaves at least as many steps again before a signed 64-bit
  // number would overflow.
  EXPECT_LT(g, int64_t{1} << 62);
  ASSERT_OK(db_->InvalidateAlbumStats());
  EXPECT_EQ(Generation(), g + 1);
  EXPECT_EQ(Rows("album_stats_cache"), 1);  // kept, but no longer matching
  Stats();
  EXPECT_EQ(computed_, 2);
}

// Which row changes make the cached result stale (generation + 1, payload gone) and which
// empty the cached hash count.
TEST_F(StatsCacheTest, TriggersByColumn) {
  struct Case {
    const char* sql;
    bool advances;
    bool clearsHashCount;
  };
  // Triggers go by the column an UPDATE names and not by a changed value, so size_bytes =
  // size_bytes still advances the generation. A filename affects both caches, a hash only the hash
  // count, and the other columns neither.
  const Case cases[] = {
      {"INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes) VALUES ('n.jpg','',1,1)", true,
       true},
      {"DELETE FROM backed_up_files WHERE filename = 'b.mp4'", true, true},
      {"UPDATE backed_up_files SET size_bytes = size_bytes WHERE filename = 'a.jpg'", true, false},
      {"UPDATE backed_up_files SET filename = 'a2.jpg' WHERE filename = 'a.jpg'", true, true},
      {"UPDATE backed_up_files SET sha256 = '' WHERE filename = 'a.jpg'", false, true},
      {"UPDATE backed_up_files SET media_id = 9, duration_ms = 9, original_date_added = 9, original_name = 'z', "
       "received_at = 9 WHERE filename = 'a.jpg'",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Refills whatever the previous case emptied. The generation is read only after this, because
    // the clean-up at the end of the loop fires triggers too.
    Stats();
    ASSERT_OK(db_->CachedDirectSHA256Count());
    ASSERT_EQ(Rows("album_stats_cache"), 1);
    ASSERT_EQ(Rows("album_stats_sha256_cache"), 1);
    int64_t g = Generation();

    Sql(c.sql);
    EXPECT_EQ(Generation(), c.advances ? g + 1 : g);
    EXPECT_EQ(Rows("album_stats_cache"), c.advances ? 0 : 1);
    EXPECT_EQ(Rows("album_stats_sha256_cache"), c.clearsHashCount ? 0 : 1);
    // Gives a.jpg its name and hash back, whichever of the two names it has now, so that the next
    // case finds the row it expects.
    Sql("UPDATE backed_up_files SET filename = 'a.jpg', sha256 = '" + Hash('a') +
        "' WHERE filename IN ('a.jpg','a2.jpg')");
  }
}

TEST_F(StatsCacheTest, RepairEmptiesBothCaches) {
  Stats();
  ASSERT_OK(db_->CachedDirectSHA256Count());
  auto row = *Get(db_->GetByFilename("a.jpg"));
  // The repair writes filename, size and hash in one go, so it touches the columns watched for
  // both caches.
  ASSERT_OK(db_->UpdateRepairedFile(row.ID, "a.jpg", "A", 11, 1, 100, 0, Hash('c')));
  EXPECT_EQ(Rows("album_stats_cache"), 0);
  EXPECT_EQ(Rows("album_stats_sha256_cache"), 0);
}

// A row inserted while the figures are computed: they are returned, not stored, and the
// next call computes afresh.
TEST_F(StatsCacheTest, RowInsertedDuringComputationPreventsTheStore) {
  // The insert advances the generation between the start of the computation and the store. The
  // caller still gets 30 + 5 = 35, but nothing is kept.
  auto r = Stats("k", [&] { Get(db_->InsertWithSHA256("late.jpg", "L", 5, 3, 300, 0, "")); });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stats.TotalSizeBytes, 35);
  EXPECT_EQ(Rows("album_stats_cache"), 0);

  auto again = Stats();
  EXPECT_EQ(computed_, 2);
  EXPECT_EQ(again.stats.TotalSizeBytes, 35);
  EXPECT_EQ(Rows("album_stats_cache"), 1);
}

TEST_F(StatsCacheTest, FailedComputationOrMovingKeyIsNotStored) {
  // Partial figures come back along with the error, and a cache version of 0 marks a result that
  // was not stored.
  auto failed = db_->CachedAlbumStats([] { return base::Result<std::string>("k"); },
                                      [] {
                                        AlbumStatsResult r;
                                        r.stats.VectorCount = 4;
                                        r.error = base::Error("album source unavailable");
                                        return r;
                                      });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.stats.VectorCount, 4);
  EXPECT_EQ(failed.stats.CacheVersion, 0);
  EXPECT_EQ(Rows("album_stats_cache"), 0);

  int calls = 0;
  // The key is asked for again after the computation. Here it is a new text at each call, first k0
  // and then k1, so the result cannot be tied to one state and is not stored.
  auto moving = db_->CachedAlbumStats([&] { return base::Result<std::string>("k" + std::to_string(calls++)); },
                                      [] { return AlbumStatsResult{}; });
  EXPECT_FALSE(moving.error);
  EXPECT_EQ(Rows("album_stats_cache"), 0);

  // Without a key there is nothing to look up or store under, but the figures are still computed
  // and the key's error is not passed on. Only this call raises computed_ in the test, hence 1.
  auto noKey = db_->CachedAlbumStats([] { return base::Result<std::string>(base::Fail("stat: boom")); },
                                     [&] {
                                       ++computed_;
                                       return AlbumStatsResult{};
                                     });
  EXPECT_FALSE(noKey.error);
  EXPECT_EQ(computed_, 1);
  EXPECT_EQ(Rows("album_stats_cache"), 0);
}

TEST_F(StatsCacheTest, InvalidStoredPayloadIsRecomputed) {
  Stats();
  // The text stays well-formed JSON and merely lacks one field. The key and generation still
  // match, so only a check of the payload itself can reject it. The replacement finds its text
  // because VectorCount is left at 0 in Stats.
  Sql("UPDATE album_stats_cache SET payload = replace(payload, '\"vector_count\":0,', '')");
  Stats();
  EXPECT_EQ(computed_, 2);
  EXPECT_THAT(Get(Raw().QueryValue<std::string>("SELECT payload FROM album_stats_cache")),
              HasSubstr("\"vector_count\":0"));
}

// A statistics table removed or replaced behind the DB's back breaks the triggers; the
// next row write discards the statistics objects, succeeds on its retry, and the next
// statistics call makes the objects again.
TEST_F(StatsCacheTest, DamagedStatisticsAreDiscardedAndTheWriteRetried) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // The cases break the triggers in different ways: a missing state table, a state table without
  // the generation column, and a missing hash cache. All must be recognised as damage.
  const Case cases[] = {
      {"state table dropped", "DROP TABLE album_stats_state"},
      {"state table of the wrong shape",
       "DROP TABLE album_stats_state; CREATE TABLE album_stats_state (id INTEGER PRIMARY KEY, gen INTEGER)"},
      {"hash cache dropped", "DROP TABLE album_stats_sha256_cache"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the statistics objects afresh in each round, since the write in the previous round
    // discarded them.
    Stats();
    Sql(c.damage);
    base::SetLogCapture(true);
    std::string name = "new" + std::to_string(n++) + ".jpg";
    EXPECT_OK(db_->InsertWithSHA256(name, "N", 1, 0, 0, 0, ""));
    EXPECT_THAT(base::TakeLogCapture(), HasSubstr("Tolvo DB: discarded invalid album statistics cache: "));
    base::SetLogCapture(false);
    EXPECT_TRUE(Get(db_->ExistsByFilename(name)));
    // The write only removes the objects. They are made again by the next statistics call, which
    // brings back all nine.
    EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'album_stats%'")), 0);

    auto again = Stats();
    EXPECT_FALSE(again.error);
    EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'album_stats%'")),
              9);
    EXPECT_EQ(Rows("album_stats_cache"), 1);
  }
}

// Other failures of a file-row write are not mistaken for damage.
TEST_F(StatsCacheTest, OrdinaryWriteFailureIsReturnedAsIs) {
  Stats();
  base::SetLogCapture(true);
  auto dup = db_->InsertWithSHA256("a.jpg", "A", 10, 1, 100, 0, "");
  EXPECT_THAT(base::TakeLogCapture(), ::testing::Not(HasSubstr("discarded")));
  base::SetLogCapture(false);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("UNIQUE"));
  // The stored result survives because the failed insert is undone together with anything its
  // triggers did.
  EXPECT_EQ(Rows("album_stats_cache"), 1);
}

TEST_F(StatsCacheTest, HashCountIsCachedUntilAHashChanges) {
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 1);
  // A hand-set cache value is served: the count is not taken afresh.
  Sql("UPDATE album_stats_sha256_cache SET count = 41");
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 41);
  // Filling in a hash is an update of sha256, so its trigger drops the planted 41 and the real
  // count of 2 is taken.
  ASSERT_OK(db_->SetMissingSHA256("b.mp4", Hash('b')));
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 2);
  // With the cache table gone (and the objects believed present) the plain count answers.
  Sql("DROP TRIGGER album_stats_sha256_insert; DROP TRIGGER album_stats_sha256_delete; "
      "DROP TRIGGER album_stats_sha256_update; DROP TABLE album_stats_sha256_cache");
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 2);
}

TEST_F(StatsCacheTest, StepwiseRunMatchesCachedAlbumStats) {
  {
    // The same steps CachedAlbumStats takes, driven by hand: look for a stored result, note the
    // generation, then store under the key. The block ends the run before Stats is called.
    AlbumStatsRun run = db_->BeginAlbumStats();
    ASSERT_TRUE(run.ready());
    EXPECT_FALSE(run.ReadCached("k"));
    ASSERT_TRUE(run.generation());
    AlbumStats s;
    s.PhotoCount = 1;
    EXPECT_EQ(run.Store("other", s).CacheVersion, 0);  // the key moved: nothing stored
    EXPECT_EQ(Rows("album_stats_cache"), 0);
    // The refused attempt does not spoil the run: the same figures are stored once the key agrees
    // with the one looked up.
    EXPECT_EQ(run.Store("k", s).CacheVersion, 1);
  }
  auto served = Stats();
  // Stats uses the key k by default, so it finds the result stored by hand and its own computation
  // never runs.
  EXPECT_EQ(computed_, 0);
  EXPECT_EQ(served.stats.PhotoCount, 1);
}

}  // namespace
}  // namespace tolvo::db::testing
