// The face-index jobs and the upload queue over a real App with a recording window shell,
// face indexing with a scripted engine (a gate holds its detections where a test must catch
// a run in flight) and a recording person seam.
#include "app/faces/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/albums/management.h"
#include "app/core/fakes.h"
#include "app/faces/faces.h"
#include "app/seams/persons.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "devicectx/devicectx.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "imaging/codec.h"
#include "testutil/status.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;
using core::testing::FakeShell;
using core::testing::ShellEvent;

// Detects one face on every image (an error for an empty one) and holds every detection
// while the gate is closed.
class ScriptedEngine : public facerec::Engine {
 public:
  base::Status Close() override { return {}; }
  facerec::Descriptor Descriptor() const override { return facerec::MobileFaceNetDescriptor(); }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& path) override {
    // A file that does not decode returns here, before detect, so it is neither counted in
    // detections nor held by the gate.
    auto decoded = imaging::DecodeFile(path);
    if (!decoded) return base::Fail(decoded.error());
    return DetectFacesInImage(decoded->image);
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image& img) override {
    // An empty image is passed on as a failure, which detect reports after the count and the gate,
    // like any other detection.
    return detect(img.empty());
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image&, const face::FaceDetection&) override {
    // The same vector for every face, so faces from different photos cannot be told apart by their
    // embedding.
    return std::vector<float>(16, 0.25f);
  }

  // The condition variable serves two kinds of waiters, detections held at the gate and tests in
  // WaitDetections, so notify_all is needed to reach both.
  void SetOpen(bool o) {
    std::lock_guard lock(mu);
    open = o;
    changed.notify_all();
  }
  // The count runs from the engine's construction and is not reset between runs, so a test with an
  // earlier run must add that run's detections to n. Returns false if n is not reached within 20
  // seconds.
  bool WaitDetections(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return detections >= n; });
  }

  std::mutex mu;
  std::condition_variable changed;
  bool open = true;
  // Counts detections that have begun, including one still held at the gate.
  int detections = 0;

 private:
  base::Result<std::vector<face::FaceDetection>> detect(bool fail) {
    std::unique_lock lock(mu);
    // Counted and announced before the wait, so a test can learn that a run is inside a detection
    // while the gate is closed. The wait gives up the mutex, which lets SetOpen and WaitDetections
    // take it meanwhile.
    ++detections;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    if (fail) return base::Fail("scripted detect failure");
    // The box lies inside the 48 by 48 pictures that WriteJPEG makes.
    return std::vector<face::FaceDetection>{{.Rect = {4, 4, 30, 30}, .Score = 0.9f}};
  }
};

