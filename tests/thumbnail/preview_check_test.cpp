// The empty or cut-off preview test over files made here: whole previews made by the
// product's own generators, and the same bytes with their ends cut away.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/fixtures.h"
#include "testutil/tempdir.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::thumbnail {
namespace {

using namespace imaging::fixtures;
namespace fs = std::filesystem;

TEST(PreviewCheckTest, EmptyAndCutOffPreviewsCountAsMissing) {
  testutil::TempDir dir;
  testutil::WriteAll(dir / "p.jpg", MustJPEG(Solid(300, 200, 10, 20, 30)));
  // The thumbnail of this source has to come out as a PNG, so that the table below can cut a PNG
  // as well as a JPEG.
  testutil::WriteAll(dir / "p.png", imaging::EncodePNG(Solid(300, 200, 10, 20, 30, 100)).value());
  const std::string jpeg = testutil::ReadAll(Generate(dir / "p.jpg", dir / "t").value());
  const std::string png = testutil::ReadAll(Generate(dir / "p.png", dir / "t").value());
  const std::string micro = testutil::ReadAll(GenerateTinyFromExistingThumb(dir / "t/p.jpg.thumb", dir / "m").value());
  // With JPEG bytes here the IEND row would merely repeat a JPEG cut, so the test stops instead.
  ASSERT_TRUE(png.starts_with("\x89PNG"));

  struct Case {
    std::string what, bytes;
    PreviewKind kind;
    bool missing;
  };
  // Cutting one byte leaves the 0xFF of the end marker without its 0xD9. The zero-filled tail
  // keeps the full file length, so a check of the size alone would miss it. A PNG ends in a
  // 12-byte IEND chunk, and dropping 4 bytes takes its CRC. The lone marker row shows that an
  // image is judged by its end and is not decoded.
  const std::vector<Case> cases = {
      {"whole JPEG thumbnail", jpeg, PreviewKind::kImage, false},
      {"whole PNG thumbnail", png, PreviewKind::kImage, false},
      {"whole micro thumbnail", micro, PreviewKind::kImage, false},
      {"empty thumbnail", "", PreviewKind::kImage, true},
      {"JPEG cut before its end marker", jpeg.substr(0, jpeg.size() - 1), PreviewKind::kImage, true},
      {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), PreviewKind::kImage, true},
      {"JPEG whose tail never reached the disk", jpeg.substr(0, jpeg.size() - 100) + std::string(100, '\0'),
       PreviewKind::kImage, true},
      {"PNG cut inside IEND", png.substr(0, png.size() - 4), PreviewKind::kImage, true},
      {"a lone end marker", "\xFF\xD9", PreviewKind::kImage, false},
      {"one byte", "x", PreviewKind::kImage, true},
      {"empty proxy", "", PreviewKind::kProxy, true},
      {"proxy with content", "any video bytes", PreviewKind::kProxy, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "case.thumb";
    // Each row overwrites the same file, so a failure is told apart by the row's text, not by its
    // path.
    testutil::WriteAll(path, c.bytes);
    EXPECT_EQ(PreviewMissing(path, c.kind), c.missing) << c.what;
  }
}

TEST(PreviewCheckTest, WhatIsNotARegularFileKeepsItsOldMeaning) {
  testutil::TempDir dir;
  EXPECT_TRUE(PreviewMissing(dir / "absent.thumb", PreviewKind::kImage));
  EXPECT_TRUE(PreviewMissing(dir / "absent/below.thumb", PreviewKind::kProxy));
  fs::create_directories(dir / "folder.thumb");
  EXPECT_FALSE(PreviewMissing(dir / "folder.thumb", PreviewKind::kImage)) << "a folder is not replaced";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // check that opened the path before looking at its type could hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.thumb").c_str(), 0600), 0);
  EXPECT_FALSE(PreviewMissing(dir / "fifo.thumb", PreviewKind::kImage)) << "a FIFO neither blocks nor is replaced";
}

}  // namespace
}  // namespace tolvo::thumbnail
