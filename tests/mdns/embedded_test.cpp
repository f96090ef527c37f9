// The embedded responder on a real wire. Two network namespaces made for the test are
// joined by a veth pair with addresses on a private /30; nothing leaves them. The helper
// program advertises the product service in namespace A; Debian's python3-zeroconf browses
// from namespace B and must see the instance, type, port and TXT records in order, then the
// goodbye (the service removed) when the helper shuts down.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace tolvo::mdns {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, where python3-zeroconf lives
constexpr const char* kServerAddr = "10.254.0.1";
constexpr const char* kBrowserAddr = "10.254.0.2";

base::Result<platform::ProcessResult> RunTool(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout = 20s) {
  platform::ProcessOptions o;
  o.timeout = timeout;
  o.captureStdout = true;
  return platform::RunProcess(argv, o);
}

// "" when argv ran and exited 0, else what went wrong.
std::string Try(const std::vector<std::string>& argv) {
  auto r = RunTool(argv);
  if (!r) return r.error().message();
  if (r->exitCode != 0) return argv[1] + " " + argv[2] + ": " + r->err;
  return {};
}

// Two namespaces joined by a veth pair, removed again in every path (deleting a namespace
// deletes its end of the pair, and with it the other end).
class NetnsPair {
 public:
  NetnsPair() {
    const std::string tag = std::to_string(getpid());
    a_ = "tolvo-mdns-" + tag + "-a";
    b_ = "tolvo-mdns-" + tag + "-b";
    vethA_ = "tma" + tag.substr(tag.size() > 10 ? tag.size() - 10 : 0);
    vethB_ = "tmb" + tag.substr(tag.size() > 10 ? tag.size() - 10 : 0);
  }
  ~NetnsPair() {
    for (const auto& ns : made_) RunTool({kIp, "netns", "del", ns});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // "" when both namespaces are up and linked, else the reason they could not be made.
  std::string Make() {
    for (const auto& ns : {a_, b_}) {
      if (auto err = Try({kIp, "netns", "add", ns}); !err.empty()) return err;
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "link", "add", vethA_, "netns", a_, "type", "veth", "peer", "name", vethB_, "netns", b_},
        {kIp, "-n", a_, "addr", "add", std::string(kServerAddr) + "/30", "dev", vethA_},
        {kIp, "-n", b_, "addr", "add", std::string(kBrowserAddr) + "/30", "dev", vethB_},
        {kIp, "-n", a_, "link", "set", "lo", "up"},
        {kIp, "-n", b_, "link", "set", "lo", "up"},
        {kIp, "-n", a_, "link", "set", vethA_, "up"},
        {kIp, "-n", b_, "link", "set", vethB_, "up"},
    };
    for (const auto& step : steps) {
      if (auto err = Try(step); !err.empty()) return err;
    }
    return {};
  }

  // argv run inside namespace ns.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    std::vector<std::string> full = {kIp, "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& vethA() const { return vethA_; }

 private:
  std::string a_, b_, vethA_, vethB_;
  std::vector<std::string> made_;
};

// Browses for the type on the given address, prints one JSON line per event: "added" with
// what the service resolved to (TXT strings in wire order), then "removed"; drops the stop
// file after "added" so the server shuts down. Exit 0 once the removal was seen.
constexpr const char* kBrowserScript = R"PY(
import json, pathlib, sys, threading
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

stype, bind, stop_file, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
removed = threading.Event()

def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode())
        i += 1 + n
    return out

def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        event = {"event": "added", "name": name, "type": service_type}
        if info is not None:
            event.update(port=info.port, txt=txt_strings(info.text), server=info.server,
                         addresses=info.parsed_addresses())
        print(json.dumps(event), flush=True)
        pathlib.Path(stop_file).touch()
    elif state_change is ServiceStateChange.Removed:
        print(json.dumps({"event": "removed", "name": name, "type": service_type}), flush=True)
        removed.set()

zc = Zeroconf(interfaces=[bind])
browser = ServiceBrowser(zc, stype + ".local.", handlers=[on_change])
ok = removed.wait(limit)
if not ok:
    print(json.dumps({"event": "timeout"}), flush=True)
