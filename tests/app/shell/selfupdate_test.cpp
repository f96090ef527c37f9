/*
 * Drives the self-update from version check to staged installer against one local HTTP server that
 * plays both the back-office and the download site. An update that succeeds passes through a fixed
 * order: download into a fresh folder, check of the signature, flag file with the installer's
 * path, clearing of the forced install at the back-office, then a request to the shell to quit.
 * Tests change the server's answers, call the updater, and look at the requests, the temporary
 * folder, the flag and the shell's recorded calls. Failures and busy states must leave no staging
 * folder and no flag behind.
 */
#include "app/shell/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/core/fakes.h"
#include "base/log.h"
#include "testutil/fake_http.h"
#include "testutil/signer.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadAll;
using testutil::TestSigner;
using testutil::WriteAll;

// The back-office and the download site in one server on 127.0.0.1, answering as told.
class FakeSite {
 public:
  // Defaults describe a quiet site: the version equals the running one, nothing is pending and
  // clearing succeeds. The signature starts empty and is filled in by the fixture.
  struct Answers {
    int versionStatus = 200;
    std::string versionBody = R"({"latest":"1.8.22"})";
    int pendingStatus = 200;
    std::string pendingBody = R"({"pending":false})";
    int clearStatus = 204;
    int installerStatus = 200;
    std::string installer = "installer bytes";
    int signatureStatus = 200;
    std::string signature;
    std::function<void()> onDownload;  // runs inside the installer's handler
    std::function<void()> onClear;     // runs inside the clearing's handler
  };
  // Sorted from the server's list of received requests each time seen() is called, so it is a
  // snapshot and does not follow later requests.
  struct Seen {
    int downloads = 0;
    std::vector<std::string> pendingTargets;
    std::vector<std::string> clearTargets;
    std::vector<std::string> authorizations;  // of the pending polls and clearings
    std::vector<std::string> versionAuthorizations;
  };

  FakeSite() {
    service_.Get(kVersionCheckPath, [this](const httplib::Request&, httplib::Response& res) {
      // The handlers work on a copy taken under the lock and released at once. A callback may
      // therefore block, or call back into this object, without holding up Set() or the other
      // handlers.
      Answers a = answers();
      res.status = a.versionStatus;
      res.set_content(a.versionBody, "application/json");
    });
    service_.Get(kPendingPath, [this](const httplib::Request&, httplib::Response& res) {
      Answers a = answers();
      res.status = a.pendingStatus;
      res.set_content(a.pendingBody, "application/json");
    });
    service_.Delete(kPendingPath, [this](const httplib::Request&, httplib::Response& res) {
      Answers a = answers();
      // Runs before the reply goes out, so the updater is still waiting for its answer while the
      // callback looks at the disk.
      if (a.onClear) a.onClear();
      res.status = a.clearStatus;
    });
    service_.Get(kInstallerSitePath, [this](const httplib::Request&, httplib::Response& res) {
      Answers a = answers();
      if (a.onDownload) a.onDownload();
      res.status = a.installerStatus;
      res.set_content(a.installer, "application/octet-stream");
    });
    service_.Get(std::string(kInstallerSitePath) + kSignatureSuffix,
                 [this](const httplib::Request&, httplib::Response& res) {
                   Answers a = answers();
                   res.status = a.signatureStatus;
                   res.set_content(a.signature, "application/octet-stream");
                 });
    service_.Start();
  }

  std::string url() const { return service_.url(); }
  void Set(const std::function<void(Answers&)>& fn) {
    std::lock_guard lock(mu_);
    fn(answers_);
  }
  Answers answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  Seen seen() const {
    Seen s;
    for (const auto& r : service_.received()) {
      const std::string authorization = r.Header("Authorization").value_or("");
      // The path is compared whole, so fetching the signature, whose path has a suffix, is not
      // counted as a download.
      if (r.path == kInstallerSitePath) ++s.downloads;
      if (r.path == kVersionCheckPath) s.versionAuthorizations.push_back(authorization);
      // Polls and clearings share one path and differ by method, and what follows is for that path
      // alone. The full target is kept, since the tests check the query's encoding.
      if (r.path != kPendingPath) continue;
      (r.method == "DELETE" ? s.clearTargets : s.pendingTargets).push_back(r.target);
      s.authorizations.push_back(authorization);
    }
    return s;
  }

