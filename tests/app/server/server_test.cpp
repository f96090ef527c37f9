/*
 * Runs the real server on a loopback port in each test and talks to it in raw bytes, so that
 * framing, closing and threading are checked as a client sees them. Handlers run on the server's
 * threads while the test's thread sends and reads; promises, a latch, a mutex and atomics order
 * the two sides. Locals that a handler or onPanic captures by reference are declared before the
 * TestServer, so that they are destroyed after it. Waits are bounded by kGuard or the client's
 * socket timeout.
 */
#include "app/server/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "app/server/test_server.h"
#include "base/log.h"

namespace tolvo::app::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Get;
using testing::RoundTrip;
using testing::TestServer;

// A generous guard for waits on the other side of a socket; never a speed goal.
constexpr auto kGuard = 60s;

// Each header passed in must bring its own line ending, since only the blank line is added. No
// Content-Length is made up, so a caller can announce a body and hold it back.
std::string Post(std::string_view path, std::string_view headers, std::string_view body = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n{}", path, headers, body);
}

void EchoBody(ResponseWriter& w, Request& r) {
  auto body = r.ReadAll(1 << 20);
  if (!body) return Error(w, body.error().message(), 400);
  w.Write(fmt::format("{} {} bytes: {}", r.method(), body->size(), *body));
}

TEST(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  TestServer server(EchoBody);
  Client c(server.port());
  ASSERT_TRUE(c.Send(Post("/upload", "Expect: 100-continue\r\nContent-Length: 11\r\n")));
  // ReadHead is used because ReadResponse skips 1xx answers. The body stays unsent until then, so
  // the server cannot have read it early.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);  // before any byte of the body was sent
  ASSERT_TRUE(c.Send("hello world"));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "POST 11 bytes: hello world");
}

TEST(ServerTest, NoContinueWhenTheHandlerAnswersFirst) {
  TestServer server([](ResponseWriter& w, Request&) { Error(w, "device not available", 500); });
  Client c(server.port());
  // The head announces 1,000,000 bytes and none follow; the answer must come without waiting for
  // them.
  ASSERT_TRUE(c.Send(Post("/upload", "Expect: 100-continue\r\nContent-Length: 1000000\r\n")));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->Header("Connection"), "close");  // the unsent body cannot be skipped
  EXPECT_TRUE(c.AtEnd());
}

TEST(ServerTest, ChunkedBodyAndAnyMethodReachTheHandler) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // Returns before the length check, which holds for the chunked request alone: its length is
    // unknown up front, hence -1. The 405 is the handler's own choice, so the server let the
    // unusual method through.
    if (r.method() == "PROPFIND") return MethodNotAllowed(w);
    EXPECT_EQ(r.contentLength(), -1);
    EchoBody(w, r);
  });
  auto chunked = RoundTrip(server.port(), Post("/x", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST 11 bytes: hello world");
  auto other = RoundTrip(server.port(), "PROPFIND /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 405);
  EXPECT_EQ(other->body, "Method not allowed\n");
}

TEST(ServerTest, BrokenRequestsAreRefusedAndServingGoesOn) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // The header value is 2 MiB. RoundTrip sends the whole request before it reads, so a connection
  // reset during the sending would also fail the assertion below.
  std::string huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2u << 20, 'a') + "\r\n\r\n";
  auto tooBig = RoundTrip(server.port(), huge);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 431);
  EXPECT_EQ(tooBig->body, "431 Request Header Fields Too Large");

  auto garbage = RoundTrip(server.port(), "NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  auto noHost = RoundTrip(server.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(noHost);
  EXPECT_EQ(noHost->body, "400 Bad Request: missing required Host header");
  // zz is no hexadecimal chunk size. The handler never reads the body, so the test asks for an
  // answer but not for a certain status.
  auto badChunk = RoundTrip(server.port(), Post("/", "Transfer-Encoding: chunked\r\n", "zz\r\n"));
  ASSERT_TRUE(badChunk);

  auto fine = RoundTrip(server.port(), Get("/"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "ok");
}

TEST(ServerTest, HandlerExceptionEndsOnlyThatRequest) {
  std::mutex mu;
  std::vector<std::string> panics;
  ServerOptions options;
  options.onPanic = [&](std::string_view what) {
    std::lock_guard lock(mu);
    panics.emplace_back(what);
  };
  TestServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.path() == "/throw") {
          w.header().Set("X-Half", "set before the throw");
          throw std::runtime_error("boom");
        }
        // Once part of the answer is out, the status can no longer become 500. Leaving out the
        // final chunk is how the client learns that the body is incomplete.
        if (r.path() == "/throw-late") {
          w.Write(std::string(10000, 'a'));  // the answer has begun
          throw std::runtime_error("late boom");
        }
        w.Write("ok");
      },
      options);
  base::SetLogCapture(true);
  Client c(server.port());
  // Both requests go out together on one connection, so the second answer proves that the first
  // exception did not close it.
  ASSERT_TRUE(c.Send(Get("/throw") + Get("/ok")));
  auto failed = c.ReadResponse();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "Internal Server Error\n");
  EXPECT_FALSE(failed->Has("X-Half"));
  auto next = c.ReadResponse();  // the same connection goes on
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");

  Client late(server.port());
  ASSERT_TRUE(late.Send(Get("/throw-late")));
  EXPECT_FALSE(late.ReadResponse().has_value());  // cut: the final chunk never comes
  EXPECT_EQ(RoundTrip(server.port(), Get("/ok"))->body, "ok");
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(panics, (std::vector<std::string>{"boom", "late boom"}));
}

