// The folder scan over a real App (its scan state, events and re-sync run control), with a
// recording window shell and without one, on small trees of JPEGs made by code.
#include "app/albums/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/albums/management.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/context.h"
#include "crashlog/crashlog.h"
#include "base/json.h"
#include "base/paths.h"
#include "imaging/codec.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using namespace std::chrono_literals;
using core::testing::FakeShell;
using core::testing::ShellEvent;
using testutil::WriteAll;

// A small picture in one flat colour; the shade goes into the first of the four bytes of each
// pixel. If the encoding fails the result is empty, and the test then writes an empty file.
std::string Jpeg(uint8_t shade) {
  imaging::Image img(32, 24);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = shade, img.pix[i + 1] = 80, img.pix[i + 2] = 200, img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 85).value_or("");
}

// ---- The pieces without state

TEST(AlbumScanNamingTest, DesiredNames) {
  // A blank parent counts as none, and a dot joins parent and child. Blanks inside a name become
  // underscores, characters such as ":" and "*" are dropped, and a name with nothing left becomes
  // "folder".
  const struct {
    const char* parent;
    const char* folder;
    const char* want;
  } cases[] = {
      {"", "Photos", "Photos"},       {"Photos", "2019", "Photos.2019"}, {" ", "Rome trip", "Rome_trip"},
      {"Photos.2019", "Rome", "Photos.2019.Rome"}, {"", "/", "folder"}, {"Up", "  ", "Up.folder"},
      {"", "a:b*c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildDesiredAlbumName(c.parent, c.folder), c.want) << c.folder;
  // The root of the file system is named by its last element, which cleaning removes.
  EXPECT_EQ(buildDesiredAlbumName("", base::BaseName("/")), "folder");
}

// Whole path elements count, not text: "/a/bc" starts with "/a/b" but lies beside it, and "..c" is
// an ordinary name and no step upwards. The root is within itself, and a blank root or path gives
// false.
TEST(AlbumScanNamingTest, PathWithinRoot) {
  const struct {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c/d", true}, {" /a/b ", "/a/b/c", true}, {"/a/b", "/a", false},
      {"/a/b", "/a/bc", false}, {"/a/b", "/x", false},      {"", "/a", false},           {"/a", " ", false},
      {"/a/b", "/a/b/..c", true}, {"/a", "relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPathWithinRoot(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(AlbumScanNamingTest, NearestParentAlbumWithinTheScanRoot) {
  // Maps the source folder of an album to the album's name. The blank name for 2019 stands between
  // Rome and Photos, so the search has to step over it.
  const std::map<std::string, std::string> sources{
      {"/s/Photos", "Photos"}, {"/s", "Top"}, {"/s/Photos/2019", " "}, {"/other", "Other"}};
  EXPECT_EQ(nearestExistingParentAlbumName("/s/Photos", "/s/Photos/2019/Rome", sources), "Photos")
      << "a blank name does not count";
  EXPECT_EQ(nearestExistingParentAlbumName("/s/Photos", "/s/Photos", sources), "Top") << "the parent is always asked";
  // The search passes Rome, which is not in the map, and 2019, whose name is blank, and stops
  // there because 2019 is the scan root. Photos, one level higher, is not used.
  EXPECT_EQ(nearestExistingParentAlbumName("/s/Photos/2019", "/s/Photos/2019/Rome/x", sources), "")
      << "ancestors above the scan root are not";
  EXPECT_EQ(nearestExistingParentAlbumName("/", "/other/a", sources), "Other");
  EXPECT_EQ(nearestExistingParentAlbumName("/", "/", sources), "");
}

TEST(AlbumScanSourcesTest, OneWalkGivesEveryFolderWithMediaBelowIt) {
  testutil::TempDir dir;
  const std::string root = dir / "Photos";
  WriteAll(root + "/a.jpg", "aa");
  WriteAll(root + "/2019/Rome/r.jpg", "rrr");
  WriteAll(root + "/2019/Rome/notes.txt", "not media");
  WriteAll(root + "/2019/Rome/.thumbnails/r.jpg.thumb", "preview");
  WriteAll(root + "/2019/ .hidden /h.jpg", "hidden");
  WriteAll(root + "/Empty/readme", "x");
  WriteAll(root + "/Videos/v.mp4", "vvvv");
  // The "/./" at the end has to be cleaned away. Otherwise the paths in the result would not begin
  // with root, and cutting off root.size() characters below would give wrong names.
  auto nodes = collectAlbumScanSources(root + "/./", nullptr);
  ASSERT_OK(nodes);
  std::vector<std::string> got;
  for (const auto& n : *nodes) {
    got.push_back(fmt::format("{} {} {} {}", n.absPath.substr(root.size()), n.mediaCount, n.importStats.Count,
                              n.importStats.Bytes));
  }
  // The columns are the path below the root, the media files directly in the folder, and the count
  // and bytes of the whole tree under it. 2019 has no file of its own but counts Rome's, and the
  // root adds up 2 + 3 + 4 = 9 bytes. A folder comes after those below it. Empty has no media, and
  // the folder " .hidden " is hidden in spite of the blank before its dot.
  EXPECT_EQ(got, (std::vector<std::string>{"/Videos 1 1 4", "/2019/Rome 1 1 3", "/2019 0 1 3", " 1 3 9"}));

  auto file = collectAlbumScanSources(root + "/a.jpg", nullptr);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "album scan source must be a directory: " + root + "/a.jpg");
  int asked = 0;
  // The callback is asked repeatedly during the walk and says stop at the fourth question. The
  // walk then gives the cancellation error and no partial list.
  auto stopped = collectAlbumScanSources(root, [&] { return ++asked > 3; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kErrCanceled));
}

// ---- The scan

class AlbumScanTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    // Tasks through crashlog, as the desktop starts them, counted so a test can wait for
    // the scan's task to have returned (or crashed) before it looks or tears down.
    core::AppOptions options;
    options.startTask = [this](std::string name, std::function<void()> fn) {
      // Counted before the task is started, so a test that looks right after the start cannot see
      // zero while the task is still to run.
      tasks_.fetch_add(1);
      crashlog::StartTask(std::move(name), [this, fn = std::move(fn)] {
        // The destructor runs on a normal return and also while an exception leaves fn, so a
        // crashed task is counted down as well and waitScanEnd does not run into its time limit.
        struct Done {
          std::atomic<int>& n;
          ~Done() { n.fetch_sub(1); }
        } done{tasks_};
        fn();
      });
    };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<FakeShell>();
    // Without a window the shell is created but not attached, so the list of its events can be
    // checked for being empty.
    if (window_) app_->events().Attach(shell_);
    AlbumManagerOptions opts;
    opts.decisionPoll = 5ms;
    // Runs on the scan's task and reads crashAt_ without a lock, so a test may change crashAt_
    // just before a scan starts or after it has ended. The empty default matches no folder.
    opts.onScanProposal = [this](const std::string& folder) {
      if (folder == crashAt_) throw std::runtime_error("proposal crashed");
    };
    opts.onExaminedBytes = [this](int64_t) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock and called without it, so that a hook which blocks does not keep
        // setExamHook waiting.
        hook = examHook_;
      }
      if (hook) hook();
    };
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); }, std::move(opts));
    core::RegisterAppOperations(bindings_, *app_);
    core::RegisterAlbumOperations(bindings_);
  }
  void TearDown() override {
    // The scan's task uses the fixture through a captured pointer, so it has to be over before the
    // members are destroyed.
    waitScanEnd();
    seams::Install(std::shared_ptr<seams::AlbumManagement>());
  }

  base::Result<base::OrderedJson> call(const std::string& name, base::OrderedJson args) {
    return bindings_.Call(name, args);
  }
  // Returns as soon as the scan has been started. Tests that act during a scan use this one, the
  // others use scan, which also waits for the end.
  void startScan(const std::string& root) {
    ASSERT_OK(call("StartAlbumScan", {"dev1", root}));
  }
  // Waits until the scan's task has returned: its state is cleared and its last events
  // ("albumScanComplete", "refreshUI", sent after the state) have arrived.
  void waitScanEnd() {
    for (int i = 0; i < 6000 && (app_->albumScan().running() || tasks_.load() > 0); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(app_->albumScan().running());
    ASSERT_EQ(tasks_.load(), 0);
  }
  void scan(const std::string& root) {
    startScan(root);
    waitScanEnd();
  }
  // The first "albumImportReview" payload, waiting for it.
  base::Json waitForReview() {
    for (int i = 0; i < 6000; ++i) {
      // Searches everything the shell has recorded so far, so a review sent before this call is
      // found too. With several reviews this gives the oldest one.
      for (const auto& e : shell_->Events()) {
        if (e.name == "albumImportReview") return base::Json::parse(*e.payload);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no review";
    return {};
  }
  // The scan's own events (the re-syncs' are left out), as "name payload".
  std::vector<std::string> scanEvents() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      if (e.name.starts_with("resync")) continue;
      out.push_back(e.name + (e.payload ? " " + *e.payload : ""));
    }
    return out;
  }
  std::vector<std::string> eventNames(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->EventNames()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  // The shade comes from the photo's number and the length of rel: "Photos" has 6 characters, so
  // its photos get 6 and 46, and "Photos/2019" gives 11 and 51. Folders whose rel is equally long
  // get the same pictures. With photos = 0 just the folder is made.
  std::string tree(const std::string& rel, int photos) {
    const std::string p = dir_ / rel;
    std::filesystem::create_directories(p);
    for (int i = 0; i < photos; ++i) WriteAll(p + "/p" + std::to_string(i) + ".jpg", Jpeg(static_cast<uint8_t>(i * 40 + rel.size())));
    return p;
  }
  std::shared_ptr<devicectx::Ctx> phone() { return deviceMgr_->Get("dev1").value(); }
  std::vector<std::string> albums() { return deviceMgr_->ListSubfolders("dev1").value(); }
  // Looks up the album's ID by its name, then the member row that has this ID as the child, then
  // the name of the parent in that row. "?" means that there is no such album, "" that it has no
  // parent.
  std::string parentOf(const std::string& name) {
    albumsdb::DB& db = *phone()->AlbumsDB;
    const auto rows = db.ListFolders().value();
    const auto members = db.ListFolderMembers().value();
    std::string id;
    for (const auto& r : rows) {
      if (r.Name == name) id = r.ID;
    }
    if (id.empty()) return "?";
    for (const auto& m : members) {
      if (m.SubFolderID != id) continue;
      for (const auto& r : rows) {
        if (r.ID == m.FolderID) return r.Name;
      }
    }
    return "";
  }
  // Counts the rows in the album's own database. They are written by a re-sync, so 0 for an
  // existing album shows that none has run.
  int64_t rows(const std::string& album) {
    return static_cast<int64_t>(deviceMgr_->GetSubfolder("dev1", album).value()->DB->ListAll().value().size());
  }
  void setExamHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    examHook_ = std::move(hook);
  }

  bool window_ = true;
  std::atomic<int> tasks_{0};
  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
  std::string crashAt_;
  std::mutex mu_;
  std::function<void()> examHook_;
};

