/*
 * Runs ensureFirewallForTolvoServer against a scripted command runner and checks both the exact
 * commands it asks for and the exact lines it logs. A test first sets up installed tools, files
 * and command answers, then makes the call, then compares. The temporary config directory keeps
 * its record file between calls, so calling twice in one test plays two starts of the program. The
 * log capture is shared state that reading empties, so a test with two starts has to read it after
 * each one.
 */
#include "firewall/firewall.h"

#include <sys/stat.h>

#include <deque>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "testutil/tempdir.h"

namespace tolvo::firewall {
namespace {

using Argv = std::vector<std::string>;

// Records every command instead of running it and answers from a script. A command with
// several scripted answers gives them in turn and then repeats the last; an unscripted one
// succeeds silently.
class RecordingRunner final : public CommandRunner {
 public:
  // Bare tool names that LookPath can find. Empty at first, so a test names each tool it wants
  // present, env included.
  std::set<std::string> installed;
  // Full path to content. A path that is not listed makes ReadFile fail as if the file did not
  // exist.
  std::map<std::string, std::string> files;
  bool root = false;
  // Commands in call order, scripted or not. Tests that play a second start clear it in between.
  std::vector<Argv> ran;

  // Replaces any earlier script for the same argv. The list needs at least one result, because Run
  // reads the front entry without checking.
  void Answer(const Argv& argv, std::vector<CommandResult> results) {
    answers_[Key(argv)] = std::deque<CommandResult>(results.begin(), results.end());
  }

  std::string LookPath(const std::string& name) const override {
    if (!installed.contains(name)) return "";
    // These directories must agree with the full paths in the argv constants below, since answers
    // are found by the whole command.
    return (name == "env" || name == "pkexec" ? "/usr/bin/" : "/usr/sbin/") + name;
  }

  // Ignores the timeout and never returns an error itself: a failing command is played as a result
  // with a non-zero exit code.
  base::Result<CommandResult> Run(const Argv& argv, std::chrono::milliseconds) override {
    ran.push_back(argv);
    auto it = answers_.find(Key(argv));
    if (it == answers_.end()) return CommandResult{0, "", ""};
    CommandResult r = it->second.front();
    // Keeping the last entry lets {kNo, kYes} answer no once and yes from then on, while a single
    // entry stays the same for the whole test.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }

  base::Result<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail("open " + path + ": no such file or directory");
    return it->second;
  }

  bool Privileged() const override { return root; }

