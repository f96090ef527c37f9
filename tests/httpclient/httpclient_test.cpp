// The HTTP client against a fake server on 127.0.0.1.
#include "httpclient/httpclient.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/env_guard.h"
#include "testutil/fake_http.h"

namespace tolvo::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FakeHTTPService;

TEST(HttpClientTest, RequestReachesTheServerAsSent) {
  FakeHTTPService server;
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("hello world", "text/plain");
  };
  server.Post("/api/things", answer).Get("/api/things", answer).Delete("/api/things", answer);
  server.Start();
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    // Caps how much of the answer is kept, not what counts as success: of the 11 bytes "hello
    // world", 5 keeps "hello", 100 keeps all of it and 0 keeps nothing, with error empty each
    // time.
    size_t keepBody;
    std::string sentBody;
    // Here and for accept, nullopt means that the server must not have seen the header at all,
    // which differs from an empty value.
    std::optional<std::string> contentType;
    std::optional<std::string> accept;  // curl's own header, dropped by "Accept:"
    std::string kept;
  };
  const Case cases[] = {
      {"POST", {"Content-Type: application/json", "Authorization: Bearer tok", "Accept:"}, R"({"a":1})", 5,
       R"({"a":1})", "application/json", std::nullopt, "hello"},
      {"GET", {"Authorization: Bearer tok"}, "", 100, "", std::nullopt, "*/*", "hello world"},
      {"DELETE", {"Authorization: Bearer tok"}, "", 0, "", std::nullopt, "*/*", ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    // The space is already escaped. The target is compared below in the same form, so the client
    // must neither decode %20 nor escape its percent sign again.
    req.url = server.url() + "/api/things?device_id=desk%201";
    req.headers = c.headers;
    req.body = c.body;
    req.timeout = 10s;
    req.keepBody = c.keepBody;

    auto got = Send(req);

    // Failure shows in two places. A result without a value carries error(), and dereferencing it
    // would be wrong, hence ASSERT; a transfer that began and went wrong still has a value, with
    // the reason in its error text.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->error, "") << c.method;
    EXPECT_EQ(got->status, 201) << c.method;
    EXPECT_EQ(got->statusLine, "201 Created") << c.method;
    EXPECT_EQ(got->body, c.kept) << c.method;
    // Requests go out one at a time, so the last one recorded belongs to this case. The local list
    // also keeps the reference r valid for the checks that follow.
    auto seen = server.received();
    ASSERT_FALSE(seen.empty());
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/api/things?device_id=desk%201");
    EXPECT_EQ(r.body, c.sentBody) << c.method;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << c.method;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(r.Header("Accept"), c.accept) << c.method;
  }
  // One recorded request for each case shows that none was sent twice.
  EXPECT_EQ(server.received().size(), std::size(cases));
}

