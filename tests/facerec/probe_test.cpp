// The embedding probe on real face databases and real ONNX Runtime sessions of the tiny
// Buffalo_L pack (face_models fixture). Its detector finds one face at the box
// (128, 112, 224, 240) of a 1280 x 960 photo (det_two.onnx a second one at
// (608, 592, 704, 720)); its recogniser embeds the crop's per-channel means, so a red face
// and a blue one give different vectors.
#include "facerec/probe.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facepack/facepack.h"
#include "imaging/codec.h"
#include "imaging/fixtures.h"
#include "testutil/face_models.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;
using imaging::Image;

// X + W = 224 and Y + H = 240, so this is the detector's first box in corner-and-size form. Store
// writes it for any face index, even for rows that stand for another face.
constexpr const char* kBox = R"({"X":128,"Y":112,"W":96,"H":128,"ImgW":1280,"ImgH":960,"detScore":0.9})";

// Red on the left half, blue on the right, as the photo shows upright.
Image Upright() {
  Image img(1280, 960);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + x) * 4];
      // The first box spans x from 128 to 224 and is wholly red. The second box of det_two.onnx
      // spans 608 to 704 and so straddles the colour edge at 640.
      p[0] = x < 640 ? 230 : 20;
      p[1] = 30;
      p[2] = x < 640 ? 20 : 230;
      p[3] = 255;
    }
  }
  return img;
}

// The upright picture stored turned a quarter to the left, with EXIF orientation 6 asking
// the reader to turn it back; read without the orientation, the face box would be blue.
std::string OrientedJPEG() {
  const Image up = Upright();
  Image raw(up.height, up.width);
  for (int y = 0; y < up.height; ++y) {
    for (int x = 0; x < up.width; ++x) {
      const uint8_t* s = &up.pix[(static_cast<size_t>(y) * up.width + x) * 4];
      // Upright (x, y) goes to (y, 1279 - x) in the 960 x 1280 raw picture, for example (128, 112)
      // to (112, 1151). A quarter turn to the right, which orientation 6 asks for, brings it back
      // to (128, 112).
      const int rx = y, ry = up.width - 1 - x;
      std::copy(s, s + 4, &raw.pix[(static_cast<size_t>(ry) * raw.width + rx) * 4]);
    }
  }
  return imaging::fixtures::WithExif(imaging::fixtures::MustJPEG(raw, 95), {.orientation = 6});
}

// The limits leave wide room around the painted values (230 and 20 on the red half), so JPEG loss
// cannot flip the answer, while a blue pixel fails both conditions.
bool Reddish(const Image& img, int x, int y) {
  const uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + x) * 4];
  return p[0] > 150 && p[2] < 100;
}