// Not even the root becomes an album: the scan starts, finds nothing to propose and ends with a
// count of 0. The end is still followed by "refreshUI".
TEST_F(AlbumScanTest, RootWithoutMedia) {
  const std::string root = dir_ / "empty";
  WriteAll(root + "/notes.txt", "x");
  scan(root);
  EXPECT_EQ(scanEvents(), (std::vector<std::string>{
                              R"(albumScanStart {"deviceId":"dev1","rootPath":")" + root + R"("})",
                              R"(albumScanComplete {"deviceId":"dev1","foundCount":0})",
                              "refreshUI",
                          }));
}

TEST_F(AlbumScanTest, RootThatIsAFile) {
  const std::string file = dir_ / "one.jpg";
  WriteAll(file, Jpeg(1));
  // The start itself succeeds, because the root is looked at later by the scan's task. The error
  // therefore arrives as an event, and the scan still completes. An empty device or root path is
  // refused by the call itself.
  scan(file);
  EXPECT_EQ(scanEvents(), (std::vector<std::string>{
                              R"(albumScanStart {"deviceId":"dev1","rootPath":")" + file + R"("})",
                              R"(albumScanCheckFailed {"deviceId":"dev1","error":"album scan source must be a directory: )" +
                                  file + R"(","path":")" + file + R"("})",
                              R"(albumScanComplete {"deviceId":"dev1","foundCount":0})",
                              "refreshUI",
                          }));
  auto refused = call("StartAlbumScan", {"", file});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device required");
  EXPECT_EQ(call("StartAlbumScan", {"dev1", ""}).error().message(), "root path required");
}

