// The Drive calls of the phone's "/upload" through the real route, with App's Drive sync
// over the fake Google.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/drive/drive.h"
#include "app/server/phone/phone_fixture.h"
#include "base/files.h"
#include "drive/drive.h"
#include "drive/drive_fixture.h"
#include "drive/sync.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::app::drive {
namespace {

namespace fs = std::filesystem;
namespace gd = ::tolvo::drive;
using server::testing::PhoneClient;
using server::testing::PhoneFile;

// Red and green take the shade and blue follows the byte offset modulo 251, so pixel 63 (offset
// 252) gets blue 1. Different shades give different pictures, which lets the test tell an old
// thumbnail from a new one. A failed encode yields an empty string.
std::string Jpeg(uint8_t shade) {
  imaging::Image img(64, 48);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = shade, img.pix[i + 1] = shade, img.pix[i + 2] = static_cast<uint8_t>(i % 251), img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 85).value_or("");
}

class DriveUploadRouteTest : public server::testing::PhoneServerTest {
 protected:
  // Runs after the base fixture has built app_, which AppDrive needs. Options come before the
  // installation, so the upload route finds the fake's addresses from its first Drive call.
  DriveUploadRouteTest() {
    fs::create_directories(configDir());
    std::ofstream(fs::path(configDir()) / "drive_client.json") << google_.ClientConfigJSON();
    gd::Options o;
    o.configDir = configDir();
    o.apiBase = google_.apiBase();
    o.uploadBase = google_.uploadBase();
    o.allowLoopbackHTTP = true;
    gd::Configure(o);
    seams::Install(std::shared_ptr<seams::DriveSync>(std::make_shared<AppDrive>(*app_)));
  }
  ~DriveUploadRouteTest() override { gd::Configure({}); }

  // Writes a token file without the consent page. Until a test calls this the phone counts as not
  // signed in.
  void SignIn(const std::string& device) {
    gd::Token t;
    t.accessToken = google_.IssueAccessToken();
    t.tokenType = "Bearer";
    t.refreshToken = google_.IssueRefreshToken();
    t.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(gd::saveToken(gd::TokenPathForDevice(device), t));
  }
  // Returns nothing when either the root folder or the phone's folder is absent, so a size check
  // covers those cases too.
  std::vector<gd::testing::FakeGoogle::File> PhoneFolderFiles(const std::string& device) {
    auto roots = google_.FoldersNamed(gd::rootFolderName(), "");
    if (roots.empty()) return {};
    auto phone = google_.FoldersNamed(device, roots[0].id);
    return phone.empty() ? std::vector<gd::testing::FakeGoogle::File>{} : google_.Children(phone[0].id);
  }

  gd::testing::FakeGoogle google_;
};

TEST_F(DriveUploadRouteTest, ARepairReplacesTheDriveThumbnailAndAPhoneNotSignedInAsksDriveNothing) {
  PhoneClient p = phone("phone-1");
  auto first = p.Upload(PhoneFile{.data = Jpeg(9), .mediaId = 42});
  ASSERT_EQ(first.status, 200) << first.body;
  // The upload itself succeeds without a token, and Drive must not be asked at all.
  EXPECT_EQ(google_.TotalDriveRequests(), 0);
  const std::string name = base::ParseJSON(first.body).value()["filename"];
  const std::string thumb = phoneDir("phone-1") + "/.thumbnails/" + name + ".thumb";

  SignIn("phone-1");
  // Names the file to repair explicitly. Drive holds no thumbnail yet, so this repair has nothing
  // to replace and ends with the phone's first one there.
  auto r = p.Upload(PhoneFile{.data = Jpeg(100), .mediaId = 42, .extraFields = {{"repair_filename", name}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = PhoneFolderFiles("phone-1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, name + ".thumb");
  // Compared with the local thumbnail as it is now. If that file cannot be read, the fallback text
  // makes the check fail.
  EXPECT_EQ(files[0].content, base::ReadFile(thumb).value_or("missing"));

  const int deletes = google_.Count("delete");
  // Here the file is found without its name, by the same media id. The new shade changes the
  // thumbnail, so stale bytes on Drive would show below.
  r = p.Upload(PhoneFile{.data = Jpeg(200), .mediaId = 42, .extraFields = {{"repair", "true"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(google_.Count("delete"), deletes + 1);  // the old thumbnail went first
  files = PhoneFolderFiles("phone-1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, base::ReadFile(thumb).value_or("missing"));
  // The link is remembered by the single-thumbnail upload too, without a full sync.
  EXPECT_EQ(app_->driveStates().get("phone-1").value_or(core::deviceDriveState{}).folderLink.empty(), false);
}

}  // namespace
}  // namespace tolvo::app::drive
