/*
 * Checks how an uploaded file gets into an album without damaging what is there. The bytes are
 * first staged under a reserved name and checked against their SHA-256; a commit then gives the
 * staged file its final name and a database row, while a repair swaps it for an existing file. The
 * tests share a fixture with one temporary album and its database, and Record stages the bytes
 * that a commit or repair consumes. To force late failures they change rows or plant triggers over
 * a second connection, or delete files, and then check that disk and database still agree. The
 * last tests cover hashing that can be stopped and the filling in of missing hashes.
 */
#include "app/media/upload_integrity.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "app/media/resync_helpers.h"
#include "base/paths.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::WriteAll;

// Returns the digest as lower-case hex, the form the database is expected to hold.
std::string Sha(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, then the low half: the byte 0xaf becomes "af".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Delivers data in chunks of at most `chunk` bytes; with failAt set, the read that reaches
// that offset delivers its bytes together with an error.
Reader StringReader(std::string data, size_t chunk = 7, std::optional<size_t> failAt = std::nullopt) {
  // The offset is shared through a pointer, so copies of the reader continue at the same place. It
  // also lets the lambda, whose captured values are const, move it forward.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, failAt, pos](std::span<char> buf) -> ReadChunk {
    size_t n = std::min({chunk, buf.size(), data.size() - *pos});
    // With chunk 4 and failAt 10 the reads deliver 4, 4 and 2 bytes, the last 2 together with the
    // error.
    if (failAt && *pos + n >= *failAt) {
      n = *failAt - *pos;
      std::copy_n(data.data() + *pos, n, buf.data());
      *pos += n;
      return ReadChunk{n, false, base::Fail("unexpected EOF")};
    }
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    // The end is flagged along with the last bytes, not by an extra empty read; empty data ends on
    // the first call.
    return ReadChunk{n, *pos == data.size(), {}};
  };
}

// Entries of dir whose names begin with prefix.
int CountPrefixed(const std::string& dir, std::string_view prefix) {
  int n = 0;
  // starts_with returns a bool, which adds 1 for a match and 0 otherwise.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

// Runs SQL over a connection of its own, to change rows or add triggers behind the back of the
// open database. A failed ASSERT in here leaves only this function; the calling test goes on.
void Exec(const std::string& dbPath, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before it is freed, and the handle is closed before the check that may
  // return early.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::New(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    database = *opened;
  }
  void TearDown() override { (void)database->Close(); }

  // Stages data and returns the staged path.
  std::string Stage(const std::string& data) {
    // gtest's ASSERT macros need a void function, so a failure is only recorded here and the path
    // is returned all the same.
    auto staged = stageVerifiedUpload(dir.path(), StringReader(data), Sha(data));
    EXPECT_TRUE(staged.status) << staged.status.error().message();
    return staged.path;
  }
  // Each call stages a new file, and its size and checksum are taken from data. Tests that need a
  // record that does not fit change a field afterwards.
  UploadRecord Record(const std::string& data, const std::string& name, int64_t mediaID) {
    return UploadRecord{dir.path(), Stage(data), name, "IMG_1.jpg", static_cast<int64_t>(data.size()),
                        mediaID, 1700000000, 0, Sha(data)};
  }
  // Looks for both kinds of temporary file: staged uploads and originals that a repair set aside.
  // A test whose record was refused deletes the staged file first, as that remains the caller's.
  void NoLeftovers() {
    EXPECT_EQ(CountPrefixed(dir.path(), kUploadStagePrefix), 0);
    EXPECT_EQ(CountPrefixed(dir.path(), kRepairAsidePrefix), 0);
  }

  testutil::TempDir dir;
  std::shared_ptr<db::DB> database;
};

