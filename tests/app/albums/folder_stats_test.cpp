/*
 * Checks the album figures that memoryAlbumStats returns, using real SQLite files in temporary
 * folders. The figures come from the album database's rows, the face and embedding databases of
 * the active models, and a listing of the media folder. They are stored as one JSON payload in
 * tolvo.db and reused while the key from albumStatsKey and the rows stay the same; the hash count
 * is taken separately. Several tests therefore add a media file as a probe: an unchanged
 * SourceFileCount means the payload was served, a higher one means the figures were computed
 * again.
 */
#include "app/albums/folder_stats.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "face/facedb_schema.h"
#include "face/paths.h"
#include "sqlite/db.h"
#include "testutil/tempdir.h"
#include "vectordb/paths.h"
#include "vectordb/schema.h"

namespace tolvo::app::albums {
namespace {

namespace fs = std::filesystem;

// The first and third ids are what fresh settings resolve to; choosing the families buffalo_l and
// siglip2 gives the other two. DBPath turns an id into a file path, so a wrong id here would make
// a test prepare a file that the statistics do not read.
constexpr const char* kMobileFaceNet = "insightface-buffalo-sc-mbf-v1";
constexpr const char* kBuffaloL = "insightface-buffalo-l-v1";
constexpr const char* kCLIP = "clip-vit-b32-quantized-v1";
constexpr const char* kSigLIP2 = "siglip2-large-patch16-256";
// Sixty-four characters, the length of a SHA-256 digest in hex. Different rows are given this same
// value, so a count that rises with each of them counts rows and not distinct hashes.
const std::string kHash(64, 'a');

// Sets a file's modification time to exactly sec.nsec.
void setMTime(const std::string& path, int64_t sec, int64_t nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. The nanoseconds matter because the stats key records them.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Creates (or extends) a SQLite file by running sql after schema on it.
void runSQL(const std::string& path, base::Status (*schema)(sqlite::Conn&), const std::string& sql) {
  // A failed ASSERT in this helper returns from the helper only, so the calling test carries on
  // and may report follow-up failures.
  auto db = sqlite::DB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->With([&](sqlite::Conn& c) { return schema(c); }));
  ASSERT_TRUE((*db)->Exec(sql)) << sql;
  // The handle is closed before the test goes on, so SQLite has finished with the file by the time
  // its size and modification time are stamped into a key.
  ASSERT_TRUE((*db)->Close());
}

// A face database with one visible person of two faces and one hidden face.
std::string facesSQL(int first) {
  // With first = 1, faces 1 and 2 from a.jpg belong to cluster 1, while face 3 from b.jpg has a
  // NULL cluster. The expected figures are therefore 3 faces but 1 unique face: a face without a
  // cluster counts as a face and not as a person.
  return fmt::format(
      "INSERT INTO face_clusters (id, representative_face_id) VALUES ({0}, {0});"
      "INSERT INTO face_embeddings (id, source_filename, face_thumb_filename, embedding, cluster_id, quality_score) "
      "VALUES ({0}, 'a.jpg', 'all/a_face_{0}.jpg', x'00', {0}, 20), ({1}, 'a.jpg', 'all/a_face_{1}.jpg', x'00', {0}, 1),"
      " ({2}, 'b.jpg', 'all/b_face_{2}.jpg', x'00', NULL, 2);",
      first, first + 1, first + 2);
}

class FolderStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_.loadStatus());
    // Capture starts before the database is opened, and what opening logs is taken and dropped at
    // the end of SetUp. A test that compares the log with an empty string then sees only what its
    // own calls wrote.
    base::SetLogCapture(true);
    auto d = db::DB::New(album_.path());
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    (void)base::TakeLogCapture();
  }
  void TearDown() override {
    // TearDown also runs after an assertion in SetUp has returned early, and db_ is still null
    // then.
    if (db_) (void)db_->Close();
    (void)base::TakeLogCapture();
    base::SetLogCapture(false);
  }

  // Leaving sha empty makes a row without a hash, the state that SetMissingSHA256 fills in later.
  void addRow(const std::string& name, int64_t size, const std::string& sha = "") {
    ASSERT_TRUE(db_->InsertResyncWithSHA256(name, name, size, 1700000000, 0, sha));
  }
  void addSourceFile(const std::string& name, size_t bytes = 1) {
    testutil::WriteAll(source_ / name, std::string(bytes, 'x'));
  }
  // Takes the cached route, so a call may store a payload or be answered from one. Tests of the
  // uncached figures call the read and count functions directly.
  db::AlbumStats stats() { return memoryAlbumStats(settings_, db_, album_.path(), source_.path()); }

  // The cached payload row of tolvo.db, read beside the DB's own handle.
  std::optional<std::string> storedPayload() {
    auto raw = sqlite::DB::Open(album_ / "tolvo.db");
    if (!raw) return std::nullopt;
    auto p = (*raw)->QueryValue<std::string>("SELECT payload FROM album_stats_cache WHERE id=1");
    (void)(*raw)->Close();
    // A missing row ends up here as well, which is how a test learns that nothing has been stored.
    if (!p) return std::nullopt;
    return *p;
  }

  testutil::TempDir config_;
  config::Settings settings_{config_.path()};
  testutil::TempDir album_;
  testutil::TempDir source_;
  std::shared_ptr<db::DB> db_;
};

