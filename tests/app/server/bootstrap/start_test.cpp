// startServer and stopServer on a free port of 127.0.0.1, with the platform steps (FFmpeg,
// firewall, multicast DNS, self-test) recorded instead of run: the order of the start-up,
// the advertisement's fallback and failure, the ten listen attempts on a taken port, and a
// request still running when the server stops.
#include "app/server/bootstrap/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/core/fakes.h"
#include "app/media/upload_integrity.h"
#include "app/server/test_server.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server {
namespace {

using app::core::testing::CallLog;
using server::testing::Client;
using server::testing::RoundTrip;

// Identity carried by the failing registration, so the fallback test can check with Is() that the
// error wrapped in "mDNS server: " still leads back to its cause.
const base::ErrorId kBindFailed{"bind failed"};

// Takes the place of the multicast DNS responder and writes "goodbye" to the call log, so that the
// withdrawal can be placed among the other steps. It shares ownership of the log, and so keeps the
// one it was created with even when a test puts a new log into calls_.
class FakeResponder : public mdns::Responder {
 public:
  explicit FakeResponder(std::shared_ptr<core::testing::CallLog> log) : log_(std::move(log)) {}
  void Shutdown() override { log_->Add("goodbye"); }
  mdns::Backend backend() const override { return mdns::Backend::kEmbedded; }

 private:
  std::shared_ptr<core::testing::CallLog> log_;
};

// Lower-case hex with two digits for each digest byte, so the 32 bytes of SHA-256 give 64
// characters. The upload test sends it as the form's sha256 field.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Builds a real App over a temporary folder and replaces just the platform steps. The callbacks
// from Options() capture the fixture itself, so a server must be gone before the fixture is; the
// tests ensure that by holding it in a local variable.
class StartServerTest : public ::testing::Test {
 protected:
  // TOLVO_DEV is cleared first, so a value left in the developer's shell cannot influence the run.
  // Settings and devices are loaded before the App is built over them.
  StartServerTest() {
    ::unsetenv("TOLVO_DEV");
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    std::filesystem::create_directories(basePath());
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    base::SetLogCapture(true);
  }
  // This body runs before any member is destroyed, so the device manager closes while app_ and
  // status_ still exist.
  ~StartServerTest() override {
    base::SetLogCapture(false);
    deviceMgr_->Close();
  }

  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }

  // The options of a test: 127.0.0.1, a free port, every platform step recorded.
  bootstrap::ServerStartOptions Options() {
    bootstrap::ServerStartOptions o;
    o.address = "127.0.0.1";
    // With port 0 the system picks a free port, so parallel runs do not collide; server->port()
    // tells which one it was.
    o.port = 0;
    o.uiOrigins = {"tolvo://app"};
    // The pause is only recorded, so the ten retries on a taken port take no real time.
    o.sleep = [this](std::chrono::milliseconds d) { calls_->Add(fmt::format("sleep {}ms", d.count())); };
    o.ffmpegPath = [this]() -> base::Result<std::string> {
      calls_->Add("ffmpeg");
      // A missing FFmpeg must not stop the start-up: the tests that use these options still get a
      // running server, and the log carries a warning instead.
      return base::Fail("ffmpeg not found");
    };
    o.activeInterfaces = [this] {
      calls_->Add("interfaces");
      return interfaces_;
    };
    o.ensureFirewall = [this](int port) { calls_->Add(fmt::format("firewall {}", port)); };
    o.registerService = [this](const mdns::ServiceInfo& s, const std::vector<mdns::NetInterface>& ifs)
        -> base::Result<std::unique_ptr<mdns::Responder>> {
      // Recorded before the outcome is decided, so a failed attempt appears in the log as well.
      calls_->Add("register " + base::FormatList(mdns::InterfaceNames(ifs)));
      {
        std::lock_guard lock(mu_);
        service_ = s;
      }
      // failRegister_ is read through the fixture when the callback runs, not when Options() is
      // called, so the value current at registration counts.
      if (failRegister_(ifs)) return base::Fail(base::Error("boom", &kBindFailed));
      return std::unique_ptr<mdns::Responder>(std::make_unique<FakeResponder>(calls_));
    };
    o.selfTest = [this](const std::string& type) { calls_->Add("selfTest " + type); };
    // The self-test runs at once so that nothing of it outlives the test; the server's own
    // tasks run on threads, and the LocalServer waits for them.
    o.startTask = [this](std::string name, std::function<void()> fn) {
      // The name is recorded on the calling thread, before the new thread exists. The order of the
      // "task" entries is therefore the order of the startTask calls and does not depend on
      // scheduling.
      calls_->Add("task " + name);
      if (name == "mdns.selfTest") return fn();
      std::thread(std::move(fn)).detach();
    };
    return o;
  }

