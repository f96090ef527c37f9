/*
 * Tests how the faces of a phone's albums are joined into persons that span albums: resolving one
 * album, dropping an album's links, choosing the folders of a rebuild, and running, stopping and
 * failing that rebuild. The fixture writes small face databases to disk, calls the persons object,
 * then opens the person store to read the outcome. A rebuild started through the persons object
 * runs in the background, so such a test sets its hook first, starts the job, waits for the
 * complete event or for the running flag to drop, and then checks the progress state and the
 * recorded events.
 */
#include "app/faces/persons.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/fakes.h"
#include "base/json.h"
#include "devicectx/devicectx.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "globalfaces/globalfaces.h"
#include "testutil/status.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;
using core::testing::FakeShell;
using testutil::Get;

constexpr const char* kPhone = "phone1";
// Read as a corner and a size, the box sits in the middle of the image: 468 + 64 / 2 = 500 of
// 1000. All inserted faces share it, so they differ by vector and file name, not by position or
// score.
constexpr const char* kBox = R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})";

// A shell that hands every rebuild event to a hook as it is sent.
class HookShell : public FakeShell {
 public:
  // Runs inside the sender's call, on whatever thread emits the event. Set it before the rebuild
  // starts, because nothing guards the field; while it is empty, events are just recorded.
  std::function<void(const std::string&, const base::Json&)> hook;
  // The base class records the event before the hook sees it, so the event is listed even when the
  // hook throws. An exception from the hook passes on to the sender, which is how the crash test
  // breaks a rebuild from within.
  void EmitEvent(const std::string& name, const std::optional<std::string>& payload) override {
    FakeShell::EmitEvent(name, payload);
    if (hook && payload) {
      auto doc = base::ParseJSON(*payload);
      if (doc) hook(name, *doc);
    }
  }
};

class PersonsTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    app = MakeApp();
    ASSERT_TRUE(app);
    shell = std::make_shared<HookShell>();
    // Attached before the persons object exists, so no event of a test can precede the recorder.
    app->events().Attach(shell);
    persons = std::make_shared<GlobalPersons>(*app);
    ctx = Get(deviceMgr_->Get(kPhone));
    ASSERT_TRUE(ctx);
  }

  std::string albumDir(const std::string& album) { return ctx->Path + "/Albums/" + album; }
  void makeAlbum(const std::string& album) { fs::create_directories(albumDir(album)); }

  // The album's face database of the active model with one person per given direction.
  void faceAlbum(const std::string& dir, const std::vector<int>& axes) {
    // Model id and cluster limits come from the same settings the fixture's app is tested with, so
    // the database belongs to the active model and the lookups by active model id find it.
    auto d = facerec::ActiveDescriptor(settings_);
    auto db = face::NewFaceDB(dir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    int n = 0;
    for (int axis : axes) {
      // Two faces per axis, with n running on across axes so that file names stay unique: {0, 5}
      // gives IMG_0 and IMG_1 on axis 0, IMG_2 and IMG_3 on axis 5.
      for (int k = 0; k < 2; ++k, ++n) {
        std::vector<float> v(d.EmbeddingDim, 0.0f);
        // A vector with a single 1 is identical to others of its axis and at right angles to those
        // of another, so the grouping leaves no room for doubt. The axis must be below the
        // embedding size; it is not checked.
        v[axis] = 1;
        ASSERT_OK((*db)->Insert(fmt::format("IMG_{}.jpg", n), fmt::format("all/f_{}.jpg", n), v, 0, kBox));
      }
    }
    // Clusters are computed once all faces are in, and the database is closed so that the code
    // under test opens the finished file itself.
    ASSERT_OK((*db)->ReclusterAll());
    ASSERT_OK((*db)->Close());
  }

  // Waits for the rebuild's complete event.
  void waitComplete() {
    // Polls for at least 2000 x 5 ms = 10 seconds before giving up. FAIL leaves just this helper,
    // so the calling test goes on to its own checks.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& n : shell->EventNames()) {
        if (n == "globalFacesRebuildComplete") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no complete event";
  }

  // The caller owns the store and closes it. A failed open is recorded as a test failure and gives
  // null.
  std::unique_ptr<globalfaces::DB> openStore() {
    auto db = globalfaces::DB::Open(ctx->Path);
    EXPECT_TRUE(db);
    return db ? std::move(*db) : nullptr;
  }

  std::unique_ptr<core::App> app;
  std::shared_ptr<HookShell> shell;
  std::shared_ptr<GlobalPersons> persons;
  std::shared_ptr<devicectx::Ctx> ctx;
};

