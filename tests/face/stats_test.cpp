/*
 * Checks the face and cluster counts read from an album's database for one model. Each test
 * prepares the album folder, closes any database it wrote, calls ReadStats and compares the
 * figures and the optional error. A missing file or table counts as zero without an error, while a
 * file that isn't a database reports one. Several tests also look at the folder afterwards,
 * because reading must not create anything in it.
 */
#include "face/stats.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "face/facedb_schema.h"
#include "face/paths.h"
#include "sqlite/db.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

constexpr const char* kModel = "insightface-buffalo-sc-mbf-v1";

// Every entry of dir, so a test can tell that a read left nothing behind.
std::set<std::string> listing(const std::string& dir) {
  // A set makes two listings comparable, as directory_iterator gives its entries in no fixed
  // order.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ReadStatsTest : public ::testing::Test {
 protected:
  // Creates the model's face database with sql run on it.
  void makeDB(const std::string& sql) {
    // The path comes from DBPath, the same name ReadStats is expected to look for. Closing before
    // the read means the figures come from a finished file.
    auto db = sqlite::DB::Open(DBPath(dir_.path(), kModel));
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
    ASSERT_TRUE((*db)->Close());
  }
  void makeFullDB(const std::string& rows) {
    auto db = sqlite::DB::Open(DBPath(dir_.path(), kModel));
    ASSERT_TRUE(db);
    // The current schema is created first, so rows holds just INSERT statements, unlike the SQL
    // for makeDB, which brings its own tables.
    ASSERT_TRUE((*db)->With([](sqlite::Conn& c) { return CreateSchema(c); }));
    ASSERT_TRUE((*db)->Exec(rows));
    ASSERT_TRUE((*db)->Close());
  }
  testutil::TempDir dir_;
};

TEST_F(ReadStatsTest, MissingFileIsZeroAndCreatesNothing) {
  auto s = ReadStats(dir_.path(), kModel);
  EXPECT_EQ(s.faces, 0);
  EXPECT_EQ(s.visibleClusters, 0);
  EXPECT_FALSE(s.error.has_value());
  // Opening a SQLite file in its usual mode would create it, so an empty folder shows that the
  // read didn't do that.
  EXPECT_TRUE(listing(dir_.path()).empty());
}

// Each schema lacks one thing the cluster count needs. The faces are still counted where their
// table exists, and the clusters fall to 0 instead of the whole read failing.
TEST_F(ReadStatsTest, OlderOrPartialDatabasesReadAsFewerFigures) {
  struct Case {
    const char* name;
    const char* sql;
    int64_t faces;
  };
  const Case cases[] = {
      {"no face table", "CREATE TABLE other (x INTEGER);", 0},
      {"no quality_score",
       "CREATE TABLE face_embeddings (id INTEGER PRIMARY KEY, cluster_id INTEGER);"
       "CREATE TABLE face_clusters (id INTEGER PRIMARY KEY);"
       "INSERT INTO face_clusters VALUES (1);"
       "INSERT INTO face_embeddings VALUES (1, 1), (2, 1);",
       2},
      {"no cluster_id",
       "CREATE TABLE face_embeddings (id INTEGER PRIMARY KEY, quality_score REAL);"
       "CREATE TABLE face_clusters (id INTEGER PRIMARY KEY);"
       "INSERT INTO face_clusters VALUES (1);"
       "INSERT INTO face_embeddings VALUES (1, 50), (2, 50), (3, 50);",
       3},
      {"no cluster table",
       "CREATE TABLE face_embeddings (id INTEGER PRIMARY KEY, cluster_id INTEGER, quality_score REAL);"
       "INSERT INTO face_embeddings VALUES (1, 1, 50);",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the database of the case before must go, or CREATE TABLE
    // would meet existing tables. On the first pass there is nothing to remove, which is no error.
    std::filesystem::remove(DBPath(dir_.path(), kModel));
    makeDB(c.sql);
    auto s = ReadStats(dir_.path(), kModel);
    EXPECT_FALSE(s.error.has_value()) << s.error->message();
    EXPECT_EQ(s.faces, c.faces);
    EXPECT_EQ(s.visibleClusters, 0);
  }
}

TEST_F(ReadStatsTest, CountsOnlyClustersWithAPresentableFace) {
  // Cluster 1: one face at 9 and one at 3 (visible). Cluster 2: 7.9 and NULL (hidden).
  // Cluster 3: exactly the floor (visible). Cluster 4: no members. Face 6 is unclustered
  // and presentable, and face 7 points at a cluster row that does not exist: no person.
  makeFullDB(
      "INSERT INTO face_clusters (id, representative_face_id) VALUES (1, 1), (2, 3), (3, 5), (4, 1);"
      "INSERT INTO face_embeddings (id, source_filename, face_thumb_filename, embedding, cluster_id, quality_score) "
      "VALUES (1, 'a.jpg', 'all/a_face_0.jpg', x'00', 1, 9),"
      " (2, 'a.jpg', 'all/a_face_1.jpg', x'00', 1, 3),"
      " (3, 'b.jpg', 'all/b_face_0.jpg', x'00', 2, 7.9),"
      " (4, 'b.jpg', 'all/b_face_1.jpg', x'00', 2, NULL),"
      " (5, 'c.jpg', 'all/c_face_0.jpg', x'00', 3, 8.0),"
      " (6, 'd.jpg', 'all/d_face_0.jpg', x'00', NULL, 64),"
      " (7, 'e.jpg', 'all/e_face_0.jpg', x'00', 99, 64);");
  // Taken after the database is closed, so files that writing needed don't count as left by the
  // read.
  const auto before = listing(dir_.path());
  auto s = ReadStats(dir_.path(), kModel);
  EXPECT_FALSE(s.error.has_value());
  // Faces are counted whatever their cluster or score, so the unclustered face 6 and the stray
  // face 7 are included. The 2 below are clusters 1 and 3.
  EXPECT_EQ(s.faces, 7);
  EXPECT_EQ(s.visibleClusters, 2);
  // The read-only open leaves no journal or other file behind.
  EXPECT_EQ(listing(dir_.path()), before);
}

// The name faces.db carries no model ID. Its one face must not show up in the figures, and the
// read must not create the model's database from it either.
TEST_F(ReadStatsTest, LegacyDatabaseIsNeverRead) {
  auto db = sqlite::DB::Open(dir_ / "faces.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->With([](sqlite::Conn& c) { return CreateSchema(c); }));
  ASSERT_TRUE((*db)->Exec("INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding) "
                          "VALUES ('a.jpg', 'all/a_face_0.jpg', x'00')"));
  ASSERT_TRUE((*db)->Close());
  auto s = ReadStats(dir_.path(), kModel);
  EXPECT_EQ(s.faces, 0);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(DBPath(dir_.path(), kModel)));
}

TEST_F(ReadStatsTest, ADamagedFileIsAnError) {
  // A page of "x" lacks the header that SQLite files begin with, so the file exists but can't be
  // read. The counts must stay 0 beside the error.
  testutil::WriteAll(DBPath(dir_.path(), kModel), std::string(4096, 'x'));
  auto s = ReadStats(dir_.path(), kModel);
  EXPECT_TRUE(s.error.has_value());
  EXPECT_EQ(s.faces, 0);
  EXPECT_EQ(s.visibleClusters, 0);
}

}  // namespace
}  // namespace tolvo::face
