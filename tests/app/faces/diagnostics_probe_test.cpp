// The embedding probe as App runs it: face indexing with its real builders on the tiny
// Buffalo_L pack of the face_models fixture, the album's source folder from a stand-in
// album management.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/fakes.h"
#include "app/faces/diagnostics.h"
#include "app/faces/faces.h"
#include "app/seams/albums.h"
#include "base/files.h"
#include "face/facedb.h"
#include "facepack/facepack.h"
#include "facerec/descriptor.h"
#include "imaging/codec.h"
#include "testutil/face_models.h"
#include "testutil/status.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;
using testutil::Get;

// The image size in the box, 1280 by 960, is that of the photo SetUp writes. Change the two
// together.
constexpr const char* kBox = R"({"X":128,"Y":112,"W":96,"H":128,"ImgW":1280,"ImgH":960,"detScore":0.9})";

// Album management that knows one source folder for every album ("" for none).
class SourceOnly final : public seams::AlbumManagement {
 public:
  std::string source;
  std::string recoverSubfolderSourcePath(const std::string&, const std::string&, const std::string&) override {
    return source;
  }
};

class DiagnosticsProbeTest : public core::testing::AppTest {
 protected:
  // Builds a complete face pack in the temporary folder and selects it. The manifest and both
  // model files must be there before SetFacePackDir, and the pack must be set before the family is
  // switched.
  void SetUp() override {
    app = MakeApp();
    ASSERT_TRUE(app);
    fs::create_directories(configDir());
    indexing = std::make_shared<FaceIndexing>(
        settings_, FaceIndexingOptions{.runtime = {.configDir = testutil::FaceModelsDir() + "/runtime",
                                                   .block = clipmodel::CarriedRuntime()}});
    seams::Install(indexing);
    albums = std::make_shared<SourceOnly>();
    seams::Install(albums);
    const std::string pack = dir_ / "pack";
    fs::create_directories(pack);
    std::ofstream(pack + "/manifest.json") << facepack::SampleManifestJSON();
    fs::copy_file(testutil::FaceModel("det_10g.onnx"), pack + "/det_10g.onnx");
    fs::copy_file(testutil::FaceModel("w600k_r50.onnx"), pack + "/w600k_r50.onnx");
    ASSERT_OK(settings_.SetFacePackDir(pack));
    ASSERT_OK(seams::faces()->SwitchFamily("buffalo_l"));
    // The opener only reports success, so no test here launches a viewer.
    diag = std::make_shared<FaceDiagnostics>(*app, [](const std::string&) { return base::Status{}; });

    ctx = Get(deviceMgr_->Get("phone1"));
    albumDir = ctx->Path + "/Albums/Trip_2024";
    fs::create_directories(albumDir);
    source = dir_ / "photos";
    fs::create_directories(source);
    // A plain single-colour photo is enough, because the tiny fixture models report one face on
    // it, which StoreFace asserts.
    imaging::Image img(1280, 960);
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      img.pix[i] = 200, img.pix[i + 1] = 60, img.pix[i + 2] = 40, img.pix[i + 3] = 255;
    }
    ASSERT_OK(base::WriteFileAtomic(source + "/IMG_0460.JPG", *imaging::EncodeJPEG(img, 90)));
  }
  // Both seams are shared with other tests in the process, so they are emptied here.
  void TearDown() override {
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
  }

  // Stores the photo's face as indexing would, with the engine's own embedding.
  void StoreFace() {
    auto engine = seams::faces()->ActiveEngine();
    ASSERT_OK(engine);
    auto& e = *std::dynamic_pointer_cast<SharedFaceEngine>(*engine)->engine();
    auto decoded = imaging::DecodeFile(source + "/IMG_0460.JPG");
    ASSERT_OK(decoded);
    auto faces = e.DetectFacesInImage(decoded->image);
    ASSERT_OK(faces);
    ASSERT_EQ(faces->size(), 1u);
    auto emb = e.EmbedFace(decoded->image, (*faces)[0]);
    ASSERT_OK(emb);
    // The descriptor must belong to the family chosen in SetUp, because its model id decides which
    // database of the album is opened.
    const facerec::Descriptor d = facerec::BuffaloLDescriptor();
    auto db = face::OpenFaceDB(albumDir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    // The embedding comes from the detected face, while the stored box is kBox. The thumb path is
    // only a database entry; no crop file is written by this helper.
    ASSERT_OK((*db)->Insert("IMG_0460.JPG", "all/IMG_0460_face_0.jpg", *emb, 0, kBox));
    facesDir = (*db)->FacesDir();
    // Closed before the probe opens the same album database.
    ASSERT_OK((*db)->Close());
  }

  std::unique_ptr<core::App> app;
  std::shared_ptr<FaceIndexing> indexing;
  std::shared_ptr<SourceOnly> albums;
  std::shared_ptr<FaceDiagnostics> diag;
  std::shared_ptr<devicectx::Ctx> ctx;
  std::string albumDir, source, facesDir;
};

