/*
 * Checks the reading of a model pack's manifest and the verdict on a whole pack folder.
 * ReadManifest turns JSON into fields and reports syntax, type and file errors. ValidateBuffaloL
 * adds the expected values and the presence of the three files, and puts what it finds into a
 * status with a list of issues. The tests write small packs into temporary folders; the model
 * files there hold a few bytes, as the check looks at their presence and size and doesn't load
 * them.
 */
#include "facepack/facepack.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facepack {
namespace {

namespace fs = std::filesystem;

// The display name differs from the sample manifest's, so a match shows that it was read from the
// file. The unknown key must be ignored and not make the manifest invalid.
const char* kValidManifest = R"({
  "family": "buffalo_l",
  "id": "insightface-buffalo-l-v1",
  "displayName": "My Buffalo",
  "embeddingDim": 512,
  "cropSize": 112,
  "detFile": "det_10g.onnx",
  "recFile": "w600k_r50.onnx",
  "clusterMetric": "cosine",
  "unknownKey": [1, 2]
})";

// The temporary stream is closed at the end of the statement, so the file is complete before the
// caller reads it. An existing file is replaced.
void Spit(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The text is compared whole, which fixes the field order, the indentation and the form of the
// numbers, such as 128 without a decimal point.
TEST(SampleManifestJSON, IsTheExpectedManifestInFieldOrder) {
  const std::string golden = R"json({
  "family": "buffalo_l",
  "id": "insightface-buffalo-l-v1",
  "displayName": "InsightFace Buffalo_L (SCRFD + ArcFace R50)",
  "embeddingDim": 512,
  "cropSize": 112,
  "detFile": "det_10g.onnx",
  "recFile": "w600k_r50.onnx",
  "detInput": "input.1",
  "recInput": "input.1",
  "recOutput": "fc1",
  "detInputSize": 640,
  "detMean": 127.5,
  "detStd": 128,
  "recMean": 127.5,
  "recStd": 127.5,
  "clusterMetric": "cosine",
  "clusterThreshold": 0.43,
  "clusterCentroidThreshold": 0.38
})json";
  EXPECT_EQ(SampleManifestJSON(), golden);
}

TEST(ReadManifest, SampleReadsBackAsTheExpectedManifest) {
  testutil::TempDir dir;
  Spit(dir / "manifest.json", SampleManifestJSON());
  auto m = ReadManifest(dir / "manifest.json");
  ASSERT_OK(m);
  EXPECT_EQ(m->DetInput, "input.1");
  EXPECT_EQ(m->RecOutput, "fc1");
  EXPECT_EQ(m->DetInputSize, 640);
  EXPECT_FLOAT_EQ(m->DetStd, 128.0f);
  EXPECT_DOUBLE_EQ(m->ClusterCentroidThreshold, 0.38);
  // The sample must pass the same check that chosen packs go through, so a change to an expected
  // value has to be made in both places.
  EXPECT_TRUE(validateBuffaloLManifest(*m).empty());
}