 private:
  // The separator is a control character that does not occur in these arguments, so {"a b"} and
  // {"a", "b"} get different keys.
  static std::string Key(const Argv& argv) { return base::JoinStrings(argv, "\x1f"); }
  std::map<std::string, std::deque<CommandResult>> answers_;
};

// A script only applies when the argv matches word for word. With one word different, Run would
// fall back to an empty success.
const Argv kUfwStatus{"/usr/bin/env", "LC_ALL=C", "LANGUAGE=C", "/usr/sbin/ufw", "status"};
// The leading pkexec element is cut off again by the test that runs as root.
const Argv kPkexecUfwTCP{"/usr/bin/pkexec", "/usr/sbin/ufw", "allow", "in", "8765/tcp",
                         "comment", "TolvoDesktopLANServer"};
const Argv kPkexecUfwUDP{"/usr/bin/pkexec", "/usr/sbin/ufw", "allow", "in", "5353/udp",
                         "comment", "TolvoDesktopLANmDNS"};
const Argv kFirewalldState{"/usr/sbin/firewall-cmd", "--state"};
const Argv kQueryTCP{"/usr/sbin/firewall-cmd", "--query-port=8765/tcp"};
const Argv kQueryUDP{"/usr/sbin/firewall-cmd", "--query-port=5353/udp"};
const Argv kQueryMDNS{"/usr/sbin/firewall-cmd", "--query-service=mdns"};

const CommandResult kYes{0, "yes\n", ""};
// A refused query is told by exit code 1 as well as by the text.
const CommandResult kNo{1, "no\n", ""};

// Holds one unrelated rule, so the tests cover a table that has entries but not the wanted ones.
// Further lines can be appended because it ends with a newline.
const std::string kActiveNoRules =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n";
const std::string kActiveBothRules = kActiveNoRules +
                                     "8765/tcp                   ALLOW       Anywhere                   # TolvoDesktopLANServer\n"
                                     "5353/udp                   ALLOW       Anywhere                   # TolvoDesktopLANmDNS\n";
const std::string kNoRuleNeeded = "Firewall: neither ufw nor firewalld is active; no inbound rule is needed";
const std::string kAsking =
    "ufw firewall: inbound rules \"TolvoDesktopLANServer\" and \"TolvoDesktopLANmDNS\" are not both set. "
    "Requesting administrator approval…";
const std::string kUfwActive = "ufw firewall: rules \"TolvoDesktopLANServer\" and \"TolvoDesktopLANmDNS\" are active";
const std::string kUfwSet =
    "ufw firewall: inbound rules \"TolvoDesktopLANServer\" and \"TolvoDesktopLANmDNS\" are set (TCP 8765, UDP 5353)";
// The message comes back inside kAskingUnreadable with its trailing newline removed.
const CommandResult kNeedsRoot{1, "", "ERROR: You need to be root to run this script\n"};
const std::string kAskingUnreadable =
    "ufw firewall: could not read the rules without elevation (exit status 1: ERROR: You need to be root to run this "
    "script). Requesting administrator approval…";

// The record file as the firewall step writes it.
std::string RecordText(const std::string& tool, int port) {
  // Compared byte for byte with the file on disk, so spacing, the order of the rules and the
  // missing final newline all matter. Only the tool and the TCP port vary; the UDP port stays
  // 5353.
  return "{\n  \"tool\": \"" + tool +
         "\",\n  \"rules\": [\n"
         "    {\n      \"name\": \"TolvoDesktopLANServer\",\n      \"protocol\": \"tcp\",\n      \"port\": " +
         std::to_string(port) +
         "\n    },\n"
         "    {\n      \"name\": \"TolvoDesktopLANmDNS\",\n      \"protocol\": \"udp\",\n      \"port\": 5353\n    }\n"
         "  ]\n}";
}

// GoogleTest builds a new fixture for each test, so the runner's script and the config directory
// start empty every time.
class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogCapture(true);
    // Throws away whatever the capture already holds, so that a test sees its own lines only.
    base::TakeLogCapture();
  }
  void TearDown() override { base::SetLogCapture(false); }

  // The log since the last call, one entry per line, without the time stamps.
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const auto& line : base::Split(base::TakeLogCapture(), "\n")) {
      // The first 20 characters are the stamp. A line of 25 characters yields its last 5, and one
      // of 20 or fewer, such as the empty piece after the final newline, is dropped.
      if (line.size() > 20) lines.push_back(line.substr(20));
    }
    return lines;
  }

  // Leaves firewall-cmd out, so ufw is the only firewall to be found. The status results are given
  // in turn: the first for the look before any change, the next for the look after it.
  void InstallUfw(std::vector<CommandResult> status) {
    runner_.installed.insert({"env", "pkexec", "ufw"});
    runner_.Answer(kUfwStatus, std::move(status));
  }

  // ufw switched on but showing its rules to root only, as a normal user sees it.
  void InstallUnreadableUfw() {
    InstallUfw({kNeedsRoot});
    runner_.files["/etc/ufw/ufw.conf"] = "ENABLED=yes\n";
  }

  std::string RecordPath() const { return config_ / kFirewallRecordFileName; }

  testutil::TempDir config_;
  RecordingRunner runner_;
};

TEST_F(FirewallTest, NoFirewallInstalledRunsNothingAndSaysNoRuleIsNeeded) {
  // Without an installed tool not even a status command is run, yet the outcome is still logged.
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_TRUE(runner_.ran.empty());
  EXPECT_EQ(LogLines(), std::vector<std::string>{kNoRuleNeeded});
}