// Notes each linking request as "device/album" and reports success. The lock is there because the
// calls come from a job while the test reads them from its own thread.
class RecordingPersons : public seams::GlobalPersons {
 public:
  base::Status resolveGlobalFacesForAlbum(const std::string& deviceId, const std::string& albumName) override {
    std::lock_guard lock(mu);
    calls.push_back(deviceId + "/" + albumName);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Writes a flat 48 by 48 picture, creating the folder if needed. An existing file is replaced,
// which the repair test relies on.
void WriteJPEG(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  imaging::Image img(48, 48);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : 120);
  std::ofstream(path, std::ios::binary) << *imaging::EncodeJPEG(img, 90);
}

class FaceJobsTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    app_ = MakeApp();
    app_->events().Attach(shell_);
    // Album management gets a callback that does nothing but succeed.
    albums::InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); });
    seams::Install(persons_);
    faces_ = std::make_shared<FaceIndexing>(
        settings_,
        FaceIndexingOptions{.runtime = {.configDir = dir_ / "config"},
                            .builders = {.buffaloL = nullptr,
                                         .mobileFaceNet = [this]() -> base::Result<std::shared_ptr<facerec::Engine>> {
                                           // Hands out the fixture's own engine, so the gate and
                                           // the counter a test uses are those of the running job.
                                           return std::static_pointer_cast<facerec::Engine>(engine_);
                                         }},
                            .host = app_.get(),
                            .jobs = {.uploadPause = std::chrono::milliseconds(1000)}});
    seams::Install(faces_);
    phoneDir_ = basePath() + "/phone";
    fs::create_directories(phoneDir_);
  }
  void TearDown() override {
    // The gate must open first: a detection still held there would keep its job running, and
    // WaitIdle would use up its whole time.
    engine_->SetOpen(true);
    WaitIdle();
    // Install is overloaded by seam type, so each empty pointer is typed to say which seam is
    // cleared.
    seams::Install(std::shared_ptr<seams::FaceIndexing>());
    seams::Install(std::shared_ptr<seams::GlobalPersons>());
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
  }

  std::string Model() const { return facerec::MobileFaceNetDescriptor().ModelID; }
  std::string AlbumDir(const std::string& name) const { return phoneDir_ + "/Albums/" + name; }

  // Waits until the shell has seen n events of that name (false after 20 s).
  bool WaitEvents(const std::string& name, size_t n) {
    // 2000 rounds of 10 ms make the 20 seconds. The shell keeps its events, so n counts from the
    // moment the shell was made, not from this call.
    for (int i = 0; i < 2000; ++i) {
      size_t seen = 0;
      for (const std::string& e : shell_->EventNames()) seen += e == name;
      if (seen >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until no job runs and the upload queue is empty.
  void WaitIdle() {
    // Both conditions are needed, since the upload runner can exist while no job runs, during its
    // pause. After 20 seconds the loop ends without reporting a failure.
    for (int i = 0; i < 2000; ++i) {
      if (!app_->faceIndex().snapshot().running && !faces_->jobs()->uploadRunnerExists()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the tasks' last steps
  }
  // The "faceIndexProgress" phases in order, each once per change.
  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    for (const ShellEvent& e : shell_->Events()) {
      if (e.name != "faceIndexProgress") continue;
      auto j = base::ParseJSON(*e.payload);
      const std::string p = (*j)["phase"].get<std::string>();
      // Only neighbouring repeats are merged: indexing, indexing, clustering gives two entries,
      // while a phase that came back later would be listed again.
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  // The event names without the progress events.
  std::vector<std::string> OtherEvents() {
    std::vector<std::string> out;
    for (const std::string& n : shell_->EventNames()) {
      if (n != "faceIndexProgress") out.push_back(n);
    }
    return out;
  }
  // Opens the album's face database separately from the job. A database that cannot be opened also
  // gives false, so false alone does not prove that a database exists.
  bool Indexed(const std::string& albumDir, const std::string& name) {
    auto db = face::OpenFaceDB(albumDir, Model(), "", 0, 0);
    if (!db) return false;
    bool has = testutil::Get((*db)->HasIndexedSourceFilename(name));
    (void)(*db)->Close();
    return has;
  }
  int64_t FaceCount(const std::string& albumDir) {
    auto db = face::OpenFaceDB(albumDir, Model(), "", 0, 0);
    // Keeps a database that cannot be opened apart from one that holds 0 faces.
    if (!db) return -1;
    int64_t n = testutil::Get((*db)->ClusterStats()).faces;
    (void)(*db)->Close();
    return n;
  }
  void AddRow(const std::shared_ptr<db::DB>& database, const std::string& name) {
    // Static, so the ids go on from 101 across the tests of one process and no two rows share one.
    static int64_t mediaID = 100;
    ASSERT_OK(database->InsertWithSHA256(name, name, 10, ++mediaID, 0, 0, "00"));
  }
  std::shared_ptr<devicectx::SubfolderCtx> Album(const std::string& name) {
    // The folder has to exist before the device manager is asked for it.
    fs::create_directories(AlbumDir(name));
    auto sub = deviceMgr_->GetSubfolder("phone", name);
    EXPECT_TRUE(sub.has_value());
    return sub ? *sub : nullptr;
  }

  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<RecordingPersons> persons_ = std::make_shared<RecordingPersons>();
  std::unique_ptr<core::App> app_;
  // Is given app_ as a raw pointer, so it is declared after app_ and thereby destroyed before it.
  std::shared_ptr<FaceIndexing> faces_;
  std::string phoneDir_;
};

TEST_F(FaceJobsTest, ACompleteRunReportsEveryPhaseThenCompleteAndRefresh) {
  WriteJPEG(phoneDir_ + "/a.jpg");
  WriteJPEG(phoneDir_ + "/b.jpg");
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  // StartFaceIndex returns while the run is still going. refreshUI is the run's last event, so
  // seeing it means the earlier ones are recorded.
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"indexing", "clustering", "syncing_unique", "resolving_global"}));
  EXPECT_EQ(OtherEvents(), (std::vector<std::string>{"faceIndexComplete", "refreshUI"}));
  for (const ShellEvent& e : shell_->Events()) {
    if (e.name == "faceIndexComplete") EXPECT_EQ(*e.payload, R"({"deviceId":"phone","folder":"default"})");
  }
  // The phone's own album: the walk (no rows) found both photos in the phone's folder.
  EXPECT_TRUE(Indexed(phoneDir_, "a.jpg"));
  EXPECT_TRUE(Indexed(phoneDir_, "b.jpg"));
  EXPECT_EQ(persons_->Calls(), (std::vector<std::string>{"phone/default"}));
  const core::FaceIndexState s = app_->faceIndex().snapshot();
  EXPECT_FALSE(s.running);
  // The end of a run clears the phase but leaves the device and folder of the last run in place.
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.deviceId, "phone");
  EXPECT_EQ(s.folder, "default");
}

TEST_F(FaceJobsTest, ASecondStartIsANoOpAlsoDuringTheResyncFacePhase) {
  WriteJPEG(phoneDir_ + "/a.jpg");
  WriteJPEG(phoneDir_ + "/b.jpg");
  // With the gate closed the first run stays inside its first detection, so both starts below
  // surely meet a running job. They answer OK and change nothing.
  engine_->SetOpen(false);
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  ASSERT_TRUE(engine_->WaitDetections(1));
  EXPECT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  EXPECT_OK(seams::faces()->StartFaceIndexClear("phone", "default"));
  engine_->SetOpen(true);
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  WaitIdle();
  // One detection for each photo; a second run, or one that cleared the index first, would have
  // raised the count.
  EXPECT_EQ(engine_->detections, 2);
  EXPECT_EQ(OtherEvents(), (std::vector<std::string>{"faceIndexComplete", "refreshUI"}));

  // The re-sync's face phase holds the state: a start does nothing.
  ASSERT_TRUE(app_->claimFaceIndex("phone", "Trip"));
  EXPECT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  // The claim still names Trip, so the refused start did not overwrite it with its own folder.
  EXPECT_EQ(app_->faceIndex().snapshot().folder, "Trip");
  EXPECT_EQ(OtherEvents().size(), 2u);
  // No job stands behind this claim to end it, so the test gives it back itself.
  app_->releaseFaceIndex();
}

TEST_F(FaceJobsTest, StopWhileIdleIsHarmlessAndAStopEndsTheRunWithoutLinking) {
  WriteJPEG(phoneDir_ + "/a.jpg");
  seams::faces()->StopFaceIndex();
  // The request stays set while idle. The next start must drop it, or the run below would stop
  // before indexing a.jpg and linking.
  EXPECT_TRUE(app_->faceIndex().snapshot().stopRequested);
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_TRUE(Indexed(phoneDir_, "a.jpg"));
  EXPECT_EQ(persons_->Calls().size(), 1u);

  // Stopped during indexing: complete and refresh, no later phase, no linking.
  shell_ = std::make_shared<FakeShell>();
  // A fresh shell starts with no events, so waiting for one refreshUI means the second run's.
  app_->events().Attach(shell_);
  for (const char* n : {"b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) WriteJPEG(phoneDir_ + "/" + n);
  engine_->SetOpen(false);
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  // The first run already counted one detection, for a.jpg, so 2 means that this run is inside its
  // first.
  ASSERT_TRUE(engine_->WaitDetections(2));
  // The stop is requested while a detection is held, and the gate opens after it, so the run meets
  // the request with files still to do.
  seams::faces()->StopFaceIndex();
  engine_->SetOpen(true);
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_EQ(Phases(), (std::vector<std::string>{"indexing"}));
  EXPECT_EQ(OtherEvents(), (std::vector<std::string>{"faceIndexComplete", "refreshUI"}));
  // Still the one call from the first run.
  EXPECT_EQ(persons_->Calls().size(), 1u);
  EXPECT_FALSE(app_->faceIndex().snapshot().running);
  EXPECT_FALSE(app_->faceIndex().snapshot().stopRequested);
}

TEST_F(FaceJobsTest, AFailedRunStillCompletesAndRefreshes) {
  // A file where the crop folder must go: the run fails before any file.
  std::ofstream(face::FacesDirPath(phoneDir_, Model())) << "in the way";
  // The start itself succeeds, because the failure comes later, inside the job. The interface gets
  // the same two closing events as after a good run, but no linking takes place.
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_EQ(OtherEvents(), (std::vector<std::string>{"faceIndexComplete", "refreshUI"}));
  EXPECT_TRUE(persons_->Calls().empty());
}

TEST_F(FaceJobsTest, DefaultExactlyIsThePhonesOwnAlbumAndOtherCasesNameAlbums) {
  WriteJPEG(phoneDir_ + "/own.jpg");
  auto album = Album("Default");
  WriteJPEG(AlbumDir("Default") + "/trip.jpg");
  // Albums are indexed from their media rows, so the photo needs one to be found.
  AddRow(album->DB, "trip.jpg");
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "Default"));
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_TRUE(Indexed(AlbumDir("Default"), "trip.jpg"));
  // No face database in the phone's folder shows that "Default" was not taken for "default", the
  // phone's own album.
  EXPECT_FALSE(fs::exists(face::DBPath(phoneDir_, Model())));
  EXPECT_EQ(persons_->Calls(), (std::vector<std::string>{"phone/Default"}));

  // Neither the exact word "default" nor an existing album, so the start is refused with an error
  // instead of falling back to either.
  auto st = seams::faces()->StartFaceIndex("phone", "DEFAULT");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "folder \"DEFAULT\" not found");
  st = seams::faces()->StartFaceIndex("../x", "default");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device \"../x\" not found");
}

