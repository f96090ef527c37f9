/*
 * Checks how the desktop announces itself to the back-office: the address, token and on/off switch
 * read from the environment, the figures gathered from settings, devices and album databases, and
 * the JSON body that is posted. Tests set environment variables, fill a temporary library, call
 * registerDesktopWithBackoffice once per request, then compare what a local HTTP server received
 * with a body built by registrationBody. As that call returns nothing to the tests, its outcome is
 * read from the captured log and the debug log. Both logs are shared between tests, so the fixture
 * empties them before each one.
 */
#include "app/shell/office_register.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "albumsdb/albumsdb.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "devices/devices.h"
#include "diag/debuglog.h"
#include "platform/platform.h"
#include "testutil/env_guard.h"
#include "testutil/fake_http.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

namespace fs = std::filesystem;

// A stand-in back-office that keeps every registration and answers as told.
class FakeBackOffice {
 public:
  // Status and answer are copied into the handler and stay fixed for the object's life, so a test
  // that needs another answer builds another office.
  explicit FakeBackOffice(int status = 204, std::string answer = "") {
    service_.Post("/api/register/desktop", [status, answer](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // With an empty answer no content is set, so the reply has neither a body nor a content type
      // from here.
      if (!answer.empty()) res.set_content(answer, "text/plain");
    });
    service_.Start();
  }

  std::string base() const { return service_.url(); }
  std::vector<testutil::FakeHTTPService::Received> received() const { return service_.received(); }

 private:
  testutil::FakeHTTPService service_;
};

const base::SystemTime kStart = base::FromUnixSeconds(1740821400);  // 2025-03-01T09:30:00Z

// Holds the settings and device registry that a registration reads, both kept in one config folder
// inside the temporary directory.
class OfficeRegisterTest : public ::testing::Test {
 protected:
  // The loads are checked here and not in a constructor because ASSERT_ macros contain a return
  // statement that constructors do not allow.
  void SetUp() override {
    ASSERT_TRUE(settings_.loadStatus());
    ASSERT_TRUE(devices_.loadStatus());
    env_.Set("TOLVO_SIGNALING_DEVICE_ID", "desk-7");
    // nullopt removes the variable, which differs from setting it to "". Without these three
    // lines, values from the developer's own environment could change the address, token or switch
    // under test.
    env_.Set("TOLVO_OFFICE_SECRET", std::nullopt);
    env_.Set("TOLVO_OFFICE_REGISTER", std::nullopt);
    env_.Set("TOLVO_OFFICE_URL", std::nullopt);
    // The default base folder lives in the test's own home.
    env_.Set("HOME", dir_ / "home");
    // Both variables are moved, since a set XDG_CONFIG_HOME takes precedence over the .config
    // folder under HOME in the XDG rules.
    env_.Set("XDG_CONFIG_HOME", dir_ / "home/.config");
    base::SetLogCapture(true);
    // Text captured earlier is taken and dropped; likewise the debug log is cleared, because tests
    // expect exactly one entry in it.
    base::TakeLogCapture();
    diag::clearDebugLogs();
  }
  void TearDown() override { base::SetLogCapture(false); }

  // A phone with albums in its semantic registry, of which `deleted` are tombstoned.
  void AddPhone(const std::string& base, const std::string& id, int albums, int deleted = 0) {
    // The device is registered even when it gets no albums. An ASSERT_ that fails in this helper
    // ends the helper only, and the calling test goes on to its own checks.
    devices_.RegisterOrTouch(id, "Phone " + id);
    std::string albumsDir = base + "/" + id + "/Albums";
    fs::create_directories(albumsDir);
    auto db = albumsdb::DB::NewSemantic(albumsDir);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    std::vector<std::string> gone;
    for (int i = 0; i < albums; ++i) {
      std::string name = "Album " + std::to_string(i);
      ASSERT_TRUE((*db)->UpsertFolder(name, "", name, "", 0, "").has_value());
      // The first `deleted` albums are the tombstoned ones: with albums = 3 and deleted = 1,
      // "Album 0" goes, and "Album 1" and "Album 2" remain to be counted.
      if (i < deleted) gone.push_back(name);
    }
    if (!gone.empty()) {
      ASSERT_TRUE((*db)->MarkFoldersDeleted(gone).has_value());
    }
    // Closed before the registration opens the same folder to count, so the writes are finished by
    // then.
    ASSERT_TRUE((*db)->Close().has_value());
  }

