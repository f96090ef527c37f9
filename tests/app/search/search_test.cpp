// AI search installed into the search seam: the album stores and the built-in CLIP model as
// the re-sync and the start-up reach them.
#include "app/search/search.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "aisearch/descriptor.h"
#include "app/core/fakes.h"
#include "app/faces/faces.h"
#include "app/media/resync_fakes.h"
#include "base/log.h"
#include "clipmodel/clip_assets.h"
#include "db/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"
#include "vectordb/paths.h"
#include "vectordb/store.h"

namespace tolvo::app::search {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCLIP = "clip-vit-b32-quantized-v1";
constexpr const char* kSigLIP = "siglip2-large-patch16-256";

// Face indexing and AI search over one runtime set-up in configDir, as main makes them; the
// runtime's bytes are a stand-in, never loaded.
class Installed {
 public:
  Installed(config::Settings& settings, const std::string& configDir, clipmodel::CLIPAssets clip) {
    auto faceIndexing = std::make_shared<faces::FaceIndexing>(
        settings, faces::FaceIndexingOptions{.runtime = {.configDir = configDir,
                                                         .block = std::as_bytes(std::span(kRuntime)),
                                                         .init = [](const std::string&) -> base::Status { return {}; }}});
    seams::Install(faceIndexing);
    search_ = std::make_shared<AISearch>(
        AISearchOptions{.settings = &settings,
                        .runtime = std::shared_ptr<clipmodel::Runtime>(faceIndexing, &faceIndexing->runtime()),
                        .clip = clip});
    seams::Install(search_);
  }
  ~Installed() {
    seams::Install(std::shared_ptr<seams::AISearch>());
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
  }
  AISearch& search() { return *search_; }

 private:
  static constexpr char kRuntime[] = "not a real runtime";
  std::shared_ptr<AISearch> search_;
};

std::vector<std::string> StoredNames(const std::string& folder, const std::string& model) {
  std::vector<std::string> names;
  auto pool = sqlite::DB::Open(vectordb::DBPath(folder, model));
  EXPECT_TRUE(pool);
  if (!pool) return names;
  EXPECT_OK((*pool)->Query("SELECT filename FROM embeddings ORDER BY filename",
                           [&](const sqlite::Row& r) { names.push_back(r.Text(0)); }));
  (void)(*pool)->Close();
  return names;
}

class SeamTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  config::Settings settings_{dir_ / "config"};
};

TEST_F(SeamTest, StoresThroughTheSeam) {
  Installed installed(settings_, dir_ / "config", {});
  auto search = seams::search();
  const std::string album = dir_ / "album";
  fs::create_directories(album);
  EXPECT_EQ(testutil::ErrorText(search->Open(album, kCLIP)), "vectordb: not found");
  const std::vector<seams::FileRef> refs{{1, "a.jpg"}, {2, "b.jpg"}};
  auto missing = search->ListMissingRefs(album, kCLIP, refs);
  ASSERT_OK(missing);
  EXPECT_EQ(missing->size(), 2u);
  EXPECT_FALSE(fs::exists(vectordb::DBPath(album, kCLIP)));

  auto store = search->OpenOrCreate(album, kCLIP);
  ASSERT_OK(store);
  ASSERT_OK((*store)->SetEmbedding("b.jpg", 2, {0.5f, 0.5f}));
  EXPECT_EQ(testutil::Get((*store)->Count()), 1);
  search->RemoveEmptyFile(album, kCLIP);  // not empty
  ASSERT_OK((*store)->Close());
  missing = search->ListMissingRefs(album, kCLIP, refs);
  ASSERT_OK(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].id, 1);
  EXPECT_EQ((*missing)[0].fileName, "a.jpg");
  auto status = search->IndexStatusFor(album, kCLIP, 2);
  ASSERT_OK(status);
  EXPECT_EQ(status->embedded, 1);
  EXPECT_EQ(status->total, 2);
  EXPECT_FALSE(status->complete);

  ASSERT_OK(search->OpenOrCreate(album, kSigLIP));
  search->RemoveEmptyFile(album, kSigLIP);
  EXPECT_FALSE(fs::exists(vectordb::DBPath(album, kSigLIP)));
  EXPECT_TRUE(fs::exists(vectordb::DBPath(album, kCLIP)));
}

