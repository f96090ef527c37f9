/*
 * Tests the two AI steps of a folder resync, embedding thumbnails for search and indexing faces,
 * and above all that their failures stay inside them. Fakes take the place of the search engine,
 * the face engine and the host, and count or record what the phases ask of them. A test adds rows
 * and thumbnails, runs one phase through a fixture helper, then checks the fakes, the progress
 * calls and the captured log. Both phases run on the test's thread, so the outcome can be read as
 * soon as the helper returns.
 */
#include "app/media/resync_ai.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "aisearch/descriptor.h"
#include "app/media/resync_fakes.h"
#include "app/seams/persons.h"
#include "base/log.h"
#include "diag/debuglog.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

using testing::FakeFaces;
using testing::FakeHost;
using testing::FakeSearch;
using testing::Installed;
using testing::ProgressCall;
using testing::ProgressLog;
using testutil::WriteAll;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Searches the debug log, which is separate from the captured log. SetUp clears it, so exact
// counts belong to one test.
size_t DebugLinesWith(const std::string& part) {
  const auto lines = diag::getDebugLogs();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Contains(l, part); }));
}

// Lets the face phase succeed up to linking persons and fail there, which must cost a log line and
// nothing more.
class FailingPersons : public seams::GlobalPersons {
 public:
  base::Status resolveGlobalFacesForAlbum(const std::string&, const std::string&) override {
    return base::Fail("person store locked");
  }
};

class ResyncAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogCapture(true);
    diag::clearDebugLogs();
    database = db::DB::New(tmp.path()).value();
  }
  void TearDown() override {
    // Takes what is left of the capture before switching it off, so no text carries over to the
    // next test.
    base::TakeLogCapture();
    base::SetLogCapture(false);
  }

  // A row, and its thumbnail when asked (bytes that end like a whole JPEG).
  void Row(const std::string& name, bool thumb) {
    ASSERT_TRUE(database->InsertResyncWithSHA256(name, name, 1, 1000, 0, ""));
    if (thumb) WriteAll(Thumb(name), "thumbnail\xFF\xD9");
  }
  std::string Thumb(const std::string& name) const { return thumbs + "/" + name + ".thumb"; }
  // The phase adds to the fixture's result under countersMu. The default stop is an empty
  // function, so the phase has to cope with having none.
  void Embed(const StopFn& stop = {}) {
    runResyncEmbeddingPhase(host.settings(), tmp.path(), database, "Trip", progress.Fn(), stop, thumbs, countersMu,
                            result);
  }
  void Faces(const StopFn& stop = {}) {
    runResyncFacePhase(stop, host, "dev1", "Trip", progress.Fn(), tmp.path(), names, tmp.path(), thumbs);
  }

  // Declared first because thumbs is built from it, and so destroyed last, after the database that
  // lives in it is released.
  testutil::TempDir tmp;
  std::string thumbs = tmp / ".thumbnails";
  std::shared_ptr<db::DB> database;
  FakeHost host;
  ProgressLog progress;
  std::mutex countersMu;
  ResyncResult result;
  std::vector<std::string> names = {"a.jpg", "b.jpg"};
};

TEST_F(ResyncAITest, EveryRowAlreadyEmbeddedLoadsNothing) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Row("a.jpg", true);
  // A stored entry under the row's name marks it as embedded, so the phase ends after the listing
  // without asking for the engine or opening the store.
  search->stored["a.jpg"] = 1;

  Embed();

  EXPECT_EQ(search->engineAsks, 0);
  EXPECT_EQ(search->opens, 0);
  EXPECT_TRUE(progress.Calls().empty());
  EXPECT_TRUE(Contains(base::TakeLogCapture(), "resync: embed phase: 0 rows missing embedding for model " +
                                                   aisearch::ActiveDescriptor(host.settings()).ModelID + " (folder=Trip)"));
}

TEST_F(ResyncAITest, WithoutASearchModelThePhaseStopsBeforeAnyStore) {
  Row("a.jpg", true);

  // No fake is installed. The row does lack a vector, so the phase asks for an engine, logs the
  // refusal and leaves the result as it was.
  Embed();

  EXPECT_TRUE(Contains(base::TakeLogCapture(),
                       "resync: AI search encoder unavailable, skipping embeddings: aisearch: engine unavailable"));
  EXPECT_EQ(result, ResyncResult{});
}

