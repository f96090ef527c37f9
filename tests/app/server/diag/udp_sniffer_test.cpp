/*
 * Tests the sniffer in two ways. The first tests use a bare UdpSniffer and check its log, hex
 * display and address matching without a network. The last one needs root and iproute2:
 * NamespacePair builds two linked namespaces, PageInNamespace runs the helper's page in one of
 * them, and SendFrom sends datagrams from either side. The test speaks to the page one line at a
 * time and polls it until a datagram appears. The multicast route must be added before the sniffer
 * can start, and the namespaces must outlive the page.
 */
#include "app/server/diag/udp_sniffer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testutil/tempdir.h"

// POSIX leaves this declaration to the program; the spawn below passes it on so that the helper
// inherits this environment.
extern char** environ;

namespace tolvo::app::server {
namespace {

TEST(UdpSnifferTest, RingKeepsTheNewest200) {
  diag::UdpSniffer s;
  for (int i = 0; i < 205; ++i) s.addUdpLog(diag::udpIncoming, "10.0.0.2:" + std::to_string(i), "x");
  auto logs = s.getUdpLogs();
  ASSERT_EQ(logs.size(), 200u);
  // Of the 205 entries, numbered 0 to 204, the five oldest are pushed out, so the log now begins
  // at 5.
  EXPECT_EQ(logs.front().From, "10.0.0.2:5");
  EXPECT_EQ(logs.back().From, "10.0.0.2:204");
  EXPECT_TRUE(std::regex_match(logs.back().Datetime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
  s.clearUdpLogs();
  EXPECT_TRUE(s.getUdpLogs().empty());
}

TEST(UdpSnifferTest, HexIsShownUpTo1024Characters) {
  struct Case {
    size_t size;
    size_t shown;
    bool cut;
  };
  // Each byte takes two hex characters. 512 bytes make exactly 1024 and stay whole; 513 make 1026,
  // which is cut to 1024 plus "...", 1027 in all. 600 bytes end at the same length.
  for (const Case& c : {Case{0, 0, false}, {512, 1024, false}, {513, 1027, true}, {600, 1027, true}}) {
    diag::UdpSniffer s;
    s.addUdpLog(diag::udpIncoming, "10.0.0.2:5353", std::string(c.size, '\xAB'));
    const diag::udpLogEntry e = s.getUdpLogs().at(0);
    EXPECT_EQ(e.Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(e.FullContentHex, [&] {
      std::string hex;
      for (size_t i = 0; i < c.size; ++i) hex += "ab";
      return hex;
    }());
    EXPECT_EQ(e.ContentHex.size(), c.shown) << c.size;
    EXPECT_EQ(e.ContentHex.ends_with("..."), c.cut) << c.size;
    // Taking at most 1024 characters drops the "..." before the shown part is compared with the
    // full text.
    EXPECT_TRUE(e.FullContentHex.starts_with(e.ContentHex.substr(0, std::min<size_t>(e.ContentHex.size(), 1024))));
  }
}

TEST(UdpSnifferTest, OwnAddressesMarkOutgoing) {
  diag::UdpSniffer s;
  s.setLocalIPs({"192.168.1.20", "10.0.0.1"});
  struct Case {
    std::string sender;
    bool local;
  };
  for (const Case& c : {Case{"192.168.1.20:5353", true},
                        {"10.0.0.1", true},
                        {"10.0.0.10:5353", false},
                        {"192.168.1.2:5353", false},
                        {"[10.0.0.1]:5353", true},
                        {"", false}}) {
    EXPECT_EQ(s.isLocalIP(c.sender), c.local) << c.sender;
  }
  s.setLocalIPs({});
  EXPECT_FALSE(s.isLocalIP("10.0.0.1:5353")) << "the set is replaced, not added to";
}

TEST(UdpSnifferTest, StopIsHarmlessWhenNotRunning) {
  diag::UdpSniffer s;
  EXPECT_FALSE(s.isUdpSnifferRunning());
  s.stopUdpSniffer();
  EXPECT_FALSE(s.isUdpSnifferRunning());
}

TEST(UdpSnifferTest, LocalAddressesAreIPv4WithoutLoopback) {
  for (const std::string& ip : diag::getLocalIPsForDisplay()) {
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
  }
}

// ---- The sniffer for real: two network namespaces joined by a veth link.

// Runs a command line; its exit status and what it wrote.
std::pair<int, std::string> Run(const std::string& command) {
  std::string out;
  // Error output is joined to the normal output so that a failed step can report what the command
  // said.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, which callers treat like any
  // other failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Two namespaces, a and b, linked by veth a <-> veth b with private test addresses on the
// link only; removed again at the end.
class NamespacePair {
 public:
  static constexpr const char* kAddrA = "10.231.0.1";
  static constexpr const char* kAddrB = "10.231.0.2";

  // The process id in the names keeps test processes running at the same time apart. The first
  // step that fails ends the set-up with ok_ false and its command and output in why_, so the
  // caller must check ok() before using the pair.
  NamespacePair()
      : a_("tolvo-sniff-" + std::to_string(::getpid()) + "-a"), b_("tolvo-sniff-" + std::to_string(::getpid()) + "-b") {
    for (const std::string& step : {
             "ip netns add " + a_,
             "ip netns add " + b_,
             "ip -n " + a_ + " link set lo up",
             "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
             "ip -n " + a_ + " addr add " + std::string(kAddrA) + "/24 dev va",
             "ip -n " + b_ + " addr add " + std::string(kAddrB) + "/24 dev vb",
             "ip -n " + a_ + " link set va up",
             "ip -n " + b_ + " link set vb up",
         }) {
      auto [status, out] = Run(step);
      if (status != 0) {
        why_ = step + ": " + out;
        return;
      }
    }
    ok_ = waitCarrier();
    if (!ok_) why_ = "the veth link did not come up";
  }
  ~NamespacePair() {
    // This also runs after a set-up that stopped halfway. Deleting a namespace that was never made
    // just fails, and the result is ignored. The veth link goes away with its namespaces.
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // The route that gives each side a default multicast interface.
  bool addMulticastRoutes() {
    return Run("ip -n " + a_ + " route add 224.0.0.0/4 dev va").first == 0 &&
           Run("ip -n " + b_ + " route add 224.0.0.0/4 dev vb").first == 0;
  }

 private:
  bool waitCarrier() {
    for (int i = 0; i < 500; ++i) {
      // LOWER_UP means that the link has a carrier, which can come a little after "set up".
      // Datagrams sent before that could be lost.
      if (Run("ip -n " + a_ + " link show va").second.find("LOWER_UP") != std::string::npos &&
          Run("ip -n " + b_ + " link show vb").second.find("LOWER_UP") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string a_, b_, why_;
  bool ok_ = false;
};

// The helper's "serve" mode in a namespace, driven line by line.
class PageInNamespace {
 public:
  PageInNamespace(const std::string& ns, const std::string& stderrPath) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the helper, which gets just the copies
    // placed on 0 and 1. If it inherited the write end of its own input, it would never see that
    // input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The helper's error output goes to a file because the test reads the process log from there,
    // and it must not mix with the answers on the pipe.
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"ip", "netns", "exec", ns, SNIFFER_HELPER, "serve"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns. The list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now, so a read here sees the end of the
    // stream once the helper has exited.
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~PageInNamespace() {
    // Closing the helper's input ends its loop, so this must come before the wait; in the other
    // order waitpid would block for good.
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The next line the helper wrote; nullopt when it ended or stayed silent far too long.
  std::optional<std::string> Line() {
    for (;;) {
      // A read can bring part of a line or several at once, so whatever follows the first newline
      // stays in buf_ for the next call.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fromChild_, POLLIN, 0};
      // Waits up to 60 seconds for each read; a timeout, an error or the end of the stream all
      // give nullopt.
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::read(fromChild_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Asks the page; its status and parsed JSON answer.
  std::pair<int, base::OrderedJson> Ask(const std::string& method, const std::string& target) {
    // The helper writes one line for each line it gets, so each question must read its answer
    // before the next is sent. Status 0 with null JSON stands for a failed exchange, and the
    // helper's own "0 no answer" comes out the same way.
    std::string cmd = method + " " + target + "\n";
    if (::write(toChild_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return {0, nullptr};
    auto line = Line();
    if (!line) return {0, nullptr};
    size_t blank = line->find(' ');
    // Split at the first blank only, since the JSON after it may contain blanks.
    return {std::stoi(line->substr(0, blank)), base::ParseJSON(line->substr(blank + 1)).value_or(nullptr)};
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buf_;
};

std::string Hex(std::string_view data) {
  std::string out;
  // Going through unsigned char keeps bytes above 0x7f from turning negative, so 0xab gives "ab".
  for (unsigned char c : data) out += fmt::format("{:02x}", c);
  return out;
}

// A multicast DNS query for PTR records of "_tolvo._tcp.local.", as a phone browses.
std::string MDNSQuery() {
  // The length is explicit because the header is mostly zero bytes. Its third pair holds the
  // number of questions, 1.
  std::string q("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (std::string_view label : {"_tolvo", "_tcp", "local"}) {
    // DNS names are written as labels, each with its length in front: 6 for "_tolvo", 4 for
    // "_tcp", 5 for "local".
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
  }
  // The zero byte ends the name; type 12 is PTR and class 1 is IN. The query comes to 12 + 7 + 5 +
  // 6 + 5 = 35 bytes, short enough for its hex to be shown whole.
  q.append(std::string("\x00\x00\x0c\x00\x01", 5));
  return q;
}

// A 600-byte answer (header plus filler), longer than the shown part of the hex.
std::string LongAnswer() {
  // The 0x84 byte marks an authoritative response. The filler after the header follows the
  // position, so a shifted or wrongly cut dump would not match.
  std::string a("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  while (a.size() < 600) a.push_back(static_cast<char>(a.size() % 256));
  return a;
}

bool SendFrom(const std::string& ns, int port, std::string_view datagram) {
  // The datagram travels as hex because it holds zero bytes, which a command-line argument cannot
  // carry.
  auto [status, out] =
      Run("ip netns exec " + ns + " " + SNIFFER_HELPER + " send " + std::to_string(port) + " " + Hex(datagram));
  EXPECT_EQ(status, 0) << out;
  return status == 0;
}

std::optional<base::OrderedJson> ItemFrom(const base::OrderedJson& page, const std::string& from) {
  for (const auto& item : page["udpItems"]) {
    // The address includes the source port, so the test gives each datagram its own port to tell
    // them apart.
    if (item["from"] == from) return item;
  }
  return std::nullopt;
}

// Asks the page until a datagram from `from` is in its sniffer log; the last answer.
base::OrderedJson WaitForDatagram(PageInNamespace& page, const std::string& from) {
  base::OrderedJson last;
  for (int i = 0; i < 500; ++i) {
    last = page.Ask("GET", "/network").second;
    if (ItemFrom(last, from)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last answer is returned even when the datagram never came, so the caller must look for it
  // and can print what was there instead.
  return last;
}

TEST(UdpSnifferNamespaceTest, HearsTheLinkAndThisComputer) {
  testutil::TempDir dir;
  NamespacePair net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces cannot be made here (needs root and iproute2): " << net.why();
  const std::string helperLog = dir / "helper.stderr";
  PageInNamespace page(net.a(), helperLog);
  // The helper prints "ready" after its server is up, so the first question cannot come too early.
  ASSERT_EQ(page.Line(), "ready");

  // Without a route for the group there is no default multicast interface: the start fails
  // and says so in the process log only.
  auto [status, failed] = page.Ask("POST", "/network?startSniffer=1");
  // A failed start is still answered with 200; the snifferRunning field is what tells the outcome.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(failed["snifferRunning"], false);
  EXPECT_EQ(failed["localIPs"], base::OrderedJson::array({NamespacePair::kAddrA}));
  std::stringstream log;
  log << std::ifstream(helperLog).rdbuf();
  EXPECT_NE(log.str().find("UDP sniffer: listen failed (zeroconf may have port): listen udp4 224.0.0.251:5353: "
                           "setsockopt: no such device"),
            std::string::npos)
      << log.str();

  ASSERT_TRUE(net.addMulticastRoutes());
  EXPECT_EQ(page.Ask("POST", "/network?startSniffer=1").second["snifferRunning"], true);
  EXPECT_EQ(page.Ask("POST", "/network?startSniffer=1").second["snifferRunning"], true)
      << "a second start changes nothing";

  // A phone on the link browses; a program on this computer answers at length.
  const std::string query = MDNSQuery();
  const std::string answer = LongAnswer();
  ASSERT_TRUE(SendFrom(net.b(), 40002, query));
  ASSERT_TRUE(SendFrom(net.a(), 40001, answer));
  const std::string fromPhone = std::string(NamespacePair::kAddrB) + ":40002";
  const std::string fromHere = std::string(NamespacePair::kAddrA) + ":40001";
  // Datagrams from the two namespaces may be logged in either order, so each is awaited. The
  // second answer holds both, because the log keeps earlier entries.
  WaitForDatagram(page, fromPhone);
  auto seen = WaitForDatagram(page, fromHere);

  auto incoming = ItemFrom(seen, fromPhone);
  ASSERT_TRUE(incoming) << seen.dump();
  EXPECT_EQ((*incoming)["direction"], "incoming");
  EXPECT_EQ((*incoming)["size"], query.size());
  EXPECT_EQ((*incoming)["contentHex"], Hex(query));
  EXPECT_EQ((*incoming)["fullContentHex"], Hex(query));
  auto outgoing = ItemFrom(seen, fromHere);
  ASSERT_TRUE(outgoing) << seen.dump();
  EXPECT_EQ((*outgoing)["direction"], "outgoing");
  EXPECT_EQ((*outgoing)["size"], 600);
  // 600 bytes make 1200 hex characters, of which the first 1024 are shown, followed by "...".
  EXPECT_EQ((*outgoing)["contentHex"], Hex(answer).substr(0, 1024) + "...");
  EXPECT_EQ((*outgoing)["fullContentHex"], Hex(answer));
  // Exactly two entries for two datagrams: the repeated start did not add a second listener that
  // logs everything twice.
  EXPECT_EQ(seen["udpItems"].size(), 2u);

  // Both switches at once leave it stopped; nothing is heard until the next start.
  EXPECT_EQ(page.Ask("POST", "/network?startSniffer=1&stopSniffer=1").second["snifferRunning"], false);
  ASSERT_TRUE(SendFrom(net.b(), 40003, query));
  EXPECT_EQ(page.Ask("POST", "/network?startSniffer=1").second["snifferRunning"], true);
  // This later datagram serves as a marker: once it has arrived, the missing one from port 40003
  // can be put down to the stop and not to slow delivery.
  ASSERT_TRUE(SendFrom(net.b(), 40004, query));
  auto later = WaitForDatagram(page, std::string(NamespacePair::kAddrB) + ":40004");
  EXPECT_TRUE(ItemFrom(later, std::string(NamespacePair::kAddrB) + ":40004")) << later.dump();
  EXPECT_FALSE(ItemFrom(later, std::string(NamespacePair::kAddrB) + ":40003")) << "sent while stopped";

  auto cleared = page.Ask("POST", "/network?clear=1&stopSniffer=1").second;
  // Clearing empties the datagrams heard so far, and the same request stops the sniffer, so both
  // switches take effect together.
  EXPECT_EQ(cleared["udpItems"], base::OrderedJson::array());
  EXPECT_EQ(cleared["items"], base::OrderedJson::array());
  EXPECT_EQ(cleared["snifferRunning"], false);
  // Asking for a stop when the sniffer is already stopped leaves it stopped.
  EXPECT_EQ(page.Ask("GET", "/network?stopSniffer=1").second["snifferRunning"], false);
}

}  // namespace
}  // namespace tolvo::app::server
