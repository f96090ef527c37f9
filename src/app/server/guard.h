// The server's guard against being driven by web pages: the Host check that defeats DNS
// rebinding (every request) and the Origin check of the routes that only the desktop UI
// uses to change state. The server listens on every interface without authentication, as
// the phone protocol needs; these two checks are what keeps a browser tab out.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.h"

namespace tolvo::app::server {

// True when host (a Host header, with or without ":port") names this machine the way no
// foreign web page can: an IPv4 literal, a bracketed IPv6 literal, "localhost", the machine's
// host name, or that name plus ".local" (names compared ASCII case-insensitively).
bool HostAllowed(std::string_view host, std::string_view machineName);

// True when origin (an Origin header's value) is one of the desktop UI's own origins,
// compared ASCII case-insensitively.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& uiOrigins);

// True when the request carries an Origin header that is not one of uiOrigins; requests
// without one (the phone) are never foreign.
bool IsForeignOrigin(const Headers& headers, const std::vector<std::string>& uiOrigins);

// Answers 403 "Host not allowed" and returns true when the request's Host is refused.
bool RefuseForeignHost(ResponseWriter& w, const Request& r, std::string_view machineName);

// Answers 403 "Origin not allowed" and returns true when the request is foreign
// (Request::foreignOrigin); the router calls it for UI-only state-changing routes.
bool RefuseForeignOrigin(ResponseWriter& w, const Request& r);

}  // namespace tolvo::app::server
