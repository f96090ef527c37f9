// The model warm-up, its status and the read-only status records of the components view,
// over recording fakes of the search and face seams.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "aisearch/descriptor.h"
#include "app/core/bindings.h"
#include "app/models/fakes.h"
#include "base/json.h"
#include "db/db.h"
#include "facerec/descriptor.h"
#include "imaging/codec.h"
#include "testutil/status.h"

namespace tolvo::app::models {
namespace {

using testing::ModelsTest;
namespace fs = std::filesystem;

// The expected names are read from the descriptors, so a changed display name does not break these
// tests; only the wiring from descriptor to status is checked.
const std::string kVector = aisearch::CLIPDescriptor().DisplayName;
const std::string kFace = facerec::MobileFaceNetDescriptor().DisplayName;

// A gap in the input is filled from the arguments or a default, while a value already set is kept.
// The default message depends on the flags: running wins, then either engine being ready, then
// "not warmed yet".
TEST(NormaliseWarmupStatus, Table) {
  struct Case {
    const char* name;
    ModelWarmupStatus in;
    ModelWarmupStatus want;
  };
  // The last row fixes the order of two steps. Total 0 must become 2 before Done is capped, so 7
  // comes down to 2; capping first would give 0. The row before it keeps its own Total of 5 and
  // only lifts Done from -3 to 0.
  const Case cases[] = {
      {"all zero", {}, {.Total = 2, .Phase = "idle", .VectorModelName = "V", .FaceModelName = "F",
                        .Message = "Models are not warmed yet"}},
      {"running", {.Running = true}, {.Running = true, .Total = 2, .Phase = "idle", .VectorModelName = "V",
                                      .FaceModelName = "F", .Message = "Loading models into memory"}},
      {"one ready", {.FaceReady = true}, {.Total = 2, .Phase = "idle", .FaceReady = true, .VectorModelName = "V",
                                          .FaceModelName = "F", .Message = "Models warmed in memory"}},
      {"negative done", {.Done = -3, .Total = 5, .Phase = "face", .Message = "m"},
       {.Done = 0, .Total = 5, .Phase = "face", .VectorModelName = "V", .FaceModelName = "F", .Message = "m"}},
      {"done capped", {.Done = 7, .Total = 0, .VectorModelName = "a", .FaceModelName = "b"},
       {.Done = 2, .Total = 2, .Phase = "idle", .VectorModelName = "a", .FaceModelName = "b",
        .Message = "Models are not warmed yet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as JSON text, so one check covers every field that is written out,
    // and a mismatch prints both records whole.
    EXPECT_EQ(base::Marshal(ToJSON(NormaliseWarmupStatus(c.in, "V", "F"))), base::Marshal(ToJSON(c.want)));
  }
}

class WarmupTest : public ModelsTest {};

// One event goes out before each of the two loads and one after the last, so "done" reads 0, 1, 2.
// The payloads are compared as whole strings, which also pins the key order the window receives.
TEST_F(WarmupTest, BothReadySendsThreeEventsInOrder) {
  auto shell = attachShell();
  // One number is enough: an embedding that is not empty counts as a ready vector model, as the
  // "empty vector" row of OutcomeMatrix shows from the other side.
  search_->query = std::vector<float>{0.5f};
  models_->warmModelsOnStartup();
  const auto events = shell->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "modelWarmupProgress");
  const std::string names = ",\"vectorModelName\":\"" + kVector + "\",\"faceModelName\":\"" + kFace + "\"";
  EXPECT_EQ(*events[0].payload, "{\"running\":true,\"done\":0,\"total\":2,\"phase\":\"vector\",\"vectorReady\":false,"
                                "\"faceReady\":false" + names + ",\"message\":\"Loading vector search model\",\"error\":\"\"}");
  EXPECT_EQ(*events[1].payload, "{\"running\":true,\"done\":1,\"total\":2,\"phase\":\"face\",\"vectorReady\":true,"
                                "\"faceReady\":false" + names + ",\"message\":\"Loading face recognition model\",\"error\":\"\"}");
  EXPECT_EQ(*events[2].payload, "{\"running\":false,\"done\":2,\"total\":2,\"phase\":\"done\",\"vectorReady\":true,"
                                "\"faceReady\":true" + names + ",\"message\":\"Models warmed in memory\",\"error\":\"\"}");
  EXPECT_EQ(search_->Calls(), std::vector<std::string>{"EmbedQuery:photo"});
  // The whole call list is compared, so a second smoke test or a changed order fails here as well
  // as a missing call.
  EXPECT_EQ(faces_->Calls(), (std::vector<std::string>{"ActiveEngine", "SmokeTest"}));
}

// A failed engine does not stop the warm-up. The face step runs even when the vector step failed,
// and the last event still says done 2, since "done" counts steps tried and not engines that
// became ready.
TEST_F(WarmupTest, OutcomeMatrix) {
  struct Case {
    const char* name;
    base::Result<std::vector<float>> query;
    bool faceEngine;
    base::Status smoke;
    std::string message, error;
    bool vectorReady, faceReady;
  };
  // The message depends on how many engines came up: with one failure it speaks of skipped models,
  // with two it falls back to "not warmed yet". The errors are joined with "; ", the vector part
  // first.
  const Case cases[] = {
      {"vector failed", base::Fail("aisearch: engine unavailable"), true, {}, "Warmup finished with skipped models",
       "Vector: aisearch: engine unavailable", false, true},
      {"empty vector", std::vector<float>{}, true, {}, "Warmup finished with skipped models", "Vector: empty vector",
       false, true},
      {"both failed", base::Fail("aisearch: no pack"), false, {}, "Models are not warmed yet",
       "Vector: aisearch: no pack; Face: facerec: engine unavailable", false, false},
      {"smoke test failed", std::vector<float>{1}, true, base::Fail("facerec: detect failed"),
       "Warmup finished with skipped models", "Face: facerec: detect failed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one manager and its fakes, but each expects exactly three events, so each row
    // attaches a shell again before its warm-up.
    auto shell = attachShell();
    search_->query = c.query;
    faces_->engineOK = c.faceEngine;
    faces_->smokeTest = c.smoke;
    models_->warmModelsOnStartup();
    const auto events = shell->Events();
    ASSERT_EQ(events.size(), 3u);
    auto last = base::ParseJSON(*events[2].payload);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["done"], 2);
    EXPECT_EQ((*last)["running"], false);
    EXPECT_EQ((*last)["phase"], "done");
    EXPECT_EQ((*last)["message"], c.message);
    EXPECT_EQ((*last)["error"], c.error);
    EXPECT_EQ((*last)["vectorReady"], c.vectorReady);
    EXPECT_EQ((*last)["faceReady"], c.faceReady);
    // The middle event carries the vector note already.
    auto mid = base::ParseJSON(*events[1].payload);
    // The note is the part before the first "; ". For "both failed" that leaves "Vector: aisearch:
    // no pack"; with only the vector error there is no separator, find returns npos and the whole
    // text is kept. When the vector step worked, the face error is not known yet, so the note is
    // empty.
    EXPECT_EQ((*mid)["error"], c.vectorReady ? "" : c.error.substr(0, c.error.find("; ")));

    // Read back: nothing is loaded now, so the stored error stays; once an engine is loaded
    // the error is dropped and the message made anew.
    auto read = models_->GetModelWarmupStatus();
    EXPECT_EQ(read.Error, c.error);
    // One loaded engine is enough to clear the error, even when the error was about the other one:
    // in the first row the vector model failed and the face engine is what gets loaded.
    faces_->loaded = true;
    read = models_->GetModelWarmupStatus();
    EXPECT_EQ(read.Error, "");
    EXPECT_EQ(read.Message, "Models warmed in memory");
    // The fake lives on into the next row, whose first read expects that nothing is loaded.
    faces_->loaded = false;
  }
}

// The picture exists only while the face smoke test runs, so its checks sit in a callback that the
// fake calls at that moment; what follows the warm-up checks that it is gone.
TEST_F(WarmupTest, WarmupImageIsPrivateAndGoneAfterwards) {
  search_->query = std::vector<float>{1};
  std::string seen;
  // The second pass makes the smoke test fail, because the picture has to be removed on the error
  // path too.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    faces_->smokeTest = fail ? base::Status(base::Fail("facerec: no face")) : base::Status{};
    faces_->onSmokeTest = [&](const std::string& path) {
      // The path is stored before any check: a failing ASSERT inside the lambda leaves only the
      // lambda, and the code after the warm-up still needs the path.
      seen = path;
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_ / "tmp"));
      EXPECT_TRUE(fs::path(path).filename().string().starts_with("tolvo-face-warmup-"));
      struct stat st {};
      // lstat does not follow links, so a symbolic link put in place of the file would fail the
      // S_ISREG check instead of passing as its target.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The mask drops the file type bits and leaves the permissions: read and write for the
      // owner, nothing for group or others.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(path, std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      auto img = imaging::Decode(data.str());
      ASSERT_TRUE(img) << img.error().message();
      EXPECT_EQ(img->format, "jpeg");
      ASSERT_EQ(img->image.width, 320);
      ASSERT_EQ(img->image.height, 240);
      const auto& px = img->image.pix;
      // First, middle and last pixel stand for an evenly coloured picture. At four bytes a pixel,
      // 320 x 240 gives 307200 bytes, so the offsets are 0, 153600 and 307196; the mask keeps the
      // middle one on a pixel boundary.
      for (size_t i : {size_t{0}, px.size() / 2 & ~size_t{3}, px.size() - 4}) {
        // JPEG is lossy, so the colours may be off by a few steps. It stores no alpha either, so
        // that byte comes from the decoder and must be exactly 255.
        EXPECT_NEAR(px[i], 176, 3);
        EXPECT_NEAR(px[i + 1], 146, 3);
        EXPECT_NEAR(px[i + 2], 124, 3);
        EXPECT_EQ(px[i + 3], 255);
      }
    };
    models_->warmModelsOnStartup();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(fs::exists(seen));
    // An empty folder says more than the missing path: no other temporary file, under whatever
    // name, stayed behind either.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

TEST_F(WarmupTest, NoEventsWithoutWindow) {
  search_->query = std::vector<float>{1};
  models_->warmModelsOnStartup();  // must not fail without a shell
  // The result is stored even when there is no window to tell, so a later read still finds the
  // finished phase.
  EXPECT_EQ(models_->GetModelWarmupStatus().Phase, "done");
}

// Without a warm-up the status is built from what the engines say is loaded: Done counts the
// loaded ones, 0, 1 or 2, while Phase stays "idle" even when both are in memory.
TEST_F(WarmupTest, StatusBeforeAnyWarmup) {
  struct Case {
    bool vector, face;
    int done;
    const char* message;
  };
  for (const Case& c : {Case{false, false, 0, "Models are not warmed yet"}, Case{true, false, 1, "Models warmed in memory"},
                        Case{true, true, 2, "Models warmed in memory"}}) {
    search_->loaded = c.vector;
    faces_->loaded = c.face;
    auto s = models_->GetModelWarmupStatus();
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.Phase, "idle");
    EXPECT_EQ(s.Total, 2);
    EXPECT_EQ(s.Done, c.done);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.VectorReady, c.vector);
    EXPECT_EQ(s.FaceReady, c.face);
    EXPECT_EQ(s.VectorModelName, kVector);
    EXPECT_EQ(s.FaceModelName, kFace);
  }
  // The vector name follows the chosen family at the next read; no new warm-up is needed.
  ASSERT_OK(settings_.SetActiveAISearchFamily("siglip2"));
  EXPECT_EQ(models_->GetModelWarmupStatus().VectorModelName, aisearch::SigLIP2Descriptor().DisplayName);
}

