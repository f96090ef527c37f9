/*
 * Exercises the per-model vector stores that sit beside an album database in one folder. The
 * fixture opens an album in a temporary folder; tests write embeddings through store handles, then
 * check them through raw SQL, the count by path, or the functions that join a store with the
 * album. Rows are matched to media by filename, so a store may hold stale names that the album
 * lacks. Much of the file is about lifetime: reads must not create a store, and an empty store
 * file may be deleted only when no handle holds it.
 */
#include "vectordb/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "db/db.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"
#include "vectordb/count.h"
#include "vectordb/paths.h"

namespace tolvo::vectordb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCLIP = "clip-vit-b32-quantized-v1";
constexpr const char* kSigLIP = "siglip2-large-patch16-256";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto album = db::DB::New(dir_.path());
    ASSERT_TRUE(album) << album.error().message();
    album_ = *album;
  }
  // The pointer is still null if SetUp failed to open the album.
  void TearDown() override {
    if (album_) (void)album_->Close();
  }

  // A media row of the album; returns its id.
  int64_t AddFile(const std::string& name) {
    // The tests rely on two of these values later: the "orig-" prefix comes back as OriginalName
    // and 100 as SizeBytes.
    auto id = album_->InsertWithSHA256(name, "orig-" + name, 100, 0, 0, 0, "");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  std::string Path(const std::string& model = kCLIP) const { return DBPath(dir_.path(), model); }

  // Rows of the store as (filename, file_id, embedding bytes, scanned_at), read by path.
  struct RawRow {
    std::string filename;
    int64_t fileID;
    std::string blob;
    int64_t scannedAt;
  };
  std::vector<RawRow> RawRows(const std::string& model = kCLIP) {
    std::vector<RawRow> out;
    auto pool = sqlite::DB::Open(Path(model));
    // ASSERT can't be used in a function that returns a value, so a failed open is recorded and an
    // empty list returned.
    EXPECT_TRUE(pool);
    if (!pool) return out;
    EXPECT_OK((*pool)->Query("SELECT filename, file_id, embedding, scanned_at FROM embeddings ORDER BY filename",
                             [&](const sqlite::Row& r) {
                               out.push_back({r.Text(0), r.Int64(1), r.Bytes(2), r.Int64(3)});
                             }));
    (void)(*pool)->Close();
    return out;
  }

  // Declared before album_ so that it is destroyed after it: the folder outlives the album handle.
  testutil::TempDir dir_;
  std::shared_ptr<db::DB> album_;
};

TEST_F(StoreTest, OpenOfAMissingStoreFailsAndCreatesNothing) {
  EXPECT_FALSE(Exists(dir_.path(), kCLIP));
  auto store = Open(dir_.path(), kCLIP);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "vectordb: not found");
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(StoreTest, OpenOrCreateMakesTheSchemaAndOpenFindsIt) {
  auto created = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(created);
  EXPECT_EQ(created->ModelID(), kCLIP);
  EXPECT_EQ(testutil::Get(created->Count()), 0);
  ASSERT_OK(created->Close());
  ASSERT_OK(created->Close());  // a second close is a no-op
  EXPECT_TRUE(Exists(dir_.path(), kCLIP));
  auto opened = Open(dir_.path(), kCLIP);
  ASSERT_OK(opened);
  EXPECT_EQ(testutil::Get(opened->Count()), 0);
  // A handle that never opened a store must also close without error.
  VectorDB none;
  EXPECT_OK(none.Close());
}

TEST_F(StoreTest, WritingANameAgainReplacesItsRow) {
  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  // The clock is read in whole seconds, so a write in the same second gives an equal stamp; the
  // checks below therefore allow equality at both ends.
  const int64_t before = std::time(nullptr);
  ASSERT_OK(store->SetEmbedding("a.jpg", 1, std::vector<float>{1.0f, 2.0f}));
  ASSERT_OK(store->SetEmbedding("a.jpg", 7, std::vector<float>{-0.5f, 0.25f, 3.0f}));
  ASSERT_OK(store->SetEmbedding("b.jpg", 2, std::vector<float>{4.0f}));
  EXPECT_EQ(testutil::Get(store->Count()), 2);
  ASSERT_OK(store->Close());
  auto rows = RawRows();
  ASSERT_EQ(rows.size(), 2u);
  // Rows come sorted by filename, so the first is a.jpg. It must carry file_id 7 and three floats,
  // with nothing left of the first write's id 1 and two floats.
  EXPECT_EQ(rows[0].filename, "a.jpg");
  EXPECT_EQ(rows[0].fileID, 7);
  EXPECT_EQ(rows[0].blob, EncodeVector(std::vector<float>{-0.5f, 0.25f, 3.0f}));
  EXPECT_GE(rows[0].scannedAt, before);
  EXPECT_LE(rows[0].scannedAt, std::time(nullptr));
}