TEST(NormalizeUploadSHA256, AcceptsExactly64HexDigits) {
  const std::string good(64, 'a');
  struct Case {
    std::string in;
    // Nothing is trimmed or stripped: spaces around a good checksum make it invalid, and "0x" with
    // 62 digits has the right length but x is no hex digit.
    bool ok;
  } cases[] = {
      {std::string(32, 'A') + std::string(32, 'f'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"0x" + std::string(62, 'a'), false},
      {" " + good + " ", false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = normalizeUploadSHA256(c.in);
    // Must be an ASSERT, since the lines below read the value or the error depending on c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      // Upper case is lowered: 32 times A and 32 times f come back as 32 times a and 32 times f.
      EXPECT_EQ(*got, std::string(64, 'a').replace(32, 32, std::string(32, 'f')));
    } else {
      EXPECT_EQ(got.error().message(), "a 64-character sha256 checksum is required; update the mobile app if needed");
    }
  }
}

TEST_F(UploadTest, StagingKeepsAVerifiedDurableFileThatIsNeverMedia) {
  // 3145733 bytes are no multiple of the 100000-byte chunk, so a body of many reads ends on a
  // short one.
  const std::string body(3 * 1024 * 1024 + 5, 'x');
  auto staged = stageVerifiedUpload(dir.path(), StringReader(body, 100000), Sha(body));
  ASSERT_TRUE(staged.status);
  EXPECT_EQ(staged.bytes, static_cast<int64_t>(body.size()));
  const std::string name = base::BaseName(staged.path);
  ASSERT_TRUE(name.starts_with(kUploadStagePrefix));
  // A suffix of letters and digits cannot bring in an extension such as .jpg, so a re-sync that
  // runs during an upload does not list the staged file as a photo.
  EXPECT_TRUE(std::all_of(name.begin() + kUploadStagePrefix.size(), name.end(), ::isalnum)) << name;
  EXPECT_FALSE(isResyncMediaFile(name));
  EXPECT_EQ(ReadAll(staged.path), body);
  struct stat st{};
  ASSERT_EQ(::stat(staged.path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UploadTest, StagingFailuresLeaveNoStagedFile) {
  const std::string body = "the phone's photo bytes";
  auto mismatch = stageVerifiedUpload(dir.path(), StringReader(body), Sha("other bytes"));
  ASSERT_FALSE(mismatch.status);
  EXPECT_TRUE(mismatch.status.error().Is(errUploadSHA256Mismatch));
  // The path is empty after a failure, so the caller has nothing to delete.
  EXPECT_TRUE(mismatch.path.empty());

  auto aborted = stageVerifiedUpload(dir.path(), StringReader(body, 4, 10), Sha(body));
  ASSERT_FALSE(aborted.status);
  EXPECT_EQ(aborted.status.error().message(), "unexpected EOF");
  // Reads of 4, 4 and 2 bytes: those that arrive together with the error are counted too.
  EXPECT_EQ(aborted.bytes, 10);

  auto missing = stageVerifiedUpload(dir / "absent", StringReader(body), Sha(body));
  EXPECT_FALSE(missing.status);
  NoLeftovers();
}

TEST_F(UploadTest, CommitStoresUnderTheNewNameWithItsRow) {
  auto rec = Record("new photo", "IMG_1_17.jpg", 0);
  auto got = commitVerifiedUpload(*database, rec);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->duplicate);
  EXPECT_EQ(got->fileName, "IMG_1_17.jpg");
  EXPECT_EQ(ReadAll(dir / "IMG_1_17.jpg"), "new photo");
  EXPECT_EQ(*database->SHA256("IMG_1_17.jpg"), Sha("new photo"));
  // A successful commit uses up the staged file, so the caller has nothing to clean up.
  NoLeftovers();
}

TEST_F(UploadTest, CommitNeverReplacesAnExistingEntry) {
  WriteAll(dir / "taken.jpg", "precious");
  auto rec = Record("intruder", "taken.jpg", 0);
  auto got = commitVerifiedUpload(*database, rec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "upload destination already exists or cannot be checked: taken.jpg");
  EXPECT_EQ(ReadAll(dir / "taken.jpg"), "precious");
  // The lookup itself succeeds and finds nothing: the refused commit added no row for the file it
  // left alone.
  EXPECT_EQ(*database->GetByFilename("taken.jpg"), std::nullopt);
}

TEST_F(UploadTest, TwoCommitsToOneNameStoreExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round) + ".jpg";
    // Both bodies are staged before the threads start, so only the commits compete for the name.
    UploadRecord recs[2] = {Record("first body", name, 0), Record("second body", name, 0)};
    std::atomic<int> stored{0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        if (commitVerifiedUpload(*database, recs[i])) ++stored;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(stored.load(), 1);
    const std::string content = ReadAll(dir / name);
    EXPECT_TRUE(content == "first body" || content == "second body");
    // The row must describe the bytes that won. A row from one upload beside the file of the other
    // would fail here.
    EXPECT_EQ(*database->SHA256(name), Sha(content));
    // The winner's staged file is already gone; fs::remove returns false for a missing file and
    // does not throw.
    for (auto& r : recs) fs::remove(r.stagedPath);
  }
}

TEST_F(UploadTest, KnownMediaIdIsADuplicateOnlyWithTheSameBytes) {
  auto first = commitVerifiedUpload(*database, Record("same bytes", "a.jpg", 42));
  ASSERT_TRUE(first);
  // With the stored hash emptied, the row cannot prove what the file holds, so the commit has to
  // read a.jpg itself. It also fills in the hash, as checked further down.
  Exec(database->Path(), "UPDATE backed_up_files SET sha256 = '' WHERE filename = 'a.jpg'");

  auto again = Record("same bytes", "a_2.jpg", 42);
  auto dup = commitVerifiedUpload(*database, again);
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->id, first->id);
  EXPECT_EQ(dup->fileName, "a.jpg");
  EXPECT_FALSE(fs::exists(dir / "a_2.jpg"));
  EXPECT_TRUE(fs::exists(again.stagedPath));  // the caller's to delete
  EXPECT_EQ(*database->SHA256("a.jpg"), Sha("same bytes"));

  auto other = Record("other bytes", "a_3.jpg", 42);
  auto wrongSize = Record("same bytes", "a_4.jpg", 42);
  // Same bytes and checksum, but a size that is off by one: this alone is enough to refuse the
  // duplicate.
  wrongSize.size += 1;
  for (const auto& rec : {other, wrongSize}) {
    auto got = commitVerifiedUpload(*database, rec);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errExistingBackupMismatch));
    EXPECT_FALSE(fs::exists(dir / rec.fileName));
  }
  WriteAll(dir / "a.jpg", "changed after");  // the stored hash no longer matches the disk
  // The upload now equals the file on disk, but the row still has the hash of "same bytes". File
  // and row must both match before the phone is told that its photo is already stored.
  auto changed = commitVerifiedUpload(*database, Record("changed after", "a_5.jpg", 42));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(errExistingBackupMismatch));
  fs::remove(dir / "a.jpg");
  // The reverse case: the row's hash matches the upload, but a row without its file does not count
  // as a backup.
  auto missing = commitVerifiedUpload(*database, Record("same bytes", "a_6.jpg", 42));  // stored file gone
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errExistingBackupMismatch));
}

