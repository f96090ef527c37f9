/*
 * Checks the validation of a SigLIP2 model folder and the manifest reader beneath it. Most tests
 * write a complete pack from the sample manifest into a temporary folder, damage one part and
 * compare the full issue list, so an extra, missing or reordered message fails as well.
 * ValidateSigLIP2 reports problems in the returned status, whereas ReadManifest returns an error
 * whose text the validator passes on. The model files hold a single byte, because only their
 * presence and size matter here.
 */
#include "modelpack/modelpack.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testutil/tempdir.h"

namespace tolvo::modelpack {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// anything reads it. Existing content is replaced, and an empty text leaves an empty file.
void Spit(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A pack folder with every file present; the manifest is the sample with the edits applied.
void MakePack(const testutil::TempDir& dir, const base::OrderedJson& manifest) {
  Spit(dir / "manifest.json", base::MarshalIndent(manifest));
  for (const char* f : {"image.onnx", "text.onnx", "tokenizer.model"}) Spit(dir / f, "x");
}

// Dereferences the parse result unchecked, so the sample text must be valid JSON.
base::OrderedJson Sample() { return *base::ParseJSON(SampleManifestJSON()); }

TEST(SampleManifestJSON, IsTheExpectedManifestInFieldOrder) {
  // Compared as text, so field order, two-space indentation and the absence of a final newline all
  // count.
  const std::string golden = R"json({
  "family": "siglip2",
  "id": "siglip2-large-patch16-256",
  "displayName": "SigLIP2 Large Patch16 256",
  "embeddingDim": 1024,
  "imageSize": 256,
  "imageMean": [
    0.5,
    0.5,
    0.5
  ],
  "imageStd": [
    0.5,
    0.5,
    0.5
  ],
  "imageInput": "pixel_values",
  "imageOutput": "pooler_output",
  "textInput": "input_ids",
  "textOutput": "pooler_output",
  "textAttentionMask": "",
  "tokenizer": "siglip2-sp",
  "contextLength": 64,
  "resizeMode": "squash"
})json";
  EXPECT_EQ(SampleManifestJSON(), golden);
}

TEST(ValidateSigLIP2, SamplePackIsReady) {
  testutil::TempDir dir;
  MakePack(dir, Sample());
  PackStatus st = ValidateSigLIP2(dir.path());
  EXPECT_TRUE(st.DirSet);
  EXPECT_TRUE(st.DirExists);
  EXPECT_TRUE(st.ManifestValid);
  EXPECT_TRUE(st.Ready);
  EXPECT_TRUE(st.Issues.empty());
  EXPECT_EQ(st.ID, "siglip2-large-patch16-256");
  EXPECT_EQ(st.DisplayName, "SigLIP2 Large Patch16 256");
  EXPECT_EQ(st.EmbeddingDim, 1024);
  // The manifest itself is listed along with the two ONNX files and the tokenizer.
  ASSERT_EQ(st.Files.size(), 4u);
  for (const auto& f : st.Files) EXPECT_TRUE(f.Present) << f.Name;
}