// What the relay to this machine's own server needs: a body read piece by piece with any
// method, every header line as it arrives, body pieces no larger than asked, HEAD without a
// body, and no proxy even when the environment names one.
TEST(HttpClientTest, StreamedBodyHeaderLinesAndBoundedPiecesWithoutAProxy) {
  // The variable names port 1, not the fake server's address, so a request that heeded it would
  // not arrive. Both requests below therefore set noProxy.
  testutil::EnvGuard proxy("http_proxy", "http://127.0.0.1:1");
  FakeHTTPService server;
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "big");
    res.set_content(std::string(40000, 'z'), "application/octet-stream");
  };
  // The GET route also answers the HEAD request further down, which has no route of its own here.
  server.Put("/up", answer).Get("/up", answer);
  server.Start();

  const std::vector<std::string> pieces = {"abc", "def", "gh"};
  size_t next = 0;
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/up";
  req.noProxy = true;
  req.bufferSize = 16384;
  // The sum of the pieces, 3 + 3 + 2. It must match what bodySource hands over in total.
  req.bodySize = 8;
  // Each call copies one piece into buf and returns its length, so the calls give 3, 3, 2 and then
  // 0 for the end. The lambda captures next and pieces by reference, so both must outlive Send.
  req.bodySource = [&](char* buf, size_t max) -> int64_t {
    if (next == pieces.size()) return 0;
    const std::string& p = pieces[next++];
    EXPECT_LE(p.size(), max);
    std::copy(p.begin(), p.end(), buf);
    return static_cast<int64_t>(p.size());
  };
  std::vector<std::string> lines;
  // The line is copied into a string because a string_view does not own its text.
  req.headerSink = [&](std::string_view line) { lines.emplace_back(line); };
  size_t total = 0, largest = 0;
  auto got = Send(req, [&](long status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    return true;
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->error, "");
  EXPECT_EQ(total, 40000u);
  // With at most 16384 bytes in a piece, the 40000 bytes need at least three calls of the sink.
  EXPECT_LE(largest, 16384u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "HTTP/1.1 200 OK");
  // The blank line that closes the header block reaches the sink too, as an empty string, because
  // lines come without their line ending.
  EXPECT_EQ(lines.back(), "");
  EXPECT_THAT(lines, ::testing::Contains("X-Kind: big"));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].method, "PUT");
  EXPECT_EQ(server.received()[0].body, "abcdefgh");

  Request head;
  head.method = "HEAD";
  head.url = server.url() + "/up";
  head.noProxy = true;
  head.timeout = 10s;
  // Room for 100 bytes, so that the empty body checked below cannot be the work of a zero cap.
  head.keepBody = 100;
  auto headAnswer = Send(head);
  ASSERT_TRUE(headAnswer) << headAnswer.error().message();
  EXPECT_EQ(headAnswer->error, "");
  EXPECT_EQ(headAnswer->status, 200);
  EXPECT_EQ(headAnswer->body, "");
}

// The handler holds its answer until the test lets it go, or for 10 s at most.
class HeldAnswer {
 public:
  // The wait gives up the mutex while it sleeps, so Release can take it. Because the predicate
  // looks at released_ first, a Release that came earlier lets Hold return at once, and a spurious
  // wakeup does not end the wait.
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return released_; });
  }
  // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate and
  // going to sleep. Notifying after the unlock spares the woken thread a wait for the mutex.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It goes from false to true once and is not reset, so one object serves a
  // single hold.
  bool released_ = false;
};

TEST(HttpClientTest, TheTimeLimitEndsAnAnswerThatDoesNotCome) {
  // Declared before the server and so destroyed after it, since the handler keeps a reference to
  // it.
  HeldAnswer held;
  FakeHTTPService server;
  server.Get("/slow", [&held](const httplib::Request&, httplib::Response& res) {
    held.Hold();
    res.set_content("late", "text/plain");
  });
  server.Start();
  Request req;
  req.url = server.url() + "/slow";
  req.timeout = 200ms;
  req.keepBody = 100;

  auto got = Send(req);
  // Comes before the assertions, because a failing ASSERT leaves the function and the handler
  // would then sit out its full 10 s.
  held.Release();

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->error, HasSubstr("timed out"));
  // No status line arrived within the 200 ms, so the status keeps the value 0.
  EXPECT_EQ(got->status, 0);
  EXPECT_EQ(got->body, "");
}

TEST(HttpClientTest, ARedirectIsTheAnswerUnlessFollowingIsAskedAndThenOnlyToHttps) {
  FakeHTTPService server;
  server.Get("/from", [&server](const httplib::Request&, httplib::Response& res) {
    // The address is read when a request comes in, which is after Start.
    res.set_redirect(server.url() + "/to", 302);
  });
  server.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  server.Start();
  struct Case {
    bool follow;
    bool failed;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    Request req;
    req.url = server.url() + "/from";
    req.timeout = 10s;
    req.followRedirects = c.follow;
    req.keepBody = 100;

    auto got = Send(req);

    ASSERT_TRUE(got) << got.error().message();
    // The status is 302 either way. When following is asked, the refused plain http target adds an
    // error text but does not wipe out the answer already received.
    EXPECT_EQ(got->status, 302) << c.follow;
    EXPECT_EQ(!got->error.empty(), c.failed) << c.follow << ": " << got->error;
  }
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/from");
  EXPECT_EQ(seen[1].path, "/from") << "the plain http address was never requested";
}

