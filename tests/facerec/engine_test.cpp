/*
 * Tests the cache that builds, shares and drops face engines, the adapter that hands an engine to
 * the indexer, and the smoke tests. RecordingBuilder supplies FakeEngine objects in place of real
 * models and counts the builds. The cache picks a builder by the family in Settings and keeps the
 * result until the family changes. Callers own engines through shared_ptr, so dropping one from
 * the cache must not stop a caller who still holds it. Weak pointers show when an engine has
 * really gone.
 */
#include "facerec/engine.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "imaging/codec.h"
#include "testutil/env_guard.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::facerec {
namespace {

namespace fs = std::filesystem;

// A fake engine of one family: embeddings of `dim` values, detection answering `detect`.
class FakeEngine : public Engine {
 public:
  FakeEngine(facerec::Descriptor d, size_t dim) : d_(std::move(d)), dim_(dim) {}

  base::Status Close() override {
    // From here on EmbedFace fails, so a test that embeds after a switch can tell whether the
    // engine was closed under its holder.
    closed = true;
    return {};
  }
  facerec::Descriptor Descriptor() const override { return d_; }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& path) override {
    detectedPath = path;
    // Runs before the error is returned, so a test can look at the picture even when detection is
    // set to fail.
    if (onDetect) onDetect(path);
    if (!detectError.empty()) return base::Fail(detectError);
    return std::vector<face::FaceDetection>{};
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image& img) override {
    // Leaves detectedPath alone, which lets a test see that the path route was not used.
    detectedWidth = img.width;
    return std::vector<face::FaceDetection>{{.Rect = {0, 0, img.width, img.height}, .Score = 0.5f}};
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) override {
    if (closed) return base::Fail(kErrEngineUnavailable);
    lastImage = img;
    lastDet = det;
    return std::vector<float>(dim_, 0.5f);
  }

  std::atomic<bool> closed{false};
  std::string detectError;
  std::string detectedPath;
  int detectedWidth = 0;
  std::function<void(const std::string&)> onDetect;
  imaging::Image lastImage;
  face::FaceDetection lastDet;

 private:
  facerec::Descriptor d_;
  size_t dim_;
};

// Builders that record every build and can be told to fail.
struct RecordingBuilder {
  // Counted before Make is called, so failed builds are included.
  std::atomic<int> mobileBuilds{0};
  std::atomic<int> buffaloBuilds{0};
  std::vector<std::string> packDirs;
  // The number of coming builds that fail. With 1, the next build sees 1 and fails, and the one
  // after sees 0 and succeeds; the counter then goes on below zero without effect.
  std::atomic<int> failsLeft{0};
  // Weak, so that the recorder does not keep an engine alive and expired() shows that the cache
  // has let go of it.
  std::weak_ptr<FakeEngine> last;

  // The builders capture this object by pointer, so it must outlive each cache that receives them.
  EngineBuilders Builders() {
    return {
        .buffaloL = [this](const std::string& dir) -> base::Result<std::shared_ptr<Engine>> {
          ++buffaloBuilds;
          packDirs.push_back(dir);
          return Make(BuffaloLDescriptor(), 512);
        },
        .mobileFaceNet = [this]() -> base::Result<std::shared_ptr<Engine>> {
          ++mobileBuilds;
          // Long enough for racing callers to meet the held lock.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return Make(MobileFaceNetDescriptor(), 128);
        },
    };
  }

  base::Result<std::shared_ptr<Engine>> Make(const Descriptor& d, size_t dim) {
    // A refused build returns before last is set, so last still points to the engine built before
    // it.
    if (failsLeft.fetch_sub(1) > 0) return base::Fail("build refused");
    auto e = std::make_shared<FakeEngine>(d, dim);
    last = e;
    return e;
  }
};

class EngineCacheTest : public ::testing::Test {
 protected:
  // The order of these members matters: settings_ needs the folder, and cache_ needs both
  // settings_ and rec_. Destruction runs the other way, so the cache goes first.
  testutil::TempDir cfg_;
  config::Settings settings_{cfg_.path()};
  RecordingBuilder rec_;
  EngineCache cache_{settings_, rec_.Builders()};
};

TEST_F(EngineCacheTest, OnlyTheExactBuffaloNameBuildsBuffalo) {
  for (const char* setting : {" buffalo_l", "BUFFALO_L", ""}) {
    SCOPED_TRACE(setting);
    ASSERT_OK(settings_.SetActiveFaceFamily(setting));
    auto e = cache_.ActiveEngine();
    ASSERT_OK(e);
    EXPECT_EQ((*e)->Descriptor().Family, "mobilefacenet");
  }
  // All three settings resolve to the same family, so the engine of the first round serves the
  // other two.
  EXPECT_EQ(rec_.mobileBuilds, 1);
  EXPECT_EQ(rec_.buffaloBuilds, 0);
}