// An engine of another family.
class OtherEngine final : public Engine {
 public:
  base::Status Close() override { return {}; }
  // The descriptor belongs to the other family, while the calls below all succeed. A refusal of
  // this engine therefore cannot come from a failed detection or embedding.
  facerec::Descriptor Descriptor() const override { return MobileFaceNetDescriptor(); }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string&) override {
    return std::vector<face::FaceDetection>(1);
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image&) override {
    return std::vector<face::FaceDetection>(1);
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image&, const face::FaceDetection&) override {
    return std::vector<float>(128, 1.0f);
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  // Each test starts with the three folders and the one photo, but with no face database. A test
  // must call Store before it probes a face.
  void SetUp() override {
    fs::create_directories(source());
    fs::create_directories(album());
    fs::create_directories(out());
    ASSERT_OK(base::WriteFileAtomic(source() + "/IMG_0001.jpg", OrientedJPEG()));
  }

  std::string source() { return dir_ / "source"; }
  std::string album() { return dir_ / "album"; }
  std::string out() { return dir_ / "config"; }

  // The engine of a pack with the given detector.
  std::shared_ptr<Engine> Build(const std::string& det) {
    // The folder carries the detector's name, so one test can build several packs side by side, as
    // Refusals does.
    const std::string pack = dir_ / ("pack-" + det);
    fs::create_directories(pack);
    std::ofstream(pack + "/manifest.json") << facepack::SampleManifestJSON();
    // Whichever fixture detector is asked for, it is stored under the one name det_10g.onnx. Only
    // the file's content differs between packs, never its name.
    fs::copy_file(testutil::FaceModel(det), pack + "/det_10g.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack + "/w600k_r50.onnx",
                  fs::copy_options::overwrite_existing);
    auto engine = newBuffaloLEngine(testutil::RealRuntime(), pack);
    EXPECT_OK(engine);
    // A failed build is recorded by EXPECT_OK and comes back as null, so callers must assert the
    // pointer before they use it.
    return engine ? *engine : nullptr;
  }

  // The lambda holds its own shared pointer, so the engine lives at least as long as the source
  // made from it.
  static ActiveEngineSource Source(std::shared_ptr<Engine> e) {
    return [e]() -> base::Result<std::shared_ptr<Engine>> { return e; };
  }

  // Stores one face of the descriptor's database with the given embedding.
  void Store(const Descriptor& d, const std::string& sourceName, const std::string& thumb,
             const std::vector<float>& embedding, int faceIndex) {
    // Each descriptor opens the database with its own model ID and clustering values. The row is
    // therefore only meant to be found by a probe that is given the same descriptor.
    auto db = face::OpenFaceDB(album(), d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Insert(sourceName, thumb, embedding, faceIndex, kBox));
    // The database is closed before the helper returns, so the probe that follows opens it afresh.
    // A failing ASSERT here ends only this helper; the calling test goes on.
    ASSERT_OK((*db)->Close());
  }

  // The embedding the engine gives the photo's first face, as indexing stores it.
  std::vector<float> Indexed(Engine& engine) {
    auto img = imaging::DecodeFile(source() + "/IMG_0001.jpg");
    // ASSERT macros need a function that returns void, so this helper can only use the EXPECT
    // forms.
    EXPECT_OK(img);
    auto faces = engine.DetectFacesInImage(img->image);
    EXPECT_OK(faces);
    // This takes the same steps as the probe is expected to take, on the same photo. That is why a
    // stored result must compare at one.
    auto emb = engine.EmbedFace(img->image, faces->at(0));
    EXPECT_OK(emb);
    return *emb;
  }

  testutil::TempDir dir_;
};