// Kinds are told by extension, ignoring case and surrounding blanks: a.jpg and B.JPEG are the 2
// photos and " c.MP4 " the 1 video. Names holding a slash or a backslash are left out of both
// counts, as are those without a media extension.
TEST_F(FolderStatsTest, CountsRowsByKindWithBareNamesOnly) {
  addRow("a.jpg", 10);
  addRow("B.JPEG", 20);
  addRow(" c.MP4 ", 30);
  addRow("sub/d.jpg", 40);
  addRow("e\\f.mov", 50);
  addRow("notes.txt", 60);
  addRow("noext", 70);
  addRow("dir.d/x", 80);
  auto counts = directIndexedMediaStats(db_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->photos, 2);
  EXPECT_EQ(counts->videos, 1);
  auto s = stats();
  EXPECT_EQ(s.PhotoCount, 2);
  EXPECT_EQ(s.VideoCount, 1);
  // The size covers every row, also the ones in neither count: 10 + 20 + ... + 80 = 360.
  EXPECT_EQ(s.TotalSizeBytes, 360);

  auto none = directIndexedMediaStats(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "album database unavailable");
}

// The three files that count are a.jpg, b.MOV and the hidden .hidden.heic, with 3 + 5 + 2 = 10
// bytes. The 100-byte files would show up at once in the total if one of them slipped in;
// folder.jpg is a directory and is not descended into.
TEST_F(FolderStatsTest, ListsMediaFilesDirectlyInTheMediaFolder) {
  addSourceFile("a.jpg", 3);
  addSourceFile("b.MOV", 5);
  addSourceFile(".hidden.heic", 2);
  addSourceFile("tolvo.db", 100);
  addSourceFile(".source", 100);
  addSourceFile("notes.txt", 100);
  addSourceFile("odd.jpg\\name", 100);
  addSourceFile("folder.jpg/inner.jpg", 100);
  // The padded path shows that blanks around it are trimmed before the folder is opened.
  auto r = readSourceStats("  " + source_.path() + "\n");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.stats.SourceFileCount, 3);
  EXPECT_EQ(r.stats.SourcePhotoCount, 2);
  EXPECT_EQ(r.stats.SourceVideoCount, 1);
  EXPECT_EQ(r.stats.SourceSizeBytes, 10);
  // Only the Source fields are filled here; the row counts belong to the album database.
  EXPECT_EQ(r.stats.PhotoCount, 0);

  EXPECT_EQ(readSourceStats(" ").error->message(), "album source unavailable");
  const std::string gone = source_ / "gone";
  auto missing = readSourceStats(gone);
  EXPECT_EQ(missing.error->message(), "open " + gone + ": no such file or directory");
  EXPECT_EQ(missing.stats.SourceFileCount, 0);
}

