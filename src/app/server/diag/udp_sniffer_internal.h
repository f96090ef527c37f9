// What the sniffer's portable part (the rings) shares with its platform part (the socket and
// the reading task). Private to the sniffer's own files.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/diag/udp_sniffer.h"

namespace tolvo::app::server::diag {

// The sniffer log and the own-address set, each under its own reader-writer lock; shared by
// the sniffer and its reading task.
struct UdpSniffer::Rings {
  void add(udpDirection direction, std::string from, std::string_view datagram);
  bool isLocal(std::string_view sender) const;

  mutable std::shared_mutex logMu;  // logs
  std::vector<udpLogEntry> logs;
  mutable std::shared_mutex ipMu;  // localIPs
  std::set<std::string, std::less<>> localIPs;
};

// The address part of "ip:port" or "[ip]:port"; any other text whole.
std::string_view senderAddress(std::string_view sender);

// This computer's non-loopback IPv4 addresses in the system's order; false when the list
// cannot be read.
bool listLocalIPv4(std::vector<std::string>& out);

}  // namespace tolvo::app::server::diag