TEST_F(FaceJobsTest, AnAlbumWhoseMediaDatabaseCannotBeListedIsIndexedFromAWalk) {
  auto album = Album("Trip");
  WriteJPEG(AlbumDir("Trip") + "/listed.jpg");
  WriteJPEG(AlbumDir("Trip") + "/unlisted.jpg");
  AddRow(album->DB, "listed.jpg");
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "Trip"));
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  EXPECT_TRUE(Indexed(AlbumDir("Trip"), "listed.jpg"));
  // The file is on disk but has no row, and rows decide as long as they can be listed.
  EXPECT_FALSE(Indexed(AlbumDir("Trip"), "unlisted.jpg"));

  // Closing the media database makes its listing fail, so the next start has to walk the folder
  // and finds the file without a row.
  ASSERT_OK(album->DB->Close());
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "Trip"));
  // The shell is the same one, so the second run's refresh is the second event.
  ASSERT_TRUE(WaitEvents("refreshUI", 2));
  EXPECT_TRUE(Indexed(AlbumDir("Trip"), "unlisted.jpg"));
}

TEST_F(FaceJobsTest, AMemoryAlbumWithoutItsSourceFolderIsRefused) {
  auto album = Album("Memory");
  // The folder is named both in the album's .source file and in the device manager, and it does
  // not exist.
  std::ofstream(AlbumDir("Memory") + "/.source") << dir_ / "gone";
  deviceMgr_->SetSubfolderSourcePath("phone", "Memory", dir_ / "gone");
  // With a row present, the refusal can't be put down to an empty album.
  AddRow(album->DB, "photo.jpg");
  auto st = seams::faces()->StartFaceIndex("phone", "Memory");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "memory album source folder is missing; use Relocate source folder before face indexing");
  // The refusal comes straight from the start, and the index state is not left claimed.
  EXPECT_FALSE(app_->faceIndex().snapshot().running);
}