// The reason is that of the first rule that applies, so a row may leave later inputs at values
// that would matter on their own. "not carried" has its image and text models present and still
// reports that no model is connected.
TEST_F(WarmupTest, ComponentStatusFirstMatch) {
  struct Case {
    const char* name;
    std::string family;
    bool embedded, available, text, packReady, smoked;
    base::Status engine;
    bool wantAvailable;
    std::string wantReason;
  };
  const std::string clip = "Active: " + kVector;
  const std::string sig = "Active: " + aisearch::SigLIP2Descriptor().DisplayName;
  // The second and third rows each differ from the usable one in a single input, so the engine
  // error and the smoke test are each shown to block use alone. A pack that is not ready and one
  // that was not tested give the same reason.
  const Case cases[] = {
      {"siglip2 usable", "siglip2", true, true, true, true, true, {}, true, sig},
      {"siglip2 engine fails", "siglip2", true, true, true, true, true, base::Fail("boom"), false,
       "SigLIP2 engine failed: boom"},
      {"siglip2 pack not smoke-tested", "siglip2", true, true, true, true, false, {}, false, "SigLIP2 pack not ready"},
      {"siglip2 pack not ready", "siglip2", true, true, true, false, false, {}, false, "SigLIP2 pack not ready"},
      {"not carried", "clip", false, true, true, false, false, {}, false, "No AI model connected yet"},
      {"image missing", "clip", true, false, true, false, false, {}, false, "Image model missing"},
      {"text present", "clip", true, true, true, false, false, {}, true, clip},
      {"text missing", "clip", true, true, false, false, false, {}, false, "Text model missing"},
  };
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "pack"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(settings_.SetActiveAISearchFamily(c.family));
    search_->embedded = c.embedded;
    search_->available = c.available;
    search_->textAvailable = c.text;
    search_->packReady = c.packReady;
    search_->engine = c.engine;
    search_->smoke = {c.smoked, c.smoked ? "" : "not run"};
    // A fresh manager has no smoke result; a passed test makes the pack usable.
    ModelManager m(*app_, {.openFolder = [](const std::string&) { return base::Status{}; }, .tempDir = dir_ / "tmp"});
    // Rows with smoked false do not run the test at all, so they cover "never tested" rather than
    // "tested and failed".
    if (c.smoked) m.RunSigLIP2SmokeTest();
    auto s = m.GetComponentStatus();
    EXPECT_EQ(s.AISearchAvailable, c.wantAvailable);
    EXPECT_EQ(s.AISearchReason, c.wantReason);
    // This flag passes the seam's answer through and is separate from availability: in the siglip2
    // rows that cannot be used it is still true.
    EXPECT_EQ(s.AIModelsEmbedded, c.embedded);
    // Despite its name, ClipModel holds the id of the active model, so the siglip2 rows expect the
    // SigLIP2 id here.
    EXPECT_EQ(s.ClipModel, aisearch::ActiveModelID(settings_));
  }
}

