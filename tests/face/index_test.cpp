// IndexAlbum over a scripted engine on scratch albums of generated photos and video
// thumbnails.
#include "face/index.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/paths.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "imaging/codec.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::face {
namespace {

namespace fs = std::filesystem;

// FakeEngine and Open() must share this id; otherwise Open() would look into another database than
// the one IndexAlbum filled.
constexpr const char* kModel = "fake-model";

imaging::Image Filled(int w, int h, uint8_t v) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = v;
    img.pix[i + 1] = static_cast<uint8_t>(255 - v);
    img.pix[i + 2] = static_cast<uint8_t>(v / 2);
    img.pix[i + 3] = 255;
  }
  return img;
}

// Writes JPEG bytes whatever the extension, so tests also use it for .thumb, .png and .TXT names.
// Parent folders are made first because ofstream does not create them.
void WriteJPEG(const std::string& path, uint8_t v = 100) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << *imaging::EncodeJPEG(Filled(64, 48, v), 90);
}
void WritePNG(const std::string& path, uint8_t v = 50) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << *imaging::EncodePNG(Filled(64, 48, v));
}

// The rectangle is left, top, right, bottom. Tests with several faces use 100 times the face's
// position as left edge, so that EmbedFace can recover the position.
FaceDetection Det(int64_t x, float score = 0.9f) { return FaceDetection{.Rect = {x, 4, x + 20, 30}, .Score = score}; }

// What the engine does for one image (by its last path element).
struct Script {
  std::vector<FaceDetection> dets{Det(4)};
  std::string detectError;
  bool throws = false;
  std::set<int> embedErrors;  // face positions whose embedding fails
  std::set<int> zeroEmbeddings;
};

// Stands in for a real engine and follows a script per image name. DetectFacesInImage checks the
// decoded image it is handed and passes on to DetectFaces, which records the path, waits at a gate
// while hold is set and then plays the script. EmbedFace gets no file name and finds its script
// through the detection's top edge. Workers may call in parallel, so the state below is used under
// mu during a run.
class FakeEngine final : public IndexEngine {
 public:
  double ClusterCentroidThreshold() const override { return 0.5; }
  std::string ClusterMetric() const override { return "cosine"; }
  double ClusterThreshold() const override { return 0.5; }
  std::string ModelID() const override { return kModel; }

  // Indexing decodes each file once and hands that image over: it must be the file's own
  // upright pixels.
  base::Result<std::vector<FaceDetection>> DetectFacesInImage(const std::string& imagePath,
                                                              const imaging::Image& img) override {
    auto decoded = imaging::DecodeFile(imagePath);
    EXPECT_TRUE(decoded.has_value()) << imagePath;
    if (decoded) {
      EXPECT_EQ(img.width, decoded->image.width) << imagePath;
      EXPECT_EQ(img.height, decoded->image.height) << imagePath;
      EXPECT_TRUE(img.pix == decoded->image.pix) << imagePath;
    }
    return DetectFaces(imagePath);
  }