  // Where this test's registrations read their figures, with the clock standing at kStart.
  RegistrationSources sources() { return RegistrationSources{settings_, devices_, [] { return kStart; }}; }

  // What collectRegistration should give for this test's desktop.
  DesktopRegistration Expected(int64_t devices, int64_t albums, std::string firstBackup = "") {
    // The host name is the real one of the machine running the test. When it cannot be read, "" is
    // passed on, and desktopDeviceName turns that into "unknown-host".
    auto host = platform::Hostname();
    return {"desk-7", desktopDeviceName(host ? *host : ""), "2025-03-01T09:30:00Z", devices, albums,
            std::move(firstBackup)};
  }

  testutil::TempDir dir_;
  // dir_ must stay declared above these two members, because members are initialized in
  // declaration order and both take their folder from it.
  config::Settings settings_{dir_ / "config"};
  devices::Registry devices_{dir_ / "config"};
  testutil::EnvGuard env_;
};

TEST_F(OfficeRegisterTest, BodyHasTheFieldsInOrderAsCompactJSON) {
  DesktopRegistration r{"desk-7", "Tolvo Desktop · box", "2025-03-01T09:30:00Z", 2, 3, "2024-12-24T18:00:00Z"};
  // The device id is sent twice, as "device_id" and as "name". The version is not a field of r, so
  // the literal here has to change whenever the application's version does.
  EXPECT_EQ(registrationBody(r),
            "{\"device_id\":\"desk-7\",\"name\":\"desk-7\",\"device_name\":\"Tolvo Desktop · box\","
            "\"version\":\"1.8.22\",\"server_started_at\":\"2025-03-01T09:30:00Z\",\"device_count\":2,"
            "\"album_count\":3,\"first_backup_at\":\"2024-12-24T18:00:00Z\"}");
}

TEST_F(OfficeRegisterTest, DeviceNameFallsBackForAnEmptyOrBlankHostName) {
  EXPECT_EQ(desktopDeviceName("box"), "Tolvo Desktop · box");
  EXPECT_EQ(desktopDeviceName(""), "Tolvo Desktop · unknown-host");
  EXPECT_EQ(desktopDeviceName(" \t "), "Tolvo Desktop · unknown-host");
}

TEST_F(OfficeRegisterTest, BaseAddressAndTokenAreTrimmedAndLoseOneTrailingSlash) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, "https://office.tolvo.app"},
      {"   ", "https://office.tolvo.app"},
      {" http://127.0.0.1:9/ \n", "http://127.0.0.1:9"},
      {"http://example.test//", "http://example.test/"},
      {"https://example.test/office", "https://example.test/office"},
  };
  for (const Case& c : cases) {
    env_.Set("TOLVO_OFFICE_URL", c.env);
    EXPECT_EQ(officeBase(), c.base) << c.env.value_or("(unset)");
  }
  // Trimming touches the ends only; the blank inside "tok en" stays.
  env_.Set("TOLVO_OFFICE_SECRET", "  tok en \t");
  EXPECT_EQ(officeToken(), "tok en");
}

