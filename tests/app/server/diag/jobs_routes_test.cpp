/*
 * Drives the start and stop routes of the re-sync, face-index and Drive sync jobs over HTTP and
 * checks status, body, headers and effects. Effects show in three places: events at the recording
 * shell, calls noted by the seams in calls_, and lines in the debug log. The re-sync is a real run
 * in the app, so a test that starts one waits for its end before reading events. The face-index
 * and Drive seams merely record, so their calls can be checked as soon as the answer is in.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/resync_control.h"
#include "app/server/phone/protocol.h"
#include "diag_fixture.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::testing {
namespace {

bool DebugLogHas(std::string_view text) {
  for (const std::string& line : tolvo::diag::getDebugLogs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class JobRoutesTest : public DiagServerTest {
 protected:
  // Waits (bounded) for the last thing a re-sync run does with App: "refreshUI" after
  // "resyncComplete".
  bool waitForRunEnd() {
    for (int i = 0; i < 3000; ++i) {
      auto names = shell_->EventNames();
      auto done = std::find(names.begin(), names.end(), "resyncComplete");
      // The search for "refreshUI" begins at "resyncComplete", so a refresh sent earlier in the
      // run does not end the wait. It gives up after 3000 rounds of 10 ms, about 30 seconds.
      if (done != names.end() && std::find(done, names.end(), "refreshUI") != names.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(JobRoutesTest, ResyncStartsWithAnyMethodAndDefaultsToTheCameraRoll) {
  phone("p1");
  auto r = Do("GET", "/resync?device=p1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Re-sync started\",\"ok\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  ASSERT_TRUE(waitForRunEnd());
  auto started = events("resyncStart");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["deviceId"], "p1");
  EXPECT_EQ(started[0]["folder"], "default");
  // The request was a GET, yet the line says POST: the verb in this log text does not follow the
  // request.
  EXPECT_TRUE(DebugLogHas("HTTP: POST /resync from 127.0.0.1:"));
  EXPECT_TRUE(DebugLogHas("→ starting directory re-scan (device=p1, folder=default)"));
}

TEST_F(JobRoutesTest, ResyncAnswersTheStartersError) {
  phone("p1");
  struct Case {
    std::string target;
    std::string body;
  };
  // The target "a%2Fb" decodes to "a/b", which cannot serve as an id, so the message shows an
  // empty name rather than the one sent. A bad folder is named as it was sent.
  const std::vector<Case> cases = {
      {"/resync", "device \"\" not found\n"},               // no phone named
      {"/resync?device=a%2Fb", "device \"\" not found\n"},  // an unusable id counts as none
      {"/resync?device=p1&folder=Trip", "folder \"Trip\" not found for device\n"},
      {"/resync?device=p1&folder=..", "folder \"..\" not found for device\n"},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A refused start sends no event and does not create the folder that was asked for.
  EXPECT_TRUE(events("resyncStart").empty());
  EXPECT_FALSE(std::filesystem::exists(basePath() + "/Trip"));
}

TEST_F(JobRoutesTest, DroppedPhoneGets410FromTheStartRoutes) {
  phone("gone");
  ASSERT_TRUE(devices_.Drop("gone"));
  for (const char* target : {"/resync?device=gone", "/face_index?device=gone&folder=default"}) {
    auto r = Do("POST", target);
    EXPECT_EQ(r.status, 410) << target;
    EXPECT_EQ(r.body, phone::kDroppedBody) << target;
  }
  // The face-index start carries the header on every answer, the re-sync on none.
  EXPECT_EQ(Do("POST", "/face_index?device=gone&folder=default").Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(Do("POST", "/resync?device=gone").Has("Access-Control-Allow-Origin"));
  // The recorder notes a call even when it fails, so an empty list shows that the 410 came before
  // the seam was reached.
  EXPECT_TRUE(calls_->Calls().empty());
}

TEST_F(JobRoutesTest, FaceIndexClearsOnlyForOneOrTrue) {
  phone("p1");
  struct Case {
    std::string query;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"&clear=1", "clear p1 default"},   {"&clear=true", "clear p1 default"}, {"&clear=TRUE", "clear p1 default"},
      {"&clear=yes", "start p1 default"}, {"&clear=0", "start p1 default"},    {"", "start p1 default"},
  };
  // The recorder writes "clear" or "start" according to the method called, which tells which of
  // the two the route chose. Calls pile up over the cases, so the last one belongs to the current
  // request.
  for (const Case& c : cases) {
    auto r = Do("POST", "/face_index?device=p1&folder=default" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, "{\"message\":\"Face index started\",\"ok\":true}\n");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    ASSERT_FALSE(calls_->Calls().empty());
    EXPECT_EQ(calls_->Calls().back(), c.call) << c.query;
  }
  EXPECT_TRUE(DebugLogHas("→ starting face index (device=p1, folder=default)"));
}

TEST_F(JobRoutesTest, FaceIndexRefusals) {
  // Makes the seam itself fail, so the 500 case carries the seam's message while the other two are
  // refused by the route.
  faces_->startError = "face recognition unavailable: facerec: engine unavailable";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/face_index?device=p1&folder=default", 405, "Method not allowed\n"},
      {"POST", "/face_index?device=p1", 400, "folder query parameter required\n"},
      {"POST", "/face_index?device=p1&folder=default", 500,
       "face recognition unavailable: facerec: engine unavailable\n"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << "also on errors";
  }
  // One call for three requests: the wrong method and the missing folder are turned away before
  // the seam. The third is noted because the recorder logs before it returns its error.
  EXPECT_EQ(calls_->Calls(), std::vector<std::string>{"start p1 default"});
}

TEST_F(JobRoutesTest, StopRoutesSetTheirFlagOnPostOnly) {
  struct Case {
    std::string target;
    std::string body;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"/resync/stop", "{\"message\":\"Re-sync stop requested\",\"ok\":true}\n", "→ stopping re-sync"},
      {"/face_index/stop", "{\"message\":\"Face index stop requested\",\"ok\":true}\n", "→ stopping face index"},
      {"/drive_sync/stop", "{\"message\":\"Drive sync stop requested\",\"ok\":true}\n", "→ stopping drive sync"},
  };
  // All the GETs go first, so the checks after this loop can show that none of them touched a flag
  // or a seam before the first POST sets one.
  for (const Case& c : cases) {
    auto refused = Do("GET", c.target);
    EXPECT_EQ(refused.status, 405) << c.target;
    EXPECT_EQ(refused.body, "Method not allowed\n");
    EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(calls_->Calls().empty());
  EXPECT_FALSE(app_->resync().stopRequested());

  for (const Case& c : cases) {
    auto r = Do("POST", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(DebugLogHas("HTTP: POST " + c.target + " from 127.0.0.1:")) << c.target;
    EXPECT_TRUE(DebugLogHas(c.log)) << c.target;
  }
  // Set even though no job runs; the next start clears it.
  EXPECT_TRUE(app_->resync().stopRequested());
  // Three routes but two calls: the re-sync stop sets a flag in the app, checked above, and does
  // not pass through a seam.
  EXPECT_EQ(calls_->Calls(), (std::vector<std::string>{"face stop", "drive stop"}));
}

TEST_F(JobRoutesTest, AForeignPageCannotStartOrStopJobs) {
  phone("p1");
  // The phone is registered and each target is otherwise valid, so the 403 can only come from the
  // foreign Origin. The checks below show that it is given before a job is touched.
  for (const char* target : {"/resync?device=p1", "/resync/stop", "/face_index?device=p1&folder=default",
                             "/face_index/stop", "/drive_sync/stop"}) {
    auto r = Do("POST", target, "Origin: https://evil.example\r\n");
    EXPECT_EQ(r.status, 403) << target;
  }
  EXPECT_TRUE(calls_->Calls().empty());
  EXPECT_FALSE(app_->resync().stopRequested());
  EXPECT_TRUE(events("resyncStart").empty());
  // The desktop UI's own page may.
  EXPECT_EQ(Do("POST", "/resync/stop", "Origin: tolvo://app\r\n").status, 200);
}

}  // namespace
}  // namespace tolvo::app::server::testing