TEST(ServerTest, AbortHandlerCutsTheConnectionWithoutAPanic) {
  std::atomic<int> panics{0};
  ServerOptions options;
  options.onPanic = [&](std::string_view) { ++panics; };
  TestServer server(
      [](ResponseWriter& w, Request& r) {
        // The client sees the same cut as after a late exception, but AbortHandler is a deliberate
        // end: neither onPanic nor the log may report it.
        if (r.path() == "/cut") {
          w.Write(std::string(10000, 'a'));  // the answer has begun
          throw AbortHandler();
        }
        w.Write("ok");
      },
      options);
  base::SetLogCapture(true);
  Client c(server.port());
  ASSERT_TRUE(c.Send(Get("/cut")));
  EXPECT_FALSE(c.ReadResponse().has_value());  // no final chunk: the client sees a broken answer
  EXPECT_EQ(RoundTrip(server.port(), Get("/ok"))->body, "ok");
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  EXPECT_EQ(log.find("http: panic serving"), std::string::npos) << log;
  EXPECT_EQ(panics.load(), 0);
}

TEST(ServerTest, EveryConnectionHasItsOwnThread) {
  constexpr int kConnections = 40;  // more than any fixed pool would hold
  // With fewer than 40 handler threads the count would never reach zero, and the reads below would
  // run into the client's timeout.
  std::latch allInside(kConnections);
  TestServer server([&](ResponseWriter& w, Request&) {
    allInside.count_down();
    allInside.wait();  // returns only once every handler runs at the same time
    w.Write("together");
  });
  std::vector<std::unique_ptr<Client>> clients;
  // All requests must be sent before the first answer is read, because the first handler waits for
  // the fortieth.
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->Send(Get("/")));
  }
  for (auto& c : clients) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "together");
  }
}

TEST(ServerTest, HandlerNoticesClientDisconnect) {
  std::promise<void> entered;
  std::promise<bool> noticed;
  TestServer server([&](ResponseWriter& w, Request& r) {
    w.Write("event: start\n\n");
    w.Flush();
    entered.set_value();
    // The handler neither reads nor writes any more, so the server itself has to notice the close
    // and end the context; true means that happened within the guard.
    noticed.set_value(r.context().WaitFor(kGuard));
  });
  Client c(server.port());
  ASSERT_TRUE(c.Send(Get("/devices/drop")));
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
  c.Close();
  auto result = noticed.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, ShutdownWaitsForRequestInProgress) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("finished");
  });
  Client slow(server.port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
  Client idle(server.port());  // connected but silent: closed by the shutdown
  EXPECT_EQ(server.server().ActiveRequests(), 1u);

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kGuard);
  auto shutdown = std::async(std::launch::async, [&, c = ctx] { return server.server().Shutdown(c); });
  // Waiting for the idle connection to close also proves that the shutdown is under way. Without
  // it, the zero wait below could time out merely because the other thread had not started, and
  // the late client might still get in.
  EXPECT_TRUE(idle.AtEnd());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);  // still waiting for the slow request
  Client late(server.port());
  EXPECT_FALSE(late.connected());  // no longer accepting

  release.set_value();
  auto resp = slow.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "finished");
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
  // Stop joins the serving thread, which writes serveResult, so the result may be read only
  // afterwards.
  server.Stop();
  EXPECT_TRUE(server.serveResult().error().Is(errServerClosed));
}

TEST(ServerTest, ShutdownReportsPassedDeadline) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("finished");
  });
  Client slow(server.port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
  // The handler is held until release, so the 50 ms are certain to pass first, and Shutdown can be
  // called on the test's own thread.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  base::Status st = server.server().Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  release.set_value();  // the request left running still ends normally
  auto resp = slow.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "finished");
}

TEST(ServerTest, ListenReportsTakenPortInTheListenErrorForm) {
  // The first server gets its port from the system, so the clash needs no fixed number. The second
  // calls Listen directly, because TestServer would ask for port 0 and throw on an error.
  TestServer first([](ResponseWriter&, Request&) {});
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = first.port();
  auto second = Server::Listen(options, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
}

}  // namespace
}  // namespace tolvo::app::server
