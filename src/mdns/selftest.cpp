// The self-test's steps: make a browser, settle, drain found services into a list, give the
// verdict from the list as it stands shortly after the browse started, then cancel.
#include "mdns/selftest.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace tolvo::mdns {
namespace {

constexpr size_t kQueueRoom = 4;

// What the self-test and its drain task share.
struct Found {
  std::mutex mu;
  std::vector<std::string> labels;
};

const std::vector<std::string>& AddressesOf(const ServiceEntry& e) { return e.ipv4.empty() ? e.ipv6 : e.ipv4; }

void Debug(const SelfTestOptions& o, const std::string& line) {
  if (o.debugLog) o.debugLog(line);
}

void Sleep(const SelfTestOptions& o, std::chrono::milliseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void StartTask(const SelfTestOptions& o, std::string name, std::function<void()> fn) {
  if (o.startTask) {
    o.startTask(std::move(name), std::move(fn));
  } else {
    std::thread(std::move(fn)).detach();
  }
}

// "%s@%s:%d": instance, its IPv4 list or else its IPv6 list, port.
std::string Label(const ServiceEntry& e) {
  return fmt::format("{}@{}:{}", e.instance, base::FormatList(AddressesOf(e)), e.port);
}

// Takes found services until the queue closes; those without an address are skipped.
void Drain(const std::shared_ptr<ServiceQueue>& queue, const std::shared_ptr<Found>& found) {
  while (auto e = queue->Pop()) {
    const auto& addrs = AddressesOf(*e);
    if (addrs.empty()) continue;
    {
      std::lock_guard lock(found->mu);
      found->labels.push_back(Label(*e));
    }
    base::Logf("mDNS: [SELF-TEST] Found {} at {}:{}", e->instance, base::FormatList(addrs), e->port);
  }
}

void Verdict(const SelfTestOptions& o, const Found& found) {
  if (!found.labels.empty()) {
    base::Logf("mDNS: [SELF-TEST] OK - found {} service(s): {}", found.labels.size(), base::FormatList(found.labels));
    Debug(o, fmt::format("mDNS: [SELF-TEST] OK - found {} service(s)", found.labels.size()));
  } else {
    base::LogPrint(
        "mDNS: [SELF-TEST] FAILED - no services found. UDP 5353 multicast may be blocked (firewall/router).");
    Debug(o, "mDNS: [SELF-TEST] FAILED - multicast may be blocked (firewall/router)");
  }
}

}  // namespace

void RunSelfTest(const std::string& serviceType, const SelfTestOptions& options) {
  // The browser is made before the settling wait, not after: an in-process stack needs a
  // moment to learn its interfaces before its queries leave, and meanwhile it caches the
  // announcements that reach it over the wire, so the verdict window is not spent starting.
  auto browser = options.makeBrowser ? options.makeBrowser() : MakeBrowser();
  if (!browser) {
    base::Logf("mDNS: [SELF-TEST] Resolver failed: {}", browser.error());
    Debug(options, fmt::format("mDNS: [SELF-TEST] FAILED - resolver: {}", browser.error()));
    return;
  }
  Sleep(options, options.settle);
  auto queue = std::make_shared<ServiceQueue>(kQueueRoom);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options.browseLimit);
  auto found = std::make_shared<Found>();
  StartTask(options, "mdns.selfTest.drain", [queue, found] { Drain(queue, found); });

  if (auto browsing = (*browser)->Browse(ctx, serviceType, std::string(kDomain), queue); !browsing) {
    base::Logf("mDNS: [SELF-TEST] Browse failed: {}", browsing.error());
  }
  Sleep(options, options.verdictAfter);
  {
    std::lock_guard lock(found->mu);
    Verdict(options, *found);
  }
  cancel();
  browser->reset();  // ends the browse; the queue closes and the drain task ends
}

}  // namespace tolvo::mdns