  base::Result<std::vector<FaceDetection>> DetectFaces(const std::string& imagePath) override {
    const std::string name = base::BaseName(imagePath);
    {
      std::unique_lock lock(mu);
      // Recorded before the gate and the script, so detected lists files whose detection was
      // started, including those that fail or throw afterwards.
      detected.push_back(imagePath);
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      changed.notify_all();
      // The wait gives up mu, so further workers can enter and be counted while this one is held.
      // The block ends before scriptFor() because that locks mu too, and a std::mutex must not be
      // locked twice by one thread.
      changed.wait(lock, [&] { return !hold; });
      --inFlight;
    }
    Script s = scriptFor(name);
    if (s.throws) throw std::runtime_error("scripted throw");
    if (!s.detectError.empty()) return base::Fail(s.detectError);
    return s.dets;
  }

  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const FaceDetection& det) override {
    if (img.empty()) return base::Fail("no image");
    std::lock_guard lock(mu);
    // A left edge of 200 gives position 2, the number that embedErrors and zeroEmbeddings refer
    // to.
    const int pos = static_cast<int>(det.Rect[0] / 100);
    // A top of 5 tagged for IMG.jpg leads to that file's script; an untagged top gives an empty
    // key. One branch is a temporary, so the reference binds to a copy that lives to the end of
    // the function.
    const std::string& key = embedKeys.count(det.Rect[1]) ? embedKeys[det.Rect[1]] : std::string();
    Script s = scripts.count(key) ? scripts[key] : Script{};
    if (s.embedErrors.count(pos)) return base::Fail("scripted embed failure");
    if (s.zeroEmbeddings.count(pos)) return std::vector<float>(8, 0.0f);
    std::vector<float> v(8, 0.1f);
    // The top edge alone shapes the vector, so faces with equal tops have equal embeddings. Tops 4
    // and 5 put the 1.0 in different places, for a cosine similarity of about 0.26 / 1.07 = 0.24.
    v[static_cast<size_t>(det.Rect[1]) % 8] = 1.0f;
    return v;
  }

  Script scriptFor(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = scripts.find(name);
    return it == scripts.end() ? Script{} : it->second;
  }
  // A script whose detections are tagged (by their top) so that EmbedFace finds it again.
  void scriptByTop(const std::string& name, Script s, int64_t top) {
    // The bottom follows at 26, the height Det() gives. A top must belong to one file: a second
    // script with the same value would take over the first one's faces.
    for (FaceDetection& d : s.dets) d.Rect[1] = top, d.Rect[3] = top + 26;
    std::lock_guard lock(mu);
    scripts[name] = s;
    embedKeys[top] = name;
  }

  std::mutex mu;
  std::condition_variable changed;
  bool hold = false;
  int inFlight = 0;
  int maxInFlight = 0;
  // With one worker this is the processing order, which tests compare exactly. They read it
  // without mu once IndexAlbum has returned.
  std::vector<std::string> detected;
  std::map<std::string, Script> scripts;
  std::map<int64_t, std::string> embedKeys;
};

class IndexAlbumTest : public ::testing::Test {
 protected:
  std::string album() const { return dir_.path(); }
  std::string thumbs() const { return dir_ / ".thumbnails"; }

  base::Status Run(const std::vector<std::string>& names, IndexCallbacks cb = {}, int workers = 1) {
    // The album serves as both folder arguments. The default of one worker keeps the order of
    // detections and stored faces predictable.
    return IndexAlbum(album(), album(), "", names, engine_, cb, workers);
  }
  std::unique_ptr<FaceDB> Open() {
    auto db = OpenFaceDB(album(), kModel, "cosine", 0.5, 0.5);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // The stored faces as "source|crop|index".
  std::vector<std::string> Faces() {
    auto db = Open();
    auto all = testutil::Get(db->ListAllFacesForAPI());
    std::vector<std::string> out;
    for (const FaceCluster& f : all) out.push_back(f.OriginalMediaId + "|" + f.BestFaceThumbFilename);
    return out;
  }
  bool Indexed(const std::string& name) {
    auto db = Open();
    return testutil::Get(db->HasIndexedSourceFilename(name));
  }
  std::string AllDir() const { return AllFacesDirPath(album(), kModel); }

  testutil::TempDir dir_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST_F(IndexAlbumTest, WorkersZeroRunTwoFilesAtOnceAndTenRunFour) {
  for (const auto& [workers, expected] : std::vector<std::pair<int, int>>{{0, 2}, {10, 4}, {3, 3}}) {
    testutil::TempDir album("workers");
    std::vector<std::string> names;
    // Eight files are twice the highest limit expected, so the worker limit bounds the count and
    // not a lack of work.
    for (int i = 0; i < 8; ++i) {
      names.push_back("p" + std::to_string(i) + ".jpg");
      WriteJPEG(album / names.back());
    }
    auto engine = std::make_shared<FakeEngine>();
    engine->hold = true;
    // IndexAlbum blocks while the gate is shut, so it runs on its own thread and this one watches
    // and opens the gate. hold is set beforehand, or the first files could pass before the
    // expected count is reached.
    std::thread run([&] { EXPECT_OK(IndexAlbum(album.path(), album.path(), "", names, engine, {}, workers)); });
    {
      std::unique_lock lock(engine->mu);
      ASSERT_TRUE(
          engine->changed.wait_for(lock, std::chrono::seconds(20), [&] { return engine->inFlight == expected; }));
      // Give a worker beyond the limit the chance to show up before the gate opens.
      engine->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return engine->inFlight > expected; });
      EXPECT_EQ(engine->maxInFlight, expected) << workers;
      engine->hold = false;
      engine->changed.notify_all();
    }
    run.join();
    EXPECT_EQ(engine->maxInFlight, expected) << workers;
    EXPECT_EQ(engine->detected.size(), 8u);
  }
}