TEST_F(WarmupTest, ComponentStatusFFmpeg) {
  search_->modelPath = "/nowhere/image.onnx";
  auto s = models_->GetComponentStatus();
  EXPECT_FALSE(s.FFmpegAvailable);
  EXPECT_EQ(s.FFmpegPath, "");
  EXPECT_EQ(s.ClipModelPath, "/nowhere/image.onnx");
  // The id is written out here instead of being read from the descriptor, so a change to the JSON
  // the view receives shows up. A model path alone does not make search available: the fake is not
  // embedded, which decides the reason.
  EXPECT_EQ(base::Marshal(ToJSON(s)),
            "{\"ffmpegAvailable\":false,\"ffmpegPath\":\"\",\"clipModel\":\"clip-vit-b32-quantized-v1\","
            "\"clipModelPath\":\"/nowhere/image.onnx\",\"aiSearchAvailable\":false,"
            "\"aiSearchReason\":\"No AI model connected yet\",\"aiModelsEmbedded\":false}");
}

// An unknown name or a missing file is not an error; the bin folder is opened in its place. The
// folders are recorded and compared together at the end.
TEST_F(WarmupTest, RevealComponent) {
  const std::string bin = dir_ / "config/Tolvo/bin";
  ASSERT_OK(models_->RevealComponent("x"));
  ASSERT_OK(models_->RevealComponent("clip"));  // no model path: bin
  fs::create_directories(dir_ / "models");
  std::ofstream(dir_ / "models/image.onnx") << "m";
  search_->modelPath = dir_ / "models/image.onnx";
  ASSERT_OK(models_->RevealComponent("clip"));
  // The folder of this path exists and only the file does not. That is enough to fall back to bin,
  // so the file itself is what gets checked.
  search_->modelPath = dir_ / "models/missing.onnx";
  ASSERT_OK(models_->RevealComponent("clip"));
  ASSERT_OK(models_->RevealComponent("ffmpeg"));  // its set-up failed: bin
  EXPECT_EQ(opened(), (std::vector<std::string>{bin, bin, dir_ / "models", bin, bin}));
}