// The re-sync's removal phase drops a vanished file's rows from every model's store.
TEST_F(SeamTest, ResyncRemovesAVanishedFileFromTwoModelsStores) {
  Installed installed(settings_, dir_ / "config", {});
  base::SetLogCapture(true);
  const std::string album = dir_ / "Trip";
  fs::create_directories(album + "/.thumbnails");
  testutil::WriteAll(album + "/kept.jpg", media::testing::Jpeg(120));
  auto database = db::DB::New(album);
  ASSERT_OK(database);
  ASSERT_OK((*database)->InsertResyncWithSHA256("kept.jpg", "kept.jpg", 1, 1000, 0, ""));
  ASSERT_OK((*database)->InsertResyncWithSHA256("gone.jpg", "gone.jpg", 1, 1000, 0, ""));
  for (const char* model : {kCLIP, kSigLIP}) {
    auto store = vectordb::OpenOrCreate(album, model);
    ASSERT_OK(store);
    ASSERT_OK(store->SetEmbedding("kept.jpg", 1, std::vector<float>{1}));
    ASSERT_OK(store->SetEmbedding("gone.jpg", 2, std::vector<float>{2}));
  }

  media::testing::FakeHost host;
  media::testing::ProgressLog progress;
  media::ResyncResult r = media::RunResyncWithOptions(album, album + "/.thumbnails", album, *database, "dev1", "Trip",
                                                      host, progress.Fn(), {}, {});
  const std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(StoredNames(album, kCLIP), std::vector<std::string>{"kept.jpg"});
  EXPECT_EQ(StoredNames(album, kSigLIP), std::vector<std::string>{"kept.jpg"});
  EXPECT_NE(log.find("resync: removed 2 stale vector row(s) folder=Trip"), std::string::npos) << log;
  (void)(*database)->Close();
}

class StartupTest : public core::testing::AppTest {
 protected:
  // The start-up's log with every task run where it starts.
  std::string StartupLog() {
    core::AppOptions o;
    o.startTask = [](std::string, std::function<void()> fn) { fn(); };
    o.binDir = [dir = configDir() + "/Tolvo/bin"]() -> base::Result<std::string> { return dir; };
    auto app = MakeApp(std::move(o));
    base::SetLogCapture(true);
    app->startup(std::make_shared<core::testing::FakeShell>(true));
    std::string log = base::TakeLogCapture();
    base::SetLogCapture(false);
    return log;
  }
};

TEST_F(StartupTest, ClipExtractIsReadyWithTheCarriedModels) {
  Installed installed(settings_, configDir(), clipmodel::CarriedCLIP());
  const std::string log = StartupLog();
  EXPECT_NE(log.find("clip model: ready (clip-vit-b32-quantized-v1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("clip text model: ready\n"), std::string::npos) << log;
  EXPECT_TRUE(installed.search().Available());
  EXPECT_TRUE(installed.search().TextAvailable());
  EXPECT_EQ(installed.search().ModelPath(), configDir() + "/Tolvo/bin/clip-vit-b32-vision.onnx");
}

TEST_F(StartupTest, ClipExtractSaysSoWithoutCarriedModels) {
  Installed installed(settings_, configDir(), {});
  const std::string log = StartupLog();
  EXPECT_NE(log.find("clip model: default model not embedded; choose an external model pack to enable AI search"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("clip model: ready"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(configDir() + "/Tolvo/bin/libonnxruntime.so.1"));
  EXPECT_FALSE(installed.search().Available());
}

}  // namespace
}  // namespace tolvo::app::search
