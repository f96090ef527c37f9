/*
 * Checks the file's layout on disk and how opening the registry brings older files up to date. The
 * tests write a file by hand where needed, open the registry once so that it creates or migrates
 * the schema, then read the result through a plain handle. They also cover repeated opening, a
 * migration step that fails half-way, files that cannot be opened, and the separate file of the
 * semantic registry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace tolvo::albumsdb::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every row of the given query, columns as SQL literals joined by "|".
std::vector<std::string> Rows(sqlite::DB& raw, const std::string& sql) {
  std::vector<std::string> out;
  auto st = raw.Query(sql, [&](const sqlite::Row& r) {
    std::string line;
    // NULL comes out as empty text, as in "0|id|TEXT|0||1", where the column has no default.
    for (int i = 0; i < r.ColumnCount(); ++i) line += (i ? "|" : "") + r.Text(i);
    out.push_back(line);
  });
  // Reports the failure without stopping, so the caller goes on with the rows read so far.
  if (!st) ADD_FAILURE() << st.error().message();
  return out;
}

// The whole file: schema objects and every row of both tables, rowids included.
std::vector<std::string> Dump(sqlite::DB& raw) {
  // The stored SQL text is part of the dump, so a table or index that was declared anew in
  // different words would show up as a change.
  auto out = Rows(raw, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  for (auto& l : Rows(raw, "SELECT rowid, * FROM folders ORDER BY rowid")) out.push_back("folders " + l);
  for (auto& l : Rows(raw, "SELECT * FROM folder_members ORDER BY folder_id, sub_folder_id"))
    out.push_back("members " + l);
  return out;
}

std::vector<std::string> Indexes(sqlite::DB& raw) {
  // SQLite stores no SQL text for the indexes it creates itself for primary keys, so this
  // condition leaves just the declared ones.
  return Rows(raw, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
}

// The file as an earlier version left it: five columns of today missing, a non-unique
// full-path index, two rows of "/p/trip" and links to both of them.
constexpr const char* kOldSchema = R"(
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  full_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_albums_folders_name ON folders(name);
CREATE INDEX idx_albums_folders_full_path ON folders(full_path);
CREATE TABLE folder_members (
  folder_id TEXT NOT NULL,
  sub_folder_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (folder_id, sub_folder_id),
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE,
  FOREIGN KEY (sub_folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE INDEX idx_albums_folder_members_sub ON folder_members(sub_folder_id);
INSERT INTO folders VALUES ('a0000001', 'trip', '/p/trip', 'Trip old', 100, 100);
INSERT INTO folders VALUES ('b0000001', 'photos', '/p/photos', 'Photos', 100, 100);
INSERT INTO folders VALUES ('c0000001', 'day1', '/p/trip/day1', 'Day 1', 100, 100);
INSERT INTO folders VALUES ('a0000002', 'trip', '/p/trip', 'Trip', 200, 200);
INSERT INTO folder_members VALUES ('b0000001', 'a0000001', 5, 20);
INSERT INTO folder_members VALUES ('b0000001', 'a0000002', 8, 30);
INSERT INTO folder_members VALUES ('a0000001', 'c0000001', 9, 9);
INSERT INTO folder_members VALUES ('a0000001', 'a0000002', 9, 9);
INSERT INTO folder_members VALUES ('a0000002', 'a0000001', 9, 9);
)";

// Does not build on RegistryTest, whose SetUp opens the registry at once: here the old file has to
// be in place before the first opening.
class SchemaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (raw_) (void)raw_->Close();
  }
  std::string Path() const { return dir_ / kFoldersFileName; }
  // Relies on RawOpen creating the file. The handle is closed again so that the registry later
  // opens a finished file.
  void WriteOldFile(const std::string& script) {
    auto raw = RawOpen(Path());
    ASSERT_OK(raw->Exec(script));
    ASSERT_OK(raw->Close());
  }
  // Opens and closes the registry once.
  void OpenRegistry() {
    auto db = DB::New(dir_.path());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_OK((*db)->Close());
  }
  // Opened on first use and then kept, so it may stay open while a test opens the registry again.
  sqlite::DB& Raw() {
    if (!raw_) raw_ = RawOpen(Path());
    return *raw_;
  }

  testutil::TempDir dir_;
  std::shared_ptr<sqlite::DB> raw_;
};

TEST_F(SchemaTest, FreshFileHasTheDeclaredSchema) {
  OpenRegistry();
  // cid|name|type|notnull|dflt_value|pk
  EXPECT_THAT(Rows(Raw(), "PRAGMA table_info(folders)"),
              ElementsAre("0|id|TEXT|0||1", "1|name|TEXT|1||0", "2|full_path|TEXT|1||0", "3|display_name|TEXT|1||0",
                          "4|created_by|TEXT|1|'desktop'|0", "5|origin_display_name|TEXT|1|''|0",
                          "6|size_bytes|INTEGER|1|0|0", "7|media_info|TEXT|1|''|0", "8|state|TEXT|1|'active'|0",
                          "9|created_at|INTEGER|1||0", "10|updated_at|INTEGER|1||0"));
  EXPECT_THAT(Rows(Raw(), "PRAGMA table_info(folder_members)"),
              ElementsAre("0|folder_id|TEXT|1||1", "1|sub_folder_id|TEXT|1||2", "2|created_at|INTEGER|1||0",
                          "3|updated_at|INTEGER|1||0"));
  // from|table|to|on_update|on_delete
  EXPECT_THAT(Rows(Raw(), "SELECT \"from\", \"table\", \"to\", on_update, on_delete "
                          "FROM pragma_foreign_key_list('folder_members') ORDER BY \"from\""),
              ElementsAre("folder_id|folders|id|NO ACTION|CASCADE", "sub_folder_id|folders|id|NO ACTION|CASCADE"));
  EXPECT_THAT(Indexes(Raw()), ElementsAre("idx_albums_folder_members_sub|folder_members",
                                          "idx_albums_folders_full_path_unique|folders",
                                          "idx_albums_folders_name|folders"));
  // Origin 'c' stands for indexes made by CREATE INDEX, which leaves out the one behind the
  // primary key.
  EXPECT_THAT(Rows(Raw(), "SELECT name, \"unique\" FROM pragma_index_list('folders') WHERE origin = 'c' ORDER BY name"),
              ElementsAre("idx_albums_folders_full_path_unique|1", "idx_albums_folders_name|0"));
  EXPECT_THAT(Rows(Raw(), "PRAGMA journal_mode"), ElementsAre("wal"));
  // This setting belongs to a connection and is not stored in the file, so the 0 is that of the
  // plain handle: deletes made through it do not cascade.
  EXPECT_THAT(Rows(Raw(), "PRAGMA foreign_keys"), ElementsAre("0"));
}

TEST_F(SchemaTest, OldFileWithDuplicateFullPathsMigratesOnceAndStaysPut) {
  WriteOldFile(kOldSchema);
  OpenRegistry();

  // SQLite appends added columns at the end, so a migrated table has another column order than a
  // fresh one. That is why the queries below name their columns.
  EXPECT_THAT(*Raw().TableColumns("folders"),
              ElementsAre("id", "name", "full_path", "display_name", "created_at", "updated_at", "size_bytes",
                          "media_info", "state", "created_by", "origin_display_name"));
  // The old non-unique index on full_path must be gone, with the unique one in its place.
  EXPECT_THAT(Indexes(Raw()), ElementsAre("idx_albums_folder_members_sub|folder_members",
                                          "idx_albums_folders_full_path_unique|folders",
                                          "idx_albums_folders_name|folders"));
  // The newer "/p/trip" row stays with blanks filled; the older one's links moved to it,
  // the two links between the pair became self-links and went, and the two links from
  // "photos" merged with the earliest creation and the latest update.
  EXPECT_THAT(Rows(Raw(), "SELECT id, name, full_path, display_name, created_at, updated_at, size_bytes, media_info, "
                          "state, created_by, origin_display_name FROM folders ORDER BY full_path"),
              ElementsAre("b0000001|photos|/p/photos|Photos|100|100|0||active|desktop|Photos",
                          "a0000002|trip|/p/trip|Trip|200|200|0||active|desktop|Trip",
                          "c0000001|day1|/p/trip/day1|Day 1|100|100|0||active|desktop|Day 1"));
  // Five links shrink to two. The stamps (5, 20) and (8, 30) of the two "photos" links merge into
  // 5 and 30, and the link to day1 now starts at a0000002 with its own stamps unchanged.
  EXPECT_THAT(Rows(Raw(), "SELECT * FROM folder_members ORDER BY folder_id, sub_folder_id"),
              ElementsAre("a0000002|c0000001|9|9", "b0000001|a0000002|5|30"));

  // Opening a migrated file again must change nothing, neither schema text nor row values nor
  // rowids.
  auto once = Dump(Raw());
  OpenRegistry();
  EXPECT_THAT(Dump(Raw()), ElementsAreArray(once));
}

TEST_F(SchemaTest, BlankValuesAreFilledAndSelfLinksDropped) {
  // This file already has some of the newer columns but lacks size_bytes and media_info, so adding
  // columns and filling blanks are tested together. Row x holds blank or empty values, row y holds
  // real ones that must not be overwritten.
  WriteOldFile(
      "CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, full_path TEXT NOT NULL, "
      "display_name TEXT NOT NULL, created_by TEXT NOT NULL DEFAULT 'desktop', "
      "origin_display_name TEXT NOT NULL DEFAULT '', state TEXT NOT NULL DEFAULT 'active', "
      "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE folder_members (folder_id TEXT NOT NULL, sub_folder_id TEXT NOT NULL, "
      "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (folder_id, sub_folder_id));"
      "INSERT INTO folders VALUES ('x', 'a', '/a', 'Album A', '  ', ' ', '', 1, 1);"
      "INSERT INTO folders VALUES ('y', 'b', '/b', 'Album B', 'mobile', 'First B', 'deleted', 1, 1);"
      "INSERT INTO folder_members VALUES ('x', 'x', 1, 1);"
      "INSERT INTO folder_members VALUES ('y', 'x', 1, 1);");
  OpenRegistry();
  // For x, the blank origin is filled from the display name "Album A", and the other two blanks
  // get the column defaults. The deleted state of y survives.
  EXPECT_THAT(Rows(Raw(), "SELECT id, created_by, origin_display_name, state, size_bytes, media_info FROM folders "
                          "ORDER BY id"),
              ElementsAre("x|desktop|Album A|active|0|", "y|mobile|First B|deleted|0|"));
  // Only "x|x" goes. The link from y stays although y is a tombstone.
  EXPECT_THAT(Rows(Raw(), "SELECT folder_id, sub_folder_id FROM folder_members"), ElementsAre("y|x"));
}

// A de-duplication that fails part-way is rolled back whole: the links stay, the unique
// index cannot be made and the opening fails.
TEST_F(SchemaTest, FailedDeduplicationChangesNothingAndFailsTheOpen) {
  // The trigger aborts any delete of a link, which the clean-up of the two "/p/trip" rows needs,
  // so the work stops after it has begun.
  WriteOldFile(std::string(kOldSchema) +
               "CREATE TRIGGER keep_links BEFORE DELETE ON folder_members BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto db = DB::New(dir_.path());
  ASSERT_FALSE(db);
  // The text comes from making the unique index over the remaining duplicates, not from the
  // trigger's 'kept'.
  EXPECT_THAT(db.error().message(), ::testing::HasSubstr("UNIQUE constraint failed"));

  // Five links and four folders are exactly what the old schema script inserted.
  EXPECT_EQ(Rows(Raw(), "SELECT COUNT(*) FROM folder_members"), std::vector<std::string>{"5"});
  EXPECT_EQ(Rows(Raw(), "SELECT COUNT(*) FROM folders"), std::vector<std::string>{"4"});
}

TEST_F(SchemaTest, OpenFailures) {
  // The registry does not create a missing folder; the opening fails.
  auto missing = DB::New(dir_ / "no-such-folder");
  EXPECT_FALSE(missing);

  // 4096 bytes of x lack the header that SQLite expects at the start of a database file.
  testutil::WriteAll(Path(), std::string(4096, 'x'));
  auto garbage = DB::New(dir_.path());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "file is not a database");
}

TEST_F(SchemaTest, SemanticFileIsItsOwnFile) {
  auto db = DB::NewSemantic(dir_.path());
  ASSERT_TRUE(db) << db.error().message();
  // Leaves a recognisable row, so the check below proves that this registry wrote to the semantic
  // file.
  ASSERT_OK((*db)->UpsertFolder("a", "", "", "", 0, ""));
  ASSERT_OK((*db)->Close());
  auto raw = RawOpen(dir_ / kSemanticFoldersFileName);
  EXPECT_EQ(Rows(*raw, "SELECT name FROM folders"), std::vector<std::string>{"a"});
  // Uses its own handle above and not Raw(), which would open the plain registry's path, the very
  // file that must not exist here.
  EXPECT_FALSE(std::filesystem::exists(Path()));
  ASSERT_OK(raw->Close());
}

}  // namespace
}  // namespace tolvo::albumsdb::test
