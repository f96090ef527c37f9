/*
 * Pins, without a server or a disk, the two steps that turn a phone's file name into a stored one:
 * cleaning it to a bare name, then adding a time within a byte limit. The time is passed in, so
 * each result is exact.
 */
#include "app/server/phone/upload_name.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tolvo::app::server {
namespace {

TEST(CleanPhoneFileNameTest, KeepsTheLastPathElementWithoutControlBytes) {
  EXPECT_EQ(phone::cleanPhoneFileName("IMG_0001.jpg"), "IMG_0001.jpg");
  EXPECT_EQ(phone::cleanPhoneFileName("DCIM/Camera/IMG_0001.jpg"), "IMG_0001.jpg");
  EXPECT_EQ(phone::cleanPhoneFileName("C:\\Users\\me\\IMG_0001.jpg"), "IMG_0001.jpg");
  EXPECT_EQ(phone::cleanPhoneFileName("../../etc/passwd"), "passwd");
  // The explicit length of 13 keeps the NUL from ending the literal early.
  EXPECT_EQ(phone::cleanPhoneFileName(std::string("IMG\0_1\x01\n\x7f.jpg", 13)), "IMG_1.jpg");
  EXPECT_EQ(phone::cleanPhoneFileName("Été 2024.heic"), "Été 2024.heic");
}

TEST(StoredUploadNameTest, PutsTheTimeBetweenStemAndExtension) {
  const int64_t t = 1734790000123456789;
  EXPECT_EQ(phone::storedUploadName("IMG_0001.jpg", t), "IMG_0001_1734790000123456789.jpg");
  EXPECT_EQ(phone::storedUploadName("clip.final.MP4", t), "clip.final_1734790000123456789.MP4");
  EXPECT_EQ(phone::storedUploadName("noext", t), "noext_1734790000123456789");
  // The last dot is the first byte, so the stem is empty and the whole name counts as extension.
  EXPECT_EQ(phone::storedUploadName(".hidden", t), "_1734790000123456789.hidden");
  EXPECT_EQ(phone::storedUploadName("", t), "_1734790000123456789");
}

TEST(StoredUploadNameTest, ShortensTheStemToStayWithin255Bytes) {
  const int64_t t = 1734790000123456789;
  std::string name = phone::storedUploadName(std::string(300, 'a') + ".jpg", t);
  // The time takes 20 bytes and ".jpg" 4, so 231 of the 300 letters stay.
  EXPECT_EQ(name.size(), phone::kMaxStoredNameBytes);
  EXPECT_TRUE(base::HasSuffix(name, "a_1734790000123456789.jpg"));

  // Two-byte characters are never cut in half.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  name = phone::storedUploadName(wide + ".png", t);
  EXPECT_LE(name.size(), phone::kMaxStoredNameBytes);
  // 231 bytes are left for the stem, but 115 characters fill 230, so the name ends at 254.
  EXPECT_GE(name.size(), phone::kMaxStoredNameBytes - 1);
  EXPECT_TRUE(base::IsValidUTF8(name));
  EXPECT_TRUE(base::HasSuffix(name, "é_1734790000123456789.png"));

  // An "extension" that leaves no room is part of the stem.
  name = phone::storedUploadName("x." + std::string(250, 'e'), t);
  // 251 bytes of "extension" plus 20 of time exceed 255.
  EXPECT_EQ(name.size(), phone::kMaxStoredNameBytes);
  EXPECT_TRUE(base::HasSuffix(name, "e_1734790000123456789"));
}

}  // namespace
}  // namespace tolvo::app::server