// Each check on its own: one edit of the sample gives exactly that check's issue.
TEST(ValidateSigLIP2, EachManifestCheck) {
  struct Case {
    const char* key;
    base::OrderedJson value;
    const char* issue;  // nullptr: passes
  };
  // For the mean and standard deviation only the number of values is checked, so 0.48, 0.45, 0.40
  // passes while two or four values fail. The attention mask may be empty or "attention_mask", and
  // displayName is free text. The family value is case-sensitive.
  const Case cases[] = {
      {"family", "SigLIP2", R"(manifest: "family" must be "siglip2")"},
      {"id", "siglip2-base", R"(manifest: "id" must be "siglip2-large-patch16-256")"},
      {"embeddingDim", 768, R"(manifest: "embeddingDim" must be 1024)"},
      {"imageSize", 224, R"(manifest: "imageSize" must be 256)"},
      {"imageMean", {0.5, 0.5}, R"(manifest: "imageMean" and "imageStd" must each have 3 values)"},
      {"imageStd", {0.5, 0.5, 0.5, 0.5}, R"(manifest: "imageMean" and "imageStd" must each have 3 values)"},
      {"imageMean", {0.48, 0.45, 0.40}, nullptr},
      {"imageInput", "pixels", R"(manifest: image tensor names must be "pixel_values" / "pooler_output")"},
      {"imageOutput", "image_embeds", R"(manifest: image tensor names must be "pixel_values" / "pooler_output")"},
      {"textInput", "ids", R"(manifest: text tensor names must be "input_ids" / "pooler_output")"},
      {"textOutput", "text_embeds", R"(manifest: text tensor names must be "input_ids" / "pooler_output")"},
      {"textAttentionMask", "mask", R"(manifest: "textAttentionMask" must be "" (input_ids-only ONNX export))"},
      {"textAttentionMask", "attention_mask", nullptr},
      {"tokenizer", "gemma", R"(manifest: "tokenizer" must be "siglip2-sp")"},
      {"contextLength", 32, R"(manifest: "contextLength" must be 64)"},
      {"resizeMode", "crop", R"(manifest: "resizeMode" must be "squash")"},
      {"displayName", "anything", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    testutil::TempDir dir;
    base::OrderedJson m = Sample();
    // Every other field keeps its sample value, so only the check for this key can fail.
    m[c.key] = c.value;
    MakePack(dir, m);
    PackStatus st = ValidateSigLIP2(dir.path());
    if (c.issue == nullptr) {
      EXPECT_TRUE(st.Ready);
      EXPECT_TRUE(st.Issues.empty());
    } else {
      EXPECT_FALSE(st.Ready);
      EXPECT_FALSE(st.ManifestValid);
      EXPECT_EQ(st.Issues, std::vector<std::string>{c.issue});
      // The id and dimension are left blank when the manifest fails a check, even if those two
      // fields were correct themselves.
      EXPECT_EQ(st.ID, "");
      EXPECT_EQ(st.EmbeddingDim, 0);
    }
  }
}

TEST(ValidateSigLIP2, FileIssuesComeBeforeManifestIssuesInCheckOrder) {
  testutil::TempDir dir;
  base::OrderedJson m = Sample();
  // The edits are made in a different order from the expected issues, which shows that the list
  // follows the order of the checks.
  m["resizeMode"] = "crop";
  m["family"] = "clip";
  m["contextLength"] = 77;
  MakePack(dir, m);
  Spit(dir / "text.onnx", "");  // present but empty
  PackStatus st = ValidateSigLIP2(dir.path());
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.Issues, (std::vector<std::string>{
                           "Missing or empty: text.onnx",
                           R"(manifest: "family" must be "siglip2")",
                           R"(manifest: "contextLength" must be 64)",
                           R"(manifest: "resizeMode" must be "squash")",
                       }));
  // Files has a fixed order: 0 is the manifest, 1 the image model, 2 the text model and 3 the
  // tokenizer.
  EXPECT_TRUE(st.Files[0].Present);
  EXPECT_FALSE(st.Files[2].Present);
}

TEST(ValidateSigLIP2, OneEmptyFileKeepsTheManifestChecked) {
  testutil::TempDir dir;
  MakePack(dir, Sample());
  Spit(dir / "tokenizer.model", "");
  // An unrelated folder inside the pack raises no issue.
  fs::create_directory(dir / "extra");
  PackStatus st = ValidateSigLIP2(dir.path());
  EXPECT_EQ(st.Issues, std::vector<std::string>{"Missing or empty: tokenizer.model"});
  // ManifestValid covers the manifest alone; Ready also needs every file to be present and not
  // empty.
  EXPECT_TRUE(st.ManifestValid);
  EXPECT_FALSE(st.Ready);
}