TEST_F(OfficeRegisterTest, PostsTheFiguresWithTheBearerTokenAndLogsSuccess) {
  FakeBackOffice office;
  // The blanks and trailing slash must be gone before the path is appended, or the request would
  // miss the handler's exact path.
  env_.Set("TOLVO_OFFICE_URL", " " + office.base() + "/ ");
  env_.Set("TOLVO_OFFICE_SECRET", " s3cret-token ");
  std::string base = dir_ / "library";
  ASSERT_TRUE(settings_.SetBasePath(base).has_value());
  ASSERT_TRUE(settings_.RecordFirstBackup(base::FromUnixSeconds(1735063200)).has_value());
  AddPhone(base, "phone-a", 3, 1);
  AddPhone(base, "phone-b", 2);
  devices_.RegisterOrTouch("phone-c", "Phone without albums");

  registerDesktopWithBackoffice(base::Context::Background(), sources());

  auto got = office.received();
  ASSERT_EQ(got.size(), 1u);
  // Three devices, because phone-c counts although it has no album folder. Four albums: phone-a
  // has 3 with 1 tombstoned, which leaves 2, and phone-b adds 2.
  EXPECT_EQ(got[0].body, registrationBody(Expected(3, 4, "2024-12-24T18:00:00Z")));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer s3cret-token");
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("backoffice register: ok (desk-7)\n"), std::string::npos) << log;
  // The token went out in the header above but must not show up in the log.
  EXPECT_EQ(log.find("s3cret-token"), std::string::npos) << log;
  auto debug = diag::getDebugLogs();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].ends_with("] Backoffice register ok: desk-7")) << debug[0];
}

TEST_F(OfficeRegisterTest, BlankTokenSendsNoAuthorization) {
  FakeBackOffice office;
  env_.Set("TOLVO_OFFICE_URL", office.base());
  env_.Set("TOLVO_OFFICE_SECRET", " \t ");
  registerDesktopWithBackoffice(base::Context::Background(), sources());
  auto got = office.received();
  ASSERT_EQ(got.size(), 1u);
  // nullopt means the header is absent altogether, not present with an empty bearer value.
  EXPECT_EQ(got[0].Header("Authorization"), std::nullopt);
}

TEST_F(OfficeRegisterTest, AlbumCountFollowsTheDefaultBaseFolderWhenNoneIsChosen) {
  FakeBackOffice office;
  env_.Set("TOLVO_OFFICE_URL", office.base());
  std::string defaultBase = dir_ / "home/Pictures/Tolvo";
  // Asserted before any album is written, so that AddPhone fills the very folder the registration
  // will read; otherwise a wrong count would say little about its cause.
  ASSERT_EQ(registrationBasePath(settings_), defaultBase);
  AddPhone(defaultBase, "phone-a", 2);

  registerDesktopWithBackoffice(base::Context::Background(), sources());

  auto got = office.received();
  ASSERT_EQ(got.size(), 1u);
  // No first backup was recorded, so Expected leaves that value as the empty string.
  EXPECT_EQ(got[0].body, registrationBody(Expected(1, 2)));
}

TEST_F(OfficeRegisterTest, OnlyA204CountsAsRegistered) {
  struct Case {
    int status;
    std::string answer;
    std::string line;
    std::string debug;
  };
  // Even a 200 is reported as a failure. The log line carries the answer trimmed and cut to 4096
  // bytes, so the 5000-byte answer loses 904, while the debug entry holds the status alone. An
  // empty answer still leaves the blank after "Unauthorized".
  const Case cases[] = {
      {200, "  all good \n", "backoffice register: HTTP 200 OK all good", "Backoffice register HTTP 200 OK"},
      {500, "oops", "backoffice register: HTTP 500 Internal Server Error oops",
       "Backoffice register HTTP 500 Internal Server Error"},
      {401, "", "backoffice register: HTTP 401 Unauthorized ", "Backoffice register HTTP 401 Unauthorized"},
      {400, std::string(5000, 'x'), "backoffice register: HTTP 400 Bad Request " + std::string(4096, 'x'),
       "Backoffice register HTTP 400 Bad Request"},
  };
  for (const Case& c : cases) {
    FakeBackOffice office(c.status, c.answer);
    env_.Set("TOLVO_OFFICE_URL", office.base());
    registerDesktopWithBackoffice(base::Context::Background(), sources());
    EXPECT_EQ(office.received().size(), 1u);
    std::string log = base::TakeLogCapture();
    // The closing "\n" in the search is what proves the cut: a longer run of "x" after the status
    // would not match.
    EXPECT_NE(log.find(" " + c.line + "\n"), std::string::npos) << log.substr(0, 300);
    EXPECT_EQ(log.find("register: ok"), std::string::npos);
    auto debug = diag::getDebugLogs();
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(debug[0].ends_with("] " + c.debug)) << debug[0];
    // Without clearing, the next case would find two entries and fail the size check.
    diag::clearDebugLogs();
  }
}

