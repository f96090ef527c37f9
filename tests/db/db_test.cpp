/*
 * Runs the media database against a real tolvo.db in a temporary folder, covering migration, file
 * rows, favorites, import figures, sharing between threads and read-only opening. A test usually
 * calls Open first, brings rows in through DB calls or raw SQL, and then reads them back. The raw
 * connection works on the same file without passing through the DB class, so it can build old or
 * broken states and inspect the schema. The migration tests turn the order round: they write the
 * old file first, because opening is the step that upgrades it.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/fixture.h"

namespace tolvo::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compared in order, for a migrated file and for a new one alike. A column added later therefore
// has to take the same position in the new-file schema as the migration gives it.
constexpr const char* kCurrentColumns[] = {"id",       "filename",           "original_name",
                                           "received_at", "size_bytes",     "media_id",
                                           "original_date_added", "duration_ms", "sha256"};

class DBTest : public AlbumFolderTest {
 protected:
  std::vector<std::string> Columns() { return Get(Raw().TableColumns("backed_up_files")); }

  // Every schema object as "type name sql", by name.
  std::vector<std::string> Schema() {
    std::vector<std::string> out;
    // SQLite stores NULL as the sql of indexes it makes itself, such as the one behind UNIQUE on
    // filename, hence the COALESCE. Sorting by name makes two snapshots comparable element by
    // element.
    auto st = Raw().Query("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY name",
                          [&](const sqlite::Row& r) { out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2)); });
    EXPECT_OK(st);
    return out;
  }

  // n rows in one transaction of the side connection; row i is received at 1000 + i.
  void BulkRows(int n) {
    // The table must exist already, so Open has to run before this. A single transaction spares a
    // commit for each row.
    ASSERT_OK(Raw().InTx([&](sqlite::Conn& c) -> base::Status {
      for (int i = 0; i < n; ++i) {
        // Row 0 becomes f0.jpg, o0, 1000 and row 7 becomes f7.jpg, o7, 1007. ListingLimits builds
        // its favorites from the same f-number names.
        auto r = c.Exec("INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes) "
                        "VALUES (?, ?, ?, 1)",
                        "f" + std::to_string(i) + ".jpg", "o" + std::to_string(i), 1000 + i);
        if (!r) return base::Fail(r.error());
      }
      return {};
    }));
  }
};

// ---- opening and migration

struct OldSchema {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // Has to create backed_up_files with at least the four columns that the test's INSERT fills.
  const char* ddl;
};

class MigrationTest : public DBTest, public ::testing::WithParamInterface<OldSchema> {};

// Files from earlier versions gain the later columns (old rows read 0 and ''), lose the
// embedding leftovers, and a second open changes nothing.
TEST_P(MigrationTest, BringsOldFileUpToDate) {
  // This must come before Open: the old table has to be in tolvo.db when DB::New looks at the
  // file, otherwise a new schema would be made and nothing migrated.
  Sql(GetParam().ddl);
  Sql("INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes) VALUES ('a.jpg','A',5,7)");
  // Only the names of these tables matter for their removal, so one dummy column is enough.
  Sql("CREATE TABLE folder_display_names (x); CREATE TABLE memory_folder_members (x); "
      "CREATE TABLE memory_folders (x)");

  Open();
  EXPECT_THAT(Columns(), ::testing::ElementsAreArray(kCurrentColumns));
  auto row = Get(db_->GetByFilename("a.jpg"));
  ASSERT_TRUE(row);
  // The values are id, filename, original name, receive time 5 and size 7, followed by zeros for
  // media id, phone date and duration, none of which the INSERT supplied.
  EXPECT_EQ(*row, (BackedUpFile{1, "a.jpg", "A", 5, 7, 0, 0, 0}));
  EXPECT_EQ(Get(db_->SHA256("a.jpg")), "");
  EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                          "('folder_display_names','memory_folder_members','memory_folders')")),
            0);

  // Taken after the first migration, so the comparison below shows whether a second pass over an
  // up-to-date file alters any table, index or trigger.
  auto before = Schema();
  ASSERT_OK(db_->Close());
  // Open returns the existing handle while db_ is set, even a closed one. Without the reset
  // DB::New would not run a second time.
  db_.reset();
  Open();
  EXPECT_EQ(Schema(), before);
}

// The shapes differ in what the migration has to do. The first lacks all four later columns, the
// second has media_id but must gain three columns and lose three embedding ones, and the third
// lacks only sha256.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MigrationTest,
    ::testing::Values(
        OldSchema{"before_media_id",
                  "CREATE TABLE backed_up_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL UNIQUE, "
                  "original_name TEXT NOT NULL, received_at INTEGER NOT NULL, size_bytes INTEGER NOT NULL)"},
        OldSchema{"with_embedding_columns",
                  "CREATE TABLE backed_up_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL UNIQUE, "
                  "original_name TEXT NOT NULL, received_at INTEGER NOT NULL, size_bytes INTEGER NOT NULL, media_id "
                  "INTEGER DEFAULT 0, embedding_scanned_at INTEGER, embedding_model TEXT, embedding BLOB)"},
        OldSchema{"before_sha256",
                  "CREATE TABLE backed_up_files (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL UNIQUE, "
                  "original_name TEXT NOT NULL, received_at INTEGER NOT NULL, size_bytes INTEGER NOT NULL, media_id "
                  "INTEGER DEFAULT 0, original_date_added INTEGER DEFAULT 0, duration_ms INTEGER DEFAULT 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DBTest, NewFileHasTheSchemaAndLogsTheOpen) {
  // The message is written while the file is being opened, so capturing has to start before Open.
  base::SetLogCapture(true);
  Open();
  EXPECT_THAT(base::TakeLogCapture(), HasSubstr("Tolvo DB: opened " + DBPath()));
  base::SetLogCapture(false);

  EXPECT_THAT(Columns(), ::testing::ElementsAreArray(kCurrentColumns));
  // Compares the statement text that SQLite keeps in sqlite_master, so even a change of spacing or
  // case inside an index definition shows up here.
  auto indexSQL = [&](const char* name) {
    return Get(Raw().QueryValue<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", name));
  };
  EXPECT_EQ(indexSQL("idx_backed_up_received_at"),
            "CREATE INDEX idx_backed_up_received_at ON backed_up_files(received_at)");
  // A partial index: rows whose hash is still empty take no space in it, and a query can use it
  // only if its condition rules out the empty hash.
  EXPECT_EQ(indexSQL("idx_backed_up_sha256"),
            "CREATE INDEX idx_backed_up_sha256 ON backed_up_files(sha256) WHERE sha256 != ''");
  EXPECT_EQ(indexSQL("idx_favorites_added_at"), "CREATE INDEX idx_favorites_added_at ON favorites(added_at DESC)");
  // The file keeps its rollback journal; statistics objects wait for their first use.
  EXPECT_EQ(Get(Raw().QueryValue<std::string>("PRAGMA journal_mode")), "delete");
  // The pattern also matches album_import_stats, so that table too must be absent after a plain
  // open.
  EXPECT_EQ(Get(Raw().QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'album_%'")), 0);
}

TEST_F(DBTest, UnopenableFileFails) {
  auto missing = dir_ / "nope";
  // New reports a missing album folder and does not create it, so a mistyped path leaves no empty
  // album behind.
  EXPECT_FALSE(DB::New(missing.string()));
  EXPECT_FALSE(fs::exists(missing));

  fs::create_directories(dir_ / "damaged");
  FILE* f = std::fopen((dir_ / "damaged" / "tolvo.db").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // SQLite looks at the file header on the first read, not when the handle is opened. New must
  // therefore run a statement itself for this error to appear here and not in a later call.
  std::fputs("this is not a database file, not even close to one........................................", f);
  std::fclose(f);
  auto damaged = DB::New((dir_ / "damaged").string());
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("not a database"));
}

// ---- file rows

TEST_F(DBTest, InsertOfTakenFilenameFailsAndKeepsTheRow) {
  Open();
  auto id = Get(db_->InsertWithSHA256("a.jpg", "IMG_1.JPG", 10, 77, 500, 0, Hash('a')));
  // Everything but the filename differs from the first insert, so an overwrite of any of the
  // values checked below would be noticed.
  auto again = db_->InsertWithSHA256("a.jpg", "other", 99, 78, 600, 0, Hash('b'));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("UNIQUE"));
  auto row = Get(db_->GetByID(id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->OriginalName, "IMG_1.JPG");
  EXPECT_EQ(row->SizeBytes, 10);
  EXPECT_EQ(Get(db_->SHA256("a.jpg")), Hash('a'));
}

TEST_F(DBTest, ResyncInsertUsesTheDateOrNow) {
  Open();
  // The numbers are size, date and duration. A date of 1234 fills both the receive time and the
  // phone date, while a date of 0 puts the current time in both.
  ASSERT_OK(db_->InsertResyncWithSHA256("dated.jpg", "dated.jpg", 3, 1234, 0, ""));
  ASSERT_OK(db_->InsertResyncWithSHA256("undated.mp4", "undated.mp4", 3, 0, 4500, ""));
  auto dated = *Get(db_->GetByFilename("dated.jpg"));
  EXPECT_EQ(dated.ReceivedAt, 1234);
  EXPECT_EQ(dated.OriginalDateAdded, 1234);
  EXPECT_EQ(dated.MediaID, 0);
  auto undated = *Get(db_->GetByFilename("undated.mp4"));
  // The bound is far above 0 and far below the present Unix time in seconds, so it tells a clock
  // value from a missing one without fixing the moment.
  EXPECT_GT(undated.ReceivedAt, 1'600'000'000);
  EXPECT_EQ(undated.OriginalDateAdded, undated.ReceivedAt);
  EXPECT_EQ(undated.DurationMs, 4500);
}

// A batch stores what the single insert would, each row's triggers included.
TEST_F(DBTest, ResyncBatchStoresEveryRowAsTheSingleInsertDoes) {
  Open();
  // The first count creates the statistics tables and triggers and caches 0. Without this call
  // there would be no triggers to test, and a trigger that failed to fire would leave the 0 to be
  // served at the end.
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 0);
  const std::vector<ResyncInsert> rows = {
      {"dated.jpg", "dated.jpg", 3, 1234, 0, Hash('a')},
      {"undated.mp4", "undated.mp4", 7, 0, 4500, Hash('b')},
  };
  ASSERT_OK(db_->InsertResyncBatch(rows));
  // An empty batch is a success that stores nothing.
  ASSERT_OK(db_->InsertResyncBatch({}));

  // Id 1 shows that the batch stores its rows in the order given. The date 1234 appears twice, as
  // receive time and as phone date.
  EXPECT_EQ(*Get(db_->GetByFilename("dated.jpg")), (BackedUpFile{1, "dated.jpg", "dated.jpg", 1234, 3, 0, 1234, 0}));
  auto undated = *Get(db_->GetByFilename("undated.mp4"));
  EXPECT_GT(undated.ReceivedAt, 1'600'000'000);
  EXPECT_EQ(undated.OriginalDateAdded, undated.ReceivedAt);
  EXPECT_EQ(undated.DurationMs, 4500);
  EXPECT_EQ(Get(db_->SHA256("undated.mp4")), Hash('b'));
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 2) << "the insert triggers emptied the hash-count cache";
}

// One refused row in the middle of a batch stores none of it; stored one by one, as the
// re-sync then does, only that row fails and the row it collided with stays as it was.
TEST_F(DBTest, ResyncBatchWithARefusedRowStoresNothingAndOneByOneStoresTheRest) {
  Open();
  Get(db_->InsertWithSHA256("taken.jpg", "IMG_1.JPG", 10, 77, 500, 0, Hash('a')));
  int computed = 0;
  // The key never changes, so the computation runs again only if the data behind the cache has
  // changed. The counter makes those runs visible.
  auto stats = [&] {
    db_->CachedAlbumStats([] { return base::Result<std::string>("k"); }, [&] {
      ++computed;
      return AlbumStatsResult{};
    });
  };
  // Fills the cache and brings the counter to 1. The check after the failed batch relies on a
  // stored result being there.
  stats();
  // The taken name stands between two good rows, so a batch that kept its work up to the failure
  // would leave a.jpg behind, and one that skipped the failure would leave b.jpg too.
  const std::vector<ResyncInsert> rows = {
      {"a.jpg", "a.jpg", 1, 100, 0, Hash('b')},
      {"taken.jpg", "taken.jpg", 2, 200, 0, Hash('c')},
      {"b.jpg", "b.jpg", 3, 300, 0, Hash('d')},
  };

  auto batch = db_->InsertResyncBatch(rows);
  ASSERT_FALSE(batch);
  EXPECT_THAT(batch.error().message(), HasSubstr("UNIQUE"));
  std::vector<std::string> names;
  for (const auto& f : Get(db_->ListAll())) names.push_back(f.Filename);
  EXPECT_THAT(names, ElementsAre("taken.jpg"));
  stats();
  // The triggers write in the same transaction as the rows, so the rollback also takes back what
  // the insert of a.jpg did to the cache.
  EXPECT_EQ(computed, 1) << "the rolled-back rows left the statistics cache alone";

  std::vector<bool> stored;
  for (const auto& r : rows) {
    stored.push_back(db_->InsertResyncWithSHA256(r.Filename, r.OriginalName, r.SizeBytes, r.Date, r.DurationMs,
                                                 r.SHA256).has_value());
  }
  EXPECT_THAT(stored, ElementsAre(true, false, true));
  EXPECT_EQ(Get(db_->GetByFilename("taken.jpg"))->OriginalName, "IMG_1.JPG");
  EXPECT_EQ(Get(db_->SHA256("taken.jpg")), Hash('a'));
  EXPECT_EQ(Get(db_->GetByFilename("b.jpg"))->ReceivedAt, 300);
  stats();
  // Two rows were stored, yet the figures are computed only once more, because the work is done at
  // the next read and not at each insert.
  EXPECT_EQ(computed, 2);
}

// A broken statistics trigger fails the batch's first row; the batch is retried whole once
// the statistics objects are discarded, as every other row write is.
TEST_F(DBTest, ResyncBatchSurvivesDamagedStatistics) {
  Open();
  // Creates the triggers, so that dropping the state table next leaves them pointing at a table
  // that is gone.
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), 0);
  Sql("DROP TABLE album_stats_state");
  base::SetLogCapture(true);
  EXPECT_OK(db_->InsertResyncBatch(std::vector<ResyncInsert>{{"a.jpg", "a.jpg", 1, 100, 0, ""},
                                                             {"b.jpg", "b.jpg", 2, 200, 0, ""}}));
  EXPECT_THAT(base::TakeLogCapture(), HasSubstr("Tolvo DB: discarded invalid album statistics cache: "));
  base::SetLogCapture(false);
  // Both rows are present, so the retry started again from the first row and did not resume after
  // the failed one.
  EXPECT_EQ(Get(db_->ListAll()).size(), 2u);
}

TEST_F(DBTest, ListingLimits) {
  Open();
  // 1200 rows exceed the 1000 that ListForSync returns at most, and the 150 favorites below exceed
  // the 100 of ListFavorites, so each limit is visible in the result sizes.
  BulkRows(1200);
  ASSERT_OK(Raw().InTx([&](sqlite::Conn& c) -> base::Status {
    for (int i = 0; i < 150; ++i) {
      auto r = c.Exec("INSERT INTO favorites VALUES ('default', ?, ?)", "f" + std::to_string(i) + ".jpg", i);
      if (!r) return base::Fail(r.error());
    }
    return {};
  }));
  struct Case {
    const char* call;
    int limit;
    int offset;
    size_t want;
  };
  // ListForSync gives 1000 for a limit of 0 and for 5000. List reads 0 and negative limits as 100
  // but does not cut 5000 down, so all 1200 rows come back. Offsets run off the end quietly: 1200
  // - 1195 leaves 5 rows and 150 - 140 leaves 10.
  const Case cases[] = {
      {"ListForSync", 0, 0, 1000},     {"ListForSync", 5000, 0, 1000}, {"ListForSync", 7, 0, 7},
      {"List", 0, 0, 100},             {"List", -3, 0, 100},           {"List", 5000, 0, 1200},
      {"List", 10, 1195, 5},           {"ListFavorites", 500, 0, 100}, {"ListFavorites", 0, 0, 100},
      {"ListFavorites", 20, 140, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.call << "(" << c.limit << ", " << c.offset << ")");
    std::string call = c.call;
    // ListForSync takes no offset, so that field is unused in its cases. A call name that matches
    // neither comparison ends up at ListFavorites.
    size_t got = call == "ListForSync" ? Get(db_->ListForSync(c.limit)).size()
                 : call == "List"      ? Get(db_->List(c.limit, c.offset)).size()
                                       : Get(db_->ListFavorites(c.limit, c.offset)).size();
    EXPECT_EQ(got, c.want);
  }
}

// A row without a phone date sorts by its receive time, so a fresh re-sync row with a
// newer receive time than every phone date comes first.
TEST_F(DBTest, NewestFirstFallsBackToReceivedAt) {
  Open();
  // The sort keys are 100 for old.jpg, 500 for mid.jpg, and the receive times 800 and 700 for the
  // two rows whose phone date is 0 or NULL. Sorting downwards gives nodate, null, mid, old,
  // although old.jpg was received last.
  Sql("INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, original_date_added) VALUES "
      "('old.jpg','o',9000,1,100), ('mid.jpg','m',1,1,500), ('nodate.jpg','n',800,1,0), ('null.jpg','x',700,1,NULL)");
  std::vector<std::string> names;
  for (const auto& f : Get(db_->ListAll())) names.push_back(f.Filename);
  EXPECT_THAT(names, ElementsAre("nodate.jpg", "null.jpg", "mid.jpg", "old.jpg"));
  // Takes the highest receive time, whatever the listing order: 9000 belongs to old.jpg, which is
  // listed last.
  EXPECT_EQ(Get(db_->GetLastReceivedAt()), 9000);
  auto map = Get(db_->ListAllAsMap());
  EXPECT_EQ(map.size(), 4u);
  // A NULL phone date is read as 0, so callers see a single form of "no date".
  EXPECT_EQ(map.at("null.jpg").OriginalDateAdded, 0);
  std::vector<int64_t> ids;
  for (const auto& r : Get(db_->ListAllFileRefs())) ids.push_back(r.ID);
  // The references come in id order, not newest first as in ListAll.
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4));
}

TEST_F(DBTest, HashIsFilledOnceAndReplacedOnlyByRepair) {
  Open();
  auto id = Get(db_->InsertWithSHA256("a.jpg", "A", 1, 5, 0, 0, ""));
  ASSERT_OK(db_->SetMissingSHA256("a.jpg", Hash('1')));
  // Setting a hash that is already there succeeds and changes nothing, so a caller learns from the
  // return value only that no error occurred.
  ASSERT_OK(db_->SetMissingSHA256("a.jpg", Hash('2')));
  EXPECT_EQ(Get(db_->SHA256("a.jpg")), Hash('1'));

  // The id exists but belongs to a.jpg. A repair needs id and filename to match the same row,
  // which keeps a stale request from overwriting another file's data.
  auto wrong = db_->UpdateRepairedFile(id, "b.jpg", "B", 2, 6, 7, 8, Hash('3'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "repair target changed or no longer exists");
  EXPECT_EQ(Get(db_->SHA256("a.jpg")), Hash('1'));

  auto received = Get(db_->GetByID(id))->ReceivedAt;
  ASSERT_OK(db_->UpdateRepairedFile(id, "a.jpg", "B", 2, 6, 7, 8, Hash('3')));
  // The repair replaces name, size, media id, phone date and duration (2, 6, 7, 8) but keeps the
  // original receive time.
  EXPECT_EQ(*Get(db_->GetByID(id)), (BackedUpFile{id, "a.jpg", "B", received, 2, 6, 7, 8}));
  EXPECT_EQ(Get(db_->SHA256("a.jpg")), Hash('3'));

  // An unknown filename is an error here, while a known file without a hash gives an empty string.
  // Callers can tell the two apart.
  auto none = db_->SHA256("gone.jpg");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(sqlite::kErrNoRows));
}

TEST_F(DBTest, LookupsFindNothingWithoutError) {
  Open();
  Get(db_->InsertWithSHA256("first.jpg", "x", 1, 42, 0, 0, ""));
  Get(db_->InsertWithSHA256("second.jpg", "x", 1, 42, 0, 0, ""));
  // Both rows carry media id 42, since that column is not unique, and the row inserted later is
  // returned.
  EXPECT_EQ(Get(db_->GetByMediaID(42))->Filename, "second.jpg");
  EXPECT_FALSE(Get(db_->GetByMediaID(43)));
  EXPECT_FALSE(Get(db_->GetByFilename("nope")));
  EXPECT_FALSE(Get(db_->GetByID(99)));
  EXPECT_TRUE(Get(db_->ExistsByFilename("first.jpg")));
  EXPECT_FALSE(Get(db_->ExistsByFilename("nope")));
}

// Two rows of one (name, size): the newer carries a phone date and wins over the older.
TEST_F(DBTest, DuplicatesPreferThePhoneDateThenTheOldestRow) {
  Open();
  // In IMG.JPG with size 10, a2 has the phone date and is kept, so a1 and a3 are reported. The
  // B.JPG pair has no dates, so the older b1 stays and b2 is reported. c1 has another size and is
  // no duplicate, and the e rows show that empty names are not grouped.
  Sql("INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, original_date_added) VALUES "
      "('a1.jpg','IMG.JPG',1,10,0), ('a2.jpg','IMG.JPG',2,10,900), ('a3.jpg','IMG.JPG',3,10,0),"
      "('b1.jpg','B.JPG',1,10,0), ('b2.jpg','B.JPG',2,10,0),"
      "('c1.jpg','IMG.JPG',1,11,0),"
      "('e1.jpg','',1,10,0), ('e2.jpg','',1,10,0)");
  std::vector<std::string> names;
  for (const auto& f : Get(db_->FindDuplicatesByOriginalName())) names.push_back(f.Filename);
  EXPECT_THAT(names, ElementsAre("a1.jpg", "a3.jpg", "b2.jpg"));
}

TEST_F(DBTest, CountsByName) {
  Open();
  // For the hash count, c.txt has no hash, d.webm has 63 digits, f.png has 64 characters but ends
  // in a non-hex g, and the names of e and g\h contain a path separator. That leaves a.jpg and
  // B.MOV.
  Sql("INSERT INTO backed_up_files (filename, original_name, received_at, size_bytes, sha256) VALUES "
      "('a.jpg','',1,10,'" + Hash('a') + "'), ('B.MOV','',1,20,'" + Hash('F') + "'), ('c.txt','',1,30,''),"
      "('d.webm','',1,40,'" + std::string(63, 'a') + "'), ('sub/e.jpg','',1,50,'" + Hash('b') + "'),"
      "('f.png','',1,60,'" + std::string(63, 'a') + "g'), ('g\\h.jpg','',1,70,'" + Hash('c') + "')");
  // B.MOV and d.webm count as videos, so the extension is compared without regard to case. Photos
  // are the other five rows, c.txt among them.
  EXPECT_EQ(Get(db_->CountVideos()), 2);
  EXPECT_EQ(Get(db_->CountPhotos()), 5);
  EXPECT_EQ(Get(db_->TotalSizeBytes()), 280);
  EXPECT_EQ(Get(db_->DirectSHA256Count()), 2);  // a.jpg and the upper-case B.MOV
}

TEST_F(DBTest, DeletesLeaveFavorites) {
  Open();
  auto id = Get(db_->InsertWithSHA256("a.jpg", "x", 1, 0, 0, 0, ""));
  Get(db_->InsertWithSHA256("b.jpg", "x", 1, 0, 0, 0, ""));
  Get(db_->InsertWithSHA256("c.jpg", "x", 1, 0, 0, 0, ""));
  // The favorite refers to its file by name only, so it is still listed after DeleteAll has
  // removed the file row.
  ASSERT_OK(db_->InsertFavorite("default", "c.jpg"));
  ASSERT_OK(db_->DeleteByID(id));
  ASSERT_OK(db_->DeleteByFilename("b.jpg"));
  EXPECT_EQ(Get(db_->ListAll()).size(), 1u);
  ASSERT_OK(db_->DeleteAll());
  EXPECT_THAT(Get(db_->ListAll()), IsEmpty());
  EXPECT_EQ(Get(db_->ListFavorites(10, 0)).size(), 1u);
}

TEST_F(DBTest, FavoriteMarkedAgainMovesToTop) {
  Open();
  // a.jpg starts below b.jpg, with time 1 against 2. Marking it again stamps the current time on
  // its row and adds no second one, so the list still has two entries.
  Sql("INSERT INTO favorites VALUES ('default','a.jpg',1), ('trip','b.jpg',2)");
  ASSERT_OK(db_->InsertFavorite("default", "a.jpg"));
  auto favs = Get(db_->ListFavorites(10, 0));
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs[0].Filename, "a.jpg");
  EXPECT_GT(favs[0].AddedAt, 2);
  ASSERT_OK(db_->DeleteFavorite("trip", "b.jpg"));
  // Deleting a favorite that is already gone counts as success.
  ASSERT_OK(db_->DeleteFavorite("trip", "b.jpg"));
  EXPECT_EQ(Get(db_->ListFavorites(10, 0)).size(), 1u);
}

TEST_F(DBTest, ImportStatsBelongToOneSource) {
  Open();
  EXPECT_FALSE(db_->ReadAlbumImportStats("/src"));
  ASSERT_OK(db_->SaveAlbumImportStats("/src", {3, 300}));
  EXPECT_EQ(db_->ReadAlbumImportStats("/src"), (AlbumImportStats{3, 300}));
  // The source is compared as exact text, so a trailing slash makes it a different source.
  EXPECT_FALSE(db_->ReadAlbumImportStats("/src/"));
  // Figures are held for one source at a time: saving those for /other makes the ones for /src
  // unavailable.
  ASSERT_OK(db_->SaveAlbumImportStats("/other", {4, 400}));
  EXPECT_FALSE(db_->ReadAlbumImportStats("/src"));
  EXPECT_EQ(db_->ReadAlbumImportStats("/other"), (AlbumImportStats{4, 400}));
  // A negative total cannot be a real figure, so the reader answers as if nothing had been saved.
  Sql("UPDATE album_import_stats SET total_bytes = -1");
  EXPECT_FALSE(db_->ReadAlbumImportStats("/other"));
  EXPECT_EQ(base::Marshal(AlbumImportStatsJSON({4, 400})), R"({"count":4,"bytes":400})");
}

// ---- sharing between threads and holders

TEST_F(DBTest, ClosedByOneHolderAnswersErrorsToTheOther) {
  Open();
  // Both pointers share one DB object. Closing through either closes it for both, while the object
  // itself stays alive for the other holder.
  std::shared_ptr<DB> other = db_;
  Get(other->InsertWithSHA256("a.jpg", "x", 1, 0, 0, 0, ""));
  ASSERT_OK(db_->Close());

  // Generic because the calls return results of different types. It asks for the specific closed
  // error, so a failure of another kind does not pass.
  auto closed = [](const auto& r) { return !r && r.error().Is(sqlite::kErrDBClosed); };
  EXPECT_TRUE(closed(other->ListAll()));
  EXPECT_TRUE(closed(other->InsertWithSHA256("b.jpg", "x", 1, 0, 0, 0, "")));
  EXPECT_TRUE(closed(other->DeleteAll()));
  EXPECT_TRUE(closed(other->InsertFavorite("default", "a.jpg")));
  EXPECT_TRUE(closed(other->InvalidateAlbumStats()));
  EXPECT_TRUE(closed(other->CachedDirectSHA256Count()));
  EXPECT_FALSE(other->ReadAlbumImportStats("/src"));
  // The statistics fall back to the computation, which sees the closed handle too.
  auto r = other->CachedAlbumStats([] { return base::Result<std::string>("k"); },
                                   [&] {
                                     AlbumStatsResult out;
                                     if (auto n = other->TotalSizeBytes(); !n) out.error = n.error();
                                     return out;
                                   });
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(sqlite::kErrDBClosed));
  // A second Close succeeds, which TearDown also depends on when it closes db_ again.
  EXPECT_OK(other->Close());
}

// Writers and readers at once: no "database is locked", every row lands.
TEST_F(DBTest, ConcurrentInsertsAndReads) {
  Open();
  constexpr int kWriters = 4, kRows = 40, kReaders = 4;
  // The threads only count failures, and the test checks the total once after all of them have
  // been joined.
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, because the loop variable changes while the thread
    // is running.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        std::string name = "w" + std::to_string(w) + "_" + std::to_string(i) + ".jpg";
        // All rows share one hash, so the final count of 160 shows that rows are counted and not
        // distinct hashes.
        if (!db_->InsertWithSHA256(name, name, i, i, i, 0, Hash('a'))) ++failures;
        if (i % 10 == 0 && !db_->InsertFavorite("default", name)) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (writing) {
        if (!db_->ListForSync(50) || !db_->CountPhotos() || !db_->CachedDirectSHA256Count()) ++failures;
        auto s = db_->CachedAlbumStats([] { return base::Result<std::string>("k"); },
                                       [&] {
                                         AlbumStatsResult out;
                                         // A failed read becomes -1, which the check after the
                                         // call counts as a failure, since a real total is never
                                         // negative here.
                                         out.stats.TotalSizeBytes = db_->TotalSizeBytes().value_or(-1);
                                         return out;
                                       });
        if (s.error || s.stats.TotalSizeBytes < 0) ++failures;
      }
    });
  }
  // The order matters: readers loop until the flag falls, so joining them first would never
  // return, and clearing the flag before the writers end would cut the overlap short.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Get(db_->ListAll()).size(), size_t{kWriters * kRows});
  EXPECT_EQ(Get(db_->CachedDirectSHA256Count()), kWriters * kRows);
}

// ---- read-only opener

TEST_F(DBTest, ReadOnlyOpenNeverWrites) {
  Open();
  Get(db_->InsertWithSHA256("a.jpg", "x", 1, 0, 0, 0, ""));
  fs::create_directories(dir_ / "with blank");
  // Copying the one file is enough because the insert is committed and the database uses a
  // rollback journal, which leaves no committed pages in a separate file. The blank in the folder
  // name checks that the opener passes such a path on correctly.
  fs::copy_file(DBPath(), dir_ / "with blank" / "t.db");

  auto ro = OpenReadOnlySQLite((dir_ / "with blank" / "t.db").string());
  ASSERT_OK(ro);
  EXPECT_EQ(Get((*ro)->QueryValue<int64_t>("SELECT COUNT(*) FROM backed_up_files")), 1);
  auto write = (*ro)->Exec("DELETE FROM backed_up_files");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message(), HasSubstr("readonly"));
  EXPECT_OK((*ro)->Close());

  auto missing = dir_ / "missing.db";
  auto gone = OpenReadOnlySQLite(missing.string());
  // SQLite may report a missing file when opening or only at the first query. Either is accepted,
  // as long as no file is created.
  if (gone) {
    EXPECT_FALSE((*gone)->QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master"));
  } else {
    EXPECT_THAT(gone.error().message(), HasSubstr("unable to open"));
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tolvo::db::testing
