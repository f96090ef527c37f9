/*
 * Checks that counting a model's stored rows by path only reads: an absent file or one without the
 * embeddings table counts as 0, while a file that isn't a database is an error. The fixture owns a
 * temporary folder and fills the store with raw SQL.
 */
#include "vectordb/count.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "sqlite/db.h"
#include "testutil/tempdir.h"
#include "vectordb/paths.h"
#include "vectordb/schema.h"

namespace tolvo::vectordb {
namespace {

constexpr const char* kModel = "clip-vit-b32-quantized-v1";

class ReadCountTest : public ::testing::Test {
 protected:
  std::string path() const { return DBPath(dir_.path(), kModel); }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void makeDB(const std::string& sql, bool schema) {
    auto db = sqlite::DB::Open(path());
    ASSERT_TRUE(db);
    if (schema) {
      ASSERT_TRUE((*db)->With([](sqlite::Conn& c) { return CreateSchema(c); }));
    }
    ASSERT_TRUE((*db)->Exec(sql));
    ASSERT_TRUE((*db)->Close());
  }
  testutil::TempDir dir_;
};

TEST_F(ReadCountTest, MissingFileIsZeroAndCreatesNothing) {
  auto n = ReadCount(dir_.path(), kModel);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ReadCountTest, StoreWithoutEmbeddingsTableIsZeroAndUnchanged) {
  makeDB("CREATE TABLE other (x INTEGER)", false);
  const std::string before = testutil::ReadAll(path());
  auto n = ReadCount(dir_.path(), kModel);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(testutil::ReadAll(path()), before);
  // One entry means the read left no journal or other side file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ReadCountTest, CountsRows) {
  // Each blob is one little-endian float32: bytes 00 00 80 3f are 1.0.
  makeDB("INSERT INTO embeddings VALUES ('a.jpg', 1, x'0000803f', 1), ('b.jpg', 2, x'0000803f', 1),"
         " ('c.mp4', 3, x'0000803f', 1)",
         true);
  auto n = ReadCount(dir_.path(), kModel);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  // Another model's store is another file.
  auto other = ReadCount(dir_.path(), "siglip2-large-patch16-256");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0);
}

TEST_F(ReadCountTest, DamagedFileIsAnError) {
  // No SQLite header, so this must not pass for an empty store's 0.
  testutil::WriteAll(path(), std::string(4096, 'x'));
  EXPECT_FALSE(ReadCount(dir_.path(), kModel));
}

}  // namespace
}  // namespace tolvo::vectordb