 private:
  static constexpr const char* kPendingPath = "/api/update/desktop";

  testutil::FakeHTTPService service_;
  mutable std::mutex mu_;
  Answers answers_;
};

// Builds on AppTest, which supplies the temporary directory, the config folder and the
// application. The recording shell is attached to the application's events, so page events and the
// quit request can be read back from shell_.
class SelfUpdateTest : public core::testing::AppTest {
 protected:
  SelfUpdateTest() {
    // The folder has to exist beforehand: an update creates its own subfolder in it and fails if
    // the parent is missing, as DownloadFailuresLeaveNoTemporaryFolder shows.
    fs::create_directories(tempDir());
    fs::create_directories(configDir());
    app_ = MakeApp();
    app_->events().Attach(shell_);
    // A correctly signed installer unless a test says otherwise.
    site_.Set([this](FakeSite::Answers& a) { a.signature = signer_.Sign(a.installer); });
    base::SetLogCapture(true);
  }
  ~SelfUpdateTest() override { base::SetLogCapture(false); }

  std::string tempDir() const { return dir_ / "tmp"; }
  std::string flagPath() const { return configDir() + "/update-pending.flag"; }

  SelfUpdateOptions Options() const {
    SelfUpdateOptions o;
    o.configDir = configDir();
    o.tempDir = tempDir();
    // One server plays all three roles, which works because the paths differ.
    o.versionBase = o.officeBase = o.downloadSite = site_.url();
    o.token = "tok";
    // A blank, a slash and a non-ASCII letter force the query encoding to do real work.
    o.deviceId = "desk 1/ü";
    o.publicKey = signer_.PublicKeyBase64();
    o.policy.allowLoopbackHTTP = true;
    return o;
  }

  // What is left in the temporary folder: staging folders of updates.
  std::vector<std::string> Staged() const {
    std::vector<std::string> names;
    // Full paths are returned, not bare names, so that a test can append the installer's name
    // directly.
    for (const auto& e : fs::directory_iterator(tempDir())) names.push_back(e.path().string());
    return names;
  }
  bool Quit() const {
    auto calls = shell_->Calls();
    return std::count(calls.begin(), calls.end(), "quit") > 0;
  }
  void Pending(bool on) {
    site_.Set([on](FakeSite::Answers& a) { a.pendingBody = on ? R"({"pending":true})" : R"({"pending":false})"; });
  }

  FakeSite site_;
  TestSigner signer_;
  std::shared_ptr<app::core::testing::FakeShell> shell_ = std::make_shared<app::core::testing::FakeShell>();
  std::unique_ptr<core::App> app_;
};