TEST_F(AlbumScanTest, NestedFoldersBecomeDottedChildAlbumsAndAreResyncedTwice) {
  // Counted with their subfolders the three folders hold 6, 4 and 2 photos, so no two of them have
  // the same figures and none is held up for a review.
  const std::string root = tree("Photos", 2);
  tree("Photos/2019", 2);
  tree("Photos/2019/Rome", 2);
  tree("Photos/.hidden", 2);
  scan(root);

  EXPECT_EQ(albums(), (std::vector<std::string>{"Photos", "Photos.2019", "Photos.2019.Rome"}));
  EXPECT_EQ(parentOf("Photos"), "");
  EXPECT_EQ(parentOf("Photos.2019"), "Photos");
  EXPECT_EQ(parentOf("Photos.2019.Rome"), "Photos.2019");
  for (const auto& name : albums()) {
    EXPECT_EQ(rows(name), 2) << name;
    EXPECT_TRUE(std::filesystem::exists(base::JoinPath(basePath(), "dev1/Albums", name, ".thumbnails/p0.jpg.thumb")))
        << name;
  }
  const auto row = phone()->AlbumsDB->ListFolders().value();
  for (const auto& r : row) {
    if (r.Name == "Photos.2019") {
      // The row keeps the real folder as its path and the folder's own name for display; the
      // dotted name serves as the album's name.
      EXPECT_EQ(r.FullPath, root + "/2019");
      EXPECT_EQ(r.DisplayName, "2019");
      EXPECT_EQ(r.MediaInfo, "0 videos, 2 photos");
    }
  }
  const auto found = [&](const std::string& album, const std::string& path) {
    return R"(albumScanFound {"deviceId":"dev1","folderName":")" + album + R"(","mediaCount":2,"path":")" + path +
           R"("})";
  };
  // The total stays at 3 although there are four folders with photos: the hidden one is left out
  // before the counting.
  const auto progress = [](int done, int found) {
    return fmt::format(R"(albumScanProgress {{"deviceId":"dev1","done":{},"foundCount":{},"total":3}})", done, found);
  };
  const auto events = scanEvents();
  ASSERT_GE(events.size(), 12u);
  // Each add asks the page to reload ("refreshUI") before the album's rows are written.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 10),
            (std::vector<std::string>{R"(albumScanStart {"deviceId":"dev1","rootPath":")" + root + R"("})",
                                      "refreshUI", found("Photos", root), progress(1, 1), "refreshUI",
                                      found("Photos.2019", root + "/2019"), progress(2, 2), "refreshUI",
                                      found("Photos.2019.Rome", root + "/2019/Rome"), progress(3, 3)}));
  // Taken from the end, as the number of events between the third album and the completion is not
  // fixed.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{R"(albumScanComplete {"deviceId":"dev1","foundCount":3})", "refreshUI"}));
  // The catalogue pass and then the full pass: each album re-synced twice, in order.
  std::vector<std::string> resynced;
  for (const auto& e : shell_->Events()) {
    if (e.name == "resyncStart") resynced.push_back(base::Json::parse(*e.payload)["folder"]);
  }
  EXPECT_EQ(resynced, (std::vector<std::string>{"Photos", "Photos.2019", "Photos.2019.Rome", "Photos", "Photos.2019",
                                                "Photos.2019.Rome"}));
  // The figures of the last scan stay readable after its end; just the running flag has changed.
  auto p = call("GetAlbumScanProgress", base::OrderedJson::array()).value();
  EXPECT_EQ(p.dump(), R"({"albumScanDeviceId":"dev1","albumScanDone":3,"albumScanFoundCount":3,)"
                      R"("albumScanRootPath":")" + root + R"(","albumScanRunning":false,"albumScanTotal":3})");

  // Scanned again: every folder is an album's source already.
  shell_ = std::make_shared<FakeShell>();
  app_->events().Attach(shell_);
  scan(root + "/");
  EXPECT_EQ(eventNames("albumImportExact").size(), 3u);
  // A folder that is already an album's source is still announced as found, but foundCount in the
  // last event counts the albums added, which is 0 here.
  EXPECT_EQ(eventNames("albumScanFound").size(), 3u);
  EXPECT_EQ(eventNames("albumImportReview").size(), 0u);
  EXPECT_EQ(scanEvents().end()[-2], R"(albumScanComplete {"deviceId":"dev1","foundCount":0})");
  EXPECT_EQ(albums().size(), 3u);
}