TEST_F(EngineCacheTest, SwitchFamilyRefusesOtherSpellingsAndSavesNothing) {
  ASSERT_OK(cache_.ActiveEngine());
  // Refused, whereas SetActiveFaceFamily takes the same string. The name is checked before the
  // setting, the file or the cached engine is touched.
  auto st = cache_.SwitchFamily("BUFFALO_L");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrUnknownFamily));
  EXPECT_EQ(st.error().message(), "facerec: unknown model family");
  EXPECT_EQ(settings_.GetActiveFaceFamily(), "");
  EXPECT_FALSE(fs::exists(cfg_ / "base_path.json"));
  EXPECT_TRUE(cache_.ActiveEngineLoaded());
}

TEST_F(EngineCacheTest, SwitchFamilySavesAndLetsTheCachedEngineGo) {
  ASSERT_OK(cache_.ActiveEngine());
  ASSERT_OK(cache_.SwitchFamily("buffalo_l"));
  // A new Settings object on the same folder reads the file, so this checks what was saved and not
  // what is in memory.
  EXPECT_EQ(config::Settings(cfg_.path()).GetActiveFaceFamily(), "buffalo_l");
  EXPECT_FALSE(cache_.ActiveEngineLoaded());
  // The result of ActiveEngine above was a temporary, so the cache held the last reference.
  EXPECT_TRUE(rec_.last.expired());
  // Set after the switch but before the next build: the pack folder is read when the engine is
  // built.
  ASSERT_OK(settings_.SetFacePackDir("/packs/buffalo"));
  auto e = cache_.ActiveEngine();
  ASSERT_OK(e);
  EXPECT_EQ((*e)->Descriptor().Family, "buffalo_l");
  EXPECT_EQ(rec_.packDirs, std::vector<std::string>{"/packs/buffalo"});
}

TEST_F(EngineCacheTest, FailedSaveKeepsTheCache) {
  // Without a path the save inside SwitchFamily fails, and the engine must then stay cached.
  config::Settings pathless;
  EngineCache cache(pathless, rec_.Builders());
  ASSERT_OK(cache.ActiveEngine());
  auto st = cache.SwitchFamily("buffalo_l");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config: settings path not set");
  EXPECT_FALSE(rec_.last.expired());
  // The store holds the new name in memory: the next engine is that family's.
  auto e = cache.ActiveEngine();
  ASSERT_OK(e);
  EXPECT_EQ((*e)->Descriptor().Family, "buffalo_l");
}

TEST_F(EngineCacheTest, FamilyChangedBehindTheCacheRebuilds) {
  ASSERT_OK(cache_.ActiveEngine());
  EXPECT_TRUE(cache_.ActiveEngineLoaded());
  ASSERT_OK(settings_.SetActiveFaceFamily("buffalo_l"));
  // Nobody told the cache about the change. An engine of another family does not count as loaded,
  // although it may still be held.
  EXPECT_FALSE(cache_.ActiveEngineLoaded());
  auto e = cache_.ActiveEngine();
  ASSERT_OK(e);
  EXPECT_EQ((*e)->Descriptor().Family, "buffalo_l");
  EXPECT_TRUE(cache_.ActiveEngineLoaded());
}

TEST_F(EngineCacheTest, FailedBuildIsNotCached) {
  rec_.failsLeft = 1;
  auto first = cache_.ActiveEngine();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "build refused");
  EXPECT_FALSE(cache_.ActiveEngineLoaded());
  ASSERT_OK(cache_.ActiveEngine());
  ASSERT_OK(cache_.ActiveEngine());
  // The refused build and the one after it; the third call is served from the cache.
  EXPECT_EQ(rec_.mobileBuilds, 2);
}

TEST_F(EngineCacheTest, FailedBuildAfterAFamilyChangeLeavesNothingCached) {
  ASSERT_OK(cache_.ActiveEngine());
  ASSERT_OK(settings_.SetActiveFaceFamily("buffalo_l"));
  rec_.failsLeft = 1;
  ASSERT_FALSE(cache_.ActiveEngine());
  // Here last is still the MobileFaceNet engine, as the refused build did not replace it. The old
  // engine is given up even though no new one could be made.
  EXPECT_TRUE(rec_.last.expired());
  EXPECT_FALSE(cache_.ActiveEngineLoaded());
  ASSERT_OK(cache_.ActiveEngine());
  EXPECT_EQ(rec_.buffaloBuilds, 2);
}

