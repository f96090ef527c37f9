// The sniffer's rings: the newest datagrams with their senders and the own-address set that
// tells outgoing datagrams from incoming ones. The socket side is in udp_sniffer_linux.cpp.
#include <chrono>
#include <mutex>

#include "app/server/diag/udp_sniffer.h"
#include "app/server/diag/udp_sniffer_internal.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tolvo::app::server::diag {

// The result is a view into sender, so it must not outlive that text.
std::string_view senderAddress(std::string_view sender) {
  if (!sender.empty() && sender.front() == '[') {
    // In "[fe80::1]:5353" the closing bracket is at index 8, so the seven characters from index 1
    // give "fe80::1"; without "]:" the text comes back whole, brackets included.
    size_t close = sender.find("]:");
    return close == std::string_view::npos ? sender : sender.substr(1, close - 1);
  }
  size_t colon = sender.find(':');
  if (colon == std::string_view::npos || sender.find(':', colon + 1) != std::string_view::npos) return sender;
  return sender.substr(0, colon);
}

// The time stamp and the hex texts are made before the lock is taken, so readers of the log wait
// only for the append and the trim.
void UdpSniffer::Rings::add(udpDirection direction, std::string from, std::string_view datagram) {
  udpLogEntry e;
  e.Datetime = base::LocalMillisStamp(std::chrono::system_clock::now());
  e.Direction = direction;
  e.From = std::move(from);
  e.Size = static_cast<int64_t>(datagram.size());
  e.FullContentHex = base::HexLower(datagram);
  // Each byte takes two digits: 512 bytes fill the 1024 characters exactly, while 513 bytes give
  // 1026 and are cut.
  if (e.FullContentHex.size() > kShownHexChars) {
    e.ContentHex = e.FullContentHex.substr(0, kShownHexChars) + "...";
  } else {
    e.ContentHex = e.FullContentHex;
  }
  std::unique_lock lock(logMu);
  logs.push_back(std::move(e));
  // The oldest entry is at the front, so the 201st append removes just the first one.
  if (logs.size() > kCapacity) logs.erase(logs.begin(), logs.end() - kCapacity);
}

bool UdpSniffer::Rings::isLocal(std::string_view sender) const {
  std::string_view address = senderAddress(sender);
  std::shared_lock lock(ipMu);
  // The set's transparent comparison finds the view without building a string.
  return localIPs.find(address) != localIPs.end();
}

UdpSniffer::UdpSniffer() : rings_(std::make_shared<Rings>()) {}

void UdpSniffer::setLocalIPs(std::vector<std::string> addresses) {
  std::unique_lock lock(rings_->ipMu);
  rings_->localIPs = std::set<std::string, std::less<>>(addresses.begin(), addresses.end());
}

bool UdpSniffer::isLocalIP(std::string_view sender) const { return rings_->isLocal(sender); }

void UdpSniffer::addUdpLog(udpDirection direction, std::string from, std::string_view datagram) {
  rings_->add(direction, std::move(from), datagram);
}

std::vector<udpLogEntry> UdpSniffer::getUdpLogs() const {
  std::shared_lock lock(rings_->logMu);
  return rings_->logs;
}

void UdpSniffer::clearUdpLogs() {
  std::unique_lock lock(rings_->logMu);
  rings_->logs.clear();
}

std::vector<std::string> getLocalIPsForDisplay() {
  std::vector<std::string> ips;
  if (!listLocalIPv4(ips)) return {};
  return ips;
}

}  // namespace tolvo::app::server::diag