// Each refusal is decided from names and paths alone. In the first case the album is found under
// its cleaned name Trip_2024 and fails for want of a source; the other two fail on the name
// although a source is set.
TEST_F(DiagnosticsProbeTest, RefusedBeforeAnyModelLoads) {
  struct Case {
    std::string folder;
    std::string sourceDir;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"Trip 2024", "", "face embed probe: album has no source path"},
           {"default", "/x", "face embed probe: memory album folder name required"},
           {"Nope", "/x", "face embed probe: folder \"Nope\" not found"},
       }) {
    albums->source = c.sourceDir;
    auto got = diag->DebugFaceEmbedProbe("phone1", c.folder, "IMG_0460_face_0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Loading the models is the costly step, so a refused request must not have caused it.
  EXPECT_FALSE(seams::faces()->ActiveEngineLoaded());
}

TEST_F(DiagnosticsProbeTest, ProbesTheStoredFaceAndWritesThePageAndCrop) {
  StoreFace();
  albums->source = source;
  // Three tolerances at once: outer spaces are dropped, Trip 2024 finds Trip_2024, and the crop is
  // matched without regard to case, folder or extension.
  auto got = diag->DebugFaceEmbedProbe("phone1", " Trip 2024 ", "img_0460_face_0");
  ASSERT_OK(got);
  const base::OrderedJson& r = *got;
  EXPECT_EQ(r["deviceId"], "phone1");
  EXPECT_EQ(r["folder"], "Trip_2024");
  EXPECT_EQ(r["thumb"], "all/IMG_0460_face_0.jpg");
  // The stored embedding came from the same photo and the same models, so the probe's fresh one
  // must point the same way: cosine 1, up to rounding.
  EXPECT_NEAR(r["storedCosineSelf"].get<double>(), 1.0, 1e-6);
  const std::string page = configDir() + "/face_embed_probe.html";
  EXPECT_EQ(r["htmlPath"], page);
  EXPECT_EQ(r["alignedCropPath"], configDir() + "/face_embed_probe_aligned.jpg");
  EXPECT_TRUE(fs::exists(configDir() + "/face_embed_probe_aligned.jpg"));
  const std::string html = *base::ReadFile(page);
  // The page gives full paths, with the thumb placed under the faces folder that the database
  // itself reported.
  EXPECT_NE(html.find("<p>Stored thumb: " + facesDir + "/all/IMG_0460_face_0.jpg</p>"), std::string::npos);
  EXPECT_NE(html.find("<p>Aligned crop: <a href=\"" + configDir() + "/face_embed_probe_aligned.jpg\">"),
            std::string::npos);

  // A failed run leaves the page of the last good one.
  auto failed = diag->DebugFaceEmbedProbe("phone1", "Trip_2024", "nobody");
  ASSERT_FALSE(failed);
  // The crop lookup is shared with the merge report, so its message keeps that prefix even when
  // the probe fails.
  EXPECT_TRUE(failed.error().message().starts_with("face merge debug: \"nobody\" not found in "));
  EXPECT_EQ(*base::ReadFile(page), html);
}

}  // namespace
}  // namespace tolvo::app::faces