TEST_F(IndexAlbumTest, AMixedNameListIndexesPhotosAndTheVideoThroughItsThumbnail) {
  WriteJPEG(dir_ / "PHOTO.JPG");
  WritePNG(dir_ / "pic.png");
  std::ofstream(dir_ / "notes.txt") << "not media";
  // The video itself does not exist; its thumbnail is enough for indexing. The list below names it
  // sub/clip.mp4, which is cut to clip.mp4.
  WriteJPEG(thumbs() + "/clip.mp4.thumb");
  std::vector<std::string> phases;
  std::vector<std::pair<int64_t, int64_t>> progress;
  IndexCallbacks cb{.progress = [&](int64_t d, int64_t t) { progress.emplace_back(d, t); },
                    .phase = [&](const std::string& p) { phases.push_back(p); },
                    .stop = nullptr};
  ASSERT_OK(Run({"PHOTO.JPG", "  pic.png  ", "notes.txt", "sub/clip.mp4"}, cb));

  EXPECT_EQ(engine_->detected,
            (std::vector<std::string>{dir_ / "PHOTO.JPG", dir_ / "pic.png", thumbs() + "/clip.mp4.thumb"}));
  EXPECT_EQ(Faces(), (std::vector<std::string>{"PHOTO.JPG|all/PHOTO_face_0.jpg", "pic.png|all/pic_face_0.jpg",
                                               "clip.mp4|all/clip_face_0.jpg"}));
  for (const char* n : {"PHOTO.JPG", "pic.png", "clip.mp4"}) EXPECT_TRUE(Indexed(n)) << n;
  EXPECT_EQ(phases, (std::vector<std::string>{"indexing", "clustering", "syncing_unique"}));
  ASSERT_GE(progress.size(), 3u);
  // The total is 3 because notes.txt is dropped before counting. Reports after the first three are
  // left unchecked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(progress[i], (std::pair<int64_t, int64_t>{i + 1, 3}));
  auto db = Open();
  EXPECT_EQ(testutil::Get(db->ClusterStats()).faces, 3);
  EXPECT_GT(testutil::Get(db->ClusterStats()).clusters, 0);
  EXPECT_FALSE(fs::is_empty(UniqueFacesDirPath(album(), kModel)));
}

TEST_F(IndexAlbumTest, AMissingVideoThumbnailIsRetriedAndAFailedDetectionIsNot) {
  WriteJPEG(dir_ / "bad.jpg");
  engine_->scripts["bad.jpg"] = Script{.dets = {}, .detectError = "scripted detect failure"};
  ASSERT_OK(Run({"v.mp4", "bad.jpg"}));
  // A video without a thumbnail stays unmarked and does not reach the engine. A failed detection
  // is marked, which keeps bad.jpg out of the second run.
  EXPECT_FALSE(Indexed("v.mp4"));
  EXPECT_TRUE(Indexed("bad.jpg"));
  EXPECT_EQ(engine_->detected, (std::vector<std::string>{dir_ / "bad.jpg"}));

  WriteJPEG(thumbs() + "/v.mp4.thumb");
  engine_->detected.clear();
  ASSERT_OK(Run({"v.mp4", "bad.jpg"}));
  EXPECT_EQ(engine_->detected, (std::vector<std::string>{thumbs() + "/v.mp4.thumb"}));
  EXPECT_TRUE(Indexed("v.mp4"));
  EXPECT_EQ(Faces(), (std::vector<std::string>{"v.mp4|all/v_face_0.jpg"}));
}

// The file is decoded once, before detection: bytes that do not decode fail as a detection
// does, are marked and never reach the engine.
TEST_F(IndexAlbumTest, AFileThatDoesNotDecodeIsAFailedDetection) {
  // The leading bytes are those of a JPEG, so the file passes for one by name and signature and
  // fails in the decoder.
  std::ofstream(dir_ / "broken.jpg", std::ios::binary) << "\xff\xd8\xff not a picture";
  WriteJPEG(dir_ / "ok.jpg");
  ASSERT_OK(Run({"broken.jpg", "ok.jpg"}));
  EXPECT_TRUE(Indexed("broken.jpg"));
  EXPECT_EQ(engine_->detected, (std::vector<std::string>{dir_ / "ok.jpg"}));
  EXPECT_EQ(Faces(), (std::vector<std::string>{"ok.jpg|all/ok_face_0.jpg"}));
}

