/*
 * Judges a request by its Host and Origin headers and writes the refusal itself when it fails. The
 * Host verdict is worked out during the refusal call, whereas the Origin refusal only reads a flag
 * already stored in the request, so that flag must be set when the request is made. After a
 * refusal the answer is complete and the caller must write nothing more.
 */
#include "app/server/guard.h"

#include <algorithm>

#include <arpa/inet.h>

#include "base/strings.h"

namespace tolvo::app::server {

namespace {

// An empty text passes too, so "localhost:" is treated like "localhost".
bool IsPort(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIPv4Literal(std::string_view s) {
  in_addr a{};
  return !s.empty() && s.size() < 16 && inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool IsIPv6Literal(std::string_view s) {
  size_t zone = s.find('%');  // "fe80::1%eth0": a link-local literal with its zone
  if (zone != std::string_view::npos) s = s.substr(0, zone);
  in6_addr a{};
  return !s.empty() && s.size() < 46 && inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

}  // namespace

bool HostAllowed(std::string_view host, std::string_view machineName) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    // After the bracket only nothing or a colon with digits may follow, so "[::1]x" is refused.
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    return IsIPv6Literal(host.substr(1, close - 1));
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;  // also refuses an unbracketed IPv6
    host = host.substr(0, colon);
  }
  if (IsIPv4Literal(host)) return true;
  if (host.empty()) return false;
  if (base::EqualFold(host, "localhost")) return true;
  // Without this test an empty machine name would let the bare host ".local" through the suffix
  // comparison below.
  if (machineName.empty()) return false;
  if (base::EqualFold(host, machineName)) return true;
  // The 6 is the length of ".local": "mypc.local" has 4 + 6 characters. The size test comes first,
  // so both cuts stay inside host.
  return host.size() == machineName.size() + 6 && base::EqualFold(host.substr(0, machineName.size()), machineName) &&
         base::EqualFold(host.substr(machineName.size()), ".local");
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& uiOrigins) {
  return std::any_of(uiOrigins.begin(), uiOrigins.end(), [&](const std::string& o) { return base::EqualFold(o, origin); });
}

bool IsForeignOrigin(const Headers& headers, const std::vector<std::string>& uiOrigins) {
  // Get gives "" for a missing header as well, so Has must decide first; an Origin that is present
  // but empty is foreign unless the list holds "".
  return headers.Has("Origin") && !OriginAllowed(headers.Get("Origin"), uiOrigins);
}

bool RefuseForeignHost(ResponseWriter& w, const Request& r, std::string_view machineName) {
  if (HostAllowed(r.host(), machineName)) return false;
  Error(w, "Host not allowed", 403);
  return true;
}

bool RefuseForeignOrigin(ResponseWriter& w, const Request& r) {
  if (!r.foreignOrigin()) return false;
  Error(w, "Origin not allowed", 403);
  return true;
}

}  // namespace tolvo::app::server