TEST_F(WarmupTest, FaceModelStatusJSONAndDefaultModel) {
  auto s = models_->GetFaceModelStatus();
  const std::string bin = dir_ / "config/Tolvo/bin";
  // With no model file, the status stops after looking for it. EnsureModel is not called, so
  // asking for the status loads nothing.
  EXPECT_EQ(faces_->Calls(), std::vector<std::string>{"ModelFileExists:" + bin});
  auto j = ToJSON(s);
  const auto& mfn = j["mobileFaceNet"];
  EXPECT_EQ(mfn["builtIn"], true);
  EXPECT_EQ(mfn["active"], true);
  // These keys are left out while they are false or empty, so a reader has to take a missing key
  // as "no". The pack record below does the opposite and writes every key, with null for lists
  // that were not set.
  for (const char* key : {"packDir", "smokeTestPassed", "smokeTestError", "canUse", "defaultReady"}) {
    EXPECT_FALSE(mfn.contains(key)) << key;
  }
  EXPECT_EQ(base::Marshal(mfn["pack"]),
            "{\"dirSet\":false,\"dir\":\"\",\"dirExists\":false,\"files\":null,\"manifestValid\":false,"
            "\"ready\":false,\"id\":\"\",\"displayName\":\"\",\"embeddingDim\":0,\"issues\":null}");
  EXPECT_EQ(j["buffaloL"]["builtIn"], false);
  EXPECT_EQ(j["onnxBuildEnabled"], true);
  EXPECT_EQ(j["manifestHint"], "{\n  \"id\": \"buffalo_l\"\n}");

  // With the file present the default model is loaded.
  faces_->modelFile = true;
  faces_->modelReady = true;
  s = models_->GetFaceModelStatus();
  EXPECT_TRUE(s.MobileFaceNet.CanUse);
  EXPECT_TRUE(s.MobileFaceNet.DefaultReady);
  EXPECT_EQ(faces_->Calls().back(), "EnsureModel:" + bin);
  j = ToJSON(s);
  EXPECT_EQ(j["mobileFaceNet"]["canUse"], true);
  EXPECT_EQ(j["mobileFaceNet"]["defaultReady"], true);

  // The file and the ready flag are still set on the fake; a failing load alone takes CanUse away.
  faces_->ensureModel = base::Fail("face: bad model");
  EXPECT_FALSE(models_->GetFaceModelStatus().MobileFaceNet.CanUse);
}