TEST_F(StoreTest, AnEmptyVectorIsRefusedAndNothingChanges) {
  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  ASSERT_OK(store->SetEmbedding("a.jpg", 1, std::vector<float>{1.0f}));
  // The name already has a row, so this also shows that a refused write doesn't clear or alter the
  // old one: file_id stays 1.
  auto st = store->SetEmbedding("a.jpg", 2, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "vectordb: empty embedding vector");
  ASSERT_OK(store->Close());
  auto rows = RawRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fileID, 1);
}

TEST(VectorCodec, LittleEndianFloat32WithTrailingBytesIgnored) {
  const std::string blob = EncodeVector(std::vector<float>{1.0f, -2.0f});
  // 1.0 is 0x3f800000 and -2.0 is 0xc0000000, stored low byte first. The explicit length 8 is
  // needed because the literal starts with a zero byte, where a plain C string would end.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
  // Ten bytes hold two whole floats; the two left over are dropped. Three bytes hold none, so the
  // result is empty.
  EXPECT_EQ(DecodeVector(blob + "\x01\x02"), (std::vector<float>{1.0f, -2.0f}));  // 10 bytes
  EXPECT_TRUE(DecodeVector("abc").empty());
}

TEST_F(StoreTest, DeleteFilenamesSkipsBlankNamesAndCountsOnlyRemovedRows) {
  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_OK(store->SetEmbedding(n, 1, std::vector<float>{1}));
  // The first two names are blank and skipped, " a.jpg\t" is trimmed and removes a row, "gone.jpg"
  // matches nothing, and "c.jpg" removes a row only the first time. That makes 2 removed, with
  // b.jpg left.
  const std::vector<std::string> names{"", "   ", " a.jpg\t", "gone.jpg", "c.jpg", "c.jpg"};
  EXPECT_EQ(testutil::Get(store->DeleteFilenames(names)), 2);
  EXPECT_EQ(testutil::Get(store->Count()), 1);
}

TEST_F(StoreTest, DeleteFromAllModelsCleansEveryStoreOfTheFolder) {
  // A folder without stores, or no folder at all, gives 0 rather than an error.
  EXPECT_EQ(testutil::Get(DeleteFilenamesFromAllModels(dir_.path(), std::vector<std::string>{"a.jpg"})), 0);
  EXPECT_EQ(testutil::Get(DeleteFilenamesFromAllModels(dir_ / "no-such-folder", std::vector<std::string>{"a"})), 0);
  for (const char* model : {kCLIP, kSigLIP}) {
    auto store = OpenOrCreate(dir_.path(), model);
    ASSERT_OK(store);
    ASSERT_OK(store->SetEmbedding("a.jpg", 1, std::vector<float>{1}));
    ASSERT_OK(store->SetEmbedding("b.jpg", 2, std::vector<float>{2}));
  }
  // The result sums over the stores: a.jpg goes once from each of the two, and x.jpg adds nothing.
  EXPECT_EQ(testutil::Get(DeleteFilenamesFromAllModels(dir_.path(), std::vector<std::string>{"a.jpg", "x.jpg"})), 2);
  for (const char* model : {kCLIP, kSigLIP}) {
    auto rows = RawRows(model);
    ASSERT_EQ(rows.size(), 1u) << model;
    EXPECT_EQ(rows[0].filename, "b.jpg");
  }
}

TEST(StoreFolders, AFolderWithPatternCharactersFindsItsStores) {
  testutil::TempDir dir;
  // Brackets, star and question mark are wildcards in glob patterns. The folder name must be taken
  // literally, or its store wouldn't be found and the count would be 0.
  const std::string folder = dir / "Trip [2024] *?";
  fs::create_directories(folder);
  auto store = OpenOrCreate(folder, kCLIP);
  ASSERT_OK(store);
  ASSERT_OK(store->SetEmbedding("a.jpg", 1, std::vector<float>{1}));
  ASSERT_OK(store->Close());
  EXPECT_EQ(testutil::Get(DeleteFilenamesFromAllModels(folder, std::vector<std::string>{"a.jpg"})), 1);
}

