// The sniffer's socket on Linux: an IPv4 UDP socket bound to the multicast DNS group and
// joined on the default multicast interface (the route the kernel picks for the group), and
// the reading task that waits on it. A stop wakes the task through an eventfd, so the task
// never waits on a descriptor that another thread has closed; the task closes the socket
// itself on its way out.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/server/diag/udp_sniffer.h"
#include "app/server/diag/udp_sniffer_internal.h"
#include "base/error.h"
#include "base/log.h"
#include "crashlog/crashlog.h"

namespace tolvo::app::server::diag {

namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr uint16_t kPort = 5353;

// An IPv4 address of an interface entry, as text; "" for other families and for IPv6
// addresses that do not hold an IPv4 one.
std::string IPv4Text(const sockaddr* sa) {
  in_addr v4{};
  if (sa->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return {};
    std::memcpy(&v4, v6.s6_addr + 12, 4);
  } else {
    return {};
  }
  if ((ntohl(v4.s_addr) >> 24) == 127) return {};  // loopback
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The error text of a failed multicast listen: "listen udp4 224.0.0.251:5353: bind: ...".
base::Error ListenError(std::string_view call, int err) {
  return base::Error(fmt::format("listen udp4 {}:{}: {}: {}", kGroup, kPort, call, base::ErrnoText(err)));
}

// A UDP socket bound to the group and joined on the default multicast interface.
base::Result<int> ListenMulticastUDP4(const sockaddr_in& group) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ListenError("socket", errno));
  auto fail = [fd](std::string_view call) {
    int err = errno;
    ::close(fd);
    return base::Fail(ListenError(call, err));
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) return fail("bind");
  unsigned char loop = 0;  // nothing is sent from here; multicast loopback stays off
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return fail("setsockopt");
  ip_mreqn mreq{};
  mreq.imr_multiaddr = group.sin_addr;
  mreq.imr_address.s_addr = htonl(INADDR_ANY);
  mreq.imr_ifindex = 0;  // the system's default multicast interface
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail("setsockopt");
  return fd;
}

}  // namespace

// One joined socket and the signal that stops its reading task.
struct UdpSniffer::Listener {
  explicit Listener(int socketFd) : sock(socketFd), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Listener() {
    closeSocket();
    if (wake >= 0) ::close(wake);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Sets the stop signal and wakes the task's wait.
  void signal() {
    stop.store(true);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // Only the reading task calls it once it runs (the socket is its own from then on).
  void closeSocket() {
    if (sock >= 0) ::close(sock);
    sock = -1;
  }
  void markDone() {
    std::lock_guard lock(doneMu);
    done = true;
    doneCv.notify_all();
  }
  void waitDone() {
    std::unique_lock lock(doneMu);
    doneCv.wait(lock, [this] { return done; });
  }

  int sock;
  const int wake;
  std::atomic<bool> stop{false};
  std::mutex doneMu;  // done
  std::condition_variable doneCv;
  bool done = false;
};

namespace {

// Waits for the socket or the stop signal; false once the task should end.
bool WaitReadable(const UdpSniffer::Listener& l) {
  for (;;) {
    pollfd fds[2] = {{l.sock, POLLIN, 0}, {l.wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;  // stopped: the socket is closing
    return true;
  }
}

// The body of "udp.sniffer": every datagram with its sender into the rings until a stop or
// a read error.
void ReadDatagrams(UdpSniffer::Listener& l, UdpSniffer::Rings& rings) {
  std::vector<char> buf(UdpSniffer::kReadBuffer);
  while (WaitReadable(l)) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(l.sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (l.stop.load()) break;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    std::string sender = fmt::format("{}:{}", host, ntohs(from.sin_port));
    udpDirection direction = rings.isLocal(sender) ? udpOutgoing : udpIncoming;
    rings.add(direction, std::move(sender), std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace

bool listLocalIPv4(std::vector<std::string>& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (std::string ip = IPv4Text(a->ifa_addr); !ip.empty()) out.push_back(std::move(ip));
  }
  ::freeifaddrs(list);
  return true;
}

bool UdpSniffer::startUdpSniffer() {
  std::lock_guard lock(mu_);
  if (listener_) return true;

  if (std::vector<std::string> own; listLocalIPv4(own)) setLocalIPs(std::move(own));

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  if (::inet_pton(AF_INET, kGroup, &group.sin_addr) != 1) {
    base::Logf("UDP sniffer: resolve failed: address {}:{}: invalid address", kGroup, kPort);
    return false;
  }
  auto fd = ListenMulticastUDP4(group);
  if (!fd) {
    base::Logf("UDP sniffer: listen failed (zeroconf may have port): {}", fd.error());
    return false;
  }
  int size = kReceiveBuffer;
  (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  auto listener = std::make_shared<Listener>(*fd);
  if (listener->wake < 0) {  // without its stop signal the task could never be stopped
    base::Logf("UDP sniffer: stop signal: {}", base::ErrnoText(errno));
    return false;
  }
  try {
    crashlog::StartTask("udp.sniffer", [listener, rings = rings_] {
      // However the loop ends, the socket closes and a waiting destructor is released.
      struct Finish {
        Listener& l;
        ~Finish() {
          l.closeSocket();
          l.markDone();
        }
      } finish{*listener};
      ReadDatagrams(*listener, *rings);
    });
  } catch (const std::exception& e) {
    base::Logf("UDP sniffer: start task: {}", e.what());
    return false;
  }
  listener_ = std::move(listener);
  return true;
}

void UdpSniffer::stopUdpSniffer() {
  std::lock_guard lock(mu_);
  if (listener_) listener_->signal();
  listener_.reset();
}

bool UdpSniffer::isUdpSnifferRunning() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr;
}

UdpSniffer::~UdpSniffer() {
  std::shared_ptr<Listener> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(listener_);
  }
  if (!running) return;
  running->signal();
  running->waitDone();
}

}  // namespace tolvo::app::server::diag