TEST(SelfUpdateRulesTest, VersionsCompareAsNumbers) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"v1.9", "1.8.22", true},         {"1.8.22", "1.8.22", false}, {"1.10.0", "1.9.9", true},
      {"1.8.22.1", "1.8.22", false},    {"1.8.21", "1.8.22", false}, {"2", "1.99.99", true},
      {"1.8.23-beta", "1.8.22", false},  // letters after the digits read 0
      {"+1.9", "1.8.22", true},          // a leading plus sign is taken
  };
  for (const auto& c : cases) EXPECT_EQ(semverNewerThan(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(SelfUpdateRulesTest, OnlyHttpsOrRelaxedLoopbackHttpIsRequested) {
  struct Case {
    std::string url;
    bool relaxed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://tolvo.app/downloads/x", false, true},
      {"http://127.0.0.1:8080/x", true, true},
      {"http://127.0.0.1:8080/x", false, false},
      {"http://localhost:8080/x", true, false},
      {"http://127.0.0.2/x", true, false},
      {"ftp://127.0.0.1/x", true, false},
  };
  for (const auto& c : cases) {
    auto st = checkAddress(c.url, {.allowLoopbackHTTP = c.relaxed});
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    // The wording is compared for refused http addresses only; the ftp case checks just the
    // refusal.
    if (!st && c.url.starts_with("http:")) {
      EXPECT_EQ(st.error().message(), "insecure address \"" + c.url + "\": HTTPS required");
    }
  }
  // Either argument alone is enough for the short interval.
  EXPECT_EQ(pendingPollInterval(true, false), 30s);
  EXPECT_EQ(pendingPollInterval(false, true), 30s);
  EXPECT_EQ(pendingPollInterval(false, false), 120s);
}

TEST_F(SelfUpdateTest, VersionCheckTellsThePageAboutTheLatestVersion) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> payload;  // the event's, nullopt when none is sent
  };
  // The event repeats the version as the server wrote it, "v" included. An empty string, a number
  // in place of a string, or a body that is not JSON sends no event.
  const std::vector<Case> cases = {
      {200, R"({"latest":"v1.9"})", R"({"isNewer":true,"version":"v1.9"})"},
      {200, R"({"latest":"1.8.22","notes":"x"})", R"({"isNewer":false,"version":"1.8.22"})"},
      {503, R"({"latest":"2.0.0"})", R"({"isNewer":true,"version":"2.0.0"})"},  // read whatever the status
      {200, R"({"latest":""})", std::nullopt},
      {200, R"({"latest":2})", std::nullopt},
      {200, "<html>", std::nullopt},
  };
  SelfUpdater updater(*app_, Options());
  for (const auto& c : cases) {
    site_.Set([&](FakeSite::Answers& a) {
      a.versionStatus = c.status;
      a.versionBody = c.body;
    });
    // The shell's event list grows over the whole loop, so each case measures its own effect
    // against the count before it.
    const size_t before = shell_->Events().size();
    updater.checkLatestVersion();
    auto events = shell_->Events();
    if (!c.payload) {
      EXPECT_EQ(events.size(), before) << c.body;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.body;
    EXPECT_EQ(events.back(), (app::core::testing::ShellEvent{"latestVersion", c.payload}));
  }
  // One entry per request, each empty, shows that the token used for the other back-office calls
  // is not sent with the version check.
  EXPECT_EQ(site_.seen().versionAuthorizations, std::vector<std::string>(cases.size(), "")) << "no token";
  EXPECT_NE(base::TakeLogCapture().find("version poll: new version available: v1.9 (current: 1.8.22)\n"),
            std::string::npos);
}

// A forced install: downloaded, verified, flagged, then cleared at the back-office, and the
// shell quits. The flag is on disk before the clearing is sent.
TEST_F(SelfUpdateTest, ForcedInstallIsStagedFlaggedClearedAndQuits) {
  Pending(true);
  bool flagBeforeClear = false;
  site_.Set([&](FakeSite::Answers& a) {
    // The signature is served as Base64 text with a line break at its end, while the fixture
    // serves the raw bytes; both forms must verify.
    a.signature = TestSigner::Base64(signer_.Sign(a.installer)) + "\n";  // the text form works too
    a.onClear = [&] { flagBeforeClear = fs::exists(flagPath()); };
  });
  SelfUpdater updater(*app_, Options());

  // The result is false after a finished install, just as it is when nothing is pending or the
  // install fails. Success has to be read from the flag, the requests and the quit call.
  EXPECT_FALSE(updater.checkPendingUpdate());

  auto seen = site_.seen();
  // The id "desk 1/ü" is encoded as a form value: the blank becomes "+", the slash %2F, and "ü"
  // its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(seen.pendingTargets, std::vector<std::string>{"/api/update/desktop?device_id=desk+1%2F%C3%BC"});
  EXPECT_EQ(seen.clearTargets, std::vector<std::string>{"/api/update/desktop?device_id=desk+1%2F%C3%BC"});
  EXPECT_EQ(seen.authorizations, (std::vector<std::string>{"Bearer tok", "Bearer tok"}));
  EXPECT_TRUE(flagBeforeClear);
  const std::string installer = ReadAll(flagPath());
  auto staged = Staged();
  ASSERT_EQ(staged.size(), 1u);
  // The flag holds the bare path, with no line break after it.
  EXPECT_EQ(installer, staged[0] + "/Tolvo-Desktop-Setup");
  EXPECT_TRUE(fs::path(staged[0]).filename().string().starts_with("tolvo-update-"));
  EXPECT_EQ(fs::status(staged[0]).permissions(), fs::perms::owner_all) << "a private folder";
  EXPECT_EQ(ReadAll(installer), "installer bytes");
  EXPECT_EQ(verifyInstaller(installer, signer_.PublicKeyBase64()).has_value(), true) << "the launcher's check passes";
  EXPECT_TRUE(Quit());
  EXPECT_NE(base::TakeLogCapture().find("update.poll: forced install triggered from back-office\n"), std::string::npos);
}

TEST_F(SelfUpdateTest, NotPendingAndNotWantedDoesNothing) {
  struct Case {
    int status;
    std::string body;
  };
  // Both conditions are needed here, status 200 and a real boolean true. An error page that says
  // true is ignored, unlike in the version check, which reads the body whatever the status.
  const std::vector<Case> cases = {
      {200, R"({"pending":false})"}, {200, "{}"},   {500, R"({"pending":true})"}, {404, R"({"pending":true})"},
      {200, R"({"pending":"yes"})"}, {200, "oops"},
  };
  SelfUpdater updater(*app_, Options());
  for (const auto& c : cases) {
    site_.Set([&](FakeSite::Answers& a) {
      a.pendingStatus = c.status;
      a.pendingBody = c.body;
    });
    EXPECT_FALSE(updater.checkPendingUpdate()) << c.body;
  }
  EXPECT_EQ(site_.seen().downloads, 0);
  EXPECT_FALSE(fs::exists(flagPath()));
}

// The poll waits while App is busy and retries after 30 s; once nothing is busy the
// update goes ahead, and the poll falls back to 120 s.
TEST_F(SelfUpdateTest, ThePollWaitsWhileBusyAndRetries) {
  Pending(true);
  // begin() returns the function that ends the busy state; the reason given here is repeated word
  // for word in the log line checked at the end.
  auto release = app_->updateBusy().begin("album import in progress");
  std::vector<std::chrono::milliseconds> waits;
  std::vector<int> downloadsAtWait;
  SelfUpdateOptions o = Options();
  // Returning true ends the poll, so the third wait is the last. The busy state is released during
  // the second wait, which means the check after the first wait defers and the check after the
  // second installs.
  o.wait = [&](const base::Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    downloadsAtWait.push_back(site_.seen().downloads);
    if (waits.size() == 2) release();
    return waits.size() == 3;
  };
  SelfUpdater updater(*app_, o);

  updater.pollForPendingUpdate(base::Context::Background());

  // The first wait of 10 s comes before any check. Being deferred makes the next one 30 s, and the
  // completed update brings it to 120 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 30s, 120s}));
  EXPECT_EQ(downloadsAtWait, (std::vector<int>{0, 0, 1})) << "nothing is fetched while busy";
  EXPECT_TRUE(Quit());
  EXPECT_NE(base::TakeLogCapture().find("update.poll: deferring self-update (album import in progress); will retry\n"),
            std::string::npos);
}

// A clearing that fails, or a flag that cannot be written, leaves no flag, no staging
// folder and no quit, and the forced install stays pending at the back-office.
TEST_F(SelfUpdateTest, AFailedClearOrFlagWriteKeepsTheForcedInstall) {
  Pending(true);
  // The clearing is the last step before quitting, so by the time the 500 arrives the flag and the
  // staged installer exist and have to be removed again.
  site_.Set([](FakeSite::Answers& a) { a.clearStatus = 500; });
  SelfUpdater updater(*app_, Options());

  EXPECT_FALSE(updater.checkPendingUpdate());
  EXPECT_FALSE(fs::exists(flagPath()));
  EXPECT_TRUE(Staged().empty());
  EXPECT_FALSE(Quit());
  EXPECT_NE(base::TakeLogCapture().find("update.poll: applySelfUpdate error: clear forced-install flag: HTTP 500\n"),
            std::string::npos);

  SelfUpdateOptions unwritable = Options();
  WriteAll(dir_ / "a-file", "x");
  // The config folder lies beneath a regular file, so it can be neither created nor written to,
  // whatever rights the test runs with.
  unwritable.configDir = dir_ / "a-file/config";
  SelfUpdater blocked(*app_, unwritable);
  EXPECT_FALSE(blocked.checkPendingUpdate());
  // The single clearing was sent by the first updater; the second stopped at the flag and sent
  // none.
  EXPECT_EQ(site_.seen().clearTargets.size(), 1u) << "no clearing without a written flag";
  EXPECT_TRUE(Staged().empty());
  // The text after this prefix comes from the system's own error, so only the start is compared.
  EXPECT_NE(base::TakeLogCapture().find("update.poll: applySelfUpdate error: write update flag: "), std::string::npos);
}

TEST_F(SelfUpdateTest, AnInstallerThatFailsItsCheckIsRefused) {
  // A second key pair: its signature is well formed and fits the bytes, but not the public key in
  // the options.
  TestSigner stranger;
  struct Case {
    std::string name;
    std::function<void(FakeSite::Answers&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&](FakeSite::Answers& a) { a.signature = stranger.Sign(a.installer); },
       "verify installer: signature does not match"},
      {"changed after signing", [](FakeSite::Answers& a) { a.installer += "!"; },
       "verify installer: signature does not match"},
      {"no signature", [](FakeSite::Answers& a) { a.signatureStatus = 404; }, "verify installer: signature: HTTP 404"},
      {"not a signature", [](FakeSite::Answers& a) { a.signature = "hello"; }, "is not an Ed25519 signature"},
  };
  for (const auto& c : cases) {
    site_.Set([&](FakeSite::Answers& a) {
      // The answers are reset and signed before the case makes its change. In the other order,
      // "changed after signing" would sign the changed bytes and pass.
      a = FakeSite::Answers{};
      a.signature = signer_.Sign(a.installer);
      c.set(a);
    });
    // A new updater per case, so the wish checked below was set by this attempt and not left over
    // from the one before.
    SelfUpdater updater(*app_, Options());
    auto st = updater.SelfUpdate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_TRUE(updater.selfUpdateWantedLocally()) << "a failure keeps the wish";
    EXPECT_TRUE(Staged().empty()) << c.name;
    EXPECT_FALSE(fs::exists(flagPath())) << c.name;
  }
  EXPECT_FALSE(Quit());
}