TEST_F(StoreTest, ListMissingRefsWithoutAStoreGivesAllRowsAndCreatesNothing) {
  const int64_t a = AddFile("a.jpg"), b = AddFile("b.jpg");
  auto missing = ListMissingRefs(dir_.path(), kCLIP, *album_);
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, (std::vector<db::FileRef>{{a, "a.jpg"}, {b, "b.jpg"}}));
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(StoreTest, ListMissingRefsLeavesOutStoredNamesInAlbumOrder) {
  const int64_t a = AddFile("a.jpg");
  const int64_t b = AddFile("b.jpg");
  const int64_t c = AddFile("c.jpg");
  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  ASSERT_OK(store->SetEmbedding("b.jpg", b, std::vector<float>{1}));
  // A stored name without a media row must neither show up in the result nor disturb it.
  ASSERT_OK(store->SetEmbedding("stale.jpg", 99, std::vector<float>{1}));
  ASSERT_OK(store->Close());
  auto missing = ListMissingRefs(dir_.path(), kCLIP, *album_);
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, (std::vector<db::FileRef>{{a, "a.jpg"}, {c, "c.jpg"}}));
}

TEST_F(StoreTest, ListEmbeddedForSearchJoinsMediaRowsAndSkipsStaleOnes) {
  auto none = ListEmbeddedForSearch(dir_.path(), kCLIP, *album_);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(Path()));

  const int64_t a = AddFile("a.jpg");
  AddFile("b.jpg");
  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  // The stored file_id deliberately differs from the media row's id, so the row can be found only
  // by its filename.
  ASSERT_OK(store->SetEmbedding("a.jpg", 12345, std::vector<float>{0.5f, -1.5f}));
  ASSERT_OK(store->SetEmbedding("removed.jpg", 2, std::vector<float>{1}));
  ASSERT_OK(store->Close());
  auto rows = ListEmbeddedForSearch(dir_.path(), kCLIP, *album_);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  const EmbeddedRow& row = (*rows)[0];
  EXPECT_EQ(row.ID, a);  // the media row's id, not the stored file_id
  EXPECT_EQ(row.Filename, "a.jpg");
  EXPECT_EQ(row.OriginalName, "orig-a.jpg");
  EXPECT_EQ(row.SizeBytes, 100);
  EXPECT_EQ(row.Embedding, (std::vector<float>{0.5f, -1.5f}));
}

// Complete needs a non-empty album and at least as many stored rows as media rows. With two media
// rows, 1 stored is incomplete, 2 is complete, and 3 is still complete because a stale name counts
// as embedded too.
TEST_F(StoreTest, IndexStatusCountsAgainstTheAlbumAndNeverCreatesAStore) {
  IndexStatus st = testutil::Get(IndexStatusFor(dir_.path(), kCLIP, *album_));
  EXPECT_EQ(st.Embedded, 0);
  EXPECT_EQ(st.Total, 0);
  EXPECT_FALSE(st.Complete);
  EXPECT_FALSE(fs::exists(Path()));

  // An empty store of an empty album is not complete either.
  ASSERT_OK(OpenOrCreate(dir_.path(), kCLIP));
  EXPECT_FALSE(testutil::Get(IndexStatusFor(dir_.path(), kCLIP, *album_)).Complete);

  AddFile("a.jpg");
  AddFile("b.jpg");
  st = testutil::Get(IndexStatusFor(dir_.path(), kSigLIP, *album_));
  EXPECT_EQ(st.Total, 2);
  EXPECT_FALSE(fs::exists(Path(kSigLIP)));

  auto store = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(store);
  ASSERT_OK(store->SetEmbedding("a.jpg", 1, std::vector<float>{1}));
  // The store handle stays open from here on, so the status must see rows written by a handle that
  // hasn't been closed.
  st = testutil::Get(IndexStatusFor(dir_.path(), kCLIP, *album_));
  EXPECT_EQ(st.Embedded, 1);
  EXPECT_FALSE(st.Complete);
  ASSERT_OK(store->SetEmbedding("b.jpg", 2, std::vector<float>{1}));
  EXPECT_TRUE(testutil::Get(IndexStatusFor(dir_.path(), kCLIP, *album_)).Complete);
  ASSERT_OK(store->SetEmbedding("stale.jpg", 3, std::vector<float>{1}));
  st = testutil::Get(IndexStatusFor(dir_.path(), kCLIP, *album_));
  EXPECT_EQ(st.Embedded, 3);
  EXPECT_TRUE(st.Complete);
}