// Before the window exists.
class AlbumScanWithoutWindowTest : public AlbumScanTest {
 protected:
  // Set in the constructor because SetUp reads window_ when it decides whether to attach the
  // shell.
  AlbumScanWithoutWindowTest() { window_ = false; }
};

// With no window nobody can decide on a candidate, so the scan does not wait. It skips Beach and
// with it Inner, although Inner itself resembles no album.
TEST_F(AlbumScanWithoutWindowTest, CandidatesSkipTheirSubtree) {
  // An album whose folder is also named Beach makes the scanned Beach a candidate.
  const std::string old = tree("old/Beach", 1);
  ASSERT_OK(manager_->addFolderInternal("dev1", "Sea", old, false));
  // R has no photo of its own but becomes an album because there is media below it.
  const std::string root = tree("R", 0);
  tree("R/Beach", 1);
  tree("R/Beach/Inner", 1);
  tree("R/Zed", 1);
  scan(root);
  EXPECT_EQ(albums(), (std::vector<std::string>{"R", "R.Zed", "Sea"}));
  const auto s = app_->albumScan().snapshot();
  // Done counts the skipped folders too: R, Beach, Inner and Zed make 4, while just R and R.Zed
  // were added.
  EXPECT_EQ(s.done, 4);
  EXPECT_EQ(s.foundCount, 2);
  EXPECT_TRUE(shell_->Events().empty()) << "no event without a window";
  EXPECT_EQ(manager_->albumImportCount(), 0u);
  EXPECT_EQ(rows("R.Zed"), 1) << "re-synced";
}