TEST_F(EngineCacheTest, ConcurrentCallersBuildOnce) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Engine>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot, so the vector needs no lock. A failed call leaves
      // its slot null.
      if (auto e = cache_.ActiveEngine()) got[i] = *e;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec_.mobileBuilds, 1);
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  // Without this check eight failed calls would pass, since null slots are equal to each other.
  EXPECT_NE(got[0], nullptr);
}

TEST_F(EngineCacheTest, HolderKeepsAWorkingEngineAcrossASwitch) {
  auto held = cache_.ActiveEngine();
  ASSERT_OK(held);
  std::weak_ptr<Engine> watch = *held;
  ASSERT_OK(cache_.SwitchFamily("buffalo_l"));
  // A fake that had been closed would fail here, so the switch may only drop the cache's reference
  // and not call Close.
  auto emb = (*held)->EmbedFace(imaging::Image(4, 4), {});
  ASSERT_OK(emb);
  EXPECT_EQ(emb->size(), 128u);
  auto now = cache_.ActiveEngine();
  ASSERT_OK(now);
  EXPECT_NE(*now, *held);
  // Gives up the last reference. If watch did not expire, the cache would still be holding the old
  // engine.
  held->reset();
  EXPECT_TRUE(watch.expired());
}

TEST(EngineCacheDefaults, BuildersNotYetPresentAreUnavailable) {
  // With no path the setter cannot save, but the name still changes in memory, which is all the
  // loop needs; hence its result is ignored.
  config::Settings settings;
  EngineCache cache(settings, {});
  for (const char* family : {"mobilefacenet", "buffalo_l"}) {
    SCOPED_TRACE(family);
    (void)settings.SetActiveFaceFamily(family);
    auto e = cache.ActiveEngine();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(kErrEngineUnavailable));
  }
}

TEST(IndexAdapterTest, ReadsTheDescriptorAndPassesCallsThrough) {
  auto engine = std::make_shared<FakeEngine>(BuffaloLDescriptor(), 512);
  auto idx = IndexAdapter(engine);
  EXPECT_EQ(idx->ModelID(), "insightface-buffalo-l-v1");
  EXPECT_EQ(idx->ClusterMetric(), "cosine");
  EXPECT_DOUBLE_EQ(idx->ClusterThreshold(), 0.36);
  EXPECT_DOUBLE_EQ(idx->ClusterCentroidThreshold(), 0.35);
  ASSERT_OK(idx->DetectFaces("/some/picture.jpg"));
  EXPECT_EQ(engine->detectedPath, "/some/picture.jpg");
  // The image goes to the engine without the path, as the width of 7 shows.
  auto inImage = idx->DetectFacesInImage("/some/other.jpg", imaging::Image(7, 5));
  ASSERT_OK(inImage);
  EXPECT_EQ(engine->detectedWidth, 7);
  ASSERT_EQ(inImage->size(), 1u);
  EXPECT_EQ((*inImage)[0].Rect, (std::array<int64_t, 4>{0, 0, 7, 5}));
  EXPECT_EQ(engine->detectedPath, "/some/picture.jpg");  // the file is not read again
  face::FaceDetection det;
  det.Rect = {1, 2, 3, 4};
  det.Score = 0.75f;
  auto emb = idx->EmbedFace(imaging::Image(8, 6), det);
  ASSERT_OK(emb);
  EXPECT_EQ(emb->size(), 512u);
  EXPECT_EQ(engine->lastImage.width, 8);
  EXPECT_EQ(engine->lastDet.Rect, det.Rect);
  EXPECT_EQ(engine->lastDet.Score, 0.75f);
}

TEST(SmokeTestTest, Outcomes) {
  // A null engine is reported as unavailable and not dereferenced.
  EXPECT_TRUE(SmokeTest(nullptr, "").error().Is(kErrEngineUnavailable));

  // One value fewer than the 128 its descriptor promises.
  auto short127 = std::make_shared<FakeEngine>(MobileFaceNetDescriptor(), 127);
  auto st = SmokeTest(short127, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "facerec: smoke test dim mismatch");

  auto good = std::make_shared<FakeEngine>(MobileFaceNetDescriptor(), 128);
  ASSERT_OK(SmokeTest(good, ""));
  EXPECT_EQ(good->detectedPath, "");  // no picture, no detection
  EXPECT_EQ(good->lastImage.width, 112);
  EXPECT_EQ(good->lastImage.height, 112);
  // The embedding step gets a blank picture with all bytes zero, alpha included, and a box over
  // its full size without keypoints.
  EXPECT_EQ(good->lastImage.pix, std::vector<uint8_t>(112 * 112 * 4, 0));
  EXPECT_EQ(good->lastDet.Rect, (std::array<int64_t, 4>{0, 0, 112, 112}));
  EXPECT_FALSE(good->lastDet.HasKeypoints);

  // Detection runs only when a path is given, and its error comes back unchanged.
  good->detectError = "decode failed";
  auto detect = SmokeTest(good, "/warm/up.jpg");
  ASSERT_FALSE(detect);
  EXPECT_EQ(detect.error().message(), "decode failed");
}

