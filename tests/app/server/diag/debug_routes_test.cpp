/*
 * Sends requests to the root page, /debug and /db and compares the answers with what is left on
 * disk. A test puts files, thumbnails and rows in place with Store(), makes its request through
 * Do() and then looks at the body, the files, the recorded calls and the refreshUI events. The
 * phoneDate given to Store() decides the order in which /db lists the rows, so the dates in a test
 * determine its expected names. The deletion tests also fix an order inside the server: the row
 * goes first, and its files follow only if that worked.
 */
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/phone/protocol.h"
#include "diag/debuglog.h"
#include "diag_fixture.h"
#include "testutil/env_guard.h"

namespace tolvo::app::server::testing {
namespace {

namespace fs = std::filesystem;
using tolvo::testutil::EnvGuard;

// Parent folders are created first because ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the file is complete on return.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class DebugRoutesTest : public DiagServerTest {
 protected:
  // Stores a camera-roll file with its row and thumbnail; returns the row id.
  int64_t Store(const std::shared_ptr<devicectx::Ctx>& ctx, const std::string& name, int64_t phoneDate) {
    // Three bytes, to agree with the size 3 stored in the row and shown as size_bytes.
    WriteFile(ctx->Path + "/" + name, "abc");
    WriteFile(ctx->ThumbDir + "/" + name + ".thumb", "thumb");
    auto id = ctx->DB->InsertWithSHA256(name, "orig-" + name, 3, 0, phoneDate, 0, "");
    EXPECT_TRUE(id.has_value());
    // A failed insert has already been reported above; 0 merely lets the test run on.
    return id.value_or(0);
  }
  // Keeps the order of the answer, so comparing with a list checks the sorting too.
  static std::vector<std::string> Names(const base::OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& item : list["items"]) out.push_back(item["filename"].get<std::string>());
    return out;
  }
};

TEST_F(DebugRoutesTest, RootAnswersServiceJSONToAnythingButABrowser) {
  EnvGuard id("TOLVO_SIGNALING_DEVICE_ID", "desk-42");
  // Unknown paths get the same answer as "/", with GET and POST alike, so a wrong address shows up
  // as service JSON and not as a 404.
  for (const char* target : {"/", "/no/such/path", "/devices/"}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = Do(method, target, "Accept: application/json\r\n");
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.body,
                "{\"service\":\"Tolvo-Desktop-Server\",\"signalingDeviceId\":\"desk-42\",\"status\":\"ready\","
                "\"version\":1}\n");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
    }
  }
}

// Both phones exist but only p1 has a status; without a device in the query the page shows p1's
// status and folder.
TEST_F(DebugRoutesTest, RootShowsTheFirstPhoneToABrowser) {
  phone("p1");
  phone("p2");
  app_->deviceRecords().setStatus("p1", "Connected");
  // text/html is neither first nor alone here and has a quality value; its presence in the header
  // is enough to get the page.
  auto r = Do("GET", "/", "Accept: text/plain, text/html;q=0.9\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  EXPECT_NE(r.body.find("<meta http-equiv=\"refresh\" content=\"2\">"), std::string::npos);
  EXPECT_NE(r.body.find("<title>Tolvo Desktop</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"status\">Connected</p>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<strong>Files saved to:</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("<div class=\"path\">" + basePath() + "/p1</div>"), std::string::npos);
  EXPECT_NE(r.body.find("Listening on port 8765"), std::string::npos);

  // A named phone wins over the first one; "Accept" is case-sensitive.
  EXPECT_NE(Do("GET", "/?device=p2", "Accept: text/html\r\n").body.find(basePath() + "/p2</div>"), std::string::npos);
  EXPECT_EQ(Do("GET", "/", "Accept: TEXT/HTML\r\n").Header("Content-Type"), "application/json");
}

// The id contains all five characters with a meaning in HTML: <, >, &, and both quotes. The query
// is the same id percent-encoded, for example %3C for <, so the server finds the status stored
// under it and has to escape both texts.
TEST_F(DebugRoutesTest, RootPageEscapesEverythingItShows) {
  const std::string id = "<img src=x onerror='alert(1)'>&\"";
  app_->deviceRecords().setStatus(id, "<b>Syncing</b>");
  auto r = Do("GET", "/?device=%3Cimg%20src%3Dx%20onerror%3D%27alert(1)%27%3E%26%22", "Accept: text/html\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<img"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"status\">&lt;b&gt;Syncing&lt;/b&gt;</p>"), std::string::npos) << r.body;
  // Quotes appear as the numeric forms &#39; and &#34;, so a change to named entities would fail
  // here although a browser shows the same.
  EXPECT_NE(r.body.find("/&lt;img src=x onerror=&#39;alert(1)&#39;&gt;&amp;&#34;</div>"), std::string::npos);
}