TEST_F(AlbumScanTest, DecisionsFromThePage) {
  const std::string old = tree("old/Beach", 1);
  tree("old/Hills", 1);
  ASSERT_OK(manager_->addFolderInternal("dev1", "Sea", old, false));
  ASSERT_OK(manager_->addFolderInternal("dev1", "Up", dir_ / "old/Hills", false));
  const std::string root = tree("R", 0);
  tree("R/Beach", 1);
  tree("R/Beach/Inner", 1);
  tree("R/Hills", 1);
  startScan(root);

  // Beach waits for its decision; a second start meanwhile changes nothing.
  base::Json review = waitForReview();
  EXPECT_EQ(review["name"], "R.Beach");
  EXPECT_EQ(review["candidates"][0]["name"], "Sea");
  // The second start reports success but is ignored. The device, the root path and the single
  // start event still belong to the first scan.
  ASSERT_OK(call("StartAlbumScan", {"dev2", dir_ / "old"}));
  EXPECT_EQ(app_->albumScan().snapshot().rootPath, root);
  EXPECT_EQ(app_->albumScan().snapshot().deviceId, "dev1");
  EXPECT_EQ(eventNames("albumScanStart").size(), 1u);
  ASSERT_OK(call("ResolveAlbumImport", {review["id"].get<std::string>(), false}));  // skip Beach and all below it

  // Hills is asked next; added from the page.
  for (int i = 0; i < 6000 && eventNames("albumImportReview").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  base::Json hills;
  // Without a break the loop keeps the last review, which is the one for Hills.
  for (const auto& e : shell_->Events()) {
    if (e.name == "albumImportReview") hills = base::Json::parse(*e.payload);
  }
  EXPECT_EQ(hills["name"], "R.Hills");
  auto added = call("ResolveAlbumImport", {hills["id"].get<std::string>(), true});
  ASSERT_OK(added);
  EXPECT_EQ(*added, "") << "the scan adds it";
  waitScanEnd();
  EXPECT_EQ(albums(), (std::vector<std::string>{"R", "R.Hills", "Sea", "Up"}));
  EXPECT_EQ(parentOf("R.Hills"), "R");
  // R and R.Hills were added. The 4 below also counts Beach and Inner, which the one refusal
  // settled together.
  EXPECT_EQ(app_->albumScan().snapshot().foundCount, 2);
  EXPECT_EQ(app_->albumScan().snapshot().done, 4);
  EXPECT_EQ(manager_->albumImportCount(), 0u);
  EXPECT_EQ(rows("R.Hills"), 1) << "re-synced";
}

TEST_F(AlbumScanTest, StopWhileAReviewWaits) {
  const std::string old = tree("old/Beach", 1);
  ASSERT_OK(manager_->addFolderInternal("dev1", "Sea", old, false));
  const std::string root = tree("R", 1);
  tree("R/Beach", 1);
  tree("R/Zed", 1);
  startScan(root);
  base::Json review = waitForReview();

  // The user examines the review; the examination is held at its first read.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  setExamHook([&, released] {
    // Holds the first read and lets later ones pass; a second set_value on entered would throw.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  // The test keeps its own shared pointer to the review. The scan removes the review from the
  // manager when it stops, and after that the state can no longer be asked for by id.
  auto session = manager_->albumImport(review["id"].get<std::string>()).value();
  ASSERT_OK(call("StartAlbumImportExamination", {review["id"].get<std::string>()}));
  entered.get_future().wait();
  ASSERT_OK(call("StopAlbumScan", base::OrderedJson::array()));
  // The examination is still held at this point, so the scan has to end without waiting for it.
  // Releasing it first would hide a scan that hangs on a running examination.
  waitScanEnd();
  release.set_value();
  std::string state;
  for (int i = 0; i < 6000; ++i) {
    {
      // The examination thread writes the state, so it is read under the review's own lock.
      std::lock_guard lock(session->mu);
      state = session->progress.State;
    }
    if (state != "running") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(state, "cancelled");

  EXPECT_EQ(albums(), (std::vector<std::string>{"R", "Sea"})) << "Zed is never handled";
  EXPECT_EQ(rows("R"), 0) << "no re-sync after a stop";
  EXPECT_TRUE(eventNames("resync").empty());
  EXPECT_EQ(scanEvents().end()[-2], R"(albumScanComplete {"deviceId":"dev1","foundCount":1})");
  const auto s = app_->albumScan().snapshot();
  EXPECT_FALSE(s.stopRequested) << "the end clears the stop request";
  // R was added and Beach was given up at the stop, which makes 2 of the 3 folders.
  EXPECT_EQ(s.done, 2);
  EXPECT_EQ(manager_->albumImportCount(), 0u);
}

TEST_F(AlbumScanTest, ACrashInAProposalStillEndsTheScan) {
  const std::string root = tree("R", 1);
  // R/A and R/B are paths of equal length, so tree gives their first photos the same bytes. With
  // one photo each, their count and bytes would be equal.
  tree("R/A", 1);
  tree("R/B", 2);  // other figures than A's, so B is no candidate of R.A
  crashAt_ = root + "/A";
  scan(root);
  // R was added before the crash and stays. R/B comes after R/A and is not reached, so the
  // completion reports 1.
  EXPECT_EQ(albums(), (std::vector<std::string>{"R"}));
  EXPECT_EQ(scanEvents().end()[-2], R"(albumScanComplete {"deviceId":"dev1","foundCount":1})");
  EXPECT_EQ(scanEvents().back(), "refreshUI");
  EXPECT_EQ(app_->updateBusyReason(), "") << "a crashed scan does not hold back an update";
  // Changed after scan has waited for the task to end, so the scan's thread is not reading the
  // string at the same time.
  crashAt_.clear();
  scan(root);  // a later scan starts
  // R is recognised as an existing source this time, and the two folders lost to the crash are
  // added under it.
  EXPECT_EQ(albums(), (std::vector<std::string>{"R", "R.A", "R.B"}));
}

}  // namespace
}  // namespace tolvo::app::albums
