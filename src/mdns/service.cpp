// The desktop server's advertisement and the bounded queue browses deliver into.
#include <cstdlib>
#include <utility>

#include "base/server_port.h"
#include "mdns/mdns.h"

namespace tolvo::mdns {

// Any non-empty devFlag, even "0", selects the development names. Instance and type switch
// together; domain, port and txt are the same in both cases.
ServiceInfo ProductService(std::string_view devFlag) {
  const bool dev = !devFlag.empty();
  ServiceInfo s;
  s.instance = std::string(dev ? kDevInstanceName : kInstanceName);
  s.type = std::string(dev ? kDevServiceType : kServiceType);
  s.domain = std::string(kDomain);
  s.port = base::kServerPort;
  s.txt = {"version=1", "backup=ready"};
  return s;
}

// The null test matters because a string_view must not be built from a null pointer; unset and
// empty both count as not dev.
ServiceInfo ProductServiceFromEnv() {
  const char* dev = std::getenv("TOLVO_DEV");
  return ProductService(dev == nullptr ? std::string_view() : std::string_view(dev));
}

// Blocks while the queue is full. After Close it returns false and the entry is dropped, even if
// there is room.
bool ServiceQueue::Push(ServiceEntry entry) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(entry));
  cv_.notify_all();
  return true;
}

std::optional<ServiceEntry> ServiceQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Tests items_, not closed_: entries queued before Close are still handed out, and nullopt means
  // closed and drained.
  if (items_.empty()) return std::nullopt;
  ServiceEntry e = std::move(items_.front());
  items_.pop_front();
  // Pushers and poppers wait on the same cv_, so waking just one could pick the wrong kind.
  cv_.notify_all();
  return e;
}

void ServiceQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace tolvo::mdns
