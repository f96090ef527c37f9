// The library move over a real App: the settings' base folder, the move state in the status
// snapshot, its events, phones of the registry with and without folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/albums/management.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/paths.h"
#include "testutil/status.h"

namespace tolvo::app::albums {
namespace {

using core::testing::FakeShell;
using testutil::ReadAll;
using testutil::WriteAll;

// Fixture for moving the library. Tasks run inline, so a move's copying, events and state are
// settled when the call returns, and the fake shell holds the events in order.
class LibraryMoveTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    core::AppOptions options;
    options.startTask = [](std::string, std::function<void()> fn) { fn(); };
    app_ = MakeApp(std::move(options));
    shell_ = std::make_shared<FakeShell>();
    app_->events().Attach(shell_);
    AlbumManagerOptions opts;
    // Fails the walk at one chosen path, which imitates an unreadable entry without touching
    // permission bits, as root would ignore those. The lambda reads unreadable_ when it is called,
    // so a test can set it after SetUp; while it is empty the hook lets everything pass.
    opts.onMoveWalkEntry = [this](const std::string& path) -> base::Status {
      if (!unreadable_.empty() && path == unreadable_) return base::Fail("open " + path + ": permission denied");
      return {};
    };
    manager_ = InstallAlbumManagement(*app_, [](const std::string&) { return base::Status(); }, std::move(opts));
    core::RegisterAlbumOperations(bindings_);
  }
  // Removes the manager from the seam, because it refers to the App and to this fixture, which are
  // about to be destroyed.
  void TearDown() override { seams::Install(std::shared_ptr<seams::AlbumManagement>()); }

  base::Result<base::OrderedJson> call(const std::string& name, base::OrderedJson args) {
    return bindings_.Call(name, args);
  }
  std::vector<std::string> moveEvents() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events()) {
      // An event without a payload keeps the separating space, which is why the tests expect
      // "refreshUI " with a blank at its end.
      if (e.name.starts_with("move") || e.name == "refreshUI") out.push_back(e.name + " " + e.payload.value_or(""));
    }
    return out;
  }
  std::string newBase() const { return dir_ / "new place"; }

  std::unique_ptr<core::App> app_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AlbumManager> manager_;
  core::Bindings bindings_;
  std::string unreadable_;
};

TEST_F(LibraryMoveTest, ACopyingMoveCopiesEveryKnownPhoneAndSwitches) {
  devices_.RegisterOrTouch("p1", "one");
  devices_.RegisterOrTouch("p2", "two");
  devices_.RegisterOrTouch("p3", "no folder");
  // The phones' databases, which the move opens to hold their uploads, count too: files are
  // added up to 25 in all.
  ASSERT_TRUE(deviceMgr_->Get("p1").has_value());
  ASSERT_TRUE(deviceMgr_->Get("p2").has_value());
  int present = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(basePath())) present += !e.is_directory();
  ASSERT_LT(present, 20);
  // Tops the library up to 20 files, whatever number of database files there is: if 6 exist, 14
  // are added here, and the 5 below make 25. The assertion above guarantees at least one, f0.jpg,
  // which is read back later.
  for (int i = 0; i < 20 - present; ++i) WriteAll(basePath() + "/p1/f" + std::to_string(i) + ".jpg", "one");
  for (int i = 0; i < 5; ++i) WriteAll(basePath() + "/p2/Albums/A/g" + std::to_string(i) + ".jpg", "two");
  std::filesystem::create_directories(basePath() + "/p2/empty");
  WriteAll(basePath() + "/stranger/x.jpg", "not a known phone");

  auto r = call("MoveDefaultFolderTo", {newBase(), true});
  ASSERT_OK(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(app_->GetBasePath(), newBase());
  EXPECT_EQ(ReadAll(newBase() + "/p1/f0.jpg"), "one");
  EXPECT_EQ(ReadAll(newBase() + "/p2/Albums/A/g4.jpg"), "two");
  EXPECT_FALSE(std::filesystem::exists(newBase() + "/p2/empty")) << "empty folders are not recorded";
  EXPECT_FALSE(std::filesystem::exists(newBase() + "/stranger"));
  EXPECT_FALSE(std::filesystem::exists(newBase() + "/p3"));
  EXPECT_EQ(ReadAll(basePath() + "/p1/f0.jpg"), "one") << "the old library is left as it was";
  // Progress is sent at the start and after each tenth file. The last five files bring no event of
  // their own, so the final count of 25 is checked in the status snapshot instead.
  EXPECT_EQ(moveEvents(), (std::vector<std::string>{"moveProgress {\"done\":0,\"total\":25}",
                                                    "moveProgress {\"done\":10,\"total\":25}",
                                                    "moveProgress {\"done\":20,\"total\":25}",
                                                    "moveComplete {}", "refreshUI "}));
  const base::Json status = app_->GetStatus("");
  EXPECT_EQ(status["moveDone"], 25);
  EXPECT_EQ(status["moveTotal"], 25);
  EXPECT_EQ(status["moveRunning"], false);
  EXPECT_EQ(status["moveError"], "");
}