TEST_F(PersonsTest, ResolveBadInput) {
  // An empty device id or folder is a quiet success, not an error, and must leave the disk
  // untouched.
  EXPECT_OK(persons->resolveGlobalFacesForAlbum("", "default"));
  EXPECT_OK(persons->resolveGlobalFacesForAlbum(kPhone, ""));
  EXPECT_FALSE(globalfaces::Exists(ctx->Path));  // nothing opened
  auto st = persons->resolveGlobalFacesForAlbum(kPhone, "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "folder \"missing\" not found");
  st = persons->resolveGlobalFacesForAlbum("../x", "default");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device \"../x\" not found");
}

TEST_F(PersonsTest, ResolveLinksTheAlbumsPersonsAndWritesTheReport) {
  makeAlbum("Trip");
  faceAlbum(albumDir("Trip"), {0, 5});
  // The phone's own folder holds the camera roll's faces, which are resolved under the album name
  // "default".
  faceAlbum(ctx->Path, {5});
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "Trip"));
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "default"));
  auto store = openStore();
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 2u);
  // The direction shared by both albums is one person across two albums.
  EXPECT_EQ(clusters[0].AlbumCount, 2);
  // Axis 5 has two faces in each album, so 2 + 2 = 4. Axis 0 has two faces in Trip alone and comes
  // second.
  EXPECT_EQ(clusters[0].Count, 4);
  EXPECT_EQ(clusters[1].AlbumCount, 1);
  EXPECT_TRUE(fs::exists(store->paths().ReportPath));
  EXPECT_OK(store->Close());
}

TEST_F(PersonsTest, AlbumRemovalDropsOnlyThatAlbumsLinks) {
  // A phone without a person store gets none made.
  EXPECT_OK(persons->RemoveAlbumLinksForAlbums(kPhone, {"Trip"}));
  EXPECT_FALSE(globalfaces::Exists(ctx->Path));
  // An unknown phone is a success here, unlike in a resolve, where an unknown device is an error.
  EXPECT_OK(persons->RemoveAlbumLinksForAlbums("unknown-phone", {"Trip"}));

  makeAlbum("Trip");
  faceAlbum(albumDir("Trip"), {0, 5});
  faceAlbum(ctx->Path, {5});
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "Trip"));
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "default"));
  // Both albums are linked by now, so the removal has one person to delete (axis 0) and one to
  // shrink from two albums to one (axis 5).
  ASSERT_OK(persons->RemoveAlbumLinksForAlbums(kPhone, {"Trip"}));
  auto store = openStore();
  // The person only Trip had is gone; the shared one keeps the camera roll's link alone.
  auto clusters = Get(store->ListGlobalClusters());
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].AlbumCount, 1);
  for (const auto& link : Get(store->listAllLinks())) EXPECT_NE(link.AlbumID, "Trip");
  EXPECT_OK(store->Close());
}