TEST_F(IndexAlbumTest, WithoutNamesSubfolderPhotosAreFoundAndDotFoldersSkipped) {
  WriteJPEG(dir_ / "sub/deeper/Deep.JPG");
  WriteJPEG(dir_ / ".hidden/h.jpg");
  WriteJPEG(AllDir() + "/old_face_0.jpg");
  WriteJPEG(dir_ / "top.png");

  // With names given, the subfolder photo is not searched for.
  ASSERT_OK(Run({"Deep.JPG"}));
  // A given name is looked up without searching subfolders, and a miss leaves no mark, so the
  // search in the next run still picks the photo up.
  EXPECT_TRUE(engine_->detected.empty());
  EXPECT_FALSE(Indexed("Deep.JPG"));

  ASSERT_OK(Run({}));
  EXPECT_EQ(engine_->detected, (std::vector<std::string>{dir_ / "sub/deeper/Deep.JPG", dir_ / "top.png"}));
  EXPECT_TRUE(Indexed("Deep.JPG"));
  EXPECT_FALSE(Indexed("h.jpg"));
  EXPECT_FALSE(Indexed("old_face_0.jpg"));

  // The search ignores letter case; without search, or without a match, nothing is found.
  EXPECT_EQ(testutil::Get(resolveIndexImagePath(album(), thumbs(), "deep.jpg", true)), dir_ / "sub/deeper/Deep.JPG");
  EXPECT_EQ(testutil::ErrorText(resolveIndexImagePath(album(), thumbs(), "deep.jpg", false)), "source image not found");
  EXPECT_EQ(testutil::ErrorText(resolveIndexImagePath(album(), thumbs(), "none.jpg", true)), "source image not found");
  EXPECT_EQ(testutil::ErrorText(resolveIndexImagePath(album(), thumbs(), "a.txt", true)),
            "unsupported media extension \".txt\"");
  EXPECT_EQ(testutil::ErrorText(resolveIndexImagePath(album(), thumbs(), "a.MOV", true)),
            "video thumbnail missing (run resync first)");
  // A photo without a file falls back to a thumbnail of its name when searching.
  WriteJPEG(thumbs() + "/gone.heic.thumb");
  EXPECT_EQ(testutil::Get(resolveIndexImagePath(album(), thumbs(), "gone.heic", true)), thumbs() + "/gone.heic.thumb");
}

TEST_F(IndexAlbumTest, ASecondCropThatCannotBeWrittenLeavesFacesZeroAndTwo) {
  WriteJPEG(dir_ / "IMG.jpg");
  engine_->scriptByTop("IMG.jpg", Script{.dets = {Det(0), Det(100), Det(200)}}, 5);
  // A folder cannot be opened as a file for writing, which breaks face 1 alone. Crop numbers are
  // detection positions, so face 2 keeps its number and the gap stays.
  fs::create_directories(AllDir() + "/IMG_face_1.jpg");  // a folder where the crop would go
  ASSERT_OK(Run({"IMG.jpg"}));
  EXPECT_EQ(Faces(), (std::vector<std::string>{"IMG.jpg|all/IMG_face_0.jpg", "IMG.jpg|all/IMG_face_2.jpg"}));
  auto db = Open();
  auto rows = testutil::Get(db->ListAllFacesForAPI());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(Indexed("IMG.jpg"));
}