TEST_F(FirewallTest, InactiveUfwNeedsNoRule) {
  InstallUfw({{0, "Status: inactive\n", ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kUfwStatus});
  EXPECT_EQ(LogLines(), std::vector<std::string>{kNoRuleNeeded});
}

TEST_F(FirewallTest, UfwWithBothRulesIsLeftAloneSilently) {
  InstallUfw({{0, kActiveBothRules, ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kUfwStatus});
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FirewallTest, UfwWithoutRulesAddsBothThroughPkexecAndLooksAgain) {
  // The first status lacks both rules and the second shows them, which is what turns the closing
  // message into "are active".
  InstallUfw({{0, kActiveNoRules, ""}, {0, kActiveBothRules, ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAsking, kUfwActive}));
}

TEST_F(FirewallTest, UfwAddsOnlyTheMissingRuleAndSaysWhenItIsStillMissing) {
  // The UDP rule is present, with single spaces instead of aligned columns. Being the only answer,
  // this status is also what the second look gets, so the TCP rule still counts as missing.
  InstallUfw({{0, kActiveNoRules + "5353/udp ALLOW Anywhere\n", ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAsking, "ufw firewall: rules still missing after the approval step"}));
}

TEST_F(FirewallTest, UfwStatusLinesThatOpenTheServerPort) {
  struct Case {
    std::string line;
    bool open;
  };
  // The port may be matched by a range (8765 lies within 8000:9000), a list or a rule without
  // protocol. It must be compared as a whole number, as 18765 also ends in 8765, and only in the
  // first column with an inbound ALLOW.
  const Case cases[] = {
      {"8765/tcp                   ALLOW       Anywhere", true},
      {"8765                       ALLOW IN    Anywhere", true},
      {"8765/tcp (v6)              ALLOW       Anywhere (v6)", true},
      {"8000:9000/tcp              ALLOW       Anywhere", true},
      {"80,8765/tcp                ALLOW       192.168.1.0/24", true},
      {"192.168.1.5 8765/tcp       ALLOW       Anywhere", true},
      {"8765/tcp on eth0           ALLOW       Anywhere", true},
      {"8765/udp                   ALLOW       Anywhere", false},
      {"18765/tcp                  ALLOW       Anywhere", false},
      {"8765/tcp                   DENY        Anywhere", false},
      {"8765/tcp                   ALLOW OUT   Anywhere", false},
      {"Anywhere                   ALLOW       8765/tcp", false},
  };
  for (const Case& c : cases) {
    // A new runner per case, so no script or recorded command carries over.
    RecordingRunner runner;
    runner.installed.insert({"env", "ufw"});
    runner.Answer(kUfwStatus, {{0, kActiveNoRules + c.line + "\n", ""}});
    auto tool = DetectFirewall(runner);
    ASSERT_NE(tool, nullptr);
    auto open = tool->Query(TolvoFirewallRules(8765));
    ASSERT_TRUE(open.has_value()) << c.line;
    // Index 0 is the TCP server rule; the mDNS rule is not looked at here.
    EXPECT_EQ((*open)[0], c.open) << c.line;
  }
}

TEST_F(FirewallTest, UfwThatShowsItsRulesToRootOnlyIsJudgedByItsConfiguration) {
  InstallUfw({kNeedsRoot});
  // The status command fails with exit code 1, so the ENABLED line decides: "no" means no rule is
  // needed and nobody is asked.
  runner_.files["/etc/ufw/ufw.conf"] = "# comment\nENABLED=no\nLOGLEVEL=low\n";
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kUfwStatus});
  EXPECT_EQ(LogLines(), std::vector<std::string>{kNoRuleNeeded});

  runner_.ran.clear();
  // Same failing status, but now enabled, so both rules are added without knowing whether they
  // exist. The second look fails as well, hence the log says "are set" and not "are active".
  runner_.files["/etc/ufw/ufw.conf"] = "# comment\nENABLED=yes\nLOGLEVEL=low\n";
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAskingUnreadable, kUfwSet}));
}

TEST_F(FirewallTest, UnreadableUfwAsksOnceAndLaterStartsTrustTheRecord) {
  InstallUnreadableUfw();
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAskingUnreadable, kUfwSet}));
  EXPECT_EQ(testutil::ReadAll(RecordPath()), RecordText("ufw", 8765));
  struct stat st {};
  // The temporary string from RecordPath lives until the end of the whole expression, so its
  // pointer stays valid during the call.
  ASSERT_EQ(::stat(RecordPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  runner_.ran.clear();
  // Second start with the same port and the same directory: the status is still tried first, and
  // only when it fails does the record prevent another prompt.
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kUfwStatus});
  EXPECT_EQ(LogLines(), std::vector<std::string>{"ufw firewall: rules were added earlier (" + RecordPath() +
                                                 "); not asking again"});
}

