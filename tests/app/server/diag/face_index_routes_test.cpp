// "/face_index" and "/face_index/stop" over HTTP against the real face-index job: face
// indexing with a scripted engine whose gate holds detections until the test opens it.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/faces/faces.h"
#include "diag_fixture.h"
#include "face/facedb.h"
#include "facerec/descriptor.h"
#include "imaging/codec.h"

namespace tolvo::app::server::testing {
namespace {

// Counts each detection and then holds it while the gate is shut, so a test can freeze the job
// inside an image and act on a run that is surely in progress. The mutex covers the gate and the
// count, and one condition variable carries both signals.
class GatedEngine : public facerec::Engine {
 public:
  base::Status Close() override { return {}; }
  facerec::Descriptor Descriptor() const override { return facerec::MobileFaceNetDescriptor(); }
  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string&) override {
    return DetectFacesInImage(imaging::Image());
  }
  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image&) override {
    std::unique_lock lock(mu);
    // Counted and announced before the wait: a test waiting for the first detection must hear of
    // it while it is still held, or it would time out.
    ++detections;
    changed.notify_all();
    // The notification just sent also goes out on this variable, so the predicate makes a wake-up
    // count only when the gate is open.
    changed.wait(lock, [&] { return open; });
    // One fixed face per image, whatever the picture shows, so the faces stored can be worked out
    // from the number of files.
    return std::vector<face::FaceDetection>{{.Rect = {2, 2, 20, 20}, .Score = 0.8f}};
  }
  base::Result<std::vector<float>> EmbedFace(const imaging::Image&, const face::FaceDetection&) override {
    return std::vector<float>(8, 0.5f);
  }
  void SetOpen(bool o) {
    std::lock_guard lock(mu);
    open = o;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  bool open = true;
  int detections = 0;
};

class FaceIndexRoutesTest : public DiagServerTest {
 protected:
  FaceIndexRoutesTest() {
    // The base constructor has already installed the recording seam and begun serving, so the real
    // job takes its place here, before the test sends a request.
    real_ = std::make_shared<faces::FaceIndexing>(
        settings_,
        faces::FaceIndexingOptions{
            .runtime = {.configDir = configDir()},
            .builders = {.buffaloL = nullptr,
                         .mobileFaceNet = [this]() -> base::Result<std::shared_ptr<facerec::Engine>> {
                           // Each build hands out the same engine, so the gate and the count carry
                           // over from one run to the next. The member is initialised before the
                           // constructor body runs.
                           return std::static_pointer_cast<facerec::Engine>(engine_);
                         }},
            .host = app_.get(),
            .jobs = {}});
    seams::Install(std::shared_ptr<seams::FaceIndexing>(real_));
  }
  ~FaceIndexRoutesTest() override {
    // A job held at the gate would never end, so the gate opens first. The wait of up to 20
    // seconds then lets the job finish before the engine and the app it uses are destroyed.
    engine_->SetOpen(true);
    for (int i = 0; i < 2000 && app_->faceIndex().snapshot().running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the job's last steps
  }

  bool waitForComplete(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto names = shell_->EventNames();
      // Events add up over the whole test, so n is the total of finished runs: 1 after the first
      // run, 2 after the second.
      if (static_cast<size_t>(std::count(names.begin(), names.end(), "refreshUI")) >= n &&
          static_cast<size_t>(std::count(names.begin(), names.end(), "faceIndexComplete")) >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<GatedEngine> engine_ = std::make_shared<GatedEngine>();
  std::shared_ptr<faces::FaceIndexing> real_;
};

TEST_F(FaceIndexRoutesTest, StartAndStopARealRunOverHTTP) {
  auto ctx = phone("p1");
  imaging::Image img(32, 32);
  std::fill(img.pix.begin(), img.pix.end(), uint8_t{200});
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) {
    std::ofstream(ctx->Path + "/" + n, std::ios::binary) << *imaging::EncodeJPEG(img, 90);
  }

  engine_->SetOpen(false);
  auto r = Do("POST", "/face_index?device=p1&folder=default");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Face index started\",\"ok\":true}\n");
  {
    std::unique_lock lock(engine_->mu);
    // The wait releases the lock so that the engine can count, and the predicate also covers a
    // detection that began before this line.
    ASSERT_TRUE(engine_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return engine_->detections > 0; }));
  }
  EXPECT_TRUE(app_->faceIndex().snapshot().running);
  r = Do("POST", "/face_index/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(app_->faceIndex().snapshot().stopRequested);
  // The stop request is set while the first image is still held, so the job cannot have run
  // through all six files before it sees the request.
  engine_->SetOpen(true);
  ASSERT_TRUE(waitForComplete(1));
  EXPECT_LT(engine_->detections, 6);
  for (const auto& e : events("faceIndexProgress")) EXPECT_EQ(e["phase"], "indexing");
  EXPECT_FALSE(app_->faceIndex().snapshot().running);

  // A new start with clear=1 begins again from nothing and runs to its end.
  r = Do("POST", "/face_index?device=p1&folder=default&clear=1");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(waitForComplete(2));
  bool resolved = false;
  // The stopped run reported "indexing" alone, as checked above, so a "resolving_global" event can
  // only come from this second run.
  for (const auto& e : events("faceIndexProgress")) resolved = resolved || e["phase"] == "resolving_global";
  EXPECT_TRUE(resolved);
  auto db = face::OpenFaceDB(ctx->Path, facerec::MobileFaceNetDescriptor().ModelID, "", 0, 0);
  ASSERT_TRUE(db.has_value());
  // Six files with one face each give 6; faces kept from the stopped run would have raised the
  // count.
  EXPECT_EQ((*db)->ClusterStats()->faces, 6);
  (void)(*db)->Close();
}

}  // namespace
}  // namespace tolvo::app::server::testing