TEST(ValidateSigLIP2, FolderProblems) {
  PackStatus none = ValidateSigLIP2("");
  EXPECT_FALSE(none.DirSet);
  EXPECT_EQ(none.Issues, std::vector<std::string>{"No SigLIP2 model folder chosen yet."});
  // The required files are listed even before a folder is chosen, so a caller can show what is
  // needed. The size is asserted first because the next lines index into the list.
  ASSERT_EQ(none.Files.size(), 4u);
  EXPECT_EQ(none.Files[1].Name, "image.onnx");
  EXPECT_EQ(none.Files[1].Purpose, "SigLIP2 image encoder — ONNX");

  testutil::TempDir dir;
  Spit(dir / "file", "x");
  // A path to a regular file is reported just like a missing one. DirSet stays true because a path
  // was given, and Dir returns that path unchanged.
  for (const std::string& p : {dir / "missing", dir / "file"}) {
    PackStatus st = ValidateSigLIP2(p);
    EXPECT_TRUE(st.DirSet);
    EXPECT_FALSE(st.DirExists);
    EXPECT_EQ(st.Dir, p);
    EXPECT_EQ(st.Issues, std::vector<std::string>{"The chosen folder does not exist."});
  }

  // A folder named like a required file does not count as that file.
  fs::create_directory(dir / "pack");
  fs::create_directory(dir / "pack/image.onnx");
  PackStatus st = ValidateSigLIP2(dir / "pack");
  // A missing manifest appears only as a missing file, with no second issue for its unread fields.
  EXPECT_EQ(st.Issues, (std::vector<std::string>{"Missing or empty: manifest.json", "Missing or empty: image.onnx",
                                                 "Missing or empty: text.onnx", "Missing or empty: tokenizer.model"}));
}

TEST(ReadManifest, StrictReaderRules) {
  testutil::TempDir dir;
  const std::string path = dir / "manifest.json";
  // Keys match whatever their case, unknown keys are skipped and absent fields keep their empty
  // value, as with ID below. Whole numbers are accepted for the float list, and 0.25 is exact in
  // binary, so comparing with == is reliable.
  Spit(path, R"({"FAMILY": "siglip2", "ImageMean": [1, 0.25, 2], "contextlength": 64, "other": {"x": 1}})");
  auto m = ReadManifest(path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Family, "siglip2");
  EXPECT_EQ(m->ImageMean, (std::vector<float>{1, 0.25f, 2}));
  EXPECT_EQ(m->ContextLength, 64);
  EXPECT_EQ(m->ID, "");

  struct Case {
    const char* text;
    const char* error;
  };
  // The type named in an error depends on where the mismatch is: a string in place of the whole
  // list names []float32, while one bad element names float32. Input that breaks off midway has
  // its own message without a field name.
  const Case cases[] = {
      {R"({"embeddingDim": "1024"})",
       "json: cannot unmarshal string into Go struct field Manifest.embeddingDim of type int64"},
      {R"({"imageStd": "0.5"})", "json: cannot unmarshal string into Go struct field Manifest.imageStd of type []float32"},
      {R"({"imageMean": [0.5, "x"]})",
       "json: cannot unmarshal string into Go struct field Manifest.imageMean of type float32"},
      {R"({"resizeMode": 1})", "json: cannot unmarshal number into Go struct field Manifest.resizeMode of type string"},
      {R"({"family": )", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Spit(path, c.text);
    auto bad = ReadManifest(path);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().message(), c.error);
  }

  // The read error reaches the pack check after its prefix.
  Spit(path, R"({"embeddingDim": "1024"})");
  // The other files are put in place so that the manifest error is the only issue. Its prefix is
  // "manifest.json: " for a file that cannot be read as a manifest, unlike the "manifest: " of a
  // failed field check.
  for (const char* f : {"image.onnx", "text.onnx", "tokenizer.model"}) Spit(dir / f, "x");
  PackStatus st = ValidateSigLIP2(dir.path());
  EXPECT_EQ(st.Issues, std::vector<std::string>{"manifest.json: json: cannot unmarshal string into Go struct field "
                                                "Manifest.embeddingDim of type int64"});
}

}  // namespace
}  // namespace tolvo::modelpack