TEST_F(FaceJobsTest, UploadsOfOneSecondMakeOneBatchOneActivityOneLinkAndOneRefresh) {
  // Never face-indexed with the active model: nothing is queued.
  WriteJPEG(phoneDir_ + "/u0.jpg");
  seams::faces()->IndexUploadedCameraRollFace("phone", "u0.jpg");
  EXPECT_EQ(faces_->uploadFaceQueueActivityStatus(), "");

  // An empty face database for the active model is enough for the phone to count as indexed, so
  // uploads are queued from here on.
  auto fdb = face::NewFaceDB(phoneDir_, Model(), "", 0, 0);
  ASSERT_OK(fdb);
  ASSERT_OK((*fdb)->Close());
  base::SetLogCapture(true);
  for (int i = 1; i <= 5; ++i) {
    const std::string n = "u" + std::to_string(i) + ".jpg";
    WriteJPEG(phoneDir_ + "/" + n);
    // The spaces around both values are trimmed: the files are found and indexed under their bare
    // names, and linking gets "phone/default".
    seams::faces()->IndexUploadedCameraRollFace(" phone ", " " + n + " ");
  }
  // Read within the one-second pause, while the five files are still waiting together.
  EXPECT_EQ(faces_->uploadFaceQueueActivityStatus(), "Upload face processing: 5 files pending completion");
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  // The runner may still be finishing after the refresh, so the log is taken once it is gone.
  WaitIdle();
  const std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Indexed(phoneDir_, "u" + std::to_string(i) + ".jpg")) << i;
  EXPECT_FALSE(Indexed(phoneDir_, "u0.jpg"));
  EXPECT_EQ(persons_->Calls(), (std::vector<std::string>{"phone/default"}));
  // An upload batch sends neither progress nor faceIndexComplete, unlike a job the user starts.
  EXPECT_EQ(shell_->EventNames(), (std::vector<std::string>{"refreshUI"}));
  size_t activities = 0;
  for (size_t at = log.find("Activity started: Indexing uploaded faces: "); at != std::string::npos;
       at = log.find("Activity started: Indexing uploaded faces: ", at + 1)) {
    ++activities;
    // The compared text is exactly 50 characters long, 43 up to the number and 7 for "5 files", so
    // whatever follows in the log line does not matter.
    EXPECT_EQ(log.compare(at, 50, "Activity started: Indexing uploaded faces: 5 files"), 0);
  }
  EXPECT_EQ(activities, 1u);
  EXPECT_EQ(faces_->uploadFaceQueueActivityStatus(), "");
}