TEST_F(LibraryMoveTest, NoFilesNoCopyingAndTheSameBase) {
  devices_.RegisterOrTouch("p1", "one");
  ASSERT_OK(call("MoveDefaultFolderTo", {basePath(), true}));
  std::filesystem::create_directories(dir_ / "links");
  std::filesystem::create_directory_symlink(basePath(), dir_ / "links/lib");
  // The link was made without needing its target, but it can be resolved to the current base only
  // once that folder exists.
  std::filesystem::create_directories(basePath());
  ASSERT_OK(call("MoveDefaultFolderTo", {dir_ / "links/lib", true}));
  EXPECT_TRUE(moveEvents().empty()) << "the current base, under its name or a link, is no move";
  EXPECT_EQ(app_->GetBasePath(), basePath());

  // The known phone has no folder yet: nothing to copy.
  ASSERT_OK(call("MoveDefaultFolderTo", {dir_ / "empty", true}));
  EXPECT_EQ(app_->GetBasePath(), dir_ / "empty");
  EXPECT_EQ(moveEvents(), (std::vector<std::string>{"moveProgress {\"done\":0,\"total\":0}", "moveComplete {}",
                                                    "refreshUI "}));

  app_->move().setStateForTest(core::MoveState{3, 4, false, "kept"});
  ASSERT_OK(call("MoveDefaultFolderTo", {dir_ / "plain", false}));
  // Without copying, the known phone still gets an empty folder in the new base.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "plain/p1"));
  EXPECT_EQ(app_->GetBasePath(), dir_ / "plain");
  EXPECT_EQ(moveEvents().back(), "refreshUI ");
  // Events add up over the test: three from the move with nothing to copy, and one refreshUI from
  // this one, which sends no progress or completion.
  EXPECT_EQ(moveEvents().size(), 4u);
  EXPECT_EQ(app_->move().snapshot().error, "kept") << "a move without copying leaves the move state";
}

// The whole tree is walked before the first file is copied. The failure at p1/b therefore leaves
// a.jpg uncopied as well, and because copying never began, no move event is sent.
TEST_F(LibraryMoveTest, AnUnreadableEntryFailsBeforeAnythingIsCopied) {
  devices_.RegisterOrTouch("p1", "one");
  WriteAll(basePath() + "/p1/a.jpg", "a");
  WriteAll(basePath() + "/p1/b/c.jpg", "c");
  unreadable_ = basePath() + "/p1/b";
  auto r = call("MoveDefaultFolderTo", {newBase(), true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + unreadable_ + ": permission denied");
  EXPECT_EQ(app_->GetBasePath(), basePath());
  EXPECT_FALSE(std::filesystem::exists(newBase() + "/p1/a.jpg"));
  EXPECT_FALSE(app_->move().snapshot().running);
  EXPECT_TRUE(moveEvents().empty());
}

// The walk succeeds here and the copying fails midway. The base stays the old one, files already
// copied are not cleaned up, and the error is both returned and kept in the move state.
TEST_F(LibraryMoveTest, AFailureWhileCopyingKeepsTheOldBaseAndTheError) {
  devices_.RegisterOrTouch("p1", "one");
  WriteAll(basePath() + "/p1/a.jpg", "a");
  WriteAll(basePath() + "/p1/b.jpg", "b");
  std::filesystem::create_directories(newBase() + "/p1/b.jpg");  // a folder where a file must go
  auto r = call("MoveDefaultFolderTo", {newBase(), true});
  ASSERT_FALSE(r);
  const std::string err = "open " + newBase() + "/p1/b.jpg: is a directory";
  EXPECT_EQ(r.error().message(), err);
  EXPECT_EQ(app_->GetBasePath(), basePath());
  EXPECT_EQ(ReadAll(newBase() + "/p1/a.jpg"), "a") << "what was copied stays";
  const auto state = app_->move().snapshot();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.error, err);
  // Bounds are used because the phone's database files may count too, so the exact number done
  // before b.jpg is not fixed by this test.
  EXPECT_GE(state.done, 1);
  EXPECT_LT(state.done, state.total);
  EXPECT_EQ(moveEvents().back(), "refreshUI ");
  // Index 0 is the opening progress event. Fewer than ten files are done before the failure, so
  // the completion event, carrying the error, comes straight after it.
  EXPECT_EQ(moveEvents()[1], "moveComplete " + base::Marshal(base::Json{{"error", err}}));
}

TEST_F(LibraryMoveTest, ACopyingMoveWaitsForAQuietLibrary) {
  // Marks a re-sync as running without starting one, which is enough for the move to be refused.
  // The mark is taken away again by end() below.
  ASSERT_TRUE(app_->resync().beginIfIdle("p1", "A"));
  auto r = call("MoveDefaultFolderTo", {newBase(), true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot move the library while a re-sync is running");
  app_->resync().end("A", {});
  EXPECT_EQ(app_->GetBasePath(), basePath());
}

TEST_F(LibraryMoveTest, MoveDefaultFolderUsesThePicker) {
  // The shell's dialog answers "" (cancelled): nothing happens.
  auto r = call("MoveDefaultFolder", base::OrderedJson::array());
  ASSERT_OK(r);
  EXPECT_EQ(app_->GetBasePath(), basePath());
  // Looks at the unfiltered event names, so a cancelled dialog must not even send a refresh.
  EXPECT_EQ(shell_->EventNames().size(), 0u);
}

}  // namespace
}  // namespace tolvo::app::albums
