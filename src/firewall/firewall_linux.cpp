// ufw and firewalld: how each tells whether it is active and whether a port is open, and the
// fixed command lines that add the rules. Changes run through pkexec, which shows its own
// prompt; a process that already runs as root changes the firewall directly.
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "firewall/firewall.h"
#include "platform/platform.h"

namespace tolvo::firewall {
namespace {

using namespace std::chrono_literals;

// Queries answer at once; one that hangs (a firewall daemon stuck on D-Bus) must not hold
// up the server's start for long. Commands behind a prompt wait for the user instead.
constexpr std::chrono::milliseconds kQueryTimeout = 30s;
constexpr std::chrono::milliseconds kNoLimit = 0ms;

constexpr const char* kUfwConf = "/etc/ufw/ufw.conf";

// ---- the real system

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Firewall tools live in sbin, which a user's $PATH often leaves out.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("PATH")) dirs = base::Split(env, ":");
  for (const char* sbin : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.emplace_back(sbin);
  return dirs;
}

class SystemRunner final : public CommandRunner {
 public:
  std::string LookPath(const std::string& name) const override {
    for (const auto& dir : SearchFolders()) {
      if (dir.empty()) continue;  // never the current folder
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    return "";
  }

  base::Result<CommandResult> Run(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) override {
    platform::ProcessOptions opts;
    opts.timeout = timeout;
    opts.captureStdout = true;
    opts.stdoutLimit = 1024 * 1024;
    auto r = platform::RunProcess(argv, opts);
    if (!r) return base::Fail(r.error());
    return CommandResult{r->exitCode, std::move(r->out), std::move(r->err)};
  }

  base::Result<std::string> ReadFile(const std::string& path) const override { return base::ReadFile(path); }

  bool Privileged() const override { return ::geteuid() == 0; }
};

// ---- running commands

// A failed command as one text: its exit status and what it said on standard error.
base::Error ExitFailure(const CommandResult& r) {
  std::string text = r.exitCode < 0 ? "did not finish" : "exit status " + std::to_string(r.exitCode);
  std::string said = base::TrimSpace(r.err);
  if (!said.empty()) text += ": " + said;
  return base::Error(std::move(text));
}

base::Status RunChecked(CommandRunner& runner, const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout) {
  auto r = runner.Run(argv, timeout);
  if (!r) return base::Fail(r.error());
  if (r->exitCode != 0) return base::Fail(ExitFailure(*r));
  return {};
}

// argv as a change of the firewall runs it: through pkexec unless we are root already.
base::Result<std::vector<std::string>> Elevated(CommandRunner& runner, std::vector<std::string> argv) {
  if (runner.Privileged()) return argv;
  std::string pkexec = runner.LookPath("pkexec");
  if (pkexec.empty()) return base::Fail("pkexec not found");
  argv.insert(argv.begin(), pkexec);
  return argv;
}

base::Status RunElevated(CommandRunner& runner, std::vector<std::string> argv) {
  auto elevated = Elevated(runner, std::move(argv));
  if (!elevated) return base::Fail(elevated.error());
  return RunChecked(runner, *elevated, kNoLimit);
}

std::string PortSpec(const FirewallRule& rule) { return std::to_string(rule.port) + "/" + rule.protocol; }

// ---- ufw

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether a "To" token of `ufw status` ("8765/tcp", "8765", "8000:9000/tcp", "80,443/tcp")
// covers the rule's port and protocol.
bool UfwSpecCovers(std::string_view token, const FirewallRule& rule) {
  auto slash = token.find('/');
  std::string_view ports = token.substr(0, slash);
  if (slash != std::string_view::npos && token.substr(slash + 1) != rule.protocol) return false;
  for (const auto& part : base::Split(ports, ",")) {
    auto colon = part.find(':');
    auto lo = ParsePort(std::string_view(part).substr(0, colon));
    auto hi = colon == std::string::npos ? lo : ParsePort(std::string_view(part).substr(colon + 1));
    if (lo && hi && *lo <= rule.port && rule.port <= *hi) return true;
  }
  return false;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  for (auto& f : base::Split(line, " ")) {
    std::string t = base::TrimSpace(f);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Whether a line of `ufw status` lets the rule's port in: an ALLOW (or ALLOW IN) whose
// "To" column covers the port.
bool UfwLineAllows(std::string_view line, const FirewallRule& rule) {
  auto f = Fields(line);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != "ALLOW") continue;
    if (i + 1 < f.size() && (f[i + 1] == "OUT" || f[i + 1] == "FWD")) return false;
    for (size_t j = 0; j < i; ++j) {
      if (UfwSpecCovers(f[j], rule)) return true;
    }
    return false;
  }
  return false;
}

bool UfwAllows(const std::string& status, const FirewallRule& rule) {
  for (const auto& line : base::Split(status, "\n")) {
    if (UfwLineAllows(line, rule)) return true;
  }
  return false;
}

bool HasLine(const std::string& text, std::string_view wanted) {
  for (const auto& line : base::Split(text, "\n")) {
    if (base::TrimSpace(line) == wanted) return true;
  }
  return false;
}

// `ufw status` in the C locale, so that its words are the ones we look for. ufw answers
// root only; anyone else gets its error back.
base::Result<std::string> UfwStatus(CommandRunner& runner, const std::string& ufw) {
  std::vector<std::string> argv{ufw, "status"};
  if (std::string env = runner.LookPath("env"); !env.empty()) {
    argv = {env, "LC_ALL=C", "LANGUAGE=C", ufw, "status"};
  }
  auto r = runner.Run(argv, kQueryTimeout);
  if (!r) return base::Fail(r.error());
  if (r->exitCode != 0) return base::Fail(ExitFailure(*r));
  return std::move(r->out);
}

class UfwTool final : public FirewallTool {
 public:
  // status: what `ufw status` showed during detection, or why it showed nothing.
  UfwTool(CommandRunner& runner, std::string ufw, base::Result<std::string> status)
      : runner_(runner), ufw_(std::move(ufw)), status_(std::move(status)) {}

