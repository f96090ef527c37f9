// The multicast sniffer of the network diagnostics: while switched on, a background task
// ("udp.sniffer") listens to the multicast DNS group 224.0.0.251:5353 on the default
// multicast interface and keeps the newest 200 datagrams with their senders, marking those
// sent from one of this computer's own IPv4 addresses as outgoing.
//
// Every method may be called from any thread. The sniffer log and the own-address set each
// have a reader-writer lock; start, stop and the running test share one plain lock, which is
// never held while a datagram is awaited. The reading task holds shared ownership of what it
// touches, so destroying the sniffer (which stops it and waits for the task) is always safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::app::server::diag {

// Whether a datagram came from this computer.
enum udpDirection : int {
  udpIncoming = 0,
  udpOutgoing = 1,  // the sender is one of this computer's IPv4 addresses
};

// One sniffed datagram.
struct udpLogEntry {
  std::string Datetime;  // local time of reception: "2006-01-02 15:04:05.000"
  udpDirection Direction = udpIncoming;
  std::string From;            // sender "ip:port"
  int64_t Size = 0;            // datagram length in bytes
  std::string ContentHex;      // lower-case hex, cut to kShownHexChars and "..." when longer
  std::string FullContentHex;  // the whole datagram in lower-case hex
};

class UdpSniffer {
 public:
  static constexpr size_t kCapacity = 200;
  static constexpr int kReceiveBuffer = 65536;
  static constexpr size_t kReadBuffer = 65536;
  static constexpr size_t kShownHexChars = 1024;

  UdpSniffer();
  // Stops the sniffer and waits for its reading task to end.
  ~UdpSniffer();
  UdpSniffer(const UdpSniffer&) = delete;
  UdpSniffer& operator=(const UdpSniffer&) = delete;

  // Joins the group and starts the reading task; true when the sniffer runs after the call
  // (also when it already ran). A failure is written to the process log and gives false.
  bool startUdpSniffer();
  // Closes the socket and ends the reading task; harmless when not running.
  void stopUdpSniffer();
  // True from a successful start until the next stop, even when the reading task ended on
  // its own (a read error).
  bool isUdpSnifferRunning() const;

  // Replaces the own-address set (IPv4 texts).
  void setLocalIPs(std::vector<std::string> addresses);
  // Whether the address of sender ("ip:port", "[ip]:port" or a bare address) is in the set.
  bool isLocalIP(std::string_view sender) const;

  // Stamps, hexes and appends one datagram, dropping the oldest beyond kCapacity.
  void addUdpLog(udpDirection direction, std::string from, std::string_view datagram);
  // A copy of the sniffer log, oldest first.
  std::vector<udpLogEntry> getUdpLogs() const;
  // Empties the sniffer log.
  void clearUdpLogs();

  struct Rings;     // the sniffer log and the own-address set
  struct Listener;  // one joined socket with its stop signal

 private:
  const std::shared_ptr<Rings> rings_;
  mutable std::mutex mu_;               // listener_
  std::shared_ptr<Listener> listener_;  // set while running
};

// This computer's non-loopback IPv4 addresses (IPv4-mapped IPv6 ones included) as texts, in
// the order the system lists its interface addresses; empty when there are none or the list
// cannot be read.
std::vector<std::string> getLocalIPsForDisplay();

}  // namespace tolvo::app::server::diag
