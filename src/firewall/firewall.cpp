// The firewall step of the server's start: find the active firewall, leave it alone when
// both ports are open, else add what is missing with the user's approval. Every outcome is
// one log line; nothing here can stop the server from starting.
//
// ufw shows its rules to root only, so for a normal user it can never tell whether the rules
// are there. Rather than ask at every start, an approved change made without seeing the rules
// is written down in the configuration folder, and the next start that again cannot see them
// takes that record at its word. Whenever the rules can be seen, they decide.
#include "firewall/firewall.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace tolvo::firewall {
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

// After an approved change, looks again; a tool that cannot show its rules is taken at its
// word. Returns whether the rules count as set.
bool ConfirmAfterApproval(FirewallTool& tool, const std::vector<FirewallRule>& rules, int port) {
  auto open = tool.Query(rules);
  if (!open) {
    LogRulesSet(tool.Name(), port);
    return true;
  }
  if (AllOpen(*open)) {
    base::Logf("{} firewall: rules {} and {} are active", tool.Name(), base::Quote(kFirewallServerRule),
               base::Quote(kFirewallMDNSRule));
    return true;
  }
  base::Logf("{} firewall: rules still missing after the approval step", tool.Name());
  return false;
}

// Asks for approval and adds what is missing; returns whether the rules count as set.
bool AddWithApproval(FirewallTool& tool, const std::vector<FirewallRule>& rules,
                     const base::Result<std::vector<bool>>& open, int port) {
  AnnounceApproval(tool, open);
  if (auto st = tool.Add(RulesToAdd(rules, open)); !st) {
    base::Logf("{} firewall: elevated rule setup failed or was cancelled: {}", tool.Name(), st.error());
    return false;
  }
  return ConfirmAfterApproval(tool, rules, port);
}

// ---- the record of an approved change

// What a record says: the tool the rules went into and the rules themselves.
struct Record {
  std::string tool;
  std::vector<FirewallRule> rules;
};

std::string RecordPath(const std::string& configDir) { return base::JoinPath(configDir, kFirewallRecordFileName); }

std::string RecordText(const std::string& tool, const std::vector<FirewallRule>& rules) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& rule : rules) {
    base::OrderedJson item = base::OrderedJson::object();
    item["name"] = rule.name;
    item["protocol"] = rule.protocol;
    item["port"] = rule.port;
    list.push_back(std::move(item));
  }
  base::OrderedJson doc = base::OrderedJson::object();
  doc["tool"] = tool;
  doc["rules"] = std::move(list);
  return base::MarshalIndent(doc);
}

std::optional<FirewallRule> DecodeRule(const base::OrderedJson& item) {
  if (!item.is_object()) return std::nullopt;
  FirewallRule rule;
  base::ObjectDecoder d(item, "app.firewallRule");
  d.Field("name", rule.name);
  d.Field("protocol", rule.protocol);
  d.Field("port", rule.port);
  if (!d.status()) return std::nullopt;
  return rule;
}

// The record at path; nothing when it is missing or malformed in any way, since a record
// we cannot read is no reason to skip asking.
std::optional<Record> ReadRecord(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Record record;
  base::ObjectDecoder d(*doc, "app.firewallRecord");
  d.Field("tool", record.tool);
  const base::OrderedJson* list = d.Raw("rules");
  if (!d.status() || list == nullptr || !list->is_array()) return std::nullopt;
  for (const auto& item : *list) {
    auto rule = DecodeRule(item);
    if (!rule) return std::nullopt;
    record.rules.push_back(std::move(*rule));
  }
  return record;
}

// Whether the record at path is for this tool and exactly these rules; one left by another
// port or another firewall says nothing about the present one.
bool RecordCovers(const std::string& path, const std::string& tool, const std::vector<FirewallRule>& rules) {
  auto record = ReadRecord(path);
  return record && record->tool == tool && record->rules == rules;
}

// Writes the record; on failure the next start simply asks again.
void Remember(const std::string& configDir, const std::string& tool, const std::vector<FirewallRule>& rules) {
  base::Status st = base::MkdirAll(configDir, base::kDirMode);
  if (st) st = base::WriteFileAtomic(RecordPath(configDir), RecordText(tool, rules), base::kFileMode);
  if (!st) base::Logf("{} firewall: could not record the added rules: {}", tool, st.error());
}

}  // namespace

std::vector<FirewallRule> TolvoFirewallRules(int port) {
  return {{kFirewallServerRule, "tcp", port}, {kFirewallMDNSRule, "udp", kMDNSPort}};
}

void ensureFirewallForTolvoServer(int port, CommandRunner& runner, const std::string& configDir) {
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
  const std::string record = RecordPath(configDir);
  if (!open && RecordCovers(record, tool->Name(), rules)) {
    base::Logf("{} firewall: rules were added earlier ({}); not asking again", tool->Name(), record);
    return;
  }
  if (AddWithApproval(*tool, rules, open, port) && !open) Remember(configDir, tool->Name(), rules);
}

void ensureFirewallForTolvoServer(int port, const std::string& configDir) {
  auto runner = SystemCommandRunner();
  ensureFirewallForTolvoServer(port, *runner, configDir);
}

}  // namespace tolvo::firewall