// A complete pack is not yet a usable one: Pack.ready is true in both families while CanUse stays
// false until a smoke test has passed.
TEST_F(WarmupTest, ReadyPacksNeedASmokeTest) {
  search_->packReady = true;
  faces_->packReady = true;
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "sig"));
  ASSERT_OK(settings_.SetFacePackDir(dir_ / "buf"));
  auto a = models_->GetAISearchModelStatus();
  EXPECT_TRUE(a.SigLIP2.Pack.ready);
  EXPECT_FALSE(a.SigLIP2.CanUse);
  EXPECT_FALSE(a.SigLIP2.SmokeTestPassed);
  EXPECT_EQ(a.SigLIP2.PackDir, dir_ / "sig");
  auto f = models_->GetFaceModelStatus();
  EXPECT_TRUE(f.BuffaloL.Pack.ready);
  EXPECT_FALSE(f.BuffaloL.CanUse);
  EXPECT_EQ(ToJSON(f)["buffaloL"]["packDir"], dir_ / "buf");
  EXPECT_FALSE(ToJSON(f)["buffaloL"].contains("canUse"));
  // The SigLIP2 option writes every key.
  const auto sj = ToJSON(a)["siglip2"];
  // The keys are collected in the order they were written, so the comparison pins the order as
  // well as the set.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"modelId", "displayName", "active", "packDir", "pack", "smokeTestPassed",
                                            "smokeTestError", "canUse", "index"}));
}