TEST_F(ProbeTest, AFaceStoredByTheSameEngineComparesAtOne) {
  auto engine = Build("det_10g.onnx");
  ASSERT_TRUE(engine);
  const Descriptor d = BuffaloLDescriptor();
  Store(d, "IMG_0001.jpg", "all/IMG_0001_face_0.jpg", Indexed(*engine), 0);

  // The name is given with spaces around it, in lower case, and without folder or extension. It
  // must still find the row stored as all/IMG_0001_face_0.jpg, and the report must carry the
  // stored spelling.
  auto r = ProbeFaceEmbedding(d, Source(engine), album(), source(), "  img_0001_face_0 ", out());
  ASSERT_OK(r);
  // Both vectors come from the same engine, photo and face. Any difference in decoding,
  // orientation or cropping between the two ways would pull the cosine away from one.
  EXPECT_NEAR(r->StoredCosineSelf, 1.0, 1e-6);
  EXPECT_EQ(r->ModelID, d.ModelID);
  EXPECT_EQ(r->Thumb, "all/IMG_0001_face_0.jpg");
  EXPECT_EQ(r->SourceFilename, "IMG_0001.jpg");
  EXPECT_EQ(r->SourcePath, source() + "/IMG_0001.jpg");
  EXPECT_EQ(r->FaceIndex, 0);
  EXPECT_FALSE(r->Uses2d106det);
  EXPECT_EQ(r->PipelineNotes,
            (std::vector<std::string>{
                "2d106det is NOT used — alignment uses SCRFD det_10g 5-point landmarks only",
                "Re-index required after pipeline fix; stored embeddings were built with the old box-crop path"}));
  EXPECT_TRUE(r->Diagnostics.UsedLandmarkAlign);
  EXPECT_EQ(r->Diagnostics.AlignMethod, kAlignNormCrop);
  EXPECT_EQ(r->PythonCompareCommand,
            "python tools/compare_face_embed.py \"" + source() + "/IMG_0001.jpg\" --face-index 0");

  const std::vector<std::string> lines = base::Split(r->LogText, "\n");
  ASSERT_EQ(lines.size(), 10u) << r->LogText;
  EXPECT_EQ(lines[0], "=== Face embedding pipeline probe ===");
  EXPECT_EQ(lines[1], "model=insightface-buffalo-l-v1 thumb=all/IMG_0001_face_0.jpg source=IMG_0001.jpg face_index=0");
  EXPECT_EQ(lines[2], "2d106det alignment: NO (SCRFD 5-point norm_crop when HasKeypoints=true)");
  EXPECT_EQ(lines[3], "align=" + std::string(kAlignNormCrop) + " usedLandmarks=true hasKeypoints=true");
  EXPECT_EQ(lines[4], "rec ONNX: input=\"input.1\" output=\"fc1\" detOutputs=9");
  EXPECT_EQ(lines[5], "preprocess: RGB (pixel-127.5)/127.5 (" + std::string(kChannelOrder) + ")");
  EXPECT_EQ(lines[7], "L2 norm (after normalize): 1.000000");
  EXPECT_TRUE(lines[8].starts_with("fresh embed first dims: ")) << lines[8];
  // The prefix has no comma, so it stays joined to the first number and eight parts mean eight
  // values.
  EXPECT_EQ(base::Split(lines[8], ", ").size(), 8u);
  EXPECT_EQ(lines[9],
            "cosine(stored_index, fresh_reembed)=1.0000 (expect ~1.0 after re-index; low today means index used old "
            "pipeline)");

  // The crop the recogniser saw, whole, and upright (from the red half).
  EXPECT_EQ(r->AlignedCropPath, out() + "/face_embed_probe_aligned.jpg");
  auto crop = imaging::DecodeFile(r->AlignedCropPath);
  ASSERT_OK(crop);
  EXPECT_EQ(crop->image.width, 112);
  EXPECT_EQ(crop->image.height, 112);
  // (56, 56) is the middle of the 112 x 112 crop. It is red only if the EXIF orientation was
  // applied before the face was cut out.
  EXPECT_TRUE(Reddish(crop->image, 56, 56));

  const base::OrderedJson j = ToJSON(*r);
  // The keys are collected in iteration order and compared as a list, so a reordered key fails the
  // test just as a missing one does.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelId", "deviceId", "folder", "thumb", "sourceFilename", "faceIndex",
                                            "sourcePath", "storedCosineSelf", "uses2d106det", "pipelineNotes",
                                            "diagnostics", "logText", "htmlPath", "alignedCropPath",
                                            "pythonCompareCommand"}));
  EXPECT_EQ(j["diagnostics"]["detOutputCount"], 9);
}

