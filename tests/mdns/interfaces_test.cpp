/*
 * Checks which network interfaces count as active, first with made-up tables passed to
 * ActiveInterfaces and then with the host's real list. The tables make the filter's result
 * independent of the machine, while the last test relies only on facts that hold on any Linux
 * host.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "mdns/mdns.h"

namespace tolvo::mdns {
namespace {

NetInterface If(int index, const std::string& name, bool up, bool loopback, std::vector<std::string> addrs) {
  return NetInterface{index, name, up, loopback, std::move(addrs)};
}

TEST(ActiveInterfaces, KeepsUpNonLoopbackInterfacesWithARoutableIPv4InOrder) {
  // Each rejected row breaks one condition, so a failure points at the rule that changed. In eth0
  // the IPv6 address comes first, which shows that the whole address list is searched.
  const std::vector<NetInterface> all = {
      If(1, "lo", true, true, {"127.0.0.1", "::1"}),
      If(2, "wlan0", true, false, {"192.168.1.20", "fe80::1"}),
      If(3, "eth1", false, false, {"10.0.0.2"}),              // down
      If(4, "v6only", true, false, {"fe80::2", "fd00::2"}),   // no IPv4
      If(5, "mapped", true, false, {"::ffff:172.16.0.9"}),    // IPv4 in IPv6 form
      If(6, "fakelo", true, false, {"127.0.0.2"}),            // only a loopback address
      If(7, "mappedlo", true, false, {"::ffff:127.0.0.1"}),   // loopback in IPv6 form
      If(8, "compat", true, false, {"::10.0.0.1"}),           // IPv4-compatible is not IPv4
      If(9, "eth0", true, false, {"fe80::3", "10.1.2.3"}),
      If(10, "bare", true, false, {}),
  };
  EXPECT_EQ(InterfaceNames(ActiveInterfaces(all)), (std::vector<std::string>{"wlan0", "mapped", "eth0"}));
}

TEST(ActiveInterfaces, LoopbackAndIPv6OnlyHostGivesAnEmptyList) {
  // A global IPv6 address such as 2001:db8::5 does not make an interface active; an IPv4 one is
  // required.
  const std::vector<NetInterface> all = {If(1, "lo", true, true, {"127.0.0.1"}),
                                         If(2, "eth0", true, false, {"2001:db8::5", "fe80::5"})};
  EXPECT_TRUE(ActiveInterfaces(all).empty());
}

TEST(ListInterfaces, ListsTheLoopbackInterfaceWithItsIndex) {
  // Every Linux network namespace has lo; its facts come from the system, not from a table.
  const auto all = ListInterfaces();
  auto lo = std::find_if(all.begin(), all.end(), [](const NetInterface& i) { return i.loopback; });
  // Must stop the test here, since lo is dereferenced next.
  ASSERT_NE(lo, all.end());
  EXPECT_GT(lo->index, 0);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));
  // Passes without checking anything on a host that has no active interface.
  for (const auto& i : findAllActiveInterfaces()) EXPECT_FALSE(i.loopback) << i.name;
}

}  // namespace
}  // namespace tolvo::mdns