TEST_F(IndexAlbumTest, FailedAndZeroEmbeddingsLeaveNoCropAndNoFace) {
  WriteJPEG(dir_ / "a.jpg");
  WriteJPEG(dir_ / "b.jpg");
  // Position 1 fails to embed and position 2 gives zeros, so just face 0 is stored. One stored
  // face is enough for a.jpg to be marked.
  engine_->scriptByTop("a.jpg", Script{.dets = {Det(0), Det(100), Det(200)}, .embedErrors = {1}, .zeroEmbeddings = {2}},
                       6);
  engine_->scriptByTop("b.jpg", Script{.dets = {Det(0)}, .zeroEmbeddings = {0}}, 7);
  ASSERT_OK(Run({"a.jpg", "b.jpg"}));
  EXPECT_EQ(Faces(), (std::vector<std::string>{"a.jpg|all/a_face_0.jpg"}));
  EXPECT_TRUE(fs::exists(AllDir() + "/a_face_0.jpg"));
  for (const char* gone : {"a_face_1.jpg", "a_face_2.jpg", "b_face_0.jpg"})
    EXPECT_FALSE(fs::exists(AllDir() + "/" + gone)) << gone;
  EXPECT_TRUE(Indexed("a.jpg"));
  EXPECT_FALSE(Indexed("b.jpg"));  // no face stored: tried again next run
}

TEST_F(IndexAlbumTest, AStopDuringIndexingLeavesNoPassAndUniqueUntouched) {
  for (int i = 0; i < 6; ++i) WriteJPEG(dir_ / ("s" + std::to_string(i) + ".jpg"));
  // Both detections keep the top edge 4, hence equal embeddings and one cluster of two.
  engine_->scripts["s0.jpg"] = Script{.dets = {Det(0), Det(100)}};
  ASSERT_OK(Run({"s0.jpg"}));  // two earlier faces, clustered together
  auto before = testutil::Get(Open()->ListClustersForAPI());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].Count, 2);
  // A unique sync rebuilds the folder and would remove this foreign file, so its survival shows
  // that no sync ran.
  const std::string sentinel = UniqueFacesDirPath(album(), kModel) + "/sentinel.jpg";
  std::ofstream(sentinel) << "x";

  std::atomic<bool> stop{false};
  std::vector<std::string> phases;
  // The first finished file requests the stop. The flag is atomic because the callbacks may run on
  // different threads.
  IndexCallbacks cb{.progress = [&](int64_t, int64_t) { stop = true; },
                    .phase = [&](const std::string& p) { phases.push_back(p); },
                    .stop = [&] { return stop.load(); }};
  auto st = Run({"s1.jpg", "s2.jpg", "s3.jpg", "s4.jpg", "s5.jpg"}, cb);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrFaceClusteringCanceled));
  EXPECT_EQ(phases, (std::vector<std::string>{"indexing"}));
  EXPECT_TRUE(fs::exists(sentinel));
  // The list still holds s0.jpg from the first run, so 6 would mean that all five new files were
  // started. s0.jpg has two faces and a new file one: with k paths listed, 2 + (k - 1) = k + 1
  // faces are stored.
  EXPECT_LT(engine_->detected.size(), 6u);
  auto db = Open();
  // The files started before the stop are stored, but no pass placed them.
  EXPECT_EQ(testutil::Get(db->ClusterStats()).faces, static_cast<int64_t>(engine_->detected.size()) + 1);
  auto after = testutil::Get(db->ListClustersForAPI());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Count, 2);
}

TEST_F(IndexAlbumTest, SourcesSharingABaseNameNeverOverwriteEachOthersCrops) {
  // The four shades differ, so a crop overwritten by another source would change its bytes.
  WriteJPEG(dir_ / "IMG_1.jpg", 10);
  WriteJPEG(thumbs() + "/IMG_1.mp4.thumb", 200);
  WriteJPEG(dir_ / "IMG_2.png", 30);
  WriteJPEG(thumbs() + "/IMG_2.mov.thumb", 90);
  // Within one run.
  ASSERT_OK(Run({"IMG_1.jpg", "IMG_1.mp4"}));
  // The second source finds IMG_1_face_0.jpg taken and puts its extension into the name instead.
  EXPECT_EQ(Faces(),
            (std::vector<std::string>{"IMG_1.jpg|all/IMG_1_face_0.jpg", "IMG_1.mp4|all/IMG_1_mp4_face_0.jpg"}));
  EXPECT_TRUE(Indexed("IMG_1.mp4"));

  // Across runs: the stored crop and its file stay the earlier source's.
  ASSERT_OK(Run({"IMG_2.png"}));
  const std::string before = testutil::ReadAll(AllDir() + "/IMG_2_face_0.jpg");
  ASSERT_OK(Run({"IMG_2.mov"}));
  EXPECT_EQ(testutil::ReadAll(AllDir() + "/IMG_2_face_0.jpg"), before);
  auto faces = Faces();
  EXPECT_NE(std::find(faces.begin(), faces.end(), "IMG_2.mov|all/IMG_2_mov_face_0.jpg"), faces.end());
  EXPECT_NE(std::find(faces.begin(), faces.end(), "IMG_2.png|all/IMG_2_face_0.jpg"), faces.end());
}