TEST_F(FaceJobsTest, AJobStartedWhileABatchWaitsDropsIt) {
  auto fdb = face::NewFaceDB(phoneDir_, Model(), "", 0, 0);
  ASSERT_OK(fdb);
  ASSERT_OK((*fdb)->Close());
  WriteJPEG(phoneDir_ + "/up.jpg");
  auto album = Album("Trip");
  WriteJPEG(AlbumDir("Trip") + "/t.jpg");
  engine_->SetOpen(false);
  // Queued first, while nothing runs. The job then starts within the batch's pause and is held at
  // the gate, so the batch comes due while the job is running.
  seams::faces()->IndexUploadedCameraRollFace("phone", "up.jpg");
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "Trip"));
  ASSERT_TRUE(engine_->WaitDetections(1));
  // The batch is taken while the job runs, and dropped.
  for (int i = 0; i < 2000 && !faces_->uploadFaceQueueActivityStatus().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(faces_->uploadFaceQueueActivityStatus(), "");
  engine_->SetOpen(true);
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  WaitIdle();
  EXPECT_FALSE(Indexed(phoneDir_, "up.jpg"));
  // The one detection is the job's own, for t.jpg; up.jpg never reached the engine.
  EXPECT_EQ(engine_->detections, 1);
  // A running job also keeps new uploads out of the queue.
  ASSERT_TRUE(app_->claimFaceIndex("phone", "Trip"));
  seams::faces()->IndexUploadedCameraRollFace("phone", "up.jpg");
  EXPECT_EQ(faces_->uploadFaceQueueActivityStatus(), "");
  app_->releaseFaceIndex();
}

