/*
 * Exercises the Host and Origin checks first as plain functions over tables of accepted and
 * refused values, then through a running server reached with raw HTTP requests. The function tests
 * pin the matching rules; the server test shows where those rules take effect, by pairing an
 * unrestricted route with one marked for UI use. A counter inside the restricted handler tells a
 * refusal before the handler from one after it.
 */
#include "app/server/guard.h"

#include <atomic>

#include <gtest/gtest.h>

#include "app/server/router.h"
#include "app/server/test_server.h"

namespace tolvo::app::server {
namespace {

using testing::RoundTrip;
using testing::TestServer;

TEST(GuardTest, HostTable) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // Accepted are IP literals, localhost, the machine name and that name plus ".local", in any
  // letter case and with an optional numeric port. A match must cover the whole host:
  // "tolvo-pc.evil.example" starts with the right name and is still refused.
  const Case cases[] = {
      {"192.168.1.20", true},
      {"192.168.1.20:8765", true},
      {"127.0.0.1:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {"[fe80::1%eth0]:8765", true},
      {"localhost", true},
      {"LocalHost:8765", true},
      {"Tolvo-PC", true},
      {"tolvo-pc:8765", true},
      {"TOLVO-PC.local", true},
      {"tolvo-pc.local:8765", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8765", false},
      {"tolvo-pc.evil.example", false},
      {"localhost.evil.example", false},
      {"tolvo-pc.lan", false},
      {"192.168.1.20.nip.io", false},
      {"::1", false},          // IPv6 without brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]", false},
      {"1.2.3", false},
      {"127.0.0.1:http", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, "Tolvo-PC"), c.allowed) << c.host;
  }
  // With no machine name, name plus ".local" would be just ".local", which must not count as a
  // match.
  EXPECT_FALSE(HostAllowed(".local", ""));
}

TEST(GuardTest, OriginTable) {
  const std::vector<std::string> ui = {"tolvo://app"};
  EXPECT_TRUE(OriginAllowed("tolvo://app", ui));
  EXPECT_TRUE(OriginAllowed("TOLVO://APP", ui));
  EXPECT_FALSE(OriginAllowed("tolvo://app.evil", ui));
  // Browsers send the literal "null" for opaque origins such as sandboxed frames, so it is treated
  // as an unlisted origin, not as a missing one.
  EXPECT_FALSE(OriginAllowed("null", ui));
  EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8765", ui));
  EXPECT_FALSE(OriginAllowed("tolvo://app", {}));

  Headers phone;  // no Origin: never foreign
  EXPECT_FALSE(IsForeignOrigin(phone, {}));
  Headers page;
  page.Set("Origin", "https://evil.example");
  EXPECT_TRUE(IsForeignOrigin(page, ui));
  page.Set("Origin", "tolvo://app");
  EXPECT_FALSE(IsForeignOrigin(page, ui));
}

// The real server: the Host guard runs in front of every handler, and the UI origins set
// at start decide what the UI-only routes accept.
TEST(GuardTest, ServerAppliesHostAndOriginGuards) {
  auto router = std::make_shared<Router>();
  // Declared before the server because the handler holds a reference to it: the server is
  // destroyed first.
  std::atomic<int> dropped = 0;
  router->Handle("/", [](ResponseWriter& w, Request&) { w.Write("root"); });
  router->Handle("/devices/drop", [&](ResponseWriter& w, Request&) {
    ++dropped;
    w.Write("dropped");
  }, RouteOptions{.uiOnlyStateChange = true});
  ServerOptions options;
  options.uiOrigins = {"tolvo://app"};
  options.hostName = "tolvo-pc";
  TestServer server(RouterHandler(router), options);
  auto request = [&](std::string host, std::string origin, std::string path) {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n";
    // An empty argument leaves the header out altogether, which is a different case from an Origin
    // with an empty value.
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return RoundTrip(server.port(), r + "\r\n");
  };

  auto rebound = request("evil.example:8765", "", "/");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, "Host not allowed\n");
  EXPECT_EQ(request("tolvo-pc.local:8765", "", "/")->status, 200);

  // The Host is an accepted one here, so the 403 can come only from the Origin check.
  EXPECT_EQ(request("127.0.0.1:8765", "https://evil.example", "/devices/drop")->status, 403);
  EXPECT_EQ(request("127.0.0.1:8765", "null", "/devices/drop")->status, 403);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(request("127.0.0.1:8765", "tolvo://app", "/devices/drop")->body, "dropped");
  EXPECT_EQ(request("127.0.0.1:8765", "", "/devices/drop")->body, "dropped");  // the phone sends no Origin
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace tolvo::app::server