TEST(ReadManifest, StrictFieldRules) {
  testutil::TempDir dir;
  // Keys match in any letter case. The 7 is accepted because reading checks types and not values;
  // a wrong dimension is for the validation to report.
  Spit(dir / "a.json", R"({"FAMILY": "buffalo_l", "embeddingdim": 7})");
  auto m = ReadManifest(dir / "a.json");
  ASSERT_OK(m);
  EXPECT_EQ(m->Family, "buffalo_l");
  EXPECT_EQ(m->EmbeddingDim, 7);

  // A number in quotes isn't converted. The message names the field and both types.
  Spit(dir / "b.json", R"({"embeddingDim": "512"})");
  auto bad = ReadManifest(dir / "b.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into Go struct field Manifest.embeddingDim of type int64");

  auto missing = ReadManifest(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none.json") + ": no such file or directory");
}

// One row of the table below. The four flags are compared with the status fields of the same
// names, and present follows the fixed file order: manifest, detector, recogniser.
struct PackCase {
  const char* name;
  std::function<std::string(const testutil::TempDir&)> setUp;  // the folder to check
  bool dirSet, dirExists, manifestValid, ready;
  std::vector<bool> present;
  std::vector<std::string> issues;
};

// A complete pack whose manifest is `manifest`, and det_10g.onnx of `detBytes` bytes.
std::string Pack(const testutil::TempDir& t, std::string_view manifest, size_t detBytes = 4) {
  // Models get their required names whatever the manifest says, so a wrong "detFile" shows up as a
  // manifest issue and not as a missing file.
  std::string dir = t / "pack";
  fs::create_directories(dir);
  Spit(dir + "/manifest.json", manifest);
  Spit(dir + "/det_10g.onnx", std::string(detBytes, 'd'));
  Spit(dir + "/w600k_r50.onnx", "rec");
  return dir;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // Changes the first match alone. The text in from must occur in s: otherwise find gives npos and
  // replace throws out_of_range.
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ValidateBuffaloL, Cases) {
  // The flags in each row are dirSet, dirExists, manifestValid and ready. A manifest can be valid
  // in a pack that isn't ready: with a detector of 0 bytes the third flag is true and the fourth
  // false.
  const std::vector<PackCase> cases = {
      {"no folder", [](auto&) { return std::string(); }, false, false, false, false, {false, false, false},
       {"No Buffalo_L model folder chosen yet."}},
      {"folder missing", [](auto& t) { return t / "nowhere"; }, true, false, false, false, {false, false, false},
       {"The chosen folder does not exist."}},
      {"folder is a file",
       [](auto& t) {
         // A path that exists but is a regular file is reported like a missing folder.
         Spit(t / "file", "x");
         return t / "file";
       },
       true, false, false, false, {false, false, false}, {"The chosen folder does not exist."}},
      {"ready", [](auto& t) { return Pack(t, kValidManifest); }, true, true, true, true, {true, true, true}, {}},
      {"empty detector", [](auto& t) { return Pack(t, kValidManifest, 0); }, true, true, true, false,
       {true, false, true}, {"Missing or empty: det_10g.onnx"}},
      {"empty folder",
       [](auto& t) {
         fs::create_directories(t / "empty");
         // A directory named like the recogniser must not count as the file.
         fs::create_directories(t / "empty/w600k_r50.onnx");
         return t / "empty";
       },
       true, true, false, false, {false, false, false},
       {"Missing or empty: manifest.json", "Missing or empty: det_10g.onnx", "Missing or empty: w600k_r50.onnx"}},
      {"manifest not JSON", [](auto& t) { return Pack(t, "not json"); }, true, true, false, false,
       {true, true, true}, {"manifest.json: invalid character 'o' in literal null (expecting 'u')"}},
      {"no metric, other thresholds",
       [](auto& t) {
         // Takes the metric out and puts unusual thresholds in. The pack stays ready, so the
         // metric may be absent and the thresholds aren't compared with the sample's. A metric
         // that is given must be "cosine", as the next case shows.
         return Pack(t, Replace(kValidManifest, "\"clusterMetric\": \"cosine\"",
                                "\"clusterThreshold\": 0.9, \"clusterCentroidThreshold\": 0.1"));
       },
       true, true, true, true, {true, true, true}, {}},
      {"metric l2", [](auto& t) { return Pack(t, Replace(kValidManifest, "\"cosine\"", "\"l2\"")); }, true, true,
       false, false, {true, true, true}, {"manifest: \"clusterMetric\" must be \"cosine\""}},
      {"wrong family and id",
       [](auto& t) {
         // The family is compared with its letter case, so "Buffalo_L" is refused. Both faults
         // appear in the list, so checking doesn't stop at the first.
         return Pack(t, Replace(Replace(kValidManifest, "\"buffalo_l\"", "\"Buffalo_L\""),
                                "\"insightface-buffalo-l-v1\"", "\"other\""));
       },
       true, true, false, false, {true, true, true},
       {"manifest: \"family\" must be \"buffalo_l\"", "manifest: \"id\" must be \"insightface-buffalo-l-v1\""}},
      {"every checked number and file wrong", [](auto& t) { return Pack(t, R"({"family":"buffalo_l","id":"insightface-buffalo-l-v1","embeddingDim":128,"cropSize":96,"detFile":"d.onnx","recFile":"r.onnx"})"); },
       true, true, false, false, {true, true, true},
       {"manifest: \"embeddingDim\" must be 512", "manifest: \"cropSize\" must be 112",
        "manifest: \"detFile\" must be \"det_10g.onnx\"", "manifest: \"recFile\" must be \"w600k_r50.onnx\""}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the files of one pack from completing the next.
    testutil::TempDir t("pack");
    std::string dir = c.setUp(t);
    PackStatus st = ValidateBuffaloL(dir);
    EXPECT_EQ(st.Dir, dir);
    EXPECT_EQ(st.DirSet, c.dirSet);
    EXPECT_EQ(st.DirExists, c.dirExists);
    EXPECT_EQ(st.ManifestValid, c.manifestValid);
    EXPECT_EQ(st.Ready, c.ready);
    // An ASSERT, because the loop below indexes three entries. They are listed even when no folder
    // was chosen.
    ASSERT_EQ(st.Files.size(), 3u);
    const char* names[] = {"manifest.json", "det_10g.onnx", "w600k_r50.onnx"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(st.Files[i].Name, names[i]);
      EXPECT_EQ(st.Files[i].Present, c.present[i]) << names[i];
    }
    EXPECT_EQ(st.Issues, c.issues);
    if (c.manifestValid) {
      EXPECT_EQ(st.ID, "insightface-buffalo-l-v1");
      EXPECT_EQ(st.DisplayName, "My Buffalo");
      EXPECT_EQ(st.EmbeddingDim, 512);
    } else {
      // The details stay empty if any manifest check failed, even where the JSON was readable: the
      // "l2" case has the right ID in its file and still reports none.
      EXPECT_EQ(st.ID, "");
      EXPECT_EQ(st.EmbeddingDim, 0);
    }
  }
}

}  // namespace
}  // namespace tolvo::facepack
