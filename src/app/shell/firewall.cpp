// The firewall step of the server's start: find the active firewall, leave it alone when
// both ports are open, else add what is missing with the user's approval. Every outcome is
// one log line; nothing here can stop the server from starting.
#include "app/shell/firewall.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/log.h"

namespace tolvo::app {
namespace {

bool AllOpen(const std::vector<bool>& open) {
  return std::all_of(open.begin(), open.end(), [](bool o) { return o; });
}

// The rules to add: the ones known to be missing, or all when the tool cannot tell.
std::vector<FirewallRule> RulesToAdd(const std::vector<FirewallRule>& rules,
                                     const base::Result<std::vector<bool>>& open) {
  if (!open) return rules;
  std::vector<FirewallRule> missing;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!(*open)[i]) missing.push_back(rules[i]);
  }
  return missing;
}

void LogRulesSet(const std::string& tool, int port) {
  base::Logf("{} firewall: inbound rules {} and {} are set (TCP {}, UDP {})", tool,
             base::Quote(kFirewallServerRule), base::Quote(kFirewallMDNSRule), port, kMDNSPort);
}

// As root the rules go in directly; there is nobody to ask.
void AddDirectly(FirewallTool& tool, const std::vector<FirewallRule>& add, int port) {
  if (auto st = tool.Add(add); !st) {
    base::Logf("{} firewall: rule setup failed: {}", tool.Name(), st.error());
    return;
  }
  LogRulesSet(tool.Name(), port);
}

void AnnounceApproval(FirewallTool& tool, const base::Result<std::vector<bool>>& open) {
  if (!open) {
    base::Logf("{} firewall: could not read the rules without elevation ({}). Requesting administrator approval…",
               tool.Name(), open.error());
    return;
  }
  base::Logf("{} firewall: inbound rules {} and {} are not both set. Requesting administrator approval…",
             tool.Name(), base::Quote(kFirewallServerRule), base::Quote(kFirewallMDNSRule));
}

// After an approved change, looks again; a tool that cannot show its rules is taken at its word.
void ConfirmAfterApproval(FirewallTool& tool, const std::vector<FirewallRule>& rules, int port) {
  auto open = tool.Query(rules);
  if (!open) {
    LogRulesSet(tool.Name(), port);
  } else if (AllOpen(*open)) {
    base::Logf("{} firewall: rules {} and {} are active", tool.Name(), base::Quote(kFirewallServerRule),
               base::Quote(kFirewallMDNSRule));
  } else {
    base::Logf("{} firewall: rules still missing after the approval step", tool.Name());
  }
}

void AddWithApproval(FirewallTool& tool, const std::vector<FirewallRule>& rules,
                     const base::Result<std::vector<bool>>& open, int port) {
  AnnounceApproval(tool, open);
  if (auto st = tool.Add(RulesToAdd(rules, open)); !st) {
    base::Logf("{} firewall: elevated rule setup failed or was cancelled: {}", tool.Name(), st.error());
    return;
  }
  ConfirmAfterApproval(tool, rules, port);
}

}  // namespace

std::vector<FirewallRule> TolvoFirewallRules(int port) {
  return {{kFirewallServerRule, "tcp", port}, {kFirewallMDNSRule, "udp", kMDNSPort}};
}

void ensureFirewallForTolvoServer(int port, CommandRunner& runner) {
  if (port < 1 || port > 65535) return;
  auto tool = DetectFirewall(runner);
  if (!tool) {
    base::LogPrint("Firewall: neither ufw nor firewalld is active; no inbound rule is needed");
    return;
  }
  const auto rules = TolvoFirewallRules(port);
  auto open = tool->Query(rules);
  if (open && AllOpen(*open)) return;
  if (runner.Privileged()) {
    AddDirectly(*tool, RulesToAdd(rules, open), port);
    return;
  }
  AddWithApproval(*tool, rules, open, port);
}

void ensureFirewallForTolvoServer(int port) {
  auto runner = SystemCommandRunner();
  ensureFirewallForTolvoServer(port, *runner);
}

}  // namespace tolvo::app