browser.cancel()
zc.close()
sys.exit(0 if ok else 1)
)PY";

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '{') lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

TEST(EmbeddedResponder, AnIndependentBrowserSeesTheServiceAndItsGoodbye) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the wire test is skipped";
  if (!std::filesystem::exists(kIp)) GTEST_SKIP() << "no " << kIp << " (iproute2); the wire test is skipped";
  if (auto r = RunTool({kPython, "-c", "import zeroconf"}); !r || r->exitCode != 0) {
    GTEST_SKIP() << "Debian's python3-zeroconf is not installed; the wire test is skipped";
  }
  NetnsPair net;
  if (auto err = net.Make(); !err.empty()) GTEST_SKIP() << "cannot make network namespaces (" << err << ")";

  testutil::TempDir dir;
  const std::string script = dir / "browse.py";
  const std::string stopFile = dir / "stop";
  testutil::WriteAll(script, kBrowserScript);

  std::optional<base::Result<platform::ProcessResult>> browsed, served;
  std::thread browser([&] {
    browsed = RunTool(net.In(net.b(), {kPython, script, "_tolvo._tcp", kBrowserAddr, stopFile, "30"}), 60s);
  });
  std::thread server([&] { served = RunTool(net.In(net.a(), {TOLVO_MDNS_HELPER, stopFile, "30"}), 60s); });
  browser.join();
  server.join();

  ASSERT_TRUE(served->has_value()) << served->error().message();
  ASSERT_TRUE(browsed->has_value()) << browsed->error().message();
  const std::string serverLog = (*served)->out + (*served)->err;
  std::cout << "--- server (namespace A)\n" << serverLog << "--- browser (namespace B)\n" << (*browsed)->out;
  EXPECT_EQ((*served)->exitCode, 0);
  EXPECT_EQ((*browsed)->exitCode, 0) << (*browsed)->err;

  // The browser saw the instance with its type, port, address and TXT records in order...
  const auto events = JsonLines((*browsed)->out);
  ASSERT_GE(events.size(), 2u) << (*browsed)->out;
  const auto& added = events[0];
  EXPECT_EQ(added["event"], "added");
  EXPECT_EQ(added["name"], "Tolvo-Desktop-Server._tolvo._tcp.local.");
  EXPECT_EQ(added["type"], "_tolvo._tcp.local.");
  EXPECT_EQ(added["port"], 8765);
  EXPECT_EQ(added["txt"], nlohmann::json::array({"version=1", "backup=ready"}));
  EXPECT_THAT(added["addresses"].get<std::vector<std::string>>(), ::testing::Contains(kServerAddr));
  // ...and then its removal, which only the goodbye can bring this soon (the records'
  // lifetimes are over an hour).
  const auto& removed = events[1];
  EXPECT_EQ(removed["event"], "removed");
  EXPECT_EQ(removed["name"], "Tolvo-Desktop-Server._tolvo._tcp.local.");

  // No daemon answered, so the server chose the embedded stack, bound to its veth only,
  // and its own self-test found it over the wire.
  EXPECT_THAT(serverLog, HasSubstr(" mDNS: avahi-daemon not answering: "));
  EXPECT_THAT(serverLog, HasSubstr(", using the embedded responder\n"));
  EXPECT_THAT(serverLog, HasSubstr("registered Tolvo-Desktop-Server on _tolvo._tcp (embedded)\n"));
  EXPECT_THAT(serverLog, HasSubstr("interfaces: [" + net.vethA() + "]\n"));
  EXPECT_THAT(serverLog, HasSubstr(" mDNS: [SELF-TEST] Found Tolvo-Desktop-Server at [10.254.0.1]:8765\n"));
  EXPECT_THAT(serverLog,
              HasSubstr(" mDNS: [SELF-TEST] OK - found 1 service(s): [Tolvo-Desktop-Server@[10.254.0.1]:8765]\n"));
  EXPECT_THAT(serverLog, HasSubstr("goodbye sent\n"));
}

}  // namespace
}  // namespace tolvo::mdns
