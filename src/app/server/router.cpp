/*
 * Maps a request path to a handler, or to a redirect when another spelling of the path is the
 * right one. Handle fills two structures: exact_ owns the routes, and subtrees_ repeats the
 * patterns ending in "/" for the prefix search. ServeHTTP cleans the path, settles redirects, asks
 * Find only for a path that needs none, and applies the origin check last.
 */
#include "app/server/router.h"

#include <algorithm>

#include "app/server/guard.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::server {

namespace {

// The redirect target: the escaped path and the query as sent.
std::string RedirectURL(std::string_view path, const std::string& rawQuery) {
  std::string url = EscapePath(path);
  if (!rawQuery.empty()) url += "?" + rawQuery;
  return url;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = base::CleanPath(withRoot);
  if (withRoot.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  // The exact_ check keeps a re-registered pattern from entering subtrees_ twice; back() needs a
  // non-empty pattern.
  if (pattern.back() == '/' && !exact_.contains(pattern)) {
    subtrees_.push_back(pattern);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  exact_[std::move(pattern)] = Route{std::move(handler), options};
}

const Router::Route* Router::Find(std::string_view path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  // Longest first, so with "/a/" and "/a/b/" registered the path "/a/b/c" goes to "/a/b/".
  for (const std::string& p : subtrees_) {
    if (base::HasPrefix(path, p)) {
      if (pattern) *pattern = p;
      // Handle stores each subtree pattern in exact_ too, so this find succeeds.
      return &exact_.find(p)->second;
    }
  }
  return nullptr;
}

bool Router::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || exact_.contains(path)) return false;
  return exact_.contains(std::string(path) + "/");
}

std::string Router::Match(std::string_view path) const {
  std::string pattern;
  Find(path, &pattern);
  return pattern;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target() == "*") {
    if (r.proto() != "HTTP/1.0") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string path = CleanRequestPath(r.path());
  // Asked before the comparison with the raw path, so that "//a" with only "/a/" registered
  // reaches "/a/" in one redirect, not two.
  if (ShouldRedirectToSlash(path)) {
    Redirect(w, r, RedirectURL(path + "/", r.rawQuery()), 301);
    return;
  }
  if (path != r.path()) {
    Redirect(w, r, RedirectURL(path, r.rawQuery()), 301);
    return;
  }
  const Route* route = Find(path, nullptr);
  if (!route) {
    Error(w, "404 page not found", 404);
    return;
  }
  if (route->options.uiOnlyStateChange && RefuseForeignOrigin(w, r)) return;
  route->handler(w, r);
}

Handler RouterHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace tolvo::app::server