TEST_F(PersonsTest, ResolveWithoutAFaceDatabaseCreatesNone) {
  makeAlbum("Trip");
  faceAlbum(albumDir("Trip"), {1});
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "Trip"));
  // The album lost its face database: its links are replaced by none, no file is made.
  fs::remove(face::DBPath(albumDir("Trip"), facerec::ActiveModelID(settings_)));
  // A resolve must replace the album's earlier links even when there is nothing to put in their
  // place; skipping the album would leave the links of the first resolve behind.
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "Trip"));
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "default"));
  EXPECT_FALSE(fs::exists(face::DBPath(albumDir("Trip"), facerec::ActiveModelID(settings_))));
  EXPECT_FALSE(fs::exists(face::DBPath(ctx->Path, facerec::ActiveModelID(settings_))));
  auto store = openStore();
  EXPECT_TRUE(Get(store->listAllLinks()).empty());
  EXPECT_OK(store->Close());
}

TEST_F(PersonsTest, AlbumListSkipsUnregisteredAndVirtualFolders) {
  // One folder per case: Reg is a plain registered album, Loose gets no registry row,
  // __semantic__x is ruled out by its name, and Virt by its source. Virt's source has a leading
  // space and capitals, so the match must hold despite both.
  for (const char* a : {"Reg", "Loose", "__semantic__x", "Virt"}) makeAlbum(a);
  ASSERT_TRUE(ctx->AlbumsDB);
  ASSERT_OK(ctx->AlbumsDB->UpsertFolder("Reg", albumDir("Reg"), "Reg", "", 0, ""));
  ASSERT_OK(ctx->AlbumsDB->UpsertFolder("__semantic__x", albumDir("__semantic__x"), "x", "", 0, ""));
  ASSERT_OK(ctx->AlbumsDB->UpsertFolder("Virt", " Semantic://Virtual/x", "x", "", 0, ""));
  auto f = Get(persons->collectGlobalFacesRebuildFolders(kPhone));
  EXPECT_EQ(f.phoneDir, ctx->Path);
  // The camera roll leads the list although no row was added for it.
  EXPECT_EQ(f.albums, (std::vector<std::string>{"default", "Reg"}));
  auto err = persons->collectGlobalFacesRebuildFolders("  ");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "device id required");
}

TEST_F(PersonsTest, AlbumListWithoutARegistryTakesEveryFolder) {
  auto other = Get(deviceMgr_->Get("phone2"));
  // Created in the order B, A, while the expected list is sorted.
  fs::create_directories(other->Path + "/Albums/B");
  fs::create_directories(other->Path + "/Albums/A");
  ASSERT_TRUE(other->AlbumsDB);
  // A registry that cannot be listed counts as absent.
  ASSERT_OK(other->AlbumsDB->UpsertFolder("A", "", "A", "", 0, ""));
  // A second connection drops the table beneath the open registry, so listing it fails. Had A's
  // row still counted, B would be missing from the result.
  auto sql = Get(sqlite::DB::Open(other->Path + "/Albums/folders.db"));
  ASSERT_OK(sql->Exec("DROP TABLE folders"));
  EXPECT_OK(sql->Close());
  auto f = Get(persons->collectGlobalFacesRebuildFolders("phone2"));
  EXPECT_EQ(f.albums, (std::vector<std::string>{"default", "A", "B"}));
}

