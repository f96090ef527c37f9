// Storage faults met through the real server. A phone's media database found damaged on
// disk (overwritten with garbage, or cut short): that phone's routes answer with a clear
// error, the other phones go on as before, and nothing of the damaged phone is deleted or
// overwritten. A library on a full disk: an upload that does not fit is refused with a clear
// error and leaves nothing behind, and the next one that fits is stored.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "phone_fixture.h"
#include "testutil/small_disk.h"

namespace tolvo::app::server::testing {
namespace {

// Before any thread: the small disks of this program are its own.
const std::string& kMountsPrivate = testutil::PrivateMounts();

std::string jpeg(uint8_t shade) {
  imaging::Image img(48, 32);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : shade + i % 7);
  return imaging::EncodeJPEG(img, 85).value_or("");
}

// Every entry in a folder (names only, sorted), hidden ones included.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DamagedStorageTest : public PhoneServerTest {
 protected:
  std::string dbPath(const std::string& id) const { return phoneDir(id) + "/tolvo.db"; }

  // A media database of 300 rows, then cut after its first two pages: its schema reads,
  // its rows do not.
  void writeTruncatedDatabase(const std::string& id) {
    std::filesystem::create_directories(phoneDir(id));
    {
      auto db = db::DB::New(phoneDir(id)).value();
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(db->InsertWithSHA256(fmt::format("IMG_{:04}_with_a_long_stored_name.jpg", i), "IMG.jpg", 1000 + i,
                                         i + 1, 1700000000 + i, 0, std::string(64, 'a')));
      }
      ASSERT_TRUE(db->Close());
    }
    ASSERT_GT(std::filesystem::file_size(dbPath(id)), 8192u);
    std::filesystem::resize_file(dbPath(id), 8192);
  }

  // Drives the damaged phone through every route that needs its database, and checks that
  // each answers an error, that a healthy phone is served meanwhile, and that the damaged
  // phone's folder is left exactly as it was.
  void expectDamagedPhoneRefusedAndOthersServed() {
    const std::string before = testutil::ReadAll(dbPath("phone-1"));
    const auto folderBefore = entries(phoneDir("phone-1"));
    PhoneClient damaged = phone("phone-1"), healthy = phone("phone-2", "Galaxy");

    ASSERT_EQ(healthy.Upload(PhoneFile{.data = jpeg(10), .mediaId = 1}).status, 200);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The phone's storage cannot be opened: it is not available, and stays so.
      auto up = damaged.Upload(PhoneFile{.data = jpeg(90), .mediaId = 7});
      EXPECT_EQ(up.status, 500);
      EXPECT_EQ(up.body, "device not available\n");
      auto sync = damaged.Get("/sync");
      EXPECT_EQ(sync.status, 500);
      EXPECT_EQ(sync.body, "device not available\n");
      auto backedUp = damaged.Get("/backed_up?folder=default");
      EXPECT_EQ(backedUp.status, 404);
      EXPECT_EQ(backedUp.body, "device not found\n");
      EXPECT_EQ(damaged.Get("/health").status, 200);

      ASSERT_EQ(healthy.Upload(PhoneFile{.data = jpeg(20 + round), .mediaId = 2 + round}).status, 200);
      auto list = base::ParseJSON(healthy.Get("/sync").body);
      ASSERT_TRUE(list.has_value());
      EXPECT_EQ((*list)["items"].size(), static_cast<size_t>(2 + round));
    }
    EXPECT_EQ(testutil::ReadAll(dbPath("phone-1")), before) << "the damaged database was written to";
    EXPECT_EQ(entries(phoneDir("phone-1")), folderBefore) << "a file was left in or taken from the damaged phone's folder";
  }
};

TEST_F(DamagedStorageTest, ADatabaseOverwrittenWithGarbageRefusesOnlyItsPhone) {
  std::filesystem::create_directories(phoneDir("phone-1"));
  std::string garbage;
  for (int i = 0; i < 512; ++i) garbage += "not a database ";
  testutil::WriteAll(dbPath("phone-1"), garbage);
  testutil::WriteAll(phoneDir("phone-1") + "/IMG_0001_1700000000000000000.jpg", jpeg(5));
  expectDamagedPhoneRefusedAndOthersServed();
}

TEST_F(DamagedStorageTest, ATruncatedDatabaseRefusesOnlyItsPhone) {
  writeTruncatedDatabase("phone-1");
  testutil::WriteAll(phoneDir("phone-1") + "/IMG_0000_with_a_long_stored_name.jpg", jpeg(5));
  expectDamagedPhoneRefusedAndOthersServed();
}

class FullDiskTest : public PhoneServerTest {
 protected:
  FullDiskTest() : disk_(basePath(), 4 << 20) {}
  testutil::SmallDisk disk_;
};

TEST_F(FullDiskTest, AnUploadLargerThanTheFreeSpaceIsRefusedAndTheNextOneThatFitsIsStored) {
  if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
  PhoneClient p = phone("phone-1");
  const PhoneFile first{.fileName = "IMG_0001.jpg", .data = jpeg(40), .mediaId = 1};
  auto r = p.Upload(first);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string firstName = base::ParseJSON(r.body).value()["filename"];
  const auto rowsBefore = ctx("phone-1")->DB->ListAll().value();
  ASSERT_EQ(rowsBefore.size(), 1u);

  // The disk keeps 256 KiB free; the upload is 1 MiB.
  disk_.FillLeaving(basePath() + "/filler", 256 << 10);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const PhoneFile large{.fileName = "VID_0002.mp4", .data = big, .mediaId = 2};
  r = p.Upload(large);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("Upload not committed: ")) << r.body;
  EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")), std::vector<std::string>{firstName});
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + firstName), first.data);
  auto rows = ctx("phone-1")->DB->ListAll().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Filename, firstName);
  EXPECT_EQ(ctx("phone-1")->DB->SHA256(firstName).value(), Sha256Hex(first.data));

  // Space freed: the same upload goes through.
  std::filesystem::remove(basePath() + "/filler");
  r = p.Upload(large);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string largeName = base::ParseJSON(r.body).value()["filename"];
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + largeName), big);
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 2u);
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
}

}  // namespace
}  // namespace tolvo::app::server::testing
