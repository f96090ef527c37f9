// The host's network interfaces and the choice of those the server advertises on.
#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "mdns/mdns.h"

namespace tolvo::mdns {
namespace {

// The numeric text of an AF_INET or AF_INET6 socket address; empty for other families.
std::string AddressText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN is the larger of the two text limits, so one buffer serves both families.
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size()) != nullptr) return buf.data();
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size()) != nullptr) return buf.data();
  }
  return {};
}

// An IPv4 address, plain or IPv4-mapped IPv6, outside 127.0.0.0/8.
bool IsRoutableIPv4(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so its first byte in memory is the first octet on any host:
    // 127 for 127.0.0.1.
    return reinterpret_cast<const uint8_t*>(&v4.s_addr)[0] != 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    return v6.s6_addr[12] != 127;
  }
  return false;
}

// Finds or appends the entry by name, since getifaddrs yields a node per address; index and flags
// come from the first node seen. The reference holds only until the next append to list.
NetInterface& EntryFor(std::vector<NetInterface>& list, const ifaddrs* ifa) {
  for (auto& i : list) {
    if (i.name == ifa->ifa_name) return i;
  }
  NetInterface& i = list.emplace_back();
  i.name = ifa->ifa_name;
  i.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
  i.up = (ifa->ifa_flags & IFF_UP) != 0;
  i.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  return i;
}

}  // namespace

std::vector<NetInterface> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::vector<NetInterface> list;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // Runs before the null check so that an interface without an address is still listed.
    NetInterface& i = EntryFor(list, ifa);
    if (ifa->ifa_addr == nullptr) continue;
    if (std::string text = AddressText(ifa->ifa_addr); !text.empty()) i.addresses.push_back(std::move(text));
  }
  // The names and addresses were copied into strings, so list outlives these nodes.
  freeifaddrs(head);
  std::stable_sort(list.begin(), list.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return list;
}

std::vector<NetInterface> ActiveInterfaces(const std::vector<NetInterface>& all) {
  std::vector<NetInterface> out;
  for (const auto& i : all) {
    if (!i.up || i.loopback) continue;
    if (std::ranges::any_of(i.addresses, IsRoutableIPv4)) out.push_back(i);
  }
  return out;
}

// Empty when listing fails or nothing qualifies; Register takes an empty list as all interfaces.
std::vector<NetInterface> findAllActiveInterfaces() { return ActiveInterfaces(ListInterfaces()); }

std::vector<std::string> InterfaceNames(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const auto& i : interfaces) names.push_back(i.name);
  return names;
}

}  // namespace tolvo::mdns