TEST_F(IndexAlbumTest, AWorkerThatThrowsIsNotCountedAndTheRunGoesOn) {
  for (const char* n : {"a.jpg", "boom.jpg", "c.jpg"}) WriteJPEG(dir_ / n);
  engine_->scripts["boom.jpg"] = Script{.throws = true};
  std::vector<int64_t> done;
  IndexCallbacks cb{.progress =
                        [&](int64_t d, int64_t t) {
                          // Keeps the reports whose total is the three files and drops any that
                          // later phases send with other totals.
                          if (t == 3) done.push_back(d);
                        },
                    .phase = nullptr,
                    .stop = nullptr};
  ASSERT_OK(Run({"a.jpg", "boom.jpg", "c.jpg"}, cb));
  // The throwing file is left out of the count, so it ends at 2 of 3. Without a mark, boom.jpg
  // stays open for a later run.
  EXPECT_EQ(done, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(Indexed("a.jpg"));
  EXPECT_FALSE(Indexed("boom.jpg"));
  EXPECT_TRUE(Indexed("c.jpg"));
}

TEST_F(IndexAlbumTest, NoEngineAndClearFaceIndex) {
  EXPECT_EQ(IndexAlbum(album(), album(), "", {}, nullptr, {}, 1).error().message(), "face index: engine is nil");
  EXPECT_OK(ClearFaceIndex(album(), kModel));  // nothing there yet
  WriteJPEG(dir_ / "a.jpg");
  ASSERT_OK(Run({"a.jpg"}));
  ASSERT_TRUE(fs::exists(DBPath(album(), kModel)));
  EXPECT_OK(ClearFaceIndex(album(), kModel));
  EXPECT_FALSE(fs::exists(DBPath(album(), kModel)));
  EXPECT_FALSE(fs::exists(FacesDirPath(album(), kModel)));
  EXPECT_TRUE(fs::exists(dir_ / "a.jpg"));
  // A database that cannot be removed is reported.
  fs::create_directories(DBPath(album(), kModel) + "/x");
  EXPECT_FALSE(ClearFaceIndex(album(), kModel));
}

TEST(IndexNames, ExtensionsAndNameLists) {
  EXPECT_EQ(mediaExt("a.b/c"), "");
  // A dot before the last separator belongs to a folder, and a backslash counts as a separator
  // too.
  EXPECT_EQ(mediaExt("a.b\\c"), "");
  EXPECT_EQ(mediaExt("dir.x/c.JPG"), ".JPG");
  EXPECT_EQ(mediaExt("noext"), "");
  EXPECT_TRUE(isVideoExt(".webm"));
  EXPECT_FALSE(isVideoExt(".MP4"));  // compared after lowering
  EXPECT_FALSE(isVideoExt(".jpg"));
  // Names are trimmed, cut to their last element and dropped when the extension is missing or not
  // media; order and case stay. The folder need not exist when names are given.
  EXPECT_EQ(normalizeMediaFilenames("/nonexistent", {" x/y/A.JPEG ", "b.txt", "c", "d\\e.mkv"}),
            (std::vector<std::string>{"A.JPEG", "e.mkv"}));
  testutil::TempDir dir("names");
  for (const char* rel : {"b.jpg", "a/z.mp4", "a/.x/q.jpg", ".y/r.png", "c.TXT", "A.PNG"}) WriteJPEG(dir / rel);
  // Byte order puts A.PNG before a/z.mp4. The next check keeps this path order after cutting to
  // base names, so z.mp4 comes before b.jpg.
  EXPECT_EQ(collectMediaFilesFromSource(dir.path()), (std::vector<std::string>{"A.PNG", "a/z.mp4", "b.jpg"}));
  EXPECT_EQ(normalizeMediaFilenames(dir.path(), {}), (std::vector<std::string>{"A.PNG", "z.mp4", "b.jpg"}));
}

}  // namespace
}  // namespace tolvo::face
