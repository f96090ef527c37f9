// The local server's router, with the path rules that the routes and the phone rely on:
// a pattern ending in "/" takes its whole subtree and the longest pattern wins; a request
// for such a pattern without its final "/" is redirected there (301, query kept); a path
// that is not clean ("//", ".", "..") is redirected to its clean form (301); "/" takes what
// nothing else takes. Patterns carry no method: every handler checks its own.
//
// Routes are added before serving; ServeHTTP may then run on any number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.h"

namespace tolvo::app::server {

struct RouteOptions {
  // The route is used only by the desktop UI and changes state: a request with a foreign
  // Origin gets 403 before the handler runs.
  bool uiOnlyStateChange = false;
};

class Router {
 public:
  // Registers pattern (it begins with "/"); a second registration of a pattern replaces it.
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  // Routes one request: redirects, the UI-only check, then the handler; 404 "404 page not
  // found" when no pattern matches (never once "/" is registered).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The pattern that serves a clean path, or "" when none does.
  std::string Match(std::string_view path) const;

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  const Route* Find(std::string_view path, std::string* pattern) const;
  bool ShouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
};

// The path as the router matches it: "/" for "", a leading "/" added, base::CleanPath, and a final
// "/" kept when the path had one.
std::string CleanRequestPath(std::string_view p);

// A handler that runs the shared router.
Handler RouterHandler(std::shared_ptr<const Router> router);

}  // namespace tolvo::app::server