TEST_F(OfficeRegisterTest, RegistrationIsOffOnlyForATrimmedZero) {
  struct Case {
    std::string value;
    size_t requests;
  };
  // Just "0" with optional blanks around it switches registration off. "00", "false" and the empty
  // string leave it on, so the value is compared as text and is not read as a number or a boolean.
  const Case cases[] = {{"0", 0}, {" 0 \t", 0}, {"00", 1}, {"1", 1}, {"", 1}, {"false", 1}};
  for (const Case& c : cases) {
    FakeBackOffice office;
    env_.Set("TOLVO_OFFICE_URL", office.base());
    env_.Set("TOLVO_OFFICE_REGISTER", c.value);
    EXPECT_EQ(officeRegistrationEnabled(), c.requests == 1) << "\"" << c.value << "\"";
    registerDesktopWithBackoffice(base::Context::Background(), sources());
    EXPECT_EQ(office.received().size(), c.requests) << "\"" << c.value << "\"";
  }
}

TEST_F(OfficeRegisterTest, FailedRequestIsLoggedWithoutTheToken) {
  std::string base;
  {
    FakeBackOffice gone;  // a port that was just in use and now refuses connections
    // The address is copied out before the server is destroyed at the end of the block; from then
    // on nothing listens on that port.
    base = gone.base();
  }
  env_.Set("TOLVO_OFFICE_URL", base);
  env_.Set("TOLVO_OFFICE_SECRET", "s3cret-token");
  registerDesktopWithBackoffice(base::Context::Background(), sources());
  std::string log = base::TakeLogCapture();
  // The error text names the method and the full address, in the log and the debug log alike.
  std::string post = "Post \"" + base + "/api/register/desktop\": ";
  EXPECT_NE(log.find(" backoffice register: " + post), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-token"), std::string::npos) << log;
  auto debug = diag::getDebugLogs();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("] Backoffice register failed: " + post), std::string::npos) << debug[0];
}

TEST_F(OfficeRegisterTest, CanceledContextSendsNothing) {
  FakeBackOffice office;
  env_.Set("TOLVO_OFFICE_URL", office.base());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Canceled before the call, so the server must see no request at all, yet the attempt is still
  // logged as a failed Post.
  cancel();
  registerDesktopWithBackoffice(ctx, sources());
  EXPECT_TRUE(office.received().empty());
  EXPECT_NE(base::TakeLogCapture().find("backoffice register: Post \"" + office.base() +
                                        "/api/register/desktop\": context canceled\n"),
            std::string::npos);
}

TEST_F(OfficeRegisterTest, AnAddressThatCannotBeParsedMakesNoRequest) {
  env_.Set("TOLVO_OFFICE_URL", "no scheme here");
  registerDesktopWithBackoffice(base::Context::Background(), sources());
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find(" backoffice register: request: parse \"no scheme here/api/register/desktop\": "),
            std::string::npos)
      << log;
  // An address that cannot be parsed is reported in the log only, unlike a request that fails on
  // its way, which also leaves a debug entry.
  EXPECT_TRUE(diag::getDebugLogs().empty());
}

}  // namespace
}  // namespace tolvo::app::shell
