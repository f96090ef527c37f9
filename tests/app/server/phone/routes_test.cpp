// "/health", "/status", "/sync" and "/backed_up" as a phone sees them over HTTP, and the 410
// answer of a dropped phone on all five routes.
#include "app/server/phone/routes.h"

#include <gtest/gtest.h>

#include "app/remote/device_id.h"
#include "base/files.h"
#include "phone_fixture.h"

namespace tolvo::app::server::testing {
namespace {

using RoutesTest = PhoneServerTest;

// Rows in the phone's own album, as earlier uploads would have left them.
void addRows(db::DB& database, int n, int64_t firstMediaId = 1) {
  // Every fourth row is a video with a duration: 12 rows hold 3 videos and 40 rows hold 10. Media
  // ids and dates rise with i, so the last row added is also the newest. A failed ASSERT leaves
  // only this helper, not the test that called it.
  for (int i = 0; i < n; ++i) {
    std::string name = "IMG_" + std::to_string(i) + (i % 4 == 3 ? ".mp4" : ".jpg");
    ASSERT_TRUE(database.InsertWithSHA256(name, "orig_" + name, 10, firstMediaId + i, 1600000000 + i,
                                          i % 4 == 3 ? 1500 : 0, std::string(64, 'a')));
  }
}

TEST_F(RoutesTest, HealthRegistersANewPhoneAndAnswersTheDesktopId) {
  // The model header is sent with an empty value, and the link kind has capitals and extra spaces,
  // to show below what is stored for each.
  auto r = phone("phone-1", "").Get("/health", "X-Tolvo-Total-Count: 12\r\nX-Tolvo-Link-Kind:  LAN \r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"signalingDeviceId\":" + base::Marshal(base::Json(remote::getSignalingDeviceID())) +
                        ",\"status\":\"ok\",\"tolvoDev\":false}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");

  auto list = devices_.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "phone-1");
  EXPECT_EQ(list[0].Name, "");
  auto rec = app_->deviceRecords().get("phone-1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, "Connected");
  EXPECT_EQ(rec->clientDeviceName, "");
  // Trimmed and lower-cased from " LAN ".
  EXPECT_EQ(rec->linkKind, "lan");
  EXPECT_EQ(rec->totalCount, 12);
  EXPECT_NE(rec->lastClientSeen, std::chrono::system_clock::time_point{});
  // The count from the header reaches the disk within the request, not just the record in memory.
  EXPECT_NE(testutil::ReadAll(configDir() + "/safe_status.json").find("\"totalCount\": 12"), std::string::npos);
  EXPECT_EQ(events("status").back()["status"], "Connected");
}

TEST_F(RoutesTest, HealthAndSyncReadTheHeaderOnly) {
  for (const char* path : {"/health?device=phone-1", "/sync?device=phone-1"}) {
    // An empty id makes the client leave out the id header, so the query is the only place where
    // an id appears.
    auto r = phone("").Get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "X-Tolvo-Device-Id header required\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // An id with a slash counts as no id at all. It gets the same 400 and must not end up in the
  // registry.
  auto r = phone("../etc").Get("/health");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(devices_.List().empty());
}

TEST_F(RoutesTest, ADroppedPhoneGetsThe410OnAllFiveRoutesAndNothingIsRegistered) {
  ASSERT_TRUE(devices_.Drop("gone"));
  const std::string want =
      R"({"error":"device_dropped","message":"Device was cleared from server. Clear app data and reconnect."})";
  PhoneClient p = phone("gone");
  // The upload carries a complete form, so its refusal is due to the drop and not to a bad
  // request.
  std::vector<Client::Response> answers = {
      p.Get("/health"), p.Get("/status"), p.Get("/sync"), p.Get("/backed_up"),
      p.Upload(PhoneFile{.data = "bytes"}),
  };
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.body.size(), 100u);
    EXPECT_EQ(r.Header("Content-Length"), "100");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Tolvo-Desktop-Id"), remote::getSignalingDeviceID());
    EXPECT_EQ(r.Header("X-Tolvo-Dev"), "false");
    // The successful /health and /status answers carry this header; the 410 goes out without it.
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  }
  // The refusal has to come before any registration: no registry entry, no folder in the library
  // and no record may be left behind.
  EXPECT_TRUE(devices_.List().empty());
  EXPECT_FALSE(base::FileExists(phoneDir("gone")));
  EXPECT_FALSE(app_->deviceRecords().get("gone").has_value());
}

TEST_F(RoutesTest, StatusWithoutAPhoneHasNoPhoneFigures) {
  // Unlike /health and /sync, this route answers without an id and simply leaves the phone's own
  // figures out.
  auto r = phone("").Get("/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.ends_with("}\n"));
  auto snap = base::ParseJSON(r.body);
  ASSERT_TRUE(snap.has_value());
  for (const char* key : {"photoCount", "videoCount", "backupBackedUp", "backupPct", "lastSyncAt"}) {
    EXPECT_FALSE(snap->contains(key)) << key;
  }
  EXPECT_EQ((*snap)["status"], "Not Connected");
}

TEST_F(RoutesTest, StatusAddsThePhonesCountsAndBackupShare) {
  // i % 4 == 3 holds for 10 of the 40 rows, which gives the 30 photos and 10 videos expected
  // below.
  addRows(*ctx("phone-1")->DB, 40);
  struct Case {
    int backed;
    int wantBackedUp;
    int wantPct;
  };
  // 150 of 200 is 75 percent. 250 of 200 would be 125, so the percentage stops at 100, while the
  // backed-up number is still reported as sent.
  for (const Case c : {Case{150, 150, 75}, Case{250, 250, 100}}) {
    auto r = phone("phone-1").Get(
        "/status", fmt::format("X-Tolvo-Total-Count: 200\r\nX-Tolvo-Backed-Up-Count: {}\r\n", c.backed));
    ASSERT_EQ(r.status, 200);
    auto snap = *base::ParseJSON(r.body);
    EXPECT_EQ(snap["photoCount"], 30);
    EXPECT_EQ(snap["videoCount"], 10);
    EXPECT_EQ(snap["backupTotal"], 200);
    EXPECT_EQ(snap["backupBackedUp"], c.wantBackedUp);
    EXPECT_EQ(snap["backupPct"], c.wantPct);
    EXPECT_TRUE(snap["lastSyncAt"].is_number_integer());
  }
  EXPECT_NE(status_->GetLastClientSeen("phone-1"), std::chrono::system_clock::time_point{});
}

TEST_F(RoutesTest, ThePagesStatusReadLeavesThePhonesContactAndCounts) {
  ASSERT_EQ(phone("phone-1").Get("/health", "X-Tolvo-Total-Count: 12\r\nX-Tolvo-Backed-Up-Count: 5\r\n").status, 200);
  // Kept for an exact comparison: any contact noted by the later page read would move this time.
  const auto seen = status_->GetLastClientSeen("phone-1");
  ASSERT_NE(seen, std::chrono::system_clock::time_point{});
  const auto before = app_->deviceRecords().get("phone-1").value();
  // The web UI reads every phone's status on each redraw; that is no contact of the phone.
  auto r = phone("phone-1").Get("/status", "X-Tolvo-UI: 1\r\nX-Tolvo-Total-Count: 99\r\nX-Tolvo-Backed-Up-Count: 98\r\n");
  // The marker header changes what is recorded, not what is answered: the page still gets the
  // phone's current status.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ((*base::ParseJSON(r.body))["status"], "Connected");
  EXPECT_EQ(status_->GetLastClientSeen("phone-1"), seen);
  const auto after = app_->deviceRecords().get("phone-1").value();
  // The page sent 99 and 98, so unchanged values of 12 and 5 prove that its count headers were
  // ignored.
  EXPECT_EQ(after.totalCount, before.totalCount);
  EXPECT_EQ(after.backedUpCount, before.backedUpCount);
  // The phone's own read still counts.
  ASSERT_EQ(phone("phone-1").Get("/status", "X-Tolvo-Total-Count: 99\r\n").status, 200);
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->totalCount, 99);
}

