/*
 * Sends requests through a router and checks which pattern answers, where a redirect points and
 * when a request is refused. The shared table's handlers write back the pattern they were
 * registered under, so the response body alone tells which route was chosen. Everything runs
 * against a recording writer without a socket, and the last case calls the path cleaning directly.
 */
#include "app/server/router.h"

#include <gtest/gtest.h>

#include "app/server/test_server.h"

namespace tolvo::app::server {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

// A router shaped like the server's table: the root, exact routes, subtrees that share
// prefixes, and one UI-only route. Each handler writes its own name.
Router TableRouter() {
  Router r;
  for (std::string p : {"/", "/health", "/devices", "/thumbnail/", "/api/", "/api/faces/cluster/",
                        "/api/faces/clusters", "/resync", "/resync/stop"}) {
    // The pattern is captured by value because the loop variable is gone by the time a handler
    // runs.
    r.Handle(p, [p](ResponseWriter& w, Request&) { w.Write("handler " + p); });
  }
  r.Handle("/devices/drop", [](ResponseWriter& w, Request&) { w.Write("handler /devices/drop"); },
           RouteOptions{.uiOnlyStateChange = true});
  return r;
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string handlerOrLocation;  // the handler's pattern, or the Location of a redirect
};

TEST(RouterTest, PathRulesTable) {
  Router router = TableRouter();
  // Matching ignores the query, but a redirect carries it along. Cleaning drops "." and lets ".."
  // cancel the segment before it, so "/thumbnail/./dev/../a.jpg" becomes "/thumbnail/a.jpg". It
  // works on the decoded path and the Location is encoded again: "/a%20b/../c d" cleans to "/c d"
  // and is sent as "/c%20d".
  const Case cases[] = {
      {"GET", "/health", 200, "/health"},
      {"GET", "/health?device=a", 200, "/health"},
      {"GET", "/thumbnail/dev/a.jpg", 200, "/thumbnail/"},
      {"GET", "/thumbnail/", 200, "/thumbnail/"},
      {"GET", "/api/faces/cluster/7", 200, "/api/faces/cluster/"},  // the longest subtree wins
      {"GET", "/api/faces/clusters", 200, "/api/faces/clusters"},   // an exact pattern beats a subtree
      {"GET", "/api/models", 200, "/api/"},
      {"GET", "/resync/stop", 200, "/resync/stop"},
      {"GET", "/devices/", 200, "/"},  // no "/devices/" pattern: the root takes it
      {"GET", "/nothing/here", 200, "/"},
      {"GET", "/thumbnail", 301, "/thumbnail/"},
      {"POST", "/thumbnail?device=a&x=1", 301, "/thumbnail/?device=a&x=1"},
      {"GET", "/api/faces/cluster", 301, "/api/faces/cluster/"},
      {"GET", "//health", 301, "/health"},
      {"GET", "/a/../health?x=1", 301, "/health?x=1"},
      {"GET", "/thumbnail/./dev/../a.jpg", 301, "/thumbnail/a.jpg"},
      {"GET", "/thumbnail//", 301, "/thumbnail/"},
      {"GET", "/x/y/../z/", 301, "/x/z/"},  // a final slash survives cleaning
      {"GET", "//thumbnail", 301, "/thumbnail/"},  // cleaned and slashed in one redirect
      {"GET", "/a%20b/../c d", 301, "/c%20d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w;
    Request req = MakeRequest(c.method, c.target);
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.status, c.status);
    // A row with 301 is checked by Location, any other status by the body text "handler " plus the
    // pattern. A row for an error status would therefore need a branch of its own.
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Location"), c.handlerOrLocation);
    } else {
      EXPECT_EQ(w.body, "handler " + c.handlerOrLocation);
    }
  }
}

TEST(RouterTest, RedirectBodyOnlyForGet) {
  Router router = TableRouter();
  RecordingWriter get;
  Request getReq = MakeRequest("GET", "/thumbnail?a=1&b=2");
  router.ServeHTTP(get, getReq);
  // The target is escaped for HTML here, so the "&" of the query becomes "&amp;".
  EXPECT_EQ(get.body, "<a href=\"/thumbnail/?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  RecordingWriter post;
  Request postReq = MakeRequest("POST", "/thumbnail");
  router.ServeHTTP(post, postReq);
  EXPECT_EQ(post.body, "");
}

TEST(RouterTest, WithoutRootUnknownPathIs404) {
  Router router;
  router.Handle("/health", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  RecordingWriter w;
  Request req = MakeRequest("GET", "/other");
  router.ServeHTTP(w, req);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // Match returns the registered pattern, not the path, and an empty string when nothing fits.
  EXPECT_EQ(router.Match("/health"), "/health");
  EXPECT_EQ(router.Match("/other"), "");
}

TEST(RouterTest, UiOnlyRouteRefusesForeignOriginOnly) {
  Router router = TableRouter();
  auto serve = [&](bool foreign, const std::string& path) {
    // The request is built by hand because the refusal depends on foreignOrigin, which the method
    // and target given to MakeRequest don't express. The Origin header is set along with it so
    // that both tell the same story.
    RequestInit init;
    init.method = "POST";
    init.target = path;
    init.headers.Set("Host", "127.0.0.1:8765");
    if (foreign) init.headers.Set("Origin", "https://evil.example");
    init.foreignOrigin = foreign;
    Request req = std::move(Request::Make(std::move(init)).value());
    RecordingWriter w;
    router.ServeHTTP(w, req);
    return w;
  };
  RecordingWriter refused = serve(true, "/devices/drop?device=a");
  EXPECT_EQ(refused.status, 403);
  // The body holds the refusal alone, which shows that the route's handler did not run.
  EXPECT_EQ(refused.body, "Origin not allowed\n");
  EXPECT_EQ(serve(false, "/devices/drop?device=a").body, "handler /devices/drop");
  // Routes without the flag serve foreign origins (the CORS routes of the phone protocol).
  EXPECT_EQ(serve(true, "/health").body, "handler /health");
}

TEST(RouterTest, CleanRequestPathKeepsFinalSlash) {
  EXPECT_EQ(CleanRequestPath(""), "/");
  EXPECT_EQ(CleanRequestPath("a/b"), "/a/b");
  EXPECT_EQ(CleanRequestPath("/a/b/"), "/a/b/");
  // Going up from the root stays at the root, and the kept final slash must not turn "/" into
  // "//".
  EXPECT_EQ(CleanRequestPath("/../"), "/");
  // The doubled slash collapses and the "." segment disappears, while the slash at the end stays.
  EXPECT_EQ(CleanRequestPath("/a//b/./"), "/a/b/");
}

}  // namespace
}  // namespace tolvo::app::server