// CLIP is the active family without any setting. Being embedded with an image model is not enough;
// the text model must be there before it can be used.
TEST_F(WarmupTest, CLIPOption) {
  search_->embedded = true;
  search_->available = true;
  auto a = models_->GetAISearchModelStatus();
  EXPECT_TRUE(a.CLIP.Active);
  EXPECT_TRUE(a.CLIP.Embedded);
  EXPECT_FALSE(a.CLIP.CanUse);  // no text model on disk
  search_->textAvailable = true;
  a = models_->GetAISearchModelStatus();
  EXPECT_TRUE(a.CLIP.CanUse);
  EXPECT_TRUE(a.CLIP.DefaultReady);
  EXPECT_EQ(a.ActiveFamily, "clip");
  EXPECT_EQ(a.ActiveModelID, aisearch::CLIPDescriptor().ModelID);
  EXPECT_EQ(a.ManifestHint, "{\n  \"id\": \"siglip2\"\n}");
}

TEST_F(WarmupTest, SampleIndexFromOnePhone) {
  EXPECT_EQ(models_->GetAISearchModelStatus().CLIP.Index.Total, 0);  // no phone
  // Two phones, each with its own album rows; the figures are one phone's, never a sum.
  for (auto [id, files] : {std::pair{"phone-b", 3}, std::pair{"phone-a", 2}}) {
    app_->deviceRecords().setStatus(id, "Connected");
    auto ctx = deviceMgr_->Get(id);
    ASSERT_TRUE(ctx);
    for (int i = 0; i < files; ++i) {
      ASSERT_TRUE((*ctx)->DB->InsertWithSHA256(fmt::format("f{}.jpg", i), "o.jpg", 1, 0, 0, 0,
                                               std::string(64, static_cast<char>('a' + i))));
    }
  }
  std::vector<std::string> asked;
  // The fake hands back the total it was given, so the figures checked below are the row count
  // taken from the phone's database.
  search_->index = [&](const std::string& albumDir, const std::string& modelID, int64_t total) -> base::Result<seams::IndexStatus> {
    asked.push_back(fs::path(albumDir).filename().string() + ":" + modelID);
    return base::Result<seams::IndexStatus>(seams::IndexStatus{total, total, total > 0});
  };
  auto a = models_->GetAISearchModelStatus();
  EXPECT_EQ(a.CLIP.Index.Total, 2);
  EXPECT_EQ(a.CLIP.Index.Embedded, 2);
  EXPECT_TRUE(a.CLIP.Index.Complete);
  EXPECT_EQ(a.SigLIP2.Index.Total, 2);
  // Each model is asked about once, CLIP first, and both questions go to the same phone's album
  // folder.
  EXPECT_EQ(asked, (std::vector<std::string>{"phone-a:" + aisearch::CLIPDescriptor().ModelID,
                                             "phone-a:" + aisearch::SigLIP2Descriptor().ModelID}));
  search_->index = [](const std::string&, const std::string&, int64_t) -> base::Result<seams::IndexStatus> {
    return base::Fail("vectordb: broken");
  };
  // An index that cannot be read shows as zero; the rest of the status is still returned.
  EXPECT_EQ(models_->GetAISearchModelStatus().CLIP.Index.Total, 0);
}

TEST_F(WarmupTest, BoundUnderTheirNames) {
  core::Bindings b;
  RegisterModelOperations(b, *models_);
  for (const char* name : {"GetModelWarmupStatus", "GetComponentStatus", "RevealComponent", "GetAISearchModelStatus",
                           "GetFaceModelStatus"}) {
    EXPECT_TRUE(b.Has(name)) << name;
  }
  auto r = b.CallJSON("GetModelWarmupStatus", "[]");
  ASSERT_TRUE(r);
  // Only the start is compared, since the model names follow it.
  EXPECT_TRUE(r->starts_with("{\"running\":false,\"done\":0,\"total\":2,\"phase\":\"idle\""));
}

}  // namespace
}  // namespace tolvo::app::models
