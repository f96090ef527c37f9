// Multicast DNS for the local server: advertise one service instance with its TXT records,
// withdraw it with goodbye records, and browse a service type in the background.
//
// Two Avahi back-ends sit behind Responder and Browser: the system's avahi-daemon through
// libavahi-client when it answers, else Avahi's embedded stack (libavahi-core) running
// in-process on its own event-loop thread. Every object here is safe to use from any thread;
// a Responder or Browser must not be destroyed while another thread still calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::mdns {

inline constexpr std::string_view kInstanceName = "Tolvo-Desktop-Server";
inline constexpr std::string_view kDevInstanceName = "Tolvo-Desktop-Dev";
inline constexpr std::string_view kServiceType = "_tolvo._tcp";
inline constexpr std::string_view kDevServiceType = "_tolvodev._tcp";
inline constexpr std::string_view kDomain = "local.";

// One service instance to advertise. TXT records go on the wire in the order given.
struct ServiceInfo {
  std::string instance;
  std::string type;
  std::string domain;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

// The desktop server's advertisement: the development names when devFlag (the value of
// $TOLVO_DEV) is non-empty; the port and the TXT records never change.
ServiceInfo ProductService(std::string_view devFlag);
// ProductService of the current $TOLVO_DEV.
ServiceInfo ProductServiceFromEnv();

// A network interface as the system lists it.
struct NetInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // numeric texts, IPv4 and IPv6
};

// Every interface of the host in the system's order (by index); empty when the system
// cannot list them.
std::vector<NetInterface> ListInterfaces();
// The interfaces of all that are up, are not loopback and have a non-loopback IPv4 address
// (an IPv4 address in IPv6 form counts); the order is kept.
std::vector<NetInterface> ActiveInterfaces(const std::vector<NetInterface>& all);
// ActiveInterfaces of ListInterfaces: where the server advertises itself.
std::vector<NetInterface> findAllActiveInterfaces();
// The names of the interfaces, in order.
std::vector<std::string> InterfaceNames(const std::vector<NetInterface>& interfaces);

// Which Avahi stack serves a Responder or Browser.
enum class Backend {
  kAuto,      // the daemon when it answers, else the embedded stack
  kDaemon,    // the system's avahi-daemon only
  kEmbedded,  // the in-process stack only
};
// "avahi-daemon" or "embedded".
std::string_view BackendName(Backend backend);

// What the daemon's absence reads as; kAuto falls back to the embedded stack on it.
extern const base::ErrorId kErrNoDaemon;  // "avahi-daemon not answering"

struct Options {
  Backend backend = Backend::kAuto;
};

// An advertised service instance. The records stay on the network until Shutdown or
// destruction; a name taken by another host is replaced by Avahi's alternative ("... #2").
class Responder {
 public:
  virtual ~Responder() = default;
  // Withdraws the service, sending goodbye records, and stops the stack; later calls do
  // nothing.
  virtual void Shutdown() = 0;
  // The stack that carries this advertisement (never kAuto).
  virtual Backend backend() const = 0;
};

// Advertises service on the given interfaces (all interfaces when the list is empty). The
// records are announced in the background once the stack is up; errors here are invalid
// names, an interface that does not exist, or a stack that cannot start.
base::Result<std::unique_ptr<Responder>> Register(const ServiceInfo& service,
                                                  const std::vector<NetInterface>& interfaces,
                                                  const Options& options = {});

// One instance a browse found and resolved.
struct ServiceEntry {
  std::string instance;
  std::string type;
  std::string domain;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::vector<std::string> txt;
};

// A bounded queue of found services, closed by the browse that fills it; the reader drains
// it until Pop gives nullopt. Push, Pop and Close may run on any threads at once.
class ServiceQueue {
 public:
  explicit ServiceQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Adds entry, waiting while the queue is full; false (entry dropped) once closed.
  bool Push(ServiceEntry entry);
  // The oldest entry, waiting for one; nullopt once the queue is closed and empty.
  std::optional<ServiceEntry> Pop();
  // Refuses further entries and wakes every waiter; the entries queued stay poppable.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceEntry> items_;
  size_t capacity_;
  bool closed_ = false;
};

// A multicast DNS browser. Destroying it ends its browses and closes their queues.
class Browser {
 public:
  virtual ~Browser() = default;
  // Starts browsing for type in domain in the background. Each instance is delivered once,
  // about 50 ms after its first resolution, with the IPv4 and IPv6 addresses resolved by
  // then; the queue is closed when ctx is done or the browser is destroyed.
  virtual base::Status Browse(const base::Context& ctx, const std::string& type,
                              const std::string& domain, std::shared_ptr<ServiceQueue> queue) = 0;
};

// A browser on the chosen stack; an error when that stack cannot be reached or started.
base::Result<std::unique_ptr<Browser>> MakeBrowser(const Options& options = {});

}  // namespace tolvo::mdns