TEST_F(FaceJobsTest, ARepairedUploadGetsItsNewFaces) {
  fs::create_directories(phoneDir_);
  std::ofstream(phoneDir_ + "/r.jpg", std::ios::binary) << "\xff\xd8\xff damaged";  // does not decode
  ASSERT_OK(seams::faces()->StartFaceIndex("phone", "default"));
  ASSERT_TRUE(WaitEvents("refreshUI", 1));
  WaitIdle();
  // A photo that cannot be decoded is still marked as indexed, with no faces.
  ASSERT_TRUE(Indexed(phoneDir_, "r.jpg"));
  EXPECT_EQ(FaceCount(phoneDir_), 0);

  WriteJPEG(phoneDir_ + "/r.jpg");  // repaired in place under the same name, then queued
  // The upload has to be processed despite the mark left by the first run, or the repaired photo
  // would stay without faces.
  seams::faces()->IndexUploadedCameraRollFace("phone", "r.jpg");
  ASSERT_TRUE(WaitEvents("refreshUI", 2));
  WaitIdle();
  EXPECT_EQ(FaceCount(phoneDir_), 1);
  EXPECT_TRUE(Indexed(phoneDir_, "r.jpg"));
}

TEST(UploadFaceBatchQueue, EnqueueTakeAndStatus) {
  // The queue is driven directly, without a job or a thread, so each step's result is fixed.
  uploadFaceBatchQueue q;
  EXPECT_EQ(q.activityStatus(), "");
  // True tells the caller that no runner exists and it must start one. The next calls return
  // false, also for another device, since one runner serves the whole queue.
  EXPECT_TRUE(q.enqueue("a", "1.jpg"));
  EXPECT_FALSE(q.enqueue("a", "2.jpg"));
  EXPECT_FALSE(q.enqueue("b", "3.jpg"));
  EXPECT_EQ(q.activityStatus(), "Upload face processing: 3 files pending completion");
  auto taken = q.take();
  // Files are grouped by device and keep the order in which they were queued.
  EXPECT_EQ(taken, (std::map<std::string, std::vector<std::string>>{{"a", {"1.jpg", "2.jpg"}}, {"b", {"3.jpg"}}}));
  EXPECT_EQ(q.activityStatus(), "Upload face processing: 3 files pending completion");  // in work
  EXPECT_FALSE(q.enqueue("a", "4.jpg"));                                                // the runner still exists
  // The runner processes what is left, then a take that finds nothing ends it.
  std::vector<std::string> seen;
  // With no pause, run takes 4.jpg, hands it over, and returns when its next take comes back
  // empty.
  q.run(std::chrono::milliseconds(0), [&](const std::string& d, const std::vector<std::string>& files) {
    for (const auto& f : files) seen.push_back(d + "/" + f);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/4.jpg"}));
  // 4.jpg was added and then finished, 3 + 1 - 1 = 3; files taken by a direct take stay counted,
  // because nothing reports them as done.
  EXPECT_EQ(q.activityStatus(), "Upload face processing: 3 files pending completion");  // the first take's files
  EXPECT_TRUE(q.enqueue("a", "5.jpg"));                                                 // no runner now
}

}  // namespace
}  // namespace tolvo::app::faces
