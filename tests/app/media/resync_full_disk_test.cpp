// A re-sync of an album whose disk fills up while it writes the previews: every row of the
// album's files is kept, no preview is left half-written, and once space is freed the next
// run makes the previews that are missing.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/resync_engine.h"
#include "app/media/resync_fakes.h"
#include "base/log.h"
#include "imaging/codec.h"
#include "testutil/small_disk.h"
#include "thumbnail/thumbnail.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

namespace fs = std::filesystem;

// Before any thread: the small disks of this program are its own.
const std::string& kMountsPrivate = testutil::PrivateMounts();

// A noisy photo, so that its thumbnail takes some room.
std::string NoisyJpeg(uint32_t seed) {
  imaging::Image img(480, 360);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < img.pix.size(); ++i) {
    x = x * 1103515245u + 12345u;
    img.pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(x >> 16);
  }
  return imaging::EncodeJPEG(img, 90).value_or("");
}

class ResyncFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetLogCapture(true); }
  void TearDown() override {
    base::TakeLogCapture();
    base::SetLogCapture(false);
  }

  ResyncResult Run(const std::shared_ptr<db::DB>& database) {
    return RunResyncWithOptions(album_, thumbs_, album_, database, "dev1", "Trip", host_, progress_.Fn(), {},
                                {.CatalogOnly = true});
  }

  // The thumbnails in the folder, each of which must decode whole.
  std::vector<std::string> DecodableThumbnails() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(thumbs_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file()) continue;
      EXPECT_FALSE(name.starts_with(".tmp-")) << "a preview was left half-written: " << name;
      auto decoded = imaging::DecodeFile(it->path().string());
      EXPECT_TRUE(decoded.has_value()) << name << ": " << (decoded ? "" : decoded.error().message());
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::TempDir tmp_;
  const std::string disk_dir_ = tmp_ / "disk";
  testutil::SmallDisk disk_{disk_dir_, 16 << 20};
  const std::string album_ = disk_dir_ + "/Trip";
  const std::string thumbs_ = album_ + "/.thumbnails";
  testing::FakeHost host_;
  testing::ProgressLog progress_;
};

TEST_F(ResyncFullDiskTest, RowsAreKeptAndALaterRunMakesTheMissingPreviews) {
  if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
  fs::create_directories(album_);
  std::vector<std::string> names;
  auto addPhotos = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      names.push_back(fmt::format("IMG_{:04}.jpg", i));
      testutil::WriteAll(album_ + "/" + names.back(), NoisyJpeg(static_cast<uint32_t>(i)));
    }
    std::sort(names.begin(), names.end());
  };
  auto database = db::DB::New(album_).value();
  auto rowNames = [&] {
    std::vector<std::string> out;
    const auto all = database->ListAll().value();
    for (const auto& r : all) out.push_back(r.Filename);
    std::sort(out.begin(), out.end());
    return out;
  };

  // A catalogued album whose previews were lost, with ten new photos, on a disk that keeps
  // room for a few previews only.
  addPhotos(0, 30);
  ASSERT_EQ(Run(database).Added, 30);
  const std::vector<std::string> catalogued = rowNames();
  fs::remove_all(thumbs_);
  fs::remove_all(thumbnail::TinyDirAdjacent(thumbs_));
  addPhotos(30, 40);
  disk_.FillLeaving(disk_dir_ + "/filler", 160 << 10);

  ResyncResult full = Run(database);
  EXPECT_EQ(full.Removed, 0);
  std::vector<std::string> rows = rowNames();
  EXPECT_TRUE(std::includes(rows.begin(), rows.end(), catalogued.begin(), catalogued.end()))
      << "a row was lost while the disk was full";
  EXPECT_EQ(rows.size(), catalogued.size() + static_cast<size_t>(full.Added));
  for (const auto& n : rows) EXPECT_EQ(database->SHA256(n).value().size(), 64u) << n;
  EXPECT_LT(DecodableThumbnails().size(), names.size()) << "the disk did not fill up; the test proves nothing";

  // Space freed: the next run finishes the catalogue and every preview.
  fs::remove(disk_dir_ + "/filler");
  ResyncResult after = Run(database);
  EXPECT_EQ(after.Removed, 0);
  EXPECT_EQ(rowNames(), names);
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back(n + ".thumb");
  EXPECT_EQ(DecodableThumbnails(), want);
}

}  // namespace
}  // namespace tolvo::app::media
