// Shared Avahi plumbing of the two back-ends.
#include "mdns/avahi_util.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include "base/gofmt.h"

namespace tolvo::mdns::detail {

// Wraps Avahi's threaded event loop and converts between Avahi's C data and the program's own
// strings and entries. A loop is made stopped, so objects can be put on it before Start lets
// callbacks run; from then on outside access goes through the loop's lock. Flush counts timers
// asked for and timers fired, the first under the loop's lock and the second under its own mutex.
// TXT data passes through the wire format in both directions, and resolved entries are copied out
// so that they outlive Avahi's buffers.
base::Result<std::unique_ptr<PollThread>> PollThread::Make() {
  AvahiThreadedPoll* p = avahi_threaded_poll_new();
  if (p == nullptr) return base::Fail("avahi: cannot create an event loop");
  return std::make_unique<PollThread>(p);
}

PollThread::~PollThread() {
  // The thread has to be gone before the loop it runs on is freed.
  Stop();
  avahi_threaded_poll_free(poll_);
}

const AvahiPoll* PollThread::api() const { return avahi_threaded_poll_get(poll_); }

base::Status PollThread::Start() {
  if (avahi_threaded_poll_start(poll_) < 0) return base::Fail("avahi: cannot start the event loop thread");
  running_ = true;
  return {};
}

void PollThread::Stop() {
  // This makes a repeated Stop, or one on a loop that never started, do nothing.
  if (!running_) return;
  avahi_threaded_poll_stop(poll_);
  running_ = false;
}

void PollThread::Lock() { avahi_threaded_poll_lock(poll_); }
void PollThread::Unlock() { avahi_threaded_poll_unlock(poll_); }

void PollThread::OnFlushTimeout(AvahiTimeout* t, void* userdata) {
  auto* self = static_cast<PollThread*>(userdata);
  // An Avahi timeout stays allocated after it fires, so this one-shot timer frees itself.
  self->api()->timeout_free(t);
  std::lock_guard lock(self->flushMu_);
  ++self->flushesFired_;
  self->flush_cv_.notify_all();
}

void PollThread::Flush(std::chrono::milliseconds margin) {
  if (!running_) return;
  uint64_t want = 0;
  {
    // The lock is dropped before the wait below, because the loop thread needs it to run
    // OnFlushTimeout.
    PollLock lock(*this);
    timeval tv{};
    avahi_elapse_time(&tv, static_cast<unsigned>(margin.count()), 0);
    if (api()->timeout_new(api(), &tv, OnFlushTimeout, this) == nullptr) return;
    // Counted only once the timer exists, so both counters can meet. If an earlier Flush gave up
    // waiting, the next one wants 2 and that late first timer alone does not release it.
    want = ++flushesAsked_;
  }
  std::unique_lock lock(flushMu_);
  // The predicate is tested before sleeping, so a timer that has already fired is not missed. The
  // extra two seconds bound the wait if the loop is stuck.
  flush_cv_.wait_for(lock, margin + std::chrono::seconds(2), [&] { return flushesFired_ >= want; });
}

StrList MakeTxtList(const std::vector<std::string>& records) {
  // Avahi keeps a list newest-first and serialises it oldest-first, so adding in order
  // keeps the order on the wire.
  AvahiStringList* l = nullptr;
  for (const auto& r : records) {
    // The length is passed along, so a record may hold any bytes, zeros included.
    l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const uint8_t*>(r.data()), r.size());
  }
  return StrList(l);
}

std::string SerializeTxt(const AvahiStringList* list) {
  auto* l = const_cast<AvahiStringList*>(list);
  // With no buffer, the first call only reports the size needed; the second fills the string.
  std::string wire(avahi_string_list_serialize(l, nullptr, 0), '\0');
  avahi_string_list_serialize(l, wire.data(), wire.size());
  return wire;
}

// For the bytes 3 a=1 0 2 hi, i goes 0, 4, 5, 8 and the result is "a=1" and "hi"; the zero-length
// string is skipped.
std::vector<std::string> ParseTxtWire(const std::string& wire) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < wire.size()) {
    // Without the cast, a length above 127 could come out negative where char is signed.
    const size_t n = static_cast<uint8_t>(wire[i]);
    // A length that runs past the end stops the parse and keeps the strings read so far.
    if (i + 1 + n > wire.size()) break;
    if (n > 0) out.push_back(wire.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

std::vector<std::string> TxtRecords(const AvahiStringList* list) {
  if (list == nullptr) return {};
  return ParseTxtWire(SerializeTxt(list));
}

std::string AddressText(const AvahiAddress& a) {
  std::array<char, AVAHI_ADDRESS_STR_MAX> buf{};
  avahi_address_snprint(buf.data(), buf.size(), &a);
  return buf.data();
}

std::string ErrorText(int avahi_error) { return avahi_strerror(avahi_error); }

base::Status ValidateService(const ServiceInfo& s) {
  if (!avahi_is_valid_service_name(s.instance.c_str())) {
    return base::Fail("invalid service name " + base::Quote(s.instance));
  }
  if (!avahi_is_valid_service_type_strict(s.type.c_str())) {
    return base::Fail("invalid service type " + base::Quote(s.type));
  }
  if (!s.domain.empty() && !avahi_is_valid_domain_name(s.domain.c_str())) {
    return base::Fail("invalid domain " + base::Quote(s.domain));
  }
  for (const auto& r : s.txt) {
    // On the wire each string's length is a single byte, hence the limit of 255.
    if (r.empty() || r.size() > 255) return base::Fail("invalid TXT record " + base::Quote(r));
  }
  return {};
}

ServiceEntry MakeEntry(const char* name, const char* type, const char* domain, const char* host,
                       const AvahiAddress* a, uint16_t port, const AvahiStringList* txt) {
  ServiceEntry e;
  e.instance = name ? name : "";
  e.type = type ? type : "";
  e.domain = domain ? domain : "";
  e.host = host ? host : "";
  e.port = port;
  if (a != nullptr) {
    (a->proto == AVAHI_PROTO_INET6 ? e.ipv6 : e.ipv4).push_back(AddressText(*a));
  }
  e.txt = TxtRecords(txt);
  return e;
}

void MergeAddresses(ServiceEntry& into, const ServiceEntry& from) {
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& more) {
    for (const auto& a : more) {
      // Compared as text, so an address seen again through another interface is added once.
      if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
    }
  };
  add(into.ipv4, from.ipv4);
  add(into.ipv6, from.ipv6);
}

}  // namespace tolvo::mdns::detail