TEST_F(ResyncAITest, ANewStoreThatReceivesNothingIsDropped) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) Row(name, false);
  // What a power loss can leave of a thumbnail counts as none.
  WriteAll(Thumb("c.jpg"), "");
  WriteAll(Thumb("d.jpg"), "thumbnail cut before its end");

  Embed();

  // The store is opened before any thumbnail is looked at. As all four rows turn out to have none,
  // it is closed and then removed as empty.
  EXPECT_EQ(search->opens, 1);
  EXPECT_EQ(search->closes, 1);
  EXPECT_EQ(search->emptyRemovals, 1);
  EXPECT_EQ(result.Embedded, 0);
  EXPECT_EQ(DebugLinesWith("thumb missing at"), 3u) << "only the first three are named";
  const std::vector<ProgressCall> want = {
      {0, 4, "vector"}, {1, 4, "vector"}, {2, 4, "vector"}, {3, 4, "vector"}, {4, 4, "vector"}};
  // Rows without a usable thumbnail still move the progress on: one call at the start and one per
  // row, 0 to 4.
  EXPECT_EQ(progress.Calls(), want);
  EXPECT_EQ(DebugLinesWith("resync: embed phase done: embedded=0, thumb_missing=4, total=4"), 1u);
}

TEST_F(ResyncAITest, AnEncoderExceptionFailsOnlyItsRow) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Row("explode.jpg", true);
  Row("fine.jpg", true);

  Embed();

  // The exception is caught per row, so the next row is embedded. With one vector stored, the
  // store is not dropped.
  EXPECT_EQ(result.Embedded, 1);
  EXPECT_TRUE(search->stored.contains("fine.jpg"));
  EXPECT_TRUE(Contains(base::TakeLogCapture(), "resync: embed explode.jpg: panic: encoder exploded"));
  EXPECT_EQ(search->emptyRemovals, 0);
}

TEST_F(ResyncAITest, AnExceptionInTheStoreEndsThePhaseAndClosesTheStore) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  // Unlike an encoder failure, an exception while storing leaves the loop over the rows. Closing
  // and removing the empty store must happen all the same.
  search->throwOnSet = true;
  Row("a.jpg", true);

  Embed();

  EXPECT_TRUE(Contains(base::TakeLogCapture(), "resync: embed phase panicked, skipping embeddings: store exploded"));
  EXPECT_EQ(search->closes, 1);
  EXPECT_EQ(search->emptyRemovals, 1);
}

TEST_F(ResyncAITest, AStopBeforeThePhasesOpensTheStoreButEmbedsNothingAndSkipsFaces) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Installed<FakeFaces> faces(std::make_shared<FakeFaces>());
  Row("a.jpg", true);
  const StopFn stop = [] { return true; };

  Embed(stop);
  Faces(stop);

  // The embedding phase lists, asks for the engine and opens the store before it heeds the stop.
  // The face phase heeds it before claiming the face index state.
  EXPECT_EQ(search->listings, 1);
  EXPECT_EQ(search->engineAsks, 1);
  EXPECT_EQ(search->opens, 1);
  EXPECT_TRUE(search->encoded.empty());
  EXPECT_EQ(host.claims, 0);
  EXPECT_EQ(faces->engineAsks, 0);
}