TEST(HttpClientTest, ABodyStreamsIntoTheSinkWithProgress) {
  std::string payload;
  // Running numbers, "0,1,2,...", up to at least 1 MiB. Since the text does not simply repeat, a
  // lost, doubled or swapped chunk shows in the comparison with payload.
  for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + ",";
  FakeHTTPService server;
  server.Get("/installer", [&payload](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.Start();
  Request req;
  req.url = server.url() + "/installer";
  req.timeout = 30s;
  std::vector<std::pair<int64_t, int64_t>> progress;
  req.progress = [&progress](int64_t received, int64_t total) {
    progress.emplace_back(received, total);
    return true;
  };
  std::string streamed;
  size_t chunks = 0;
  std::vector<long> statuses;

  auto got = Send(req, [&](long status, std::string_view chunk) {
    statuses.push_back(status);
    streamed += chunk;
    ++chunks;
    return true;
  });

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->error, "");
  EXPECT_FALSE(got->stopped);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "") << "a streamed body is the sink's alone";
  EXPECT_EQ(streamed, payload);
  EXPECT_GT(chunks, 1u);
  // One status for each chunk, all 200: the sink knows the status from its first call on.
  EXPECT_EQ(statuses, std::vector<long>(chunks, 200));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(payload.size()), int64_t(payload.size())));
  // Neighbouring reports may carry the same count, but the count may never go down.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
}

TEST(HttpClientTest, TheSinkOrTheProgressCanEndATransfer) {
  FakeHTTPService server;
  server.Get("/installer", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  server.Start();
  struct Case {
    const char* name;
    bool sinkGoesOn;
    bool progressGoesOn;
    bool stopped;
    bool failed;
  };
  // The two ways to stop are reported differently. A sink that returns false sets stopped and
  // leaves error empty; a progress callback that returns false counts as a failure, with an error
  // text and stopped false.
  const Case cases[] = {
      {"the sink stops", false, true, true, false},
      {"the progress aborts", true, false, false, true},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = server.url() + "/installer";
    req.timeout = 30s;
    req.progress = [&c](int64_t, int64_t) { return c.progressGoesOn; };
    size_t chunks = 0;

    auto got = Send(req, [&](long, std::string_view) {
      ++chunks;
      return c.sinkGoesOn;
    });

    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->stopped, c.stopped) << c.name;
    EXPECT_EQ(!got->error.empty(), c.failed) << c.name << ": " << got->error;
    if (c.stopped) {
      // After returning false the sink must not be called again. The other case leaves the number
      // of chunks open.
      EXPECT_EQ(chunks, 1u) << c.name;
    }
  }
}

TEST(HttpClientTest, ReusedConnectionsStayOpenFromOneRequestToTheNext) {
  FakeHTTPService server;
  // The handler runs on the server's side while the test thread reads ports at the end, so both
  // take this mutex.
  std::mutex mu;
  std::vector<int> ports;
  server.Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The client's port identifies the connection: requests that share a connection show the same
    // port.
    ports.push_back(req.remote_port);
    res.set_content("pong", "text/plain");
  });
  server.Start();
  auto send = [&](bool reuse, bool last) {
    Request req;
    req.url = server.url() + "/ping";
    req.reuseConnections = reuse;
    req.noProxy = true;
    req.timeout = 10s;
    // The last one lets the server close it, so that the server need not wait it out.
    if (last) req.headers.push_back("Connection: close");
    auto out = Send(req);
    // ASSERT leaves only the lambda here, not the test. A request that never reached the handler
    // shows up again in the count of five below.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
  };
  send(false, false);
  send(false, false);
  send(true, false);
  send(true, false);
  send(true, true);
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_NE(ports[0], ports[1]);  // each handle's connection ends with it
  // The first reusing request may open a connection, so its port is compared only with those after
  // it.
  EXPECT_EQ(ports[2], ports[3]);
  EXPECT_EQ(ports[3], ports[4]);
}

TEST(HttpClientTest, AddressesAreReadOrRefusedBeforeAnythingIsSent) {
  auto parts = ParseURL("https://office.example.test:8443/x?y=1");
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->scheme, "https");
  // The host comes without the port 8443.
  EXPECT_EQ(parts->host, "office.example.test");
  auto refused = ParseURL("no scheme here/x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("parse \"no scheme here/x\": "));
}

}  // namespace
}  // namespace tolvo::httpclient
