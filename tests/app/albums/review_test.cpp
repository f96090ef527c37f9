// The duplicate review and AddFolder over a real App, real phone and album contexts, both
// registries and album databases, on temporary folders of small files.
#include "app/albums/review.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/paths.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using namespace std::chrono_literals;
using testutil::WriteAll;

// Each test gets an app of its own with the album manager installed and its operations bound.
// Tests call the manager directly where they check its results and go through bindings_ where the
// JSON seen by the page matters. The fixture can steer two things in the manager: its clock
// through clock_ and the progress of an examination through hook_.
class AlbumReviewTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    core::AppOptions options;
    // A task started through the app runs to its end on the caller's thread. The examination does
    // not depend on this: it has a thread of its own, so StateMachine can hold it while the test
    // goes on.
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    AlbumManagerOptions opts;
    // Time stands at zero until a test stores another duration in clock_, so an hour of idling
    // costs no waiting.
    opts.now = [this] { return AlbumManagerOptions::Clock::time_point(clock_.load()); };
    opts.onExaminedBytes = [this](int64_t n) {
      // The hook is copied under the lock and called after the lock is released. A hook may block
      // for long, as in StateMachine, and calling it with mu_ held would make a setHook from the
      // test thread wait for it.
      std::function<void(int64_t)> hook;
      {
        std::lock_guard lock(mu_);
        hook = hook_;
      }
      if (hook) hook(n);
    };
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); }, std::move(opts));
    core::RegisterAlbumOperations(bindings_);
  }
  void TearDown() override {
    // An album added from the page starts its first re-sync in the background.
    for (int i = 0; i < 6000 && app_->GetResyncProgress().running; ++i) std::this_thread::sleep_for(10ms);
    // Puts a null pointer in place of this test's manager, so that the seam does not carry it into
    // the next test.
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
  }

  // A hook stays in force until the next call replaces it. Tests capture their locals by
  // reference, so an examination has to be over before the test body returns.
  void setHook(std::function<void(int64_t)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::string folder(const std::string& rel) {
    std::string p = dir_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  std::string albumDir(const std::string& name) const { return base::JoinPath(basePath(), "dev1", "Albums", name); }
  std::shared_ptr<devicectx::Ctx> phone() { return deviceMgr_->Get("dev1").value(); }
  // An album over src (none for ""), without a review.
  void addAlbum(const std::string& name, const std::string& src) {
    ASSERT_OK(manager_->addFolderInternal("dev1", name, src, false));
  }
  // A refused preparation is recorded as a failure and gives an empty review, so the caller
  // continues with an empty ID instead of stopping here.
  AlbumImportReview prepare(const std::string& name, const std::string& path) {
    auto r = manager_->prepareAlbumImport("dev1", name, path);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(AlbumImportReview{});
  }
  // Starts the examination and waits for it to leave "running".
  AlbumImportProgress examine(const std::string& id) {
    EXPECT_OK(manager_->StartAlbumImportExamination(id));
    return waitIdle(id);
  }
  // Polls for up to 15 s (3000 times 5 ms). A review that no longer exists ends the wait as well
  // and gives a default progress, so callers compare State with the end they expect.
  AlbumImportProgress waitIdle(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      auto p = manager_->getAlbumImportProgress(id);
      if (!p || p->State != kReviewRunning) return p.value_or(AlbumImportProgress{});
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the examination did not end";
    return {};
  }
  // Goes through the bindings as the page does, always for device dev1 and the album name "New",
  // so the answer is the JSON object and not the struct.
  base::Result<base::OrderedJson> callPrepare(const std::string& path) {
    return bindings_.Call("PrepareAlbumImport", base::OrderedJson::array({"dev1", "New", path}));
  }
  // Joins the status and its detail as "status: detail", or gives the status alone when there is
  // no detail. "-" means that no result has this name, which keeps a missing result apart from an
  // empty status.
  static std::string statusOf(const AlbumImportProgress& p, const std::string& name) {
    for (const auto& r : p.Results) {
      if (r.Name == name) return r.Status + (r.Detail.empty() ? "" : ": " + r.Detail);
    }
    return "-";
  }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
  // Atomic because the test thread stores it while the manager may read it from another thread.
  std::atomic<AlbumManagerOptions::Clock::duration> clock_{AlbumManagerOptions::Clock::duration(0)};
  std::mutex mu_;
  std::function<void(int64_t)> hook_;
};

TEST_F(AlbumReviewTest, FolderInUseIsExactInEveryForm) {
  const std::string trip = folder("Trip");
  // The subfolder has to exist for "sub/.." below to be a real path to Trip when the file system
  // resolves it.
  folder("Trip/sub");
  WriteAll(trip + "/a.jpg", "a");
  addAlbum("Trip", trip);
  ASSERT_EQ(::symlink(trip.c_str(), (dir_ / "link").c_str()), 0);
  // The same directory in five spellings: plain, with a trailing slash, with a "." element,
  // through a subfolder and back, and through a symbolic link. Comparing the strings alone would
  // miss four of them.
  for (const std::string& form : {trip, trip + "/", trip + "/./", trip + "/sub/..", dir_ / "link"}) {
    auto r = callPrepare(form);
    ASSERT_OK(r);
    EXPECT_EQ((*r)["exact"], "Trip") << form;
    // With an exact match there is nothing to decide, so the answer has neither a review id nor
    // candidates, just the name of the album that uses the folder.
    EXPECT_EQ((*r)["id"], "") << form;
    EXPECT_EQ((*r)["candidates"], base::OrderedJson::array()) << form;
  }
  EXPECT_EQ(manager_->albumImportCount(), 0u) << "no session for an exact folder";
  // On Linux another letter case is another folder: only a name candidate.
  const std::string lower = folder("trip");
  auto other = prepare("Other", lower);
  EXPECT_EQ(other.Exact, "");
  EXPECT_EQ(other.ID.size(), 32u);
  EXPECT_EQ(other.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AlbumReviewTest, CandidatesByFolderNameAlbumNameAndRecordedFigures) {
  // Both this album and Hiking hold one file of 5 bytes. They are added without a review, which
  // matters for the figures compared further down.
  const std::string a = folder("one/Beach");
  WriteAll(a + "/x.jpg", "12345");
  addAlbum("Seaside", a);
  const std::string b = folder("two/Mountains");
  WriteAll(b + "/y.jpg", "other");
  addAlbum("Hiking", b);
  addAlbum("Empty", "");

  // The same last element, other content.
  const std::string beach = folder("three/Beach");
  WriteAll(beach + "/z.jpg", "different bytes");
  auto r1 = prepare("Holiday", beach);
  ASSERT_EQ(r1.Candidates.size(), 1u);
  EXPECT_EQ(r1.Candidates[0].Name, "Seaside");
  EXPECT_EQ(r1.Candidates[0].Path, a);
  EXPECT_EQ(r1.Candidates[0].Reason, "Same folder name");
  // The album's name.
  auto r2 = prepare(" Hiking ", folder("four/elsewhere"));
  ASSERT_EQ(r2.Candidates.size(), 1u);
  EXPECT_EQ(r2.Candidates[0].Reason, "Same folder name");
  EXPECT_EQ(r2.Name, "Hiking");

  // Recorded figures: a folder added through a review records its count and bytes, which a
  // later review of a folder with the same figures finds.
  const std::string c = folder("five/Party");
  // Two files of 3 and 2 bytes give the figures {2, 5} that are expected in the album's database
  // after the review is resolved.
  WriteAll(c + "/p.jpg", "abc");
  WriteAll(c + "/q.png", "de");
  auto added = prepare("Party", c);
  ASSERT_TRUE(added.Candidates.empty());
  ASSERT_OK(manager_->ResolveAlbumImport(added.ID, true));
  auto stored = deviceMgr_->GetSubfolder("dev1", "Party").value()->DB->ReadAlbumImportStats(c);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (db::AlbumImportStats{2, 5}));
  // Again two files and 2 + 3 = 5 bytes, one of them in a subfolder, so the figures cover the
  // whole tree. Neither "Copy" nor the file names match Party, which leaves the figures as the one
  // reason.
  const std::string d = folder("six/Copy");
  WriteAll(d + "/1.jpg", "xy");
  WriteAll(d + "/sub/2.jpg", "zzz");
  auto r3 = prepare("Copy", d);
  ASSERT_EQ(r3.Candidates.size(), 1u);
  EXPECT_EQ(r3.Candidates[0].Name, "Party");
  EXPECT_EQ(r3.Candidates[0].Reason, "Same cached file count and total bytes");
  const std::string e = folder("seven/Party");
  WriteAll(e + "/1.jpg", "12345");
  auto r4 = prepare("Else", e);
  // Seaside and Hiking also hold one file of 5 bytes, yet Party is the single candidate: the other
  // two were added without a review and have no recorded figures to match.
  ASSERT_EQ(r4.Candidates.size(), 1u);
  EXPECT_EQ(r4.Candidates[0].Reason, "Same folder name") << "the name matches, the figures do not";
  // The folder itself holds one file, but the caller hands in {2, 5}, and those figures are used
  // in place of a new measurement. Name and figures now both match, and the two reasons are joined
  // in one text for one candidate.
  auto r5 = manager_->prepareAlbumImportWithStats("dev1", "Else", e, false, db::AlbumImportStats{2, 5});
  ASSERT_OK(r5);
  EXPECT_EQ(r5->Candidates.at(0).Reason, "Same folder name, cached file count and total bytes");

  // An empty folder never matches by figures, even against an album recorded empty.
  const std::string f = folder("eight/Nothing");
  auto none = prepare("Nothing", f);
  ASSERT_OK(manager_->ResolveAlbumImport(none.ID, true));
  auto r6 = prepare("Void", folder("nine/Void"));
  EXPECT_TRUE(r6.Candidates.empty());
  auto json = callPrepare(folder("ten/Fresh"));
  ASSERT_OK(json);
  // The id differs from review to review, so it is copied from the answer itself. Comparing the
  // dumps of ordered JSON also fixes the order of the keys.
  EXPECT_EQ(json->dump(), base::OrderedJson({{"id", (*json)["id"]}, {"deviceId", "dev1"}, {"path", dir_ / "ten/Fresh"},
                                             {"name", "New"}, {"exact", ""}, {"candidates", base::OrderedJson::array()}})
                              .dump());
}

TEST_F(AlbumReviewTest, PreparationRefusals) {
  const std::string f = folder("x");
  const struct {
    const char* id;
    const char* name;
    std::string path;
  } cases[] = {{"", "A", f}, {"dev1", "", f}, {"dev1", " / ", f}, {"dev1", "default", f},
               {"dev1", "..", f}, {"dev1", "A", "  "}};
  for (const auto& c : cases) {
    auto r = manager_->prepareAlbumImport(c.id, c.name, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "valid device and album name required");
  }
  // Preparation lists the new folder at once, so a missing one fails here with the error of the
  // file system and not later in the examination.
  auto missing = manager_->prepareAlbumImport("dev1", "A", dir_ / "gone");
  ASSERT_FALSE(missing) << "the new folder is listed";
  EXPECT_EQ(missing.error().message(), "lstat " + (dir_ / "gone") + ": no such file or directory");
}

TEST_F(AlbumReviewTest, ExaminationComparesContents) {
  const std::string same = folder("a/Trip");
  WriteAll(same + "/a.jpg", "photo-a");
  WriteAll(same + "/b.jpg", "photo-b");
  addAlbum("Same", same);
  // This album has the content "photo-b" twice. The new folder has the same two distinct contents
  // but each one once, so "different" shows that copies are counted.
  const std::string twice = folder("b/Trip");
  WriteAll(twice + "/a.jpg", "photo-a");
  WriteAll(twice + "/b.jpg", "photo-b");
  WriteAll(twice + "/c.jpg", "photo-b");
  addAlbum("Twice", twice);
  const std::string gone = folder("c/Trip");
  addAlbum("Gone", gone);
  // Removed after the album was added: the album stays a candidate by its folder name, but its
  // source can no longer be listed.
  std::filesystem::remove_all(gone);

  const std::string fresh = folder("new/Trip");
  // The same two contents as in Same, under other names and at another depth. The file in
  // .thumbnails has to be ignored, or Same would not come out as "identical".
  WriteAll(fresh + "/renamed.jpg", "photo-b");
  WriteAll(fresh + "/deeper/other.jpg", "photo-a");
  WriteAll(fresh + "/.thumbnails/a.jpg", "preview");
  auto r = prepare("New", fresh);
  ASSERT_EQ(r.Candidates.size(), 3u);
  auto before = manager_->getAlbumImportProgress(r.ID).value();
  EXPECT_EQ(before.State, "suspected");
  EXPECT_EQ(before.Phase, "");

  std::vector<std::string> phases;
  // Runs on the examination thread and asks for the progress of the same review, so the manager
  // must not hold the review's lock while it calls the hook. Repeated phases are folded into one
  // entry.
  setHook([&](int64_t) {
    auto p = manager_->getAlbumImportProgress(r.ID).value();
    if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
  });
  const auto p = examine(r.ID);
  EXPECT_EQ(p.State, "complete");
  EXPECT_EQ(statusOf(p, "Gone"), "unavailable: lstat " + gone + ": no such file or directory");
  EXPECT_EQ(statusOf(p, "Same"), "identical");
  EXPECT_EQ(statusOf(p, "Twice"), "different");
  ASSERT_EQ(p.Results.size(), 3u);
  EXPECT_EQ(p.Results[0].Name, "Gone") << "listing failures come first";
  // Each content is 7 bytes long: two files in the new folder, two in Same and three in Twice make
  // 49. Gone adds nothing, and neither do the 7 bytes of the preview.
  EXPECT_EQ(p.Total, 14 + 14 + 21);
  EXPECT_EQ(p.Done, p.Total);
  EXPECT_EQ(phases, (std::vector<std::string>{"Examining new folder", "Comparing with Same", "Comparing with Twice"}));
  auto json = bindings_.Call("GetAlbumImportProgress", base::OrderedJson::array({r.ID}));
  ASSERT_OK(json);
  EXPECT_EQ((*json)["results"][1].dump(), R"({"name":"Same","status":"identical","detail":""})");
  EXPECT_EQ((*json)["state"], "complete");
}

TEST_F(AlbumReviewTest, FileChangedDuringExamination) {
  const std::string old = folder("a/Trip");
  WriteAll(old + "/a.jpg", "photo-a");
  addAlbum("Old", old);
  const std::string fresh = folder("new/Trip");
  WriteAll(fresh + "/a.jpg", "photo-a");
  auto r = prepare("New", fresh);
  ASSERT_EQ(r.Candidates.size(), 1u);
  const char* changed = "folder changed during examination; please examine it again";

  // Changed in the new folder: its own result is "error" and the review's state too.
  setHook([&](int64_t) { WriteAll(fresh + "/a.jpg", "photo-a, edited"); });
  auto p = examine(r.ID);
  EXPECT_EQ(p.State, "error");
  ASSERT_EQ(p.Results.size(), 1u);
  EXPECT_EQ(statusOf(p, "New"), std::string("error: ") + changed);

  // Changed in the candidate: it is "unavailable", the review completes.
  WriteAll(fresh + "/a.jpg", "photo-a");
  int calls = 0;
  setHook([&](int64_t) {
    // A file of 7 bytes gives one call: the first is for the new folder, the second for the
    // candidate. The candidate is thus changed after it was read, while the new folder stays as it
    // was.
    if (++calls == 2) WriteAll(old + "/a.jpg", "photo-a, edited");
  });
  p = examine(r.ID);
  EXPECT_EQ(p.State, "complete");
  EXPECT_EQ(statusOf(p, "Old"), std::string("unavailable: ") + changed);
  EXPECT_EQ(p.Total, 7 + 7) << "a new start measures again";

  // A crash of the examination thread marks the review "error".
  setHook([](int64_t) { throw std::runtime_error("boom"); });
  // This start follows a "complete" examination and the one before followed an "error", so both
  // ends leave the review open to another examination.
  p = examine(r.ID);
  EXPECT_EQ(p.State, "error");
}

TEST_F(AlbumReviewTest, StateMachine) {
  const std::string fresh = folder("new/Trip");
  WriteAll(fresh + "/a.jpg", "photo-a");
  auto r = prepare("Trip", fresh);

  // entered tells the test that the examination is inside the hook, and release lets it go on.
  // With both, the checks in between see "running" whatever the timing of the threads.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  setHook([&, released](int64_t) {
    // Just the first call blocks. A later one must pass straight through, because setting the
    // promise entered a second time would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  ASSERT_OK(manager_->StartAlbumImportExamination(r.ID));
  entered.get_future().wait();
  EXPECT_EQ(manager_->getAlbumImportProgress(r.ID)->State, "running");
  auto busy = manager_->ResolveAlbumImport(r.ID, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "cancel or finish the examination first");
  auto again = manager_->StartAlbumImportExamination(r.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "review is busy or finished");
  // The cancellation returns while the examination is still held in the hook, so it is a request
  // and does not wait for the thread to end. "cancelled" can appear after release.
  ASSERT_OK(manager_->CancelAlbumImportExamination(r.ID));
  release.set_value();
  EXPECT_EQ(waitIdle(r.ID).State, "cancelled");

  // After a cancellation the review adds normally; then it is gone.
  auto name = manager_->ResolveAlbumImport(r.ID, true);
  ASSERT_OK(name);
  EXPECT_EQ(*name, "Trip");
  for (auto err : {manager_->getAlbumImportProgress(r.ID).error(), manager_->ResolveAlbumImport(r.ID, false).error(),
                   manager_->StartAlbumImportExamination(r.ID).error(),
                   manager_->CancelAlbumImportExamination(r.ID).error()}) {
    EXPECT_EQ(err.message(), "album review expired; select the folder again");
  }
  EXPECT_FALSE(manager_->ResolveAlbumImport("never-issued", true));

  // A scan's review stays until the scan takes the decision.
  auto scan = manager_->prepareAlbumImportWithStats("dev1", "Other", folder("other"), true, db::AlbumImportStats{});
  ASSERT_OK(scan);
  auto handed = manager_->ResolveAlbumImport(scan->ID, true);
  ASSERT_OK(handed);
  EXPECT_EQ(*handed, "") << "the scan adds it";
  EXPECT_EQ(manager_->ResolveAlbumImport(scan->ID, true).error().message(), "review already finished");
  EXPECT_EQ(manager_->StartAlbumImportExamination(scan->ID).error().message(), "review is busy or finished");
  EXPECT_FALSE(deviceMgr_->GetSubfolder("dev1", "Other")) << "nothing added yet";
}

TEST_F(AlbumReviewTest, IdleReviewsFromThePageArePurgedAfterAnHour) {
  auto old = prepare("Old", folder("old"));
  auto scan = manager_->prepareAlbumImportWithStats("dev1", "Scan", folder("scan"), true, std::nullopt).value();
  // The limit is passed at more than 3600 s. At 3600 exactly the preparation of "Hour" leaves the
  // old review alone, and one second later the preparation of "Later" removes it; reading its
  // progress in between has not renewed it.
  clock_ = std::chrono::seconds(3600);
  auto atTheHour = prepare("Hour", folder("hour"));
  EXPECT_TRUE(manager_->getAlbumImportProgress(old.ID)) << "not more than 3600 s";
  clock_ = std::chrono::seconds(3601);
  prepare("Later", folder("later"));
  EXPECT_FALSE(manager_->getAlbumImportProgress(old.ID));
  EXPECT_TRUE(manager_->getAlbumImportProgress(scan.ID)) << "a scan review is never purged";
  EXPECT_OK(manager_->getAlbumImportProgress(atTheHour.ID));
  // Left are the scan's review, "Hour", which has been idle for 1 s, and "Later".
  EXPECT_EQ(manager_->albumImportCount(), 3u);
}

TEST_F(AlbumReviewTest, TwoReviewsOfOneFolderAndAFreeName) {
  addAlbum("Trip", "");
  const std::string f = folder("x/Holiday");
  WriteAll(f + "/a.jpg", "a");
  auto first = prepare("Trip", f);
  // Both reviews are prepared before either album exists, so neither preparation can report an
  // exact match. The check for the folder therefore has to be repeated when a review is resolved.
  auto second = prepare("Other", f + "/");
  ASSERT_EQ(first.Candidates.size(), 1u) << "Trip by its name";
  auto added = manager_->ResolveAlbumImport(first.ID, true);
  ASSERT_OK(added);
  // Accepting the review of "Trip" does not merge it into the album of that name: the new album
  // gets the next free name.
  EXPECT_EQ(*added, "Trip_1");
  auto dup = manager_->ResolveAlbumImport(second.ID, true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "This exact directory already exists as \"Trip_1\" and cannot be added again");
  EXPECT_EQ(manager_->albumImportCount(), 0u) << "a failed commit leaves no review";
}

TEST_F(AlbumReviewTest, AddFolder) {
  addAlbum("Trip", "");
  auto add = [&](const std::string& name, const std::string& src) {
    return bindings_.Call("AddFolder", base::OrderedJson::array({"dev1", name, src}));
  };
  // A source of blanks counts as no source: the album gets its directory but no .source file.
  ASSERT_OK(add("Trip", "   "));
  EXPECT_TRUE(std::filesystem::is_directory(albumDir("Trip_1")));
  EXPECT_FALSE(std::filesystem::exists(albumDir("Trip_1") + "/.source"));
  // Both registries have to list the new album with the same row. One without it would leave the
  // album out wherever that registry is read.
  for (albumsdb::DB* db : {phone()->AlbumsDB.get(), phone()->SemanticFoldersDB.get()}) {
    bool seen = false;
    const auto rows = db->ListFolders().value();
    for (const auto& row : rows) {
      if (row.Name != "Trip_1") continue;
      seen = true;
      EXPECT_EQ(row.FullPath, albumDir("Trip_1"));
      EXPECT_EQ(row.DisplayName, "Trip_1");
      EXPECT_EQ(row.SizeBytes, 0);
      EXPECT_EQ(row.MediaInfo, "0 videos, 0 photos");
    }
    EXPECT_TRUE(seen);
  }

  const std::string used = folder("a/Beach");
  WriteAll(used + "/x.jpg", "x");
  ASSERT_OK(add("Beach", used));
  EXPECT_TRUE(std::filesystem::exists(albumDir("Beach") + "/.source"));
  auto exact = add("Again", used + "/.");
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message(), "This exact directory already exists as \"Beach\" and cannot be added again");
  // Another folder, but its last element is also Beach, which makes it a candidate. AddFolder
  // cannot ask for a decision, so it refuses, and the checks after it make sure that neither a
  // review nor a directory is left behind.
  auto dup = add("Sand", folder("b/Beach"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "possible duplicate albums found; review this folder in Add Folder before adding it");
  EXPECT_EQ(manager_->albumImportCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(albumDir("Sand")));
}

}  // namespace
}  // namespace tolvo::app::albums