TEST_F(ProbeTest, WithoutKeypointsTheBoxCropIsEmbeddedAndSaved) {
  // This detector has six outputs instead of nine and gives no keypoints, which sends the engine
  // down the box-crop path. The embedding is indexed with the same engine, so the cosine must
  // still be one.
  auto engine = Build("det_6out.onnx");
  ASSERT_TRUE(engine);
  const Descriptor d = BuffaloLDescriptor();
  Store(d, "IMG_0001.jpg", "all/IMG_0001_face_0.jpg", Indexed(*engine), 0);
  auto r = ProbeFaceEmbedding(d, Source(engine), album(), source(), "all/IMG_0001_face_0.jpg", out());
  ASSERT_OK(r);
  EXPECT_NEAR(r->StoredCosineSelf, 1.0, 1e-6);
  EXPECT_FALSE(r->Diagnostics.HasKeypoints);
  EXPECT_FALSE(r->Diagnostics.UsedLandmarkAlign);
  EXPECT_EQ(r->Diagnostics.AlignMethod, kAlignBoxCrop);
  EXPECT_NE(r->LogText.find("rec ONNX: input=\"input.1\" output=\"fc1\" detOutputs=6\n"), std::string::npos);
  // The saved crop is the box crop of the upright photo (up to JPEG's loss).
  auto upright = imaging::DecodeFile(source() + "/IMG_0001.jpg");
  ASSERT_OK(upright);
  // The corners are those of kBox: (128, 112) and (128 + 96, 112 + 128) = (224, 240).
  const Image want = boxCrop112(upright->image, {128, 112}, {224, 240}, 112);
  auto saved = imaging::DecodeFile(r->AlignedCropPath);
  ASSERT_OK(saved);
  // The loop below reads both pictures with one index, so unequal sizes must end the test here.
  ASSERT_EQ(saved->image.pix.size(), want.pix.size());
  double diff = 0;
  // Sums the absolute difference of each byte, alpha included. With 112 x 112 x 4 = 50176 bytes,
  // the limit of 4.0 is a mean per byte, so a few strong differences at the colour edges of the
  // JPEG do not matter.
  for (size_t i = 0; i < want.pix.size(); ++i) diff += std::abs(int{saved->image.pix[i]} - int{want.pix[i]});
  EXPECT_LT(diff / static_cast<double>(want.pix.size()), 4.0);
}

TEST_F(ProbeTest, StoredEmbeddingOfAnotherLengthComparesAtZero) {
  auto engine = Build("det_10g.onnx");
  ASSERT_TRUE(engine);
  const Descriptor d = BuffaloLDescriptor();
  // These four values have a norm of sqrt(4 x 0.25) = 1, so the zero below comes from the unequal
  // lengths and not from an empty or zero vector. The probe reports such a row and does not fail
  // on it.
  Store(d, "IMG_0001.jpg", "all/IMG_0001_face_0.jpg", {0.5f, 0.5f, 0.5f, 0.5f}, 0);
  // No output folder: no crop is written.
  auto r = ProbeFaceEmbedding(d, Source(engine), album(), source(), "IMG_0001_face_0", "");
  ASSERT_OK(r);
  EXPECT_EQ(r->StoredCosineSelf, 0.0);
  EXPECT_TRUE(r->AlignedCropPath.empty());
  EXPECT_FALSE(fs::exists(out() + "/face_embed_probe_aligned.jpg"));
  // The page goes to a path of its own, so it can be written although the probe had no output
  // folder. With no crop path and an empty third argument, both optional paragraphs must be left
  // out.
  ASSERT_OK(WriteEmbedProbeHTML(out() + "/face_embed_probe.html", &*r, ""));
  const std::string page = *base::ReadFile(out() + "/face_embed_probe.html");
  EXPECT_EQ(page.find("Aligned crop"), std::string::npos);
  EXPECT_EQ(page.find("Stored thumb"), std::string::npos);
}