  // Reports a failed start as a test failure and returns null, so callers need an ASSERT_TRUE
  // before using the server. Tests that expect a failure call startServer directly.
  std::unique_ptr<bootstrap::LocalServer> Start(bootstrap::ServerStartOptions o) {
    auto s = bootstrap::startServer(base::Context::Background(), *app_, *status_, nullptr, deviceMgr_, std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // The time runs from this call, so the context is best made right in the argument of Stop().
  static base::Context Deadline(std::chrono::milliseconds d) {
    return base::Context::WithTimeout(base::Context::Background(), d).first;
  }

  // Must stay the first member: the initialisers of settings_ and devices_ call configDir(), which
  // reads dir_, and members are initialised in the order of their declaration.
  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_;  // the real sources, as the desktop has them
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<core::testing::CallLog> calls_ = std::make_shared<core::testing::CallLog>();
  // One interface that is up; its name is what shows up as "register [eth9]" in the expected
  // calls.
  std::vector<mdns::NetInterface> interfaces_ = {{.index = 9, .name = "eth9", .up = true, .addresses = {"192.0.2.9"}}};
  std::function<bool(const std::vector<mdns::NetInterface>&)> failRegister_ = [](const auto&) { return false; };
  std::mutex mu_;
  mdns::ServiceInfo service_;
};

TEST_F(StartServerTest, StartsInOrderServesAndStops) {
  auto server = Start(Options());
  ASSERT_TRUE(server);
  const int port = server->port();
  // Compares the complete list, so an additional, missing or moved step fails. "firewall 0" holds
  // the port from the options, not the one the system chose, and the registration comes before
  // "task http.Serve".
  EXPECT_EQ(calls_->Calls(), (std::vector<std::string>{"ffmpeg", "interfaces", "firewall 0", "register [eth9]",
                                                        "task mdns.selfTest", "selfTest _tolvo._tcp",
                                                        "task storage.sizeCache", "task http.Serve",
                                                        "task idle.deviceWatch"}));
  EXPECT_EQ(service_.instance, "Tolvo-Desktop-Server");
  EXPECT_EQ(service_.domain, "local.");
  EXPECT_EQ(service_.txt, (std::vector<std::string>{"version=1", "backup=ready"}));

  auto health = RoundTrip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tolvo-Device-Id: p1\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  server->Stop(Deadline(std::chrono::seconds(5)));
  EXPECT_EQ(calls_->Calls().back(), "goodbye");
  // A new connection must be refused once Stop() has returned, which shows that the listening
  // socket is closed.
  Client after(port);
  EXPECT_FALSE(after.connected());
  server->Stop(Deadline(std::chrono::seconds(5)));  // a second stop does nothing
  EXPECT_EQ(calls_->Calls().back(), "goodbye");

  std::string log = base::TakeLogCapture();
  for (std::string_view line : {"FFmpeg init: ffmpeg not found (video thumbnails will fail)",
                                "mDNS: Binding to 1 interface(s): [eth9]", "Tolvo Desktop: Listening on port",
                                "Tolvo Desktop: Graceful shutdown (sending mDNS goodbye)...",
                                "Tolvo Desktop: Shutdown complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Graceful shutdown"), log.find("Shutdown complete"));
  // The first and the last occurrence are the same, so the line was logged once and the second
  // Stop() did not repeat the shutdown.
  EXPECT_EQ(log.find("Shutdown complete"), log.rfind("Shutdown complete"));
}

// The firewall step is the caller's: without one the server starts with the other steps in
// their order and touches no firewall.
TEST_F(StartServerTest, WithoutAFirewallStepTheOtherStepsKeepTheirOrder) {
  bootstrap::ServerStartOptions o = Options();
  o.ensureFirewall = nullptr;
  auto server = Start(std::move(o));
  ASSERT_TRUE(server);
  // The list of the full start without its "firewall 0" entry.
  EXPECT_EQ(calls_->Calls(), (std::vector<std::string>{"ffmpeg", "interfaces", "register [eth9]", "task mdns.selfTest",
                                                        "selfTest _tolvo._tcp", "task storage.sizeCache",
                                                        "task http.Serve", "task idle.deviceWatch"}));
  server->Stop(Deadline(std::chrono::seconds(5)));
}

// Registration is tried with the chosen interfaces and, if that fails, once more with an empty
// list, which stands for the system default. When the list is empty from the start, there is no
// second attempt: the last case expects a single "register []".
TEST_F(StartServerTest, AdvertisementFallsBackToTheDefaultInterfacesOnce) {
  struct Case {
    std::string name;
    std::vector<mdns::NetInterface> interfaces;
    // Applies to a non-empty interface list, while failDefault applies to an empty one. In the
    // case without interfaces only failDefault has an effect.
    bool failChosen;
    bool failDefault;
    std::vector<std::string> registrations;
    bool started;
  };
  const mdns::NetInterface eth9{.index = 9, .name = "eth9", .up = true, .addresses = {"192.0.2.9"}};
  const Case cases[] = {
      {"chosen ones work", {eth9}, false, false, {"register [eth9]"}, true},
      {"default after chosen", {eth9}, true, false, {"register [eth9]", "register []"}, true},
      {"both fail", {eth9}, true, true, {"register [eth9]", "register []"}, false},
      {"no interfaces, fails", {}, true, true, {"register []"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case, so that the registrations of an earlier case are not counted again.
    calls_ = std::make_shared<core::testing::CallLog>();
    interfaces_ = c.interfaces;
    failRegister_ = [&c](const std::vector<mdns::NetInterface>& ifs) {
      return ifs.empty() ? c.failDefault : c.failChosen;
    };
    auto s = bootstrap::startServer(base::Context::Background(), *app_, *status_, nullptr, deviceMgr_, Options());
    std::vector<std::string> registrations;
    for (const std::string& call : calls_->Calls()) {
      if (base::HasPrefix(call, "register")) registrations.push_back(call);
    }
    EXPECT_EQ(registrations, c.registrations);
    EXPECT_EQ(s.has_value(), c.started);
    if (!s) {
      // The error is the one from the last attempt behind a prefix, and its identity survives the
      // wrapping.
      EXPECT_EQ(s.error().message(), "mDNS server: boom");
      EXPECT_TRUE(s.error().Is(kBindFailed));
      EXPECT_EQ(calls_->Calls().back(), registrations.back());  // nothing after the registration
    }
  }
  // The captured log covers all four cases. The first message comes from the cases where eth9
  // fails, the second from the one without interfaces.
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("mDNS: Multi-interface bind failed, trying system default: boom"), std::string::npos);
  EXPECT_NE(log.find("mDNS: No active interfaces found, using system default multicast interface"),
            std::string::npos);
}

TEST_F(StartServerTest, TakenPortIsTriedTenTimesThenTheAdvertisementIsWithdrawn) {
  // Occupies a port for real: the address is zeroed, so bind() gets port 0 and the system chooses,
  // and listen() makes the port unavailable to the server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname() needs the buffer's size on entry; it then fills in the port that bind() was
  // given.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  bootstrap::ServerStartOptions o = Options();
  o.port = port;
  // The socket stays open during the whole call, so every attempt meets the taken port.
  auto s = bootstrap::startServer(base::Context::Background(), *app_, *status_, nullptr, deviceMgr_, std::move(o));
  ::close(fd);

  ASSERT_FALSE(s.has_value());
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  EXPECT_TRUE(base::HasPrefix(s.error().message(), "HTTP listen " + addr + ": listen tcp " + addr))
      << s.error().message();
  EXPECT_NE(s.error().message().find("address already in use"), std::string::npos);
  int sleeps = 0;
  // The comparison adds 1 for a matching call and 0 for any other.
  for (const std::string& call : calls_->Calls()) sleeps += call == "sleep 1000ms";
  // Ten pauses, matching the counter in the log that runs from (1/10) to (10/10).
  EXPECT_EQ(sleeps, 10);
  // The service was registered before the server tried to listen, so a failed start has to
  // withdraw it; otherwise the network would be told of a server that does not exist.
  EXPECT_EQ(calls_->Calls().back(), "goodbye");
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find(" — retrying in 1s... (1/10)"), std::string::npos) << log;
  EXPECT_NE(log.find(" — retrying in 1s... (10/10)"), std::string::npos);
}

// The databases close before HTTP stops: an upload still streaming when the deadline passes
// goes on afterwards and ends with its handler's error answer.
TEST_F(StartServerTest, RequestRunningWhenTheServerStopsGetsAnError) {
  auto server = Start(Options());
  ASSERT_TRUE(server);
  const std::string data(64 * 1024, 'x');
  const std::string boundary = "bootTestBoundary";
  const std::string head = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"IMG_1.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n",
      boundary, Sha256Hex(data));
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  // The declared length covers the whole body although only head and half of the data are sent at
  // first. The handler therefore keeps waiting for the rest, which keeps the request running.
  const size_t length = head.size() + data.size() + tail.size();

  Client phone(server->port());
  ASSERT_TRUE(phone.connected());
  ASSERT_TRUE(phone.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tolvo-Device-Id: p1\r\n"
                                     "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                                     boundary, length)));
  ASSERT_TRUE(phone.Send(head + data.substr(0, data.size() / 2)));

  // The upload holds the phone's storage once its staged file exists.
  auto staged = [&] {
    // The phone's folder may not exist yet. With the error code the iterator then equals the end
    // instead of throwing, and the answer is simply "not yet".
    std::error_code ec;
    for (std::filesystem::directory_iterator it(basePath() + "/p1", ec), end; !ec && it != end; it.increment(ec)) {
      if (base::HasPrefix(it->path().filename().string(), media::kUploadStagePrefix)) return true;
    }
    return false;
  };
  // Looks about once a millisecond, up to 5000 times, and goes on as soon as the staged file is
  // there.
  for (int i = 0; i < 5000 && !staged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(staged());

  // The request cannot finish before the second half is sent below, so these 200 ms are sure to
  // run out and Stop() logs the exceeded deadline.
  server->Stop(Deadline(std::chrono::milliseconds(200)));
  EXPECT_NE(base::TakeLogCapture().find("HTTP server shutdown: context deadline exceeded"), std::string::npos);

  // The connection has outlived Stop(). The completed body lets the handler go on until it needs
  // the closed database, hence the 500.
  ASSERT_TRUE(phone.Send(data.substr(data.size() / 2) + tail));
  auto answer = phone.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500) << answer->body;
  EXPECT_NE(answer->body.find("database is closed"), std::string::npos) << answer->body;
  server.reset();  // waits for the server's tasks and ends the connection's thread
}

}  // namespace
}  // namespace tolvo::app::server