  std::string Name() const override { return "ufw"; }

  base::Result<std::vector<bool>> Query(const std::vector<FirewallRule>& rules) override {
    auto status = detected_ ? std::move(status_) : UfwStatus(runner_, ufw_);
    detected_ = false;
    if (!status) return base::Fail(status.error());
    std::vector<bool> open;
    for (const auto& rule : rules) open.push_back(UfwAllows(*status, rule));
    return open;
  }

  // One command per rule: ufw takes a single port and protocol per rule, and an existing
  // rule is skipped rather than doubled.
  base::Status Add(const std::vector<FirewallRule>& rules) override {
    for (const auto& rule : rules) {
      if (auto st = RunElevated(runner_, {ufw_, "allow", "in", PortSpec(rule), "comment", rule.name}); !st) {
        return st;
      }
    }
    return {};
  }

 private:
  CommandRunner& runner_;
  const std::string ufw_;
  base::Result<std::string> status_;
  bool detected_ = true;
};

// ufw is active when its status says so; when the status is for root only, its
// configuration says whether it is switched on.
std::unique_ptr<FirewallTool> DetectUfw(CommandRunner& runner) {
  std::string ufw = runner.LookPath("ufw");
  if (ufw.empty()) return nullptr;
  auto status = UfwStatus(runner, ufw);
  if (status) {
    if (!HasLine(*status, "Status: active")) return nullptr;
    return std::make_unique<UfwTool>(runner, ufw, std::move(status));
  }
  auto conf = runner.ReadFile(kUfwConf);
  if (!conf || !HasLine(*conf, "ENABLED=yes")) return nullptr;
  return std::make_unique<UfwTool>(runner, ufw, base::Fail(status.error()));
}

// ---- firewalld

class FirewalldTool final : public FirewallTool {
 public:
  FirewalldTool(CommandRunner& runner, std::string cmd) : runner_(runner), cmd_(std::move(cmd)) {}

  std::string Name() const override { return "firewalld"; }

  // The default zone's ports; 5353/udp is also open through firewalld's own "mdns" service.
  base::Result<std::vector<bool>> Query(const std::vector<FirewallRule>& rules) override {
    std::vector<bool> open;
    for (const auto& rule : rules) {
      auto yes = Ask("--query-port=" + PortSpec(rule));
      if (yes && !*yes && rule.protocol == "udp" && rule.port == kMDNSPort) yes = Ask("--query-service=mdns");
      if (!yes) return base::Fail(yes.error());
      open.push_back(*yes);
    }
    return open;
  }

  // firewalld keeps no description on a port. The running firewall takes the ports first
  // so phones get in at once, then the stored configuration so they still do after a reboot.
  base::Status Add(const std::vector<FirewallRule>& rules) override {
    std::vector<std::string> runtime{cmd_};
    for (const auto& rule : rules) runtime.push_back("--add-port=" + PortSpec(rule));
    std::vector<std::string> permanent = runtime;
    permanent.insert(permanent.begin() + 1, "--permanent");
    if (auto st = RunElevated(runner_, runtime); !st) return st;
    return RunElevated(runner_, permanent);
  }

 private:
  // A query option: exit 0 is yes, 1 is no, anything else an error.
  base::Result<bool> Ask(const std::string& option) {
    auto r = runner_.Run({cmd_, option}, kQueryTimeout);
    if (!r) return base::Fail(r.error());
    if (r->exitCode == 0 || r->exitCode == 1) return r->exitCode == 0;
    return base::Fail(ExitFailure(*r));
  }

  CommandRunner& runner_;
  const std::string cmd_;
};

std::unique_ptr<FirewallTool> DetectFirewalld(CommandRunner& runner) {
  std::string cmd = runner.LookPath("firewall-cmd");
  if (cmd.empty()) return nullptr;
  auto r = runner.Run({cmd, "--state"}, kQueryTimeout);
  if (!r || r->exitCode != 0) return nullptr;
  return std::make_unique<FirewalldTool>(runner, cmd);
}

}  // namespace

std::unique_ptr<CommandRunner> SystemCommandRunner() { return std::make_unique<SystemRunner>(); }

std::unique_ptr<FirewallTool> DetectFirewall(CommandRunner& runner) {
  if (auto ufw = DetectUfw(runner)) return ufw;
  return DetectFirewalld(runner);
}

}  // namespace tolvo::firewall