TEST_F(ProbeTest, Refusals) {
  auto engine = Build("det_10g.onnx");
  auto two = Build("det_two.onnx");
  ASSERT_TRUE(engine && two);
  const Descriptor b = BuffaloLDescriptor();
  const Descriptor m = MobileFaceNetDescriptor();
  const std::vector<float> emb = Indexed(*engine);
  // All rows are stored before the cases run, so that each case gets past the lookup and fails for
  // the reason it names. The blank name is the exception, being refused for itself.
  Store(b, "IMG_0001.jpg", "all/IMG_0001_face_0.jpg", emb, 0);
  // The two-face detector allows only the indexes 0 and 1, so a row with index 3 stands for a
  // photo in which fewer faces are found than when it was indexed.
  Store(b, "IMG_0001.jpg", "all/IMG_0001_face_3.jpg", emb, 3);
  // The row exists but no gone.jpg was ever written to the source folder, which separates a
  // missing photo from an unknown face.
  Store(b, "gone.jpg", "all/gone_face_0.jpg", emb, 0);
  // The other family needs a row in its own database. Otherwise a failed lookup could hide the
  // refusal of the engine.
  Store(m, "IMG_0001.jpg", "all/IMG_0001_face_0.jpg", std::vector<float>(128, 0.1f), 0);
  // The source itself fails, and its message must reach the caller unchanged, without the "embed
  // probe:" prefix.
  ActiveEngineSource failing = [] { return base::Result<std::shared_ptr<Engine>>(base::Fail("no pack today")); };

  struct Case {
    std::string name;
    Descriptor active;
    ActiveEngineSource engine;
    std::string thumb;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank crop", b, Source(engine), " \t", "embed probe: thumb filename required"},
      {"another family", m, Source(std::make_shared<OtherEngine>()), "IMG_0001_face_0",
       "embed probe: active engine is not Buffalo_L"},
      {"engine that cannot be built", b, failing, "IMG_0001_face_0", "no pack today"},
      {"fewer faces now", b, Source(two), "IMG_0001_face_3", "embed probe: face_index 3 out of range (detected 2)"},
      {"source gone", b, Source(engine), "gone_face_0",
       "embed probe: source \"gone.jpg\" not found at " + source() + "/gone.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ProbeFaceEmbedding(c.active, c.engine, album(), source(), c.thumb, out());
    // Reading the error of a successful result makes no sense, so an unexpected success ends the
    // whole test, with the case name in the trace.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto unknown = ProbeFaceEmbedding(b, Source(engine), album(), source(), "nobody", out());
  ASSERT_FALSE(unknown);
  // Only the start of the message is compared, because what follows depends on the temporary
  // folder or the lookup. The prefix shows that the lookup words its own error.
  EXPECT_TRUE(unknown.error().message().starts_with("face merge debug: \"nobody\" not found in ")) << unknown.error().message();
  // No refusal left a crop behind.
  EXPECT_FALSE(fs::exists(out() + "/face_embed_probe_aligned.jpg"));
  // The second face of the photo is still there to probe.
  Store(b, "IMG_0001.jpg", "all/IMG_0001_face_1.jpg", emb, 1);
  // Index 1 is the last valid one for two faces, the near side of the range check that refused
  // index 3. This probe is given the output folder and succeeds, so it has to come after the check
  // that no crop exists.
  auto second = ProbeFaceEmbedding(b, Source(two), album(), source(), "IMG_0001_face_1", out());
  ASSERT_OK(second);
}

TEST(ProbeCosine, Cases) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  // In the first pair the dot product is 28 and the norms multiply to sqrt(14 x 56) = 28, so scale
  // does not matter. Unequal lengths, empty vectors and a zero vector all give 0; dividing by a
  // zero norm would give no number at all.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 4, 6}, 1.0},  {{1, 0}, {-1, 0}, -1.0}, {{1, 0}, {0, 1}, 0.0},
      {{1, 2}, {1, 2, 3}, 0.0},     {{}, {}, 0.0},           {{0, 0}, {1, 1}, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(cosineSim(c.a, c.b), c.want, 1e-12);
}

TEST(ProbePage, TheDocumentEscapedAndInOrder) {
  EmbedProbeReport r;
  // The special characters are spread over the thumb, log, crop path, command and diagnostics, so
  // a field that is put into the page without escaping changes the expected text.
  r.Thumb = "all/a<b&c.jpg";
  r.LogText = "=== Face embedding pipeline probe ===\nthumb=all/a<b&c.jpg";
  r.AlignedCropPath = "/cfg/it's \"here\".jpg";
  r.PythonCompareCommand = "python tools/compare_face_embed.py \"/s/a<b.jpg\" --face-index 0";
  r.Diagnostics.RecInput = "in<1>";
  const std::string want =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Face embed probe</title>"
      "<style>body{font-family:system-ui,sans-serif;margin:24px;background:#111;color:#eee}"
      "pre{background:#222;padding:12px;border-radius:8px;overflow:auto}</style></head><body>"
      "<h1>Face embedding pipeline probe</h1><pre>=== Face embedding pipeline probe ===\nthumb=all/a&lt;b&amp;c.jpg</pre>"
      "<h2>Diagnostics JSON</h2><pre>" +
      base::EscapeHTML(base::MarshalIndent(ToJSON(r.Diagnostics))) +
      "</pre>"
      "<p>Aligned crop: <a href=\"/cfg/it&#39;s &#34;here&#34;.jpg\">/cfg/it&#39;s &#34;here&#34;.jpg</a></p>"
      "<p>Stored thumb: /faces&amp;/all/a&lt;b&amp;c.jpg</p>"
      "<p>Python compare:<br><code>python tools/compare_face_embed.py &#34;/s/a&lt;b.jpg&#34; --face-index "
      "0</code></p></body></html>";
  // The second argument is a prefix for the thumb. It is escaped like the rest and joined with a
  // slash, giving /faces&amp;/all/a&lt;b&amp;c.jpg.
  EXPECT_EQ(renderEmbedProbeHTML(r, "/faces&"), want);
  // RecInput holds "in<1>", yet no raw angle bracket may be left in the JSON text, even before the
  // HTML escaping.
  EXPECT_EQ(base::MarshalIndent(ToJSON(r.Diagnostics)).find('<'), std::string::npos);

  testutil::TempDir dir;
  // A null report must be refused before the file is opened, so that no empty page is left.
  auto st = WriteEmbedProbeHTML(dir / "p.html", nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "embed probe: nil report");
  EXPECT_FALSE(fs::exists(dir / "p.html"));
  // The report is valid here, so the failure comes from the missing parent folders, which the
  // writer does not create.
  EXPECT_FALSE(WriteEmbedProbeHTML(dir / "no/such/p.html", &r, ""));
}

TEST(ProbeText, NineLinesWithoutFirstValues) {
  // FirstDims stays empty, and the line for it must vanish altogether instead of appearing without
  // values. The norms and the cosine are left at their defaults and print as zeros.
  EmbedProbeReport r;
  r.ModelID = "m";
  r.Thumb = "all/t.jpg";
  r.SourceFilename = "s.jpg";
  r.FaceIndex = 2;
  r.Diagnostics.AlignMethod = "box";
  r.Diagnostics.RecInput = "data";
  r.Diagnostics.RecOutput = "fc1";
  r.Diagnostics.DetOutputCount = 6;
  r.Diagnostics.Preprocess = "RGB (pixel-127.5)/127.5";
  r.Diagnostics.ChannelOrder = "RGB";
  EXPECT_EQ(r.formatText(),
            "=== Face embedding pipeline probe ===\n"
            "model=m thumb=all/t.jpg source=s.jpg face_index=2\n"
            "2d106det alignment: NO (SCRFD 5-point norm_crop when HasKeypoints=true)\n"
            "align=box usedLandmarks=false hasKeypoints=false\n"
            "rec ONNX: input=\"data\" output=\"fc1\" detOutputs=6\n"
            "preprocess: RGB (pixel-127.5)/127.5 (RGB)\n"
            "raw L2 norm (before normalize): 0.000000\n"
            "L2 norm (after normalize): 0.000000\n"
            "cosine(stored_index, fresh_reembed)=0.0000 (expect ~1.0 after re-index; low today means index used old "
            "pipeline)");
  // Values are rounded to five decimals, so 0.123456 becomes 0.12346. The search text includes
  // both line breaks, which fixes the place of the line directly before the cosine.
  r.Diagnostics.FirstDims = {0.123456f, -1.0f};
  EXPECT_NE(r.formatText().find("\nfresh embed first dims: 0.12346, -1.00000\ncosine("), std::string::npos);
}

}  // namespace
}  // namespace tolvo::facerec