TEST_F(FirewallTest, UnreadableUfwAsksAgainWhenNoRecordFitsTheseRules) {
  struct Case {
    const char* what;
    std::optional<std::string> record;  // nothing: no file
  };
  // A record counts only if tool and port both fit. The malformed one has its port as a string and
  // is treated like a missing record, not as an error.
  const Case cases[] = {
      {"no record", std::nullopt},
      {"another port", RecordText("ufw", 9000)},
      {"another tool", RecordText("firewalld", 8765)},
      {"malformed", "{\"tool\": \"ufw\", \"rules\": [{\"name\": \"TolvoDesktopLANServer\", \"port\": \"8765\"}]}"},
  };
  for (const Case& c : cases) {
    // Each case needs its own directory, because a run writes a fitting record that would keep the
    // next case from asking.
    testutil::TempDir config;
    if (c.record) testutil::WriteAll(config / kFirewallRecordFileName, *c.record);
    RecordingRunner runner;
    runner.installed.insert({"env", "pkexec", "ufw"});
    runner.Answer(kUfwStatus, {kNeedsRoot});
    runner.files["/etc/ufw/ufw.conf"] = "ENABLED=yes\n";
    ensureFirewallForTolvoServer(8765, runner, config.path());
    EXPECT_EQ(runner.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus})) << c.what;
    EXPECT_EQ(LogLines(), (std::vector<std::string>{kAskingUnreadable, kUfwSet})) << c.what;
    EXPECT_EQ(testutil::ReadAll(config / kFirewallRecordFileName), RecordText("ufw", 8765)) << c.what;
  }
}

TEST_F(FirewallTest, RulesTheFirewallShowsOverrideTheRecord) {
  // The record claims the rules were added, but the readable status shows them missing, so the
  // status wins and approval is requested again.
  testutil::WriteAll(RecordPath(), RecordText("ufw", 8765));
  InstallUfw({{0, kActiveNoRules, ""}, {0, kActiveBothRules, ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAsking, kUfwActive}));
}

TEST_F(FirewallTest, ReadableRulesAreNeverWrittenDown) {
  InstallUfw({{0, kActiveNoRules, ""}, {0, kActiveBothRules, ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  // A record is needed only where the rules cannot be read back; here the second status confirms
  // them directly.
  EXPECT_FALSE(base::FileExists(RecordPath()));
}

TEST_F(FirewallTest, DeclinedPromptLeavesNoRecordAndTheNextStartAsksAgain) {
  InstallUnreadableUfw();
  const CommandResult dismissed{126, "", "Error executing command as another user: Request dismissed\n"};
  // The first start gets the dismissal and the second start gets success, because the answers are
  // used up in order.
  runner_.Answer(kPkexecUfwTCP, {dismissed, {0, "", ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_FALSE(base::FileExists(RecordPath()));
  // Called only to empty the capture, so the comparison below sees the second start alone.
  LogLines();

  runner_.ran.clear();
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP, kPkexecUfwUDP, kUfwStatus}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{kAskingUnreadable, kUfwSet}));
  EXPECT_TRUE(base::FileExists(RecordPath()));
}

TEST_F(FirewallTest, FirewalldGetsTheMissingPortsAtRuntimeThenPermanently) {
  // ufw is installed but inactive, so detection has to go on to firewalld.
  runner_.installed.insert({"env", "pkexec", "ufw", "firewall-cmd"});
  runner_.Answer(kUfwStatus, {{0, "Status: inactive\n", ""}});
  runner_.Answer(kFirewalldState, {{0, "running\n", ""}});
  runner_.Answer(kQueryTCP, {kNo, kYes});
  runner_.Answer(kQueryUDP, {kNo, kYes});
  // Asked only in the first look, where the UDP port is closed. In the second look the port query
  // already says yes, so the service query is not repeated.
  runner_.Answer(kQueryMDNS, {kNo});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  // Both ports go into one command, so the runtime change and the permanent one take a single
  // pkexec call each.
  const Argv runtime{"/usr/bin/pkexec", "/usr/sbin/firewall-cmd", "--add-port=8765/tcp", "--add-port=5353/udp"};
  const Argv permanent{"/usr/bin/pkexec", "/usr/sbin/firewall-cmd", "--permanent", "--add-port=8765/tcp",
                       "--add-port=5353/udp"};
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kFirewalldState, kQueryTCP, kQueryUDP, kQueryMDNS, runtime,
                                            permanent, kQueryTCP, kQueryUDP}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "firewalld firewall: inbound rules \"TolvoDesktopLANServer\" and \"TolvoDesktopLANmDNS\" "
                            "are not both set. Requesting administrator approval…",
                            "firewalld firewall: rules \"TolvoDesktopLANServer\" and \"TolvoDesktopLANmDNS\" are active"}));
}