class BuffaloSmokeTest : public ::testing::Test {
 protected:
  // Sends temporary files to a folder of the test's own, so that TmpEmpty notices any picture left
  // behind.
  void SetUp() override { env_.Set("TMPDIR", tmp_.path()); }
  bool TmpEmpty() const { return fs::is_empty(tmp_.path()); }

  testutil::TempDir tmp_{"smoke-tmp"};
  testutil::TempDir cfg_{"smoke-cfg"};
  testutil::EnvGuard env_;
  config::Settings settings_{cfg_.path()};
};

TEST_F(BuffaloSmokeTest, NoFolderChosen) {
  RecordingBuilder rec;
  EngineCache cache(settings_, rec.Builders());
  EXPECT_EQ(cache.RunBuffaloLSmokeTest(), (std::pair<bool, std::string>{false, "no Buffalo_L folder chosen"}));
  // The missing folder is noticed before an engine is built.
  EXPECT_EQ(rec.buffaloBuilds, 0);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(BuffaloSmokeTest, PackNotReady) {
  ASSERT_OK(settings_.SetFacePackDir(cfg_ / "pack"));
  EngineCache cache(settings_, {.buffaloL = [](const std::string&) -> base::Result<std::shared_ptr<Engine>> {
                                  return base::Fail(kErrBuffaloLNotValidated);
                                }});
  EXPECT_EQ(cache.RunBuffaloLSmokeTest(),
            (std::pair<bool, std::string>{false, "facerec: Buffalo_L pack not validated"}));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(BuffaloSmokeTest, RunsOnItsOwnPictureAndClosesItsEngine) {
  ASSERT_OK(settings_.SetFacePackDir(cfg_ / "pack"));
  struct Case {
    const char* name;
    size_t dim;
    std::string detectError;
    std::pair<bool, std::string> want;
  };
  for (const Case& c : {Case{"passes", 512, "", {true, "OK"}},
                        Case{"wrong size", 511, "", {false, "facerec: smoke test dim mismatch"}},
                        Case{"detection fails", 512, "buffalo_l: detect: bad", {false, "buffalo_l: detect: bad"}}}) {
    SCOPED_TRACE(c.name);
    // Declared outside the builder so that the engine can be examined after the smoke test has
    // dropped it.
    std::shared_ptr<FakeEngine> engine;
    bool sawPicture = false;
    EngineCache cache(settings_, {.buffaloL = [&](const std::string&) -> base::Result<std::shared_ptr<Engine>> {
                                    engine = std::make_shared<FakeEngine>(BuffaloLDescriptor(), c.dim);
                                    engine->detectError = c.detectError;
                                    engine->onDetect = [&](const std::string& path) {
                                      struct stat st {};
                                      // lstat does not follow links, so the mode is that of the
                                      // entry itself. A failed ASSERT leaves only this callback,
                                      // before sawPicture is set, and the check after the run then
                                      // fails too.
                                      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                                      // Only the permission bits are compared: the owner may read
                                      // and write, others nothing.
                                      EXPECT_EQ(st.st_mode & 0777, 0600u);
                                      EXPECT_TRUE(fs::path(path).filename().string().starts_with(
                                          "tolvo-buffalo-l-smoke-"));
                                      auto img = imaging::DecodeFile(path);
                                      ASSERT_OK(img);
                                      EXPECT_EQ(img->image.width, 640);
                                      EXPECT_EQ(img->image.height, 480);
                                      sawPicture = true;
                                    };
                                    return engine;
                                  }});
    EXPECT_EQ(cache.RunBuffaloLSmokeTest(), c.want);
    EXPECT_TRUE(sawPicture);
    // Holds for the failing cases as well: the engine is closed and the picture removed on each
    // way out.
    EXPECT_TRUE(engine->closed);
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(BuffaloSmokeTest, PicturesOfTwoTestsNeverShareAFile) {
  // Both files exist at the same time, so the names have to differ. Removing them is left to the
  // caller.
  auto a = writeSmokeDetectJPEG();
  auto b = writeSmokeDetectJPEG();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  fs::remove(*a);
  fs::remove(*b);
}

}  // namespace
}  // namespace tolvo::facerec
