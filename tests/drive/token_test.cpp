/*
 * Checks how drive tokens are kept on disk: how a device id becomes a file name, what JSON a token
 * turns into and when a token still counts as valid. The fixture points the global drive options
 * at a directory inside a temporary one, so paths have to be asked for after SetUp, and TearDown
 * restores the defaults. The file tests run from TokenPathForDevice through saveToken to the bytes
 * on disk.
 */
#include "drive/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "drive/drive.h"
#include "testutil/env_guard.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::drive {
namespace {

using namespace std::chrono_literals;

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.configDir = dir_ / "cfg";
    Configure(o);
  }
  void TearDown() override { Configure({}); }
  testutil::TempDir dir_;
};

TEST_F(TokenFileTest, DeviceIdsAreSanitisedIntoOneFileName) {
  struct Case {
    std::string id;
    std::string file;
  } cases[] = {
      {"a.b", "drive_token_a_b.json"},
      {"a b", "drive_token_a_b.json"},
      {"caf\xC3\xA9", "drive_token_caf_.json"},           // é is one code point, one "_"
      {"\xF0\x9F\x93\xB7x", "drive_token__x.json"},        // a four-byte code point
      {"bad\xFF", "drive_token_bad_.json"},                // an invalid byte stands alone
      {"Pixel-7_pro", "drive_token_Pixel-7_pro.json"},
      {"../x/y", "drive_token____x_y.json"},
      {"", "drive_token.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenPathForDevice(c.id), dir_ / "cfg/" + c.file) << c.id;
}

TEST_F(TokenFileTest, SavedFileIsOneCompactRecordPrivateToTheUser) {
  testutil::EnvGuard tz("TZ", "UTC");
  const std::string path = TokenPathForDevice("phone");
  // 1767225600 seconds is 2026-01-01T00:00:00Z and the last nine digits are nanoseconds, so the
  // expected text also shows that no precision is lost.
  Token t{"ya29.a", "Bearer", "1//r", base::SystemTime(std::chrono::nanoseconds(1767225600123456789LL)), 3599};
  ASSERT_OK(saveToken(path, t));
  EXPECT_EQ(testutil::Get(base::ReadFile(path)),
            "{\"access_token\":\"ya29.a\",\"token_type\":\"Bearer\",\"refresh_token\":\"1//r\","
            "\"expiry\":\"2026-01-01T00:00:00.123456789Z\",\"expires_in\":3599}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto back = tokenFromFile(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->accessToken, "ya29.a");
  EXPECT_EQ(back->refreshToken, "1//r");
  EXPECT_EQ(back->expiry, t.expiry);
  EXPECT_EQ(back->expiresIn, 3599);
}

TEST_F(TokenFileTest, EmptyFieldsAreLeftOutAndNoExpiryIsTheZeroTime) {
  Token t;
  t.accessToken = "a";
  // The unset strings and expires_in vanish, but expiry is written even when unset, as the first
  // instant of year 1. Decoding has to turn that back into no value rather than a date long past.
  EXPECT_EQ(encodeToken(t), "{\"access_token\":\"a\",\"expiry\":\"0001-01-01T00:00:00Z\"}");
  auto back = decodeToken(encodeToken(t));
  ASSERT_OK(back);
  EXPECT_FALSE(back->expiry.has_value());
}

TEST_F(TokenFileTest, MalformedOrMissingFilesAreErrors) {
  EXPECT_FALSE(tokenFromFile(dir_ / "none.json"));
  EXPECT_FALSE(decodeToken("{\"access_token\":5}"));
  EXPECT_FALSE(decodeToken("{\"access_token\":\"a\",\"expiry\":\"yesterday\"}"));
  EXPECT_FALSE(decodeToken("not json"));
}

TEST_F(TokenFileTest, ValidityKeepsATenSecondMargin) {
  const auto now = std::chrono::system_clock::now();
  Token t;
  EXPECT_FALSE(tokenValid(t, now));  // no access token
  t.accessToken = "a";
  EXPECT_TRUE(tokenValid(t, now));  // never expires
  // 11 and 9 seconds lie on either side of the margin. Both use the one captured now, so a slow
  // run can't shift the result.
  t.expiry = now + 11s;
  EXPECT_TRUE(tokenValid(t, now));
  t.expiry = now + 9s;
  EXPECT_FALSE(tokenValid(t, now));
  t.expiry = now - 1s;
  EXPECT_FALSE(tokenValid(t, now));
}

TEST_F(TokenFileTest, RewritesReplaceTheWholeRecord) {
  const std::string path = TokenPathForDevice("p");
  // The long record goes first, so a save that failed to truncate would leave its tail behind.
  Token longer{"a-much-longer-access-token-than-the-next", "Bearer", "refresh", std::nullopt, 0};
  ASSERT_OK(saveToken(path, longer));
  Token shorter{"b", "", "", std::nullopt, 0};
  ASSERT_OK(saveToken(path, shorter));
  EXPECT_EQ(testutil::Get(base::ReadFile(path)), encodeToken(shorter) + "\n");
}

}  // namespace
}  // namespace tolvo::drive