TEST_F(UploadTest, FailedInsertRemovesTheFileAgain) {
  // The trigger makes every insert fail, which happens once the file already has its final name.
  // The commit must then delete it, or the album would hold a photo without a row.
  Exec(database->Path(),
       "CREATE TRIGGER refuse BEFORE INSERT ON backed_up_files BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto got = commitVerifiedUpload(*database, Record("body", "b.jpg", 0));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("insert refused"), std::string::npos) << got.error().message();
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
  NoLeftovers();
}

TEST_F(UploadTest, UnsafeNamesAreRefusedForCommitAndRepair) {
  // Explicit lengths keep the NUL inside the first name. The ID of 7 below is valid for a repair,
  // so the refusal is due to the name; an ID of 0 is tried separately after the loop.
  for (std::string name : {std::string("a\0b.jpg", 7), std::string("a\nb.jpg"), std::string("a\x7f.jpg"),
                           std::string("sub/x.jpg"), std::string("..\\x.jpg"), std::string("."), std::string(".."),
                           std::string(""), std::string("x.jpg."), std::string("x:y.jpg"), std::string("tolvo.db"),
                           std::string("notes.txt")}) {
    auto rec = Record("body", name, 7);
    EXPECT_TRUE(repairVerifiedUpload(*database, rec).error().Is(errRepairTargetInvalid)) << name;
    // Repair also refuses names that may be fine as plain directory entries, so commit is held
    // only to those that isSafeEntryName rejects.
    if (!isSafeEntryName(name)) {
      rec.mediaID = 0;
      EXPECT_FALSE(commitVerifiedUpload(*database, rec)) << name;
    }
    fs::remove(rec.stagedPath);
  }
  auto zeroID = Record("body", "ok.jpg", 0);
  EXPECT_TRUE(repairVerifiedUpload(*database, zeroID).error().Is(errRepairTargetInvalid));
  fs::remove(zeroID.stagedPath);
  NoLeftovers();
  // A default-constructed directory_iterator marks the end, so the distance counts every entry.
  // This also catches stray files whose names NoLeftovers does not look for.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // tolvo.db
}

TEST_F(UploadTest, RepairReplacesInPlace) {
  ASSERT_TRUE(commitVerifiedUpload(*database, Record("damaged", "r.jpg", 9)));
  const int64_t id = database->GetByFilename("r.jpg")->value().ID;
  auto got = repairVerifiedUpload(*database, Record("healthy", "r.jpg", 9));
  ASSERT_TRUE(got) << got.error().message();
  // The row is updated, not replaced, so its ID stays the same.
  EXPECT_EQ(*got, id);
  EXPECT_EQ(ReadAll(dir / "r.jpg"), "healthy");
  EXPECT_EQ(*database->SHA256("r.jpg"), Sha("healthy"));
  NoLeftovers();

  // Without a row or a file to replace, a repair stores the upload as new and returns the ID of
  // the new row.
  auto placed = repairVerifiedUpload(*database, Record("fresh", "gone.jpg", 10));  // neither row nor file
  ASSERT_TRUE(placed);
  EXPECT_EQ(ReadAll(dir / "gone.jpg"), "fresh");
  EXPECT_EQ(database->GetByFilename("gone.jpg")->value().ID, *placed);
}

TEST_F(UploadTest, RepairRollsBackFullyAfterTheSetAside) {
  ASSERT_TRUE(commitVerifiedUpload(*database, Record("old", "v.jpg", 5)));
  // The whole row is kept for comparison, so a rollback that loses any compared field is noticed.
  const auto before = database->GetByFilename("v.jpg")->value();

  // The staged file vanished: its rename fails after the old file was set aside.
  auto lost = Record("new", "v.jpg", 5);
  fs::remove(lost.stagedPath);
  EXPECT_FALSE(repairVerifiedUpload(*database, lost));
  EXPECT_EQ(ReadAll(dir / "v.jpg"), "old");
  EXPECT_EQ(database->GetByFilename("v.jpg")->value(), before);
  NoLeftovers();

  // The row vanished meanwhile: the update fails after the new copy was placed.
  Exec(database->Path(), "CREATE TRIGGER vanish BEFORE UPDATE ON backed_up_files BEGIN DELETE FROM backed_up_files "
                         "WHERE id = OLD.id; SELECT RAISE(IGNORE); END");
  auto rec = Record("new", "v.jpg", 5);
  // RAISE(IGNORE) drops the update without an SQL error, so the statement succeeds but changes no
  // row. The repair must notice that, take away the new copy and move the old file back.
  auto got = repairVerifiedUpload(*database, rec);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("repair target changed or no longer exists"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(ReadAll(dir / "v.jpg"), "old");
  NoLeftovers();
  fs::remove(rec.stagedPath);
}

TEST_F(UploadTest, RepairOfAFolderIsRefused) {
  fs::create_directory(dir / "d.jpg");
  // The name d.jpg passes as media, so the refusal comes from what is on disk: a folder is never
  // set aside for an upload.
  auto rec = Record("new", "d.jpg", 3);
  EXPECT_TRUE(repairVerifiedUpload(*database, rec).error().Is(errRepairTargetInvalid));
  EXPECT_TRUE(fs::is_directory(dir / "d.jpg"));
  fs::remove(rec.stagedPath);
  NoLeftovers();
}

TEST(StoppableHash, HonoursStopAndReportsReadErrors) {
  const std::string data(600000, 'q');
  auto whole = readerSHA256Until(StringReader(data, 262144), {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, Sha(data));

  EXPECT_TRUE(readerSHA256Until(StringReader(data), [] { return true; }).error().Is(errCanceled));
  int polls = 0;
  // In chunks of 262144 bytes the data takes three reads (262144, 262144 and 75712), and the third
  // poll asks to stop. A count of exactly 3 shows that nothing polls again after that.
  auto late = readerSHA256Until(StringReader(data, 262144), [&] { return ++polls > 2; });
  EXPECT_TRUE(late.error().Is(errCanceled));
  EXPECT_EQ(polls, 3);
  // The fifth read of 1000 bytes reaches offset 5000 and fails; the reader's own message is passed
  // on.
  EXPECT_EQ(readerSHA256Until(StringReader(data, 1000, 5000), {}).error().message(), "unexpected EOF");
}

TEST_F(UploadTest, BackfillFillsOnlyAMissingHash) {
  WriteAll(dir / "f.jpg", "file bytes");
  ASSERT_TRUE(database->InsertResyncWithSHA256("f.jpg", "f.jpg", 10, 0, 0, ""));
  EXPECT_TRUE(backfillResyncSHA256Until(*database, dir.path(), "f.jpg", [] { return true; }).error().Is(errCanceled));
  // A cancelled run leaves the hash empty, not partial, so the next call can still fill it in.
  EXPECT_EQ(*database->SHA256("f.jpg"), "");
  ASSERT_TRUE(backfillResyncSHA256Until(*database, dir.path(), "f.jpg", {}));
  EXPECT_EQ(*database->SHA256("f.jpg"), Sha("file bytes"));
  fs::remove(dir / "f.jpg");  // a hashed row reads no file
  EXPECT_TRUE(backfillResyncSHA256Until(*database, dir.path(), "f.jpg", [] { return false; }));
}

}  // namespace
}  // namespace tolvo::app::media