TEST_F(PersonsTest, RebuildResolvesEveryAlbumAndCountsFailures) {
  for (const char* a : {"A", "B"}) {
    makeAlbum(a);
    ASSERT_OK(ctx->AlbumsDB->UpsertFolder(a, albumDir(a), a, "", 0, ""));
  }
  faceAlbum(albumDir("A"), {2});
  // B's face database path is a folder: its resolve fails.
  fs::create_directories(face::DBPath(albumDir("B"), facerec::ActiveModelID(settings_)));
  // An old person, its name and a merge go with the rebuild.
  ASSERT_OK(persons->resolveGlobalFacesForAlbum(kPhone, "A"));
  {
    auto store = openStore();
    // Relies on the first person of a new store having id 1; the check for new ids at the end
    // compares against it.
    ASSERT_OK(store->SetDisplayName(1, "Old"));
    EXPECT_OK(store->Close());
  }
  // A fresh shell starts with an empty event list, so the exact sequence below holds this
  // rebuild's events alone.
  shell = std::make_shared<HookShell>();
  app->events().Attach(shell);

  // The returned progress is that of the start: three albums to do, namely default, A and B.
  auto p = Get(persons->RebuildGlobalFaces(kPhone));
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.total, 3);
  waitComplete();
  auto done = persons->GetGlobalFacesRebuildProgress();
  EXPECT_FALSE(done.running);
  // A failed album counts as done too: 3 done, of which 1 failed. The job's own error stays empty,
  // since one album's failure does not end the rebuild.
  EXPECT_EQ(done.done, 3);
  EXPECT_EQ(done.failed, 1);
  EXPECT_EQ(done.error, "");
  EXPECT_FALSE(done.canceled);
  EXPECT_EQ(done.current, "");
  EXPECT_EQ(done.deviceId, kPhone);
  EXPECT_EQ(done.etaSeconds, 0);
  // Start, then before and after each album, then the end.
  std::vector<std::string> want(7, "globalFacesRebuildProgress");
  // The seven progress events are 1 for the start plus 2 for each of 3 albums.
  want.push_back("globalFacesRebuildComplete");
  EXPECT_EQ(shell->EventNames(), want);
  ASSERT_TRUE(shell->Events()[0].payload);
  auto first = Get(base::ParseJSON(*shell->Events()[0].payload));
  EXPECT_EQ(first["current"], "Clearing global faces");
  auto second = Get(base::ParseJSON(*shell->Events()[1].payload));
  EXPECT_EQ(second["current"], "default");
  auto store = openStore();
  auto people = Get(store->listPersons(false));
  // A's axis 2 is the one person left: B failed and the camera roll has no face database.
  ASSERT_EQ(people.size(), 1u);
  EXPECT_GT(people[0].ID, 1);  // new ids
  EXPECT_FALSE(people[0].DisplayName);
  EXPECT_OK(store->Close());
}

TEST_F(PersonsTest, StopDuringTheThirdOfFiveAlbums) {
  for (const char* a : {"A", "B", "C", "D"}) {
    makeAlbum(a);
    ASSERT_OK(ctx->AlbumsDB->UpsertFolder(a, albumDir(a), a, "", 0, ""));
  }
  // Atomic because the hook runs on the rebuild's thread; the exchange makes sure the stop is
  // requested once.
  std::atomic<bool> asked = false;
  shell->hook = [&](const std::string& name, const base::Json& p) {
    if (name == "globalFacesRebuildProgress" && p["current"] == "B" && p["done"] == 2 && !asked.exchange(true)) {
      persons->StopGlobalFacesRebuild();
    }
  };
  ASSERT_OK(persons->StartGlobalFacesRebuild(kPhone));
  waitComplete();
  auto p = persons->GetGlobalFacesRebuildProgress();
  EXPECT_TRUE(p.canceled);
  // The list is default, A, B, C, D. The stop arrives as B begins, with 2 done; B is still
  // finished and counted, and C and D are left out.
  EXPECT_EQ(p.done, 3);
  EXPECT_EQ(p.total, 5);
  EXPECT_FALSE(p.stopRequested);
  EXPECT_EQ(shell->EventNames().back(), "globalFacesRebuildComplete");
}

TEST_F(PersonsTest, StopWhileEmptyingAndRefusalWhileRunning) {
  // A stop that arrives before the first album: nothing is resolved.
  core::GlobalFacesRebuildState s;
  s.running = true;
  s.stopRequested = true;
  s.total = 1;
  s.deviceId = "other";
  s.startedAt = std::chrono::steady_clock::now();
  // Puts a running job of another device in place without starting one. The refused start must
  // leave that state and the event list as they were.
  app->globalFacesRebuild().setStateForTest(s);
  auto st = persons->StartGlobalFacesRebuild(kPhone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "global faces rebuild is already running");
  EXPECT_EQ(app->globalFacesRebuild().snapshot().deviceId, "other");
  EXPECT_TRUE(shell->EventNames().empty());

  // Called directly, the run happens on this thread and skips the check for a running job, so it
  // meets the stop request set above and needs no waiting.
  persons->runGlobalFacesRebuild(kPhone, ctx->Path, {"default"});
  auto p = persons->GetGlobalFacesRebuildProgress();
  EXPECT_TRUE(p.canceled);
  EXPECT_EQ(p.done, 0);
  EXPECT_FALSE(p.running);
  EXPECT_EQ(shell->EventNames(), std::vector<std::string>{"globalFacesRebuildComplete"});

  // Refused before any state changes.
  st = persons->StartGlobalFacesRebuild("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device id required");
}

