// The self-test's steps and verdict lines against a browser that answers from a list.
#include "mdns/selftest.h"

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace tolvo::mdns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

ServiceEntry Entry(const std::string& name, std::vector<std::string> v4, std::vector<std::string> v6) {
  ServiceEntry e;
  e.instance = name;
  e.port = 8765;
  e.ipv4 = std::move(v4);
  e.ipv6 = std::move(v6);
  return e;
}

// Hands its entries over at once and closes the queue, as a browse whose answers all came.
class ListBrowser : public Browser {
 public:
  // The self-test owns the browser through a unique_ptr, so what Browse was asked is written
  // through pointers to the caller's variables, which must outlive it.
  ListBrowser(std::vector<ServiceEntry> entries, std::string* asked, bool* bounded)
      : entries_(std::move(entries)), asked_(asked), bounded_(bounded) {}
  base::Status Browse(const base::Context& ctx, const std::string& type, const std::string& domain,
                      std::shared_ptr<ServiceQueue> queue) override {
    *asked_ = type + " in " + domain;
    *bounded_ = ctx.Deadline().has_value();
    for (auto& e : entries_) queue->Push(e);
    // Closing the queue lets the drain task reach the end of its input; without it the join in
    // SelfTestRun would wait forever.
    queue->Close();
    return {};
  }

 private:
  std::vector<ServiceEntry> entries_;
  std::string* asked_;
  bool* bounded_;
};

// Runs the self-test with the given browser outcome; the verdict sleep waits for the drain
// task to finish, so the verdict sees every entry the browser handed over.
struct SelfTestRun {
  std::string log;
  std::vector<std::string> debug;
  std::vector<std::string> tasks;
  std::vector<std::chrono::milliseconds> sleeps;
  std::string asked;
  bool bounded = false;

  // The whole run happens in the constructor, so a test only reads the fields afterwards. nullopt
  // makes makeBrowser fail, while a list, even an empty one, gives a working browser.
  explicit SelfTestRun(std::optional<std::vector<ServiceEntry>> entries) {
    std::thread drain;
    SelfTestOptions o;
    o.startTask = [&](std::string name, std::function<void()> fn) {
      tasks.push_back(std::move(name));
      // There is room for one task only: assigning over a thread that is still joinable ends the
      // process.
      drain = std::thread(std::move(fn));
    };
    o.debugLog = [&](std::string_view line) { debug.emplace_back(line); };
    o.makeBrowser = [&]() -> base::Result<std::unique_ptr<Browser>> {
      if (!entries) return base::Fail("Daemon not running");
      return std::make_unique<ListBrowser>(*entries, &asked, &bounded);
    };
    // Records the requested time without really waiting. The first call (2000ms) returns at once;
    // the second (300ms) is the wait before the verdict and joins the drain thread. A change in
    // the number or order of sleeps in RunSelfTest must be matched here.
    o.sleep = [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (sleeps.size() == 2 && drain.joinable()) drain.join();
    };
    // Capture is switched on just around the run and off once the text is taken, so that other
    // tests log as usual.
    base::SetLogCapture(true);
    RunSelfTest("_tolvo._tcp", o);
    log = base::TakeLogCapture();
    base::SetLogCapture(false);
    // Covers a run that returned before its second sleep, because destroying a joinable thread
    // would end the process.
    if (drain.joinable()) drain.join();
  }
};

TEST(SelfTest, ListsTheServicesThatHaveAnAddress) {
  // One entry for each address case: with both families the IPv4 address is reported, with IPv6
  // alone that one is used, and with none the entry is left out of the lines and the count.
  SelfTestRun r({{Entry("Tolvo-Desktop-Server", {"10.0.0.5"}, {"fe80::5"}), Entry("Other", {}, {"fe80::1"}),
          Entry("NoAddress", {}, {})}});

  EXPECT_EQ(r.asked, "_tolvo._tcp in local.");
  EXPECT_TRUE(r.bounded);
  EXPECT_THAT(r.tasks, ElementsAre("mdns.selfTest.drain"));
  EXPECT_THAT(r.sleeps, ElementsAre(2000ms, 300ms));
  EXPECT_THAT(r.log, HasSubstr(" mDNS: [SELF-TEST] Found Tolvo-Desktop-Server at [10.0.0.5]:8765\n"));
  EXPECT_THAT(r.log, HasSubstr(" mDNS: [SELF-TEST] Found Other at [fe80::1]:8765\n"));
  EXPECT_THAT(r.log, Not(HasSubstr("NoAddress")));
  EXPECT_THAT(r.log, HasSubstr(" mDNS: [SELF-TEST] OK - found 2 service(s): "
                               "[Tolvo-Desktop-Server@[10.0.0.5]:8765 Other@[fe80::1]:8765]\n"));
  EXPECT_THAT(r.debug, ElementsAre("mDNS: [SELF-TEST] OK - found 2 service(s)"));
}

TEST(SelfTest, NothingFoundBlamesMulticast) {
  // The browser does deliver an entry, but without an address it counts as nothing found.
  SelfTestRun r(std::vector<ServiceEntry>{Entry("NoAddress", {}, {})});

  EXPECT_THAT(r.log, HasSubstr(" mDNS: [SELF-TEST] FAILED - no services found. UDP 5353 multicast may be blocked "
                               "(firewall/router).\n"));
  EXPECT_THAT(r.debug, ElementsAre("mDNS: [SELF-TEST] FAILED - multicast may be blocked (firewall/router)"));
}

TEST(SelfTest, BrowserThatCannotBeMadeEndsTheTest) {
  SelfTestRun r(std::nullopt);

  EXPECT_THAT(r.log, HasSubstr(" mDNS: [SELF-TEST] Resolver failed: Daemon not running\n"));
  EXPECT_THAT(r.log, Not(HasSubstr("OK -")));
  EXPECT_THAT(r.debug, ElementsAre("mDNS: [SELF-TEST] FAILED - resolver: Daemon not running"));
  // The failure comes before any task is started or any wait begins.
  EXPECT_TRUE(r.tasks.empty());
  EXPECT_TRUE(r.sleeps.empty());
}

}  // namespace
}  // namespace tolvo::mdns