TEST_F(StoreTest, RemoveEmptyFileKeepsAStoreWithRowsAndDeletesAnEmptyOne) {
  RemoveEmptyFile(dir_.path(), kCLIP);  // no store: nothing happens
  EXPECT_FALSE(fs::exists(Path()));

  auto full = OpenOrCreate(dir_.path(), kSigLIP);
  ASSERT_OK(full);
  ASSERT_OK(full->SetEmbedding("a.jpg", 1, std::vector<float>{1}));
  ASSERT_OK(full->Close());
  // The returned handle is a temporary that dies with this statement; otherwise its hold would
  // keep the file from being removed below.
  ASSERT_OK(OpenOrCreate(dir_.path(), kCLIP));  // made and closed at once

  base::SetLogCapture(true);
  RemoveEmptyFile(dir_.path(), kSigLIP);
  RemoveEmptyFile(dir_.path(), kCLIP);
  const std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_TRUE(fs::exists(Path(kSigLIP)));
  EXPECT_FALSE(fs::exists(Path(kCLIP)));
  // Only an actual removal is logged: the deleted store's path appears and the kept one's doesn't.
  EXPECT_NE(log.find("vectordb: removed empty " + Path(kCLIP)), std::string::npos) << log;
  EXPECT_EQ(log.find(Path(kSigLIP)), std::string::npos) << log;
}

// Linux deletes a file that is still open; a writer holding the store would go on writing
// into a deleted file and lose its rows. The store stays while any other handle has it.
TEST_F(StoreTest, RemoveEmptyFileKeepsAStoreThatAnotherHandleHasOpen) {
  auto writer = OpenOrCreate(dir_.path(), kCLIP);
  ASSERT_OK(writer);
  // Another spelling of the same folder is the same file.
  RemoveEmptyFile(dir_.path() + "/.", kCLIP);
  RemoveEmptyFile(dir_.path(), kCLIP);
  ASSERT_TRUE(fs::exists(Path()));
  ASSERT_OK(writer->SetEmbedding("a.jpg", 1, std::vector<float>{1}));
  // Counting by path proves that the writer's row went into the file still in the folder, not into
  // an unlinked one.
  EXPECT_EQ(testutil::Get(ReadCount(dir_.path(), kCLIP)), 1);
  // Emptied again, so that from here on only the open handles keep the file.
  ASSERT_OK(writer->DeleteFilenames(std::vector<std::string>{"a.jpg"}));

  auto other = Open(dir_.path(), kCLIP);
  ASSERT_OK(other);
  // Closing one of two handles must give up that handle's hold alone.
  ASSERT_OK(writer->Close());
  RemoveEmptyFile(dir_.path(), kCLIP);  // the second handle still holds it
  EXPECT_TRUE(fs::exists(Path()));
  ASSERT_OK(other->Close());
  RemoveEmptyFile(dir_.path(), kCLIP);
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(StoreTest, AHandleDestroyedWithoutCloseReleasesTheFile) {
  { ASSERT_OK(OpenOrCreate(dir_.path(), kCLIP)); }
  {
    auto moved = OpenOrCreate(dir_.path(), kCLIP);
    ASSERT_OK(moved);
    // The hold travels with the move. Both objects are alive during the removal attempt, so the
    // file stays; once the scope ends, neither may still count as a holder.
    VectorDB held = std::move(*moved);
    RemoveEmptyFile(dir_.path(), kCLIP);
    EXPECT_TRUE(fs::exists(Path()));
  }
  RemoveEmptyFile(dir_.path(), kCLIP);
  EXPECT_FALSE(fs::exists(Path()));
}

// Each round opens, writes, closes and tries to remove the store, so one thread's removal can fall
// between another's open and its first write. If that deleted the file, rows would be lost and the
// total would drop below 4 × 10 = 40.
TEST_F(StoreTest, WritersInSeveralThreadsAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto store = OpenOrCreate(dir_.path(), kCLIP);
        ASSERT_OK(store);
        // Thread and round number make each name unique; a repeated name would replace a row and
        // lower the count.
        ASSERT_OK(store->SetEmbedding(fmt::format("{}-{}.jpg", t, i), i, std::vector<float>{float(i)}));
        ASSERT_OK(store->Close());
        RemoveEmptyFile(dir_.path(), kCLIP);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(testutil::Get(ReadCount(dir_.path(), kCLIP)), 40);
}

}  // namespace
}  // namespace tolvo::vectordb
