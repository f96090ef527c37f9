// The parts of Register and MakeBrowser that touch no network: what is refused before any
// stack starts, and each back-end. The wire itself is embedded_test's.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mdns/mdns.h"

namespace tolvo::mdns {
namespace {

TEST(Register, RefusesAnInvalidServiceOnEveryBackend) {
  ServiceInfo bad = ProductService("");
  bad.type = "tolvo";
  for (Backend b : {Backend::kAuto, Backend::kDaemon, Backend::kEmbedded}) {
    auto r = Register(bad, {}, Options{b});
    ASSERT_FALSE(r.has_value()) << BackendName(b);
    EXPECT_EQ(r.error().message(), "invalid service type \"tolvo\"");
  }
}

TEST(Register, RefusesAnInterfaceTheHostDoesNotHave) {
  NetInterface missing;
  missing.name = "tolvo-none0";
  for (Backend b : {Backend::kAuto, Backend::kEmbedded}) {
    auto r = Register(ProductService(""), {missing}, Options{b});
    ASSERT_FALSE(r.has_value()) << BackendName(b);
    EXPECT_EQ(r.error().message(), "no such network interface: tolvo-none0");
  }
}

// With the system bus pointed at nothing the daemon cannot answer; the error carries the
// identity the automatic choice falls back on. (Never a real bus here: a daemon would
// publish on the host's network.)
TEST(Register, NoDaemonIsAnErrorOfItsOwnKind) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-test-no-bus", 1);
  auto r = Register(ProductService(""), {}, Options{Backend::kDaemon});
  auto b = MakeBrowser(Options{Backend::kDaemon});
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNoDaemon));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("avahi-daemon not answering: "));
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kErrNoDaemon));
}

}  // namespace
}  // namespace tolvo::mdns