TEST_F(FolderStatsTest, ServesTheStoredPayloadUntilARowChanges) {
  addRow("a.jpg", 10);
  addSourceFile("a.jpg");
  const auto first = stats();
  EXPECT_EQ(first.SourceFileCount, 1);
  EXPECT_EQ(first.CacheVersion, 1);
  EXPECT_GT(first.UpdatedAt, 0);

  // The media folder's content is not part of the key: a hit does not list it again.
  addSourceFile("b.jpg");
  // Compares the whole record, UpdatedAt included, so a recomputation with equal counts at a later
  // time would not pass for a hit.
  EXPECT_EQ(stats(), first);

  // The new row makes the stored payload stale, and the recomputation then also picks up the b.jpg
  // that the hit above did not see.
  addRow("b.jpg", 20);
  const auto third = stats();
  EXPECT_EQ(third.PhotoCount, 2);
  EXPECT_EQ(third.SourceFileCount, 2);
  EXPECT_EQ(base::TakeLogCapture(), "");
}

// No row changes in this test, so each rise of SourceFileCount can only come from the model id in
// the key having changed.
TEST_F(FolderStatsTest, SwitchingTheActiveModelsRecomputes) {
  addSourceFile("a.jpg");
  auto s = stats();
  EXPECT_EQ(s.FaceModelID, kMobileFaceNet);
  EXPECT_EQ(s.VectorModelID, kCLIP);

  addSourceFile("b.jpg");
  ASSERT_TRUE(settings_.SetActiveFaceFamily("buffalo_l"));
  s = stats();
  EXPECT_EQ(s.FaceModelID, kBuffaloL);
  EXPECT_EQ(s.SourceFileCount, 2);

  addSourceFile("c.jpg");
  ASSERT_TRUE(settings_.SetActiveAISearchFamily("siglip2"));
  s = stats();
  EXPECT_EQ(s.VectorModelID, kSigLIP2);
  EXPECT_EQ(s.SourceFileCount, 3);
}

TEST_F(FolderStatsTest, FaceAndEmbeddingFilesChangingRecomputes) {
  // Stores a payload while neither model file exists, so the creation of the face database has to
  // be noticed through the key.
  EXPECT_EQ(stats().FaceCount, 0);

  const std::string faceDB = face::DBPath(album_.path(), kMobileFaceNet);
  runSQL(faceDB, face::CreateSchema, facesSQL(1));
  auto s = stats();
  EXPECT_EQ(s.FaceCount, 3);
  EXPECT_EQ(s.UniqueFaceCount, 1);

  // Same size, another modification time: the key moves on and the folder is read again.
  addSourceFile("a.jpg");
  setMTime(faceDB, 1700000000, 5);
  EXPECT_EQ(stats().SourceFileCount, 1);

  runSQL(vectordb::DBPath(album_.path(), kCLIP), vectordb::CreateSchema,
         "INSERT INTO embeddings VALUES ('a.jpg', 1, x'00000000', 1), ('b.jpg', 2, x'00000000', 1)");
  s = stats();
  EXPECT_EQ(s.VectorCount, 2);
  EXPECT_EQ(s.FaceCount, 3);
}

// The key ends in four stamps, in this order: face database, its -wal file, embedding database,
// its -wal file. A stamp is the size in bytes, a colon and the modification time in nanoseconds,
// or the word missing.
TEST_F(FolderStatsTest, KeyNamesTheModelsAndStampsTheirFiles) {
  const std::string media = source_.path();
  auto key = albumStatsKey(settings_, album_.path(), media);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "1|" + media + "|insightface-buffalo-sc-mbf-v1|l2|0.8|0.45|clip-vit-b32-quantized-v1"
                  "|missing|missing|missing|missing");

  const std::string faceDB = face::DBPath(album_.path(), kMobileFaceNet);
  testutil::WriteAll(faceDB, "abc");
  setMTime(faceDB, 1700000000, 123456789);
  // SQLite can hold committed changes in the -wal file while the main file stays untouched, so
  // both need a stamp. Five bytes at 1 s and 0 ns become 5:1000000000.
  testutil::WriteAll(faceDB + "-wal", "12345");
  setMTime(faceDB + "-wal", 1, 0);
  ASSERT_TRUE(settings_.SetActiveAISearchFamily("siglip2"));
  const std::string store = vectordb::DBPath(album_.path(), kSigLIP2);
  // An empty file is stamped 0:2000000007, which keeps it apart from one that is missing.
  testutil::WriteAll(store + "-wal", "");
  setMTime(store + "-wal", 2, 7);
  key = albumStatsKey(settings_, album_.path(), media);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "1|" + media + "|insightface-buffalo-sc-mbf-v1|l2|0.8|0.45|siglip2-large-patch16-256"
                  "|3:1700000000123456789|5:1000000000|missing|0:2000000007");

  // Another face family changes the id, the metric and both thresholds, and its own database path
  // has no files yet, so the two face stamps return to missing.
  ASSERT_TRUE(settings_.SetActiveFaceFamily("buffalo_l"));
  key = albumStatsKey(settings_, album_.path(), media);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "1|" + media + "|insightface-buffalo-l-v1|cosine|0.36|0.35|siglip2-large-patch16-256"
                  "|missing|missing|missing|0:2000000007");

  // An album "folder" that is a file cannot be examined: the key fails.
  const std::string notDir = album_ / "plain";
  testutil::WriteAll(notDir, "x");
  // Only a file that does not exist is stamped as missing. Here the parent is a plain file, stat
  // fails for another reason, and that error is passed on with the path in it.
  auto bad = albumStatsKey(settings_, notDir, media);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stat " + face::DBPath(notDir, kBuffaloL) + ": not a directory");
}