TEST_F(RoutesTest, SyncListsTheNewestRowsInTheirFieldOrder) {
  addRows(*ctx("phone-1")->DB, 1, 77);
  auto r = phone("phone-1").Get("/sync");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The database assigns the row id and the time of receipt, so both are read back to build the
  // expected text.
  auto row = ctx("phone-1")->DB->GetByMediaID(77).value().value();
  // Doubled braces are how fmt writes a literal brace. The comparison is on text because the order
  // of the fields is part of what is tested.
  EXPECT_EQ(r.body, fmt::format("{{\"items\":[{{\"id\":{},\"filename\":\"IMG_0.jpg\",\"original_name\":\"orig_IMG_0.jpg\","
                                "\"received_at\":{},\"media_id\":77,\"original_date_added\":1600000000,"
                                "\"duration_ms\":0}}]}}\n",
                                row.ID, row.ReceivedAt));
  auto rec = app_->deviceRecords().get("phone-1");
  EXPECT_EQ(rec->status, "Connected");
  EXPECT_EQ(rec->clientDeviceName, "Pixel 8");
  auto statuses = events("status");
  // Guards the index below: size() is unsigned, so size() - 2 would wrap to a huge number with
  // fewer than two events.
  ASSERT_GE(statuses.size(), 2u);
  // The last event is the return to "Connected", so "Syncing" is the one before it.
  EXPECT_EQ(statuses[statuses.size() - 2]["status"], "Syncing");
  EXPECT_EQ(devices_.List().at(0).Name, "Pixel 8");
}