TEST_F(PersonsTest, StoreThatCannotBeOpenedEndsTheRebuild) {
  { std::ofstream(ctx->Path + "/global_faces") << "x"; }
  // The start itself succeeds, because the store is opened by the background run. The failure
  // shows up in the state's error, and the complete event is still sent.
  ASSERT_OK(persons->StartGlobalFacesRebuild(kPhone));
  waitComplete();
  auto p = persons->GetGlobalFacesRebuildProgress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.done, 0);
  EXPECT_NE(p.error, "");
  EXPECT_FALSE(p.canceled);
}

TEST_F(PersonsTest, CrashInsideTheRebuildEndsOnlyTheJob) {
  // Throws at the event sent before the first album, so nothing is done yet and the exception's
  // text becomes the job's error.
  shell->hook = [](const std::string& name, const base::Json& p) {
    if (name == "globalFacesRebuildProgress" && p["current"] == "default") throw std::runtime_error("boom");
  };
  ASSERT_OK(persons->StartGlobalFacesRebuild(kPhone));
  // The escaping exception leaves the event queue to its sender; the state tells the end.
  for (int i = 0; i < 2000 && persons->GetGlobalFacesRebuildProgress().running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto p = persons->GetGlobalFacesRebuildProgress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.error, "boom");
  EXPECT_EQ(p.current, "");
  EXPECT_EQ(p.done, 0);
}

TEST_F(PersonsTest, EtaHalfwayAfterOneMinute) {
  core::GlobalFacesRebuildState s;
  s.running = true;
  s.total = 10;
  s.done = 5;
  s.startedAt = std::chrono::steady_clock::now() - std::chrono::seconds(60);
  app->globalFacesRebuild().setStateForTest(s);
  auto p = persons->GetGlobalFacesRebuildProgress();
  // 5 albums in 60 seconds make 12 seconds each, and the 5 still to do take 5 x 12 = 60.
  EXPECT_EQ(p.etaSeconds, 60);
  EXPECT_EQ(p.elapsedSeconds, 60);
  // Still marked as running but with nothing left to do, the state gives no estimate, which is
  // reported as -1.
  s.done = 10;
  app->globalFacesRebuild().setStateForTest(s);
  EXPECT_EQ(persons->GetGlobalFacesRebuildProgress().etaSeconds, -1);
}

TEST_F(PersonsTest, BoundOperations) {
  core::Bindings b;
  RegisterGlobalFacesOperations(b);
  for (const char* n : {"StartGlobalFacesRebuild", "StopGlobalFacesRebuild", "GetGlobalFacesRebuildProgress",
                        "RebuildGlobalFaces"}) {
    EXPECT_TRUE(b.Has(n)) << n;
  }
  // The bound operations reach the implementation through this seam, so it has to be installed
  // before the call. The idle state also reports -1.
  seams::Install(persons);
  auto got = b.CallJSON("GetGlobalFacesRebuildProgress", "[]");
  ASSERT_OK(got);
  EXPECT_NE(got->find("\"etaSeconds\":-1"), std::string::npos) << *got;
  // Empties the seam again, since it is shared beyond this test and would keep the persons object
  // in place after its app is gone.
  seams::Install(std::shared_ptr<seams::GlobalPersons>());
}

}  // namespace
}  // namespace tolvo::app::faces