TEST_F(FolderStatsTest, HashCountAlwaysComesFromTheHashCache) {
  addRow("a.jpg", 10, kHash);
  addRow("b.jpg", 10);
  // Has a hash but lies in a subfolder, so it is not counted and the first result is 1.
  addRow("sub/c.jpg", 10, kHash);
  auto first = stats();
  EXPECT_EQ(first.SHA256Count, 1);

  // A hash back-fill keeps the payload valid but recounts the hashes.
  addSourceFile("new.jpg");
  ASSERT_TRUE(db_->SetMissingSHA256("b.jpg", kHash));
  auto second = stats();
  EXPECT_EQ(second.SHA256Count, 2);
  EXPECT_EQ(second.SourceFileCount, first.SourceFileCount);
  EXPECT_EQ(second.UpdatedAt, first.UpdatedAt);

  // Whatever the payload says about hashes is never used.
  auto payload = storedPayload();
  ASSERT_TRUE(payload);
  auto raw = sqlite::DB::Open(album_ / "tolvo.db");
  ASSERT_TRUE(raw);
  std::string tampered = *payload;
  // The searched text is 16 characters long, the length given to replace. The payload holds 0
  // although two hashes exist, because the hash count is filled in after the payload is read or
  // stored.
  tampered.replace(tampered.find("\"sha256_count\":0"), 16, "\"sha256_count\":999");
  ASSERT_TRUE((*raw)->Exec("UPDATE album_stats_cache SET payload=? WHERE id=1", tampered));
  ASSERT_TRUE((*raw)->Close());
  EXPECT_EQ(stats().SHA256Count, 2);
  // A hit leaves the stored row as it is, so the altered text is still there.
  EXPECT_EQ(storedPayload(), tampered);
}

TEST_F(FolderStatsTest, PayloadIsTheRecordInKeyOrder) {
  addRow("a.jpg", 10, kHash);
  addRow("b.mp4", 25);
  addSourceFile("a.jpg", 4);
  runSQL(face::DBPath(album_.path(), kMobileFaceNet), face::CreateSchema, facesSQL(1));
  auto s = stats();
  auto payload = storedPayload();
  ASSERT_TRUE(payload);
  // Doubled braces are fmt's escapes for single ones; the only placeholder is updated_at, which
  // differs from run to run and is taken from the returned record. The text must match to the
  // byte, so reordering or renaming a field breaks this test.
  EXPECT_EQ(*payload, fmt::format(R"j({{"photo_count":1,"video_count":1,"total_size_bytes":35,)j"
                                  R"j("source_file_count":1,"source_photo_count":1,"source_video_count":0,)j"
                                  R"j("source_size_bytes":4,"face_count":3,"unique_face_count":1,"vector_count":0,)j"
                                  R"j("sha256_count":0,"face_model_id":"insightface-buffalo-sc-mbf-v1",)j"
                                  R"j("vector_model_id":"clip-vit-b32-quantized-v1","updated_at":{},"cache_version":1}})j",
                                  s.UpdatedAt));
  EXPECT_EQ(s.SHA256Count, 1);
}