TEST_F(SelfUpdateTest, DownloadFailuresLeaveNoTemporaryFolder) {
  site_.Set([](FakeSite::Answers& a) { a.installerStatus = 404; });
  SelfUpdater updater(*app_, Options());
  auto st = updater.applySelfUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download: HTTP 404");

  SelfUpdateOptions plain = Options();
  plain.downloadSite = "http://tolvo.example";
  // The address is refused before anything is sent, so the unreachable host name costs no lookup
  // and no wait.
  auto refused = SelfUpdater(*app_, plain).applySelfUpdate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "download request: insecure address \"http://tolvo.example/downloads/Tolvo-Desktop-Setup\": HTTPS required");

  SelfUpdateOptions strict = Options();
  strict.policy.allowLoopbackHTTP = false;
  EXPECT_FALSE(SelfUpdater(*app_, strict).applySelfUpdate()) << "loopback http only when relaxed";

  SelfUpdateOptions noTemp = Options();
  noTemp.tempDir = dir_ / "missing";
  auto temp = SelfUpdater(*app_, noTemp).applySelfUpdate();
  ASSERT_FALSE(temp);
  // operator/ binds before +, so the message holds the full template path, with a "*" where the
  // random part of the name would go.
  EXPECT_EQ(temp.error().message(),
            "temp dir: mkdirtemp " + dir_ / "missing/tolvo-update-*: no such file or directory");

  EXPECT_TRUE(Staged().empty());
  EXPECT_FALSE(Quit());
}