// With no phone to show, the page falls back to the library folder itself and a fixed status text.
TEST_F(DebugRoutesTest, RootPageWithoutPhonesShowsTheLibrary) {
  auto r = Do("GET", "/", "Accept: text/html\r\n");
  EXPECT_NE(r.body.find("<p class=\"status\">Not Connected</p>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<div class=\"path\">" + basePath() + "</div>"), std::string::npos);
}

TEST_F(DebugRoutesTest, DebugShowsTheLogAndClearsOnlyOnPost) {
  tolvo::diag::addDebugLog("debug route marker {}", 1);
  // Sends clear=1 with either method, so the method alone decides whether the log is emptied.
  auto expectMarker = [&](const std::string& method, bool present) {
    auto r = Do(method, "/debug?clear=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    auto j = Parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Compared as a list, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"basePath", "ffmpegErr", "ffmpegPath", "logs"}));
    EXPECT_EQ(j["basePath"], basePath());
    bool found = false;
    for (const auto& line : j["logs"])
      found |= line.get<std::string>().find("debug route marker 1") != std::string::npos;
    EXPECT_EQ(found, present) << method;
    return j;
  };
  // GET comes first: the marker surviving it shows that the following POST is what removed it.
  expectMarker("GET", true);
  auto cleared = expectMarker("POST", false);
  EXPECT_EQ(cleared["logs"], base::OrderedJson::array()) << "emptied before the answer was built";

  // FFmpeg may or may not be installed where the test runs, so the expected values come from the
  // same tools_ object: "ok" and a path, or the error text and an empty path.
  auto tool = tools_.FFmpegPath();
  EXPECT_EQ(cleared["ffmpegErr"], tool ? std::string("ok") : tool.error().message());
  EXPECT_EQ(cleared["ffmpegPath"], tool.value_or(""));
}

// Stored with the dates 100, 300 and 200, the rows must come back as b, c, a. That is neither the
// order of insertion nor that of the names.
TEST_F(DebugRoutesTest, DBListsTheCameraRollNewestFirst) {
  auto ctx = phone("p1");
  Store(ctx, "a.jpg", 100);
  int64_t b = Store(ctx, "b.jpg", 300);
  Store(ctx, "c.jpg", 200);
  auto r = Do("GET", "/db?device=p1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Names(Parse(r.body)), (std::vector<std::string>{"b.jpg", "c.jpg", "a.jpg"}));
  // Anchored at the start of the body, the pattern fixes the field order and the newest row. Only
  // received_at is left open, as it depends on the clock.
  std::regex first(
      "^\\{\"items\":\\[\\{\"id\":" + std::to_string(b) +
      ",\"filename\":\"b.jpg\",\"original_name\":\"orig-b.jpg\",\"received_at\":\\d+,\"size_bytes\":3\\},");
  EXPECT_TRUE(std::regex_search(r.body, first)) << r.body;
  // Naming the phone by header must give exactly the same answer as naming it by query.
  EXPECT_EQ(Do("GET", "/db", "X-Tolvo-Device-Id: p1\r\n").body, r.body);

  phone("empty");
  // A phone without rows gets an empty array, not null, so a client can loop over items without a
  // check.
  EXPECT_EQ(Do("GET", "/db?device=empty").body, "{\"items\":[]}\n");
}

TEST_F(DebugRoutesTest, DBRefusesMissingAndDroppedPhones) {
  auto missing = Do("GET", "/db");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "device not available\n");
  EXPECT_FALSE(missing.Has("Access-Control-Allow-Origin"));
  // An id that would lead out of the library folder gets the same answer as no id at all.
  EXPECT_EQ(Do("GET", "/db?device=..").body, "device not available\n");

  phone("gone");
  ASSERT_TRUE(devices_.Drop("gone"));
  // The request asks for a deletion, yet a dropped phone gets 410 and the fixed body before
  // anything else is considered.
  auto dropped = Do("DELETE", "/db?device=gone&deleteAll=1");
  EXPECT_EQ(dropped.status, 410);
  EXPECT_EQ(dropped.body, phone::kDroppedBody);
}

TEST_F(DebugRoutesTest, DBDeletesOneRowThenItsFiles) {
  auto ctx = phone("p1");
  int64_t a = Store(ctx, "a.jpg", 100);
  Store(ctx, "b.jpg", 200);

  // Only DELETE and POST delete; a bad id is refused; a missing id changes nothing.
  EXPECT_EQ(Names(Parse(Do("GET", "/db?device=p1&delete=" + std::to_string(a)).body)),
            (std::vector<std::string>{"b.jpg", "a.jpg"}));
  auto bad = Do("POST", "/db?device=p1&delete=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid id\n");
  EXPECT_EQ(bad.Header("Access-Control-Allow-Origin"), "*");
  // The whole value must be a number; leading digits are not enough, or this would be taken as id
  // 12.
  EXPECT_EQ(Do("POST", "/db?device=p1&delete=12x").status, 400);
  auto none = Do("POST", "/db?device=p1&delete=9999");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Names(Parse(none.body)), (std::vector<std::string>{"b.jpg", "a.jpg"}));
  EXPECT_TRUE(fs::exists(ctx->Path + "/a.jpg"));

  auto r = Do("DELETE", "/db?device=p1&delete=" + std::to_string(a));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Names(Parse(r.body)), std::vector<std::string>{"b.jpg"});
  EXPECT_FALSE(fs::exists(ctx->Path + "/a.jpg"));
  EXPECT_FALSE(fs::exists(ctx->ThumbDir + "/a.jpg.thumb"));
  EXPECT_TRUE(fs::exists(ctx->Path + "/b.jpg"));
  EXPECT_TRUE(fs::exists(ctx->ThumbDir + "/b.jpg.thumb"));
  // Just one entry for the whole test, so neither the refused ids nor the missing one led to a
  // drive removal.
  EXPECT_EQ(calls_->Calls(), std::vector<std::string>{"drive remove p1 [] a.jpg"});
  // The GET and the two refused ids send no event; id 9999 and the real deletion send one each.
  EXPECT_EQ(events("refreshUI").size(), 2u) << "one for each delete request, the missing id's too";
}