TEST_F(FolderStatsTest, MissingSourceFolderIsComputedEveryTimeAndNeverStored) {
  addRow("a.jpg", 10);
  runSQL(face::DBPath(album_.path(), kMobileFaceNet), face::CreateSchema, facesSQL(1));
  const std::string gone = source_ / "moved-away";
  const std::string line = "album statistics " + album_.path() + " (not cached): open " + gone +
                           ": no such file or directory\n";
  // The second pass must log the line again, which it would not do if the first had left a payload
  // behind. The row and face figures are still correct, and UpdatedAt stays 0 as the mark of a
  // result that was not stored.
  for (int i = 0; i < 2; ++i) {
    auto s = memoryAlbumStats(settings_, db_, album_.path(), gone);
    EXPECT_EQ(s.PhotoCount, 1);
    EXPECT_EQ(s.FaceCount, 3);
    EXPECT_EQ(s.SourceFileCount, 0);
    EXPECT_EQ(s.UpdatedAt, 0);
    std::string log = base::TakeLogCapture();
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_FALSE(storedPayload().has_value());
}

TEST_F(FolderStatsTest, RefreshRecomputesOnceOnItsFirstCall) {
  addSourceFile("a.jpg");
  EXPECT_EQ(stats().SourceFileCount, 1);
  // Creating the callback computes nothing yet: b.jpg is added afterwards and is still counted by
  // the first call. c.jpg comes after that call and stays uncounted.
  auto done = refreshMemoryAlbumStatsAfter(settings_, db_, album_.path(), source_.path());
  addSourceFile("b.jpg");
  done();
  addSourceFile("c.jpg");
  done();
  // The first call stored the figures of its moment; the second did nothing.
  EXPECT_EQ(stats().SourceFileCount, 2);
  EXPECT_EQ(base::TakeLogCapture(), "");
}

TEST_F(FolderStatsTest, NoDatabaseGivesZerosAndANoOpRefresh) {
  addSourceFile("a.jpg");
  // Without a database even the media folder is not reported, although it holds a file.
  EXPECT_EQ(memoryAlbumStats(settings_, nullptr, album_.path(), source_.path()), db::AlbumStats{});
  auto done = refreshMemoryAlbumStatsAfter(settings_, nullptr, album_.path(), source_.path());
  done();
  done();
}

TEST_F(FolderStatsTest, UncachedFaceAndVectorFiguresOfTheActiveModels) {
  auto faces = readFaceStats(settings_, album_.path());
  EXPECT_EQ(faces.faces, 0);
  EXPECT_FALSE(faces.error.has_value());
  EXPECT_EQ(countVectorRows(settings_, album_.path()), 0);
  EXPECT_EQ(*readVectorStats(settings_, album_.path()), 0);
  // Reading must not create the files it looks for. An empty database left behind would also
  // change the stamps in the key from missing to a size and time.
  EXPECT_FALSE(fs::exists(face::DBPath(album_.path(), kMobileFaceNet)));
  EXPECT_FALSE(fs::exists(vectordb::DBPath(album_.path(), kCLIP)));

  runSQL(face::DBPath(album_.path(), kMobileFaceNet), face::CreateSchema, facesSQL(1));
  runSQL(vectordb::DBPath(album_.path(), kCLIP), vectordb::CreateSchema,
         "INSERT INTO embeddings VALUES ('a.jpg', 1, x'00000000', 1)");
  auto counts = countFaceStats(settings_, album_.path());
  EXPECT_EQ(counts.faces, 3);
  EXPECT_EQ(counts.persons, 1);
  EXPECT_EQ(countVectorRows(settings_, album_.path()), 1);

  // Another active model reads another file, here none.
  ASSERT_TRUE(settings_.SetActiveFaceFamily("buffalo_l"));
  ASSERT_TRUE(settings_.SetActiveAISearchFamily("siglip2"));
  EXPECT_EQ(countFaceStats(settings_, album_.path()).faces, 0);
  EXPECT_EQ(countVectorRows(settings_, album_.path()), 0);

  // A damaged store is an error for the reader and 0 for the counter.
  testutil::WriteAll(vectordb::DBPath(album_.path(), kSigLIP2), std::string(4096, 'x'));
  EXPECT_FALSE(readVectorStats(settings_, album_.path()));
  EXPECT_EQ(countVectorRows(settings_, album_.path()), 0);
}

}  // namespace
}  // namespace tolvo::app::albums