TEST_F(ResyncAITest, TheFacePhaseRunsAsAFaceIndexRun) {
  Installed<FakeFaces> faces(std::make_shared<FakeFaces>());
  Installed<FailingPersons> persons(std::make_shared<FailingPersons>());
  FakeHost::FaceFields during;
  // These parameters are the callbacks the phase hands to the indexer; progress here hides the
  // fixture's recorder of that name. The copy of host.face shows the state while the run is under
  // way.
  faces->script = [&](const auto& progress, const auto& phase, const auto&) {
    during = host.face;
    phase("clustering");
    progress(2, 2);
    return base::Status{};
  };

  Faces();

  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.phase, "indexing");
  EXPECT_EQ(during.deviceId, "dev1");
  EXPECT_EQ(during.folder, "Trip");
  EXPECT_FALSE(host.face.running);
  EXPECT_EQ(host.face.phase, "");
  EXPECT_EQ(host.face.done, 2) << "counts stay after the phase";
  EXPECT_EQ(faces->workersAsked, 3);
  EXPECT_EQ(faces->indexed, names);
  // The start reports 0 of 2, the change to clustering resets the counts to 0 of 0, and the
  // script's own call gives 2 of 2. Each also sends a faceIndexProgress event.
  EXPECT_EQ(progress.Calls(), (std::vector<ProgressCall>{{0, 2, "face"}, {0, 0, "face"}, {2, 2, "face"}}));
  EXPECT_EQ(host.EventNames(), (std::vector<std::string>{"faceIndexProgress", "faceIndexProgress", "faceIndexProgress",
                                                         "faceIndexComplete", "refreshUI"}));
  EXPECT_EQ(host.Events()[2].payload,
            (base::Json{{"done", 2}, {"total", 2}, {"folder", "Trip"}, {"deviceId", "dev1"}, {"phase", "clustering"}}));
  // The failed person link comes after a good index run, so the complete and refresh events above
  // are sent regardless.
  EXPECT_TRUE(Contains(base::TakeLogCapture(),
                       "resync: global faces resolve device=\"dev1\" folder=\"Trip\": person store locked"));
}

TEST_F(ResyncAITest, TheFacePhaseStandsAsideForARunningFaceIndex) {
  Installed<FakeFaces> faces(std::make_shared<FakeFaces>());
  // Another device's run holds the state. The phase must neither overwrite it nor, on leaving,
  // release what it did not claim.
  host.face.running = true;
  host.face.deviceId = "dev2";

  Faces();

  EXPECT_TRUE(Contains(base::TakeLogCapture(), "resync: face phase skipped; face index already running"));
  EXPECT_EQ(faces->engineAsks, 0);
  EXPECT_TRUE(host.face.running);
  EXPECT_EQ(host.face.deviceId, "dev2");
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(ResyncAITest, StoppingFaceIndexingEndsOnlyTheFacePhase) {
  Installed<FakeFaces> faces(std::make_shared<FakeFaces>());
  // The resync itself has no stop here, so the stop function given to the indexer must also watch
  // the host's face stop flag.
  faces->script = [&](const auto&, const auto&, const auto& stop) -> base::Status {
    host.face.stopRequested = true;  // the user stops face indexing
    if (stop()) return base::Fail(seams::kErrFaceClusteringCanceled);
    return {};
  };

  Faces();

  EXPECT_TRUE(Contains(base::TakeLogCapture(), "resync: face index stopped folder=Trip"));
  // A canceled index sends its first progress event but no complete or refresh event. The flag is
  // cleared with the run, so it cannot stop the next one.
  EXPECT_EQ(host.EventNames(), std::vector<std::string>{"faceIndexProgress"});
  EXPECT_FALSE(host.face.running);
  EXPECT_FALSE(host.face.stopRequested);
}

TEST_F(ResyncAITest, FailuresOfTheFacePhaseStayInsideIt) {
  struct Case {
    const char* what;
    bool installFaces;
    const char* logged;
  };
  for (const Case& c : {Case{"no face engine", false,
                             "resync: face engine unavailable, skipping face index: facerec: engine unavailable"},
                        Case{"an exception from the indexing", true,
                             "resync: face phase panicked, skipping face index: indexer exploded"}}) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeFaces>();
    fake->script = [](const auto&, const auto&, const auto&) -> base::Status {
      throw std::runtime_error("indexer exploded");
    };
    // Lives for one pass of the loop, so the fake is gone before the next case. In the first case
    // it stays empty and the script is not reached.
    std::optional<Installed<FakeFaces>> installed;
    if (c.installFaces) installed.emplace(fake);

    Faces();

    EXPECT_TRUE(Contains(base::TakeLogCapture(), c.logged));
    EXPECT_FALSE(host.face.running);
  }
}

}  // namespace
}  // namespace tolvo::app::media
