// Pieces both Avahi back-ends share: the event-loop thread, TXT lists, texts for addresses
// and errors, checks of a service's names, and the entries a browse delivers.
//
// PollThread is used from one owning thread plus the loop's own callbacks; everything that
// touches Avahi objects from outside a callback holds its lock (PollLock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "base/error.h"
#include "mdns/mdns.h"

namespace tolvo::mdns::detail {

// An Avahi event loop on a thread of its own (AvahiThreadedPoll).
class PollThread {
 public:
  // A loop that is not running yet; an error when Avahi cannot make one.
  static base::Result<std::unique_ptr<PollThread>> Make();
  // Takes p (made by avahi_threaded_poll_new, not started); Make is the usual way in.
  explicit PollThread(AvahiThreadedPoll* p) : poll_(p) {}
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  const AvahiPoll* api() const;
  // Starts the loop's thread.
  base::Status Start();
  // Stops the loop and joins its thread; call without the lock held. Idempotent.
  void Stop();
  // Waits (bounded) until the loop has handled every event due within margin from now, so
  // packets queued for "now" have left. Call without the lock held, while running.
  void Flush(std::chrono::milliseconds margin);

  void Lock();
  void Unlock();

 private:
  static void OnFlushTimeout(AvahiTimeout* t, void* userdata);

  AvahiThreadedPoll* poll_;
  bool running_ = false;
  uint64_t flushesAsked_ = 0;  // under the loop's lock
  std::mutex flushMu_;
  std::condition_variable flush_cv_;
  uint64_t flushesFired_ = 0;  // under flushMu_
};

// Holds a PollThread's lock for a scope.
class PollLock {
 public:
  explicit PollLock(PollThread& p) : p_(p) { p_.Lock(); }
  ~PollLock() { p_.Unlock(); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  PollThread& p_;
};

struct StrListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
using StrList = std::unique_ptr<AvahiStringList, StrListFree>;

// An Avahi string list that goes on the wire in the order of records.
StrList MakeTxtList(const std::vector<std::string>& records);
// The TXT record data of list as it goes on the wire (length-prefixed strings).
std::string SerializeTxt(const AvahiStringList* list);
// The strings of TXT record data, in wire order.
std::vector<std::string> ParseTxtWire(const std::string& wire);
// The strings of list in wire order.
std::vector<std::string> TxtRecords(const AvahiStringList* list);

// The numeric text of an Avahi address.
std::string AddressText(const AvahiAddress& a);
// Avahi's text for an error code.
std::string ErrorText(int avahi_error);

// Checks the names of service as Avahi will; "invalid service type \"x\"" and the like.
base::Status ValidateService(const ServiceInfo& service);

// The entry a resolution describes.
ServiceEntry MakeEntry(const char* name, const char* type, const char* domain, const char* host,
                       const AvahiAddress* a, uint16_t port, const AvahiStringList* txt);
// Adds the addresses of from that into lacks, keeping into's order.
void MergeAddresses(ServiceEntry& into, const ServiceEntry& from);

}  // namespace tolvo::mdns::detail