// Makes the deletion of the row fail and checks that the files are then left alone. If the files
// went first, a failure would leave a row pointing at nothing.
TEST_F(DebugRoutesTest, DBKeepsTheFilesWhenTheRowCannotBeDeleted) {
  auto ctx = phone("p1");
  int64_t a = Store(ctx, "a.jpg", 100);
  // A second connection installs a trigger that aborts deletions from the table. The trigger is
  // part of the database file, so it also binds the server's own connection and stays after this
  // one is closed.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((ctx->Path + "/tolvo.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER keep_rows BEFORE DELETE ON backed_up_files "
                         "BEGIN SELECT RAISE(ABORT, 'row delete refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);

  auto r = Do("POST", "/db?device=p1&delete=" + std::to_string(a));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("row delete refused"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(ctx->Path + "/a.jpg")) << "a row whose files are gone must never be left behind";
  EXPECT_TRUE(fs::exists(ctx->ThumbDir + "/a.jpg.thumb"));
  EXPECT_EQ(Names(Parse(Do("GET", "/db?device=p1").body)), std::vector<std::string>{"a.jpg"});
}

// Only the value 1 deletes everything. "true" is treated as a plain listing: both rows stay and no
// event is sent.
TEST_F(DebugRoutesTest, DBDeleteAllTakesOnlyOne) {
  auto ctx = phone("p1");
  Store(ctx, "a.jpg", 100);
  Store(ctx, "b.jpg", 200);
  EXPECT_EQ(Names(Parse(Do("POST", "/db?device=p1&deleteAll=true").body)),
            (std::vector<std::string>{"b.jpg", "a.jpg"}));
  EXPECT_TRUE(events("refreshUI").empty());

  auto r = Do("POST", "/db?device=p1&deleteAll=1&delete=abc");  // deleteAll wins; delete is not read
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"items\":[]}\n");
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_FALSE(fs::exists(ctx->Path + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(ctx->ThumbDir + "/" + name + ".thumb")) << name;
  }
  // One event for the whole request, not one for each of the two files.
  EXPECT_EQ(events("refreshUI").size(), 1u);
}

// A POST with another site's Origin header gets 403 on both routes. The remaining file and log
// marker show that the refusal comes before any effect, not after it.
TEST_F(DebugRoutesTest, AForeignPageCannotDeleteOrClear) {
  auto ctx = phone("p1");
  Store(ctx, "a.jpg", 100);
  tolvo::diag::addDebugLog("foreign page marker");
  EXPECT_EQ(Do("POST", "/db?device=p1&deleteAll=1", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(Do("POST", "/debug?clear=1", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_TRUE(fs::exists(ctx->Path + "/a.jpg"));
  EXPECT_NE(Do("GET", "/debug").body.find("foreign page marker"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::app::server::testing