TEST_F(FirewallTest, FirewalldWithThePortAndTheMDNSServiceOpenIsLeftAlone) {
  runner_.installed.insert({"pkexec", "firewall-cmd"});
  runner_.Answer(kFirewalldState, {{0, "running\n", ""}});
  runner_.Answer(kQueryTCP, {kYes});
  // The port itself is closed, but the open mdns service counts as the UDP rule, so nothing is
  // added.
  runner_.Answer(kQueryUDP, {kNo});
  runner_.Answer(kQueryMDNS, {kYes});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kFirewalldState, kQueryTCP, kQueryUDP, kQueryMDNS}));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FirewallTest, FirewalldThatIsNotRunningNeedsNoRule) {
  runner_.installed.insert({"firewall-cmd"});
  // Any tool that is installed but not running ends in the same message as no firewall at all.
  runner_.Answer(kFirewalldState, {{252, "not running\n", ""}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kFirewalldState});
  EXPECT_EQ(LogLines(), std::vector<std::string>{kNoRuleNeeded});
}

TEST_F(FirewallTest, DeclinedPkexecPromptStopsAndIsLogged) {
  InstallUfw({{0, kActiveNoRules, ""}});
  runner_.Answer(kPkexecUfwTCP, {{126, "", "Error executing command as another user: Request dismissed\n"}});
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  // After the refused TCP rule, neither the UDP rule nor the second status is attempted, which
  // spares the user another prompt.
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, kPkexecUfwTCP}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            kAsking,
                            "ufw firewall: elevated rule setup failed or was cancelled: exit status 126: Error "
                            "executing command as another user: Request dismissed"}));
}

TEST_F(FirewallTest, WithoutPkexecNothingIsChanged) {
  InstallUfw({{0, kActiveNoRules, ""}});
  // The request is logged before pkexec is looked up, so both lines appear although no elevated
  // command runs.
  runner_.installed.erase("pkexec");
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  EXPECT_EQ(runner_.ran, std::vector<Argv>{kUfwStatus});
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            kAsking, "ufw firewall: elevated rule setup failed or was cancelled: pkexec not found"}));
}

TEST_F(FirewallTest, AsRootTheRulesGoInDirectly) {
  InstallUfw({{0, kActiveNoRules, ""}});
  runner_.root = true;
  ensureFirewallForTolvoServer(8765, runner_, config_.path());
  // Skipping the first element leaves the plain ufw command. As root there is no approval message
  // and no second status, so the log holds the "are set" line alone.
  EXPECT_EQ(runner_.ran, (std::vector<Argv>{kUfwStatus, Argv(kPkexecUfwTCP.begin() + 1, kPkexecUfwTCP.end()),
                                            Argv(kPkexecUfwUDP.begin() + 1, kPkexecUfwUDP.end())}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{kUfwSet});
}

TEST_F(FirewallTest, PortOutsideTheValidRangeMakesNoRule) {
  InstallUfw({{0, kActiveNoRules, ""}});
  // Valid ports run from 1 to 65535. These values lie just outside or below zero, and the call
  // returns before running or logging anything.
  for (int port : {0, -1, 65536}) ensureFirewallForTolvoServer(port, runner_, config_.path());
  EXPECT_TRUE(runner_.ran.empty());
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace tolvo::firewall