TEST_F(RoutesTest, SyncLimitAndMediaId) {
  addRows(*ctx("phone-1")->DB, 12);
  auto count = [](const Client::Response& r) { return base::ParseJSON(r.body).value()["items"].size(); };
  PhoneClient p = phone("phone-1");
  // Unusable limits are not an error. The request falls back to a limit that lets all 12 rows
  // through.
  for (const char* limit : {"0", "1001", "x", "-4"}) EXPECT_EQ(count(p.Get(std::string("/sync?limit=") + limit)), 12u);
  EXPECT_EQ(count(p.Get("/sync?limit=5")), 5u);
  // The limit is read up to the first character that is not a digit, whereas media_id below
  // refuses "12a" outright.
  EXPECT_EQ(count(p.Get("/sync?limit=5abc")), 5u);

  // "%2012" decodes to a space followed by 12, and the last value has 20 digits, more than a
  // signed 64-bit number can hold. All of these are refused rather than ignored, because falling
  // back would answer with rows the phone did not ask for.
  for (const char* bad : {"0", "-3", "12a", "%2012", "99999999999999999999"}) {
    auto r = p.Get(std::string("/sync?media_id=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Invalid media_id\n");
  }
  // A valid id that matches no row is an empty list, not an error.
  EXPECT_EQ(p.Get("/sync?media_id=5000").body, "{\"items\":[]}\n");
  auto one = base::ParseJSON(p.Get("/sync?media_id=3").body).value();
  ASSERT_EQ(one["items"].size(), 1u);
  EXPECT_EQ(one["items"][0]["media_id"], 3);
}

TEST_F(RoutesTest, APostToSyncLeavesThePhoneSyncing) {
  auto r = phone("phone-1").Send("POST", "/sync");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  // The status is set before the method is checked, and the 405 returns without setting it back to
  // "Connected".
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->status, "Syncing");
}

TEST_F(RoutesTest, BackedUpPagesAnAlbumNewestFirst) {
  addRows(*ctx("phone-1")->DB, 12);
  PhoneClient p = phone("phone-1");
  // Media ids run from 1 to 12. Newest first, 12 and 11 are skipped and the page holds 10, 9 and
  // 8.
  auto page = base::ParseJSON(p.Get("/backed_up?folder=default&offset=2&limit=3").body).value();
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_EQ(page["items"][0]["media_id"], 10);  // newest first, two skipped
  std::vector<std::string> keys;
  for (const auto& [k, v] : page["items"][0].items()) keys.push_back(k);
  // The order differs from /sync: media_id comes directly after id here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "media_id", "filename", "original_name", "received_at",
                                            "original_date_added", "duration_ms"}));
  // A limit of 0 is treated like a missing one and does not give an empty page.
  EXPECT_EQ(base::ParseJSON(p.Get("/backed_up?limit=0").body).value()["items"].size(), 12u);
  EXPECT_EQ(base::ParseJSON(p.Get("/backed_up").body).value()["items"].size(), 12u);
  // The id may also come from the query.
  EXPECT_EQ(base::ParseJSON(phone("").Get("/backed_up?device=phone-1&limit=1").body).value()["items"].size(), 1u);
}

TEST_F(RoutesTest, BackedUpRefusals) {
  // Called for its effect: it creates the phone's folder and databases, so the 404s below are
  // about the album and not about an unknown phone.
  ctx("phone-1");
  struct Case {
    std::string method, target, id;
    int status;
    std::string body;
  };
  // An album that does not exist and a name that would leave the phone's folder get the same
  // answer, so the reply does not tell them apart. The row without an id shows that a missing
  // phone is a 404 here, not the 400 of /health.
  const std::vector<Case> cases = {
      {"GET", "/backed_up?folder=Trips", "phone-1", 404, "folder not found\n"},
      {"GET", "/backed_up?folder=..", "phone-1", 404, "folder not found\n"},
      {"GET", "/backed_up?folder=a%2Fb", "phone-1", 404, "folder not found\n"},
      {"GET", "/backed_up", "", 404, "device not found\n"},
      {"POST", "/backed_up", "phone-1", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = phone(c.id).Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(RoutesTest, EveryRequestEndsInTheRequestLog) {
  phone("phone-1").Get("/health");
  phone("phone-1").Get("/sync?limit=2");
  auto logs = requestLog_->getNetworkLogs();
  ASSERT_EQ(logs.size(), 2u);
  // The client sends its Host header without a port, so the logged address has none either,
  // although the server listens on a free port.
  EXPECT_EQ(logs[1].URL, "http://127.0.0.1/sync?limit=2");
  EXPECT_EQ(logs[1].Code, 200);
  // The log keeps the response body too. No rows were added for this phone, hence the empty list.
  EXPECT_EQ(logs[1].Result, "{\"items\":[]}\n");
}

}  // namespace
}  // namespace tolvo::app::server::testing