// The page's install button: deferred while busy (the wish stays), then applied.
TEST_F(SelfUpdateTest, ThePagesSelfUpdateDefersWhileBusyThenApplies) {
  SelfUpdater updater(*app_, Options());
  core::Bindings bindings;
  // Binds the page's SelfUpdate operation to this updater, so the calls below take the same route
  // as a click in the page: a name, JSON arguments and a JSON result.
  RegisterSelfUpdateOperation(bindings, updater);
  // An upload counts as busy just like a state entered through updateBusy(), and here it lasts
  // until end() is called further down.
  app_->uploads().begin();

  auto deferred = bindings.CallJSON("SelfUpdate", "[]");
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().message(), "update deferred: upload in progress (will retry automatically)");
  EXPECT_TRUE(updater.selfUpdateWantedLocally());
  EXPECT_EQ(site_.seen().downloads, 0);

  app_->uploads().end();
  auto done = bindings.CallJSON("SelfUpdate", "[]");
  ASSERT_TRUE(done) << done.error().message();
  // An operation without a result of its own answers with JSON null.
  EXPECT_EQ(*done, "null");
  EXPECT_FALSE(updater.selfUpdateWantedLocally());
  EXPECT_TRUE(fs::exists(ReadAll(flagPath())));
  EXPECT_TRUE(Quit());
}

