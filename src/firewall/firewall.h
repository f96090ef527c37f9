// The firewall package: the inbound rules that let phones on the local network reach the
// server (TCP) and its multicast DNS answers (UDP 5353). On Linux the rules go into ufw or
// firewalld, whichever is active, and only ever with the user's approval through pkexec's
// own prompt. The server's start-up does not know this package: main hands it the step.
//
// Ownership: the caller owns the CommandRunner; a FirewallTool borrows it and must not
// outlive it. The package keeps no state of its own apart from the small record of an
// approved change in the configuration folder.
// Concurrency: a runner, and the tools made over it, are used by one thread at a time.
// TolvoFirewallRules may be called from any thread. ensureFirewallForTolvoServer blocks the
// calling thread (the product calls it once, before the server listens); calls over separate
// runners and configuration folders may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tolvo::firewall {

// The two inbound allow rules, by the names they carry as ufw comments.
inline constexpr const char* kFirewallServerRule = "TolvoDesktopLANServer";
inline constexpr const char* kFirewallMDNSRule = "TolvoDesktopLANmDNS";
// The multicast DNS port the second rule opens.
inline constexpr int kMDNSPort = 5353;
// The record, in the configuration folder, of rules added with approval while the firewall
// would not show them (ufw to non-root users), so later starts need not ask again.
inline constexpr const char* kFirewallRecordFileName = "firewall_rules.json";

// One inbound allow rule: its name, "tcp" or "udp", and the local port.
struct FirewallRule {
  std::string name;
  std::string protocol;
  int port = 0;

  bool operator==(const FirewallRule&) const = default;
};

// The server rule for port and the multicast DNS rule, in this order.
std::vector<FirewallRule> TolvoFirewallRules(int port);

// What a finished command gave back.
struct CommandResult {
  int exitCode = -1;  // -1 when a signal or the time limit ended it
  std::string out;
  std::string err;
};

// The operating-system facts and commands the firewall step needs, so tests can record the
// commands instead of running them. Commands run from a fixed argument vector, never a shell.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The full path of the program name, or "" when it is not installed.
  virtual std::string LookPath(const std::string& name) const = 0;
  // Runs argv and waits for it, at most timeout (zero: no limit); an error only when it
  // could not be started.
  virtual base::Result<CommandResult> Run(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout) = 0;
  // The content of a small system file.
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
  // Whether this process may change the firewall itself (it runs as root).
  virtual bool Privileged() const = 0;
};

// The runner over the real system: platform::RunProcess, $PATH plus the sbin folders.
std::unique_ptr<CommandRunner> SystemCommandRunner();

// An active firewall that the rules go into.
class FirewallTool {
 public:
  virtual ~FirewallTool() = default;
  // "ufw" or "firewalld", the prefix of the log lines.
  virtual std::string Name() const = 0;
  // For each rule, whether its port is open for inbound traffic; an error when the tool
  // cannot tell (ufw shows its rules to root only).
  virtual base::Result<std::vector<bool>> Query(const std::vector<FirewallRule>& rules) = 0;
  // Adds the rules, through pkexec unless the runner is privileged; stops at the first
  // command that fails (a declined prompt included) and returns its failure.
  virtual base::Status Add(const std::vector<FirewallRule>& rules) = 0;
};

// The active firewall: ufw when installed and active, else firewalld when running, else
// nullptr. The runner must outlive the tool.
std::unique_ptr<FirewallTool> DetectFirewall(CommandRunner& runner);

// Makes sure both rules are in the active firewall, asking the user for approval when they
// are not; called before the server listens. When the firewall cannot show its rules, a
// record in configDir of an earlier approved change for this tool and these rules stands in
// for them; rules the firewall does show always decide. Only logs, never fails; a port
// outside 1 to 65535 does nothing.
void ensureFirewallForTolvoServer(int port, CommandRunner& runner, const std::string& configDir);
// The same over the real system.
void ensureFirewallForTolvoServer(int port, const std::string& configDir = config::DefaultConfigDir());

}  // namespace tolvo::firewall