// Something that turns busy during the download defers the update after it.
TEST_F(SelfUpdateTest, BusyAfterTheDownloadDefersToo) {
  std::function<void()> release;
  site_.Set([&](FakeSite::Answers& a) {
    // The busy state starts while the installer is being served, after the check that precedes the
    // download has passed. Only a second check after the download can catch it.
    a.onDownload = [&] { release = app_->updateBusy().begin("folder move in progress"); };
  });
  SelfUpdater updater(*app_, Options());

  auto st = updater.attemptSelfUpdate();

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update deferred: folder move in progress (will retry automatically)");
  EXPECT_TRUE(Staged().empty());
  EXPECT_FALSE(fs::exists(flagPath()));
  EXPECT_NE(base::TakeLogCapture().find(
                "self-update deferred after download: folder move in progress; will retry automatically\n"),
            std::string::npos);
  // Empty if the download never took place, and calling an empty std::function would throw.
  if (release) release();
}

TEST_F(SelfUpdateTest, OnlyOneUpdateRunsAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool inDownload = false;
  bool letGo = false;
  // The download's handler is used as a gate: it reports that the first update is under way, then
  // holds its reply until letGo is set. This makes the overlap certain instead of a matter of
  // timing.
  site_.Set([&](FakeSite::Answers& a) {
    a.onDownload = [&] {
      std::unique_lock lock(mu);
      inDownload = true;
      cv.notify_all();
      cv.wait(lock, [&] { return letGo; });
    };
  });
  SelfUpdater updater(*app_, Options());
  base::Status first;
  std::thread running([&] { first = updater.applySelfUpdate(); });
  {
    std::unique_lock lock(mu);
    // The second update must not start before the first has reached the download; the predicate
    // also covers the case where the notification came before this wait.
    cv.wait(lock, [&] { return inDownload; });
  }

  auto second = updater.applySelfUpdate();

  {
    std::lock_guard lock(mu);
    letGo = true;
  }
  cv.notify_all();
  // Joined before the first ASSERT_, because a failed one returns from the test, and destroying a
  // std::thread that is still joinable ends the program. `first` is written by that thread and may
  // be read only from here on.
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "self-update already in progress");
  EXPECT_TRUE(first) << first.error().message();
  // The refused call must not have fetched anything, so the single download belongs to the first
  // update.
  EXPECT_EQ(site_.seen().downloads, 1);
}

}  // namespace
}  // namespace tolvo::app::shell
