/*
 * Drives the request log and the middleware that fills it, and fixes what an entry holds: method,
 * full URL, last status, and a shortened or masked body. Most cases run one handler through the
 * middleware into a recording writer, then read the log back; others call the log or the binary
 * rule directly. The last case streams over a real connection, because only there can the test
 * look at the log while a handler is still running.
 */
#include "app/server/request_log.h"

#include <chrono>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "app/server/test_server.h"

namespace tolvo::app::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Get;
using testing::MakeRequest;
using testing::RecordingWriter;

// Runs handler for one request through the middleware and returns the entry it logged.
networkEntry LogOne(const Handler& handler, const std::string& target = "/x") {
  auto log = std::make_shared<NetworkLog>();
  Handler wrapped = networkLogMiddleware(log, handler);
  RecordingWriter w;
  Request r = MakeRequest("GET", target);
  wrapped(w, r);
  auto entries = log->getNetworkLogs();
  // EXPECT is used because ASSERT returns without a value, which this function can't do. The
  // fallback below then keeps a missing entry a plain test failure instead of a read past an empty
  // vector.
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? networkEntry{} : entries[0];
}

TEST(RequestLogTest, RingKeepsTheLastHundred) {
  NetworkLog log;
  // Entries 0 to 104 are added and the log holds 100, so 0 to 4 fall out: the oldest kept is 5 and
  // it comes first.
  for (int i = 0; i < 105; ++i) log.addNetworkLog("GET", "http://h/" + std::to_string(i), 200, "");
  auto entries = log.getNetworkLogs();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().URL, "http://h/5");
  EXPECT_EQ(entries.back().URL, "http://h/104");
  EXPECT_TRUE(std::regex_match(entries.back().Datetime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
  log.clearNetworkLogs();
  EXPECT_TRUE(log.getNetworkLogs().empty());
}

TEST(RequestLogTest, BinaryRule) {
  EXPECT_FALSE(isBinaryBody(""));
  // The literal is split because a hex escape takes every hex digit after it: "\x02cdef" would be
  // one escape, not five characters.
  EXPECT_FALSE(isBinaryBody(std::string("ab\x01\x02" "cdef", 8)));      // 2 is not more than 8/4
  EXPECT_TRUE(isBinaryBody(std::string("ab\x01\x02\x03" "def", 8)));    // 3 is
  EXPECT_FALSE(isBinaryBody("\t\n\r\t\n\r\t\n"));                       // the line controls are text
  EXPECT_FALSE(isBinaryBody("\x7f\x80\xff\xfe"));                       // high bytes are text
}

TEST(RequestLogTest, EntryKeepsAtMost500Bytes) {
  auto exactly = LogOne([](ResponseWriter& w, Request&) { w.Write(std::string(500, 'a')); });
  EXPECT_EQ(exactly.Result, std::string(500, 'a'));
  auto longer = LogOne([](ResponseWriter& w, Request&) {
    w.Write(std::string(300, 'b'));
    // The limit counts across writes: 300 bytes of b leave room for 200 of c. The "..." comes on
    // top of the 500 bytes, and a body of exactly 500 gets none.
    w.Write(std::string(201, 'c'));  // one byte past the kept part
  });
  EXPECT_EQ(longer.Result, std::string(300, 'b') + std::string(200, 'c') + "...");
  // Five of the eight bytes (three 0x00, 0x01, 0x02) are controls, more than 8/4. The explicit
  // length is needed because the string would otherwise end at the first zero byte.
  auto thumb = LogOne([](ResponseWriter& w, Request&) { w.Write(std::string("\xFF\xD8\xFF\x00\x00\x00\x01\x02", 8)); });
  EXPECT_EQ(thumb.Result, "(binary)");
}

TEST(RequestLogTest, EntryRecordsStatusAndUrl) {
  auto notFound = LogOne([](ResponseWriter& w, Request&) { Error(w, "device not found", 404); },
                         "/thumbnail/dev/a.jpg?x=1");
  EXPECT_EQ(notFound.Method, "GET");
  EXPECT_EQ(notFound.URL, "http://127.0.0.1:8765/thumbnail/dev/a.jpg?x=1");
  EXPECT_EQ(notFound.Code, 404);
  EXPECT_EQ(notFound.Result, "device not found\n");
  auto statusOnly = LogOne([](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    w.WriteHeader(500);  // the last status set is the one recorded
  });
  EXPECT_EQ(statusOnly.Code, 500);
  EXPECT_EQ(statusOnly.Result, "");
  EXPECT_EQ(LogOne([](ResponseWriter&, Request&) {}).Code, 200);
}

TEST(RequestLogTest, ExceptionLeavesNoEntry) {
  auto log = std::make_shared<NetworkLog>();
  // The exception must reach the caller unchanged.
  Handler wrapped = networkLogMiddleware(log, [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  RecordingWriter w;
  Request r = MakeRequest("GET", "/x");
  EXPECT_THROW(wrapped(w, r), std::runtime_error);
  EXPECT_TRUE(log->getNetworkLogs().empty());
}

// Server-sent events through the middleware on the real server: each flushed event reaches
// the client while the handler still runs, and the entry appears when the stream ends.
TEST(RequestLogTest, FlushedEventsPassThroughTheMiddleware) {
  auto log = std::make_shared<NetworkLog>();
  std::promise<void> clientGotFirst;
  std::shared_future<void> gotFirst = clientGotFirst.get_future().share();
  testing::TestServer server(networkLogMiddleware(log, [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: 1\n\n");
    w.Flush();
    // The wait is bounded because a failed ASSERT in the test body returns before set_value, and
    // the handler would then block for good.
    gotFirst.wait_for(60s);
    w.Write("data: 2\n\n");
    w.Flush();
  }));
  Client c(server.port());
  ASSERT_TRUE(c.Send(Get("/devices/drop?device=a")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.ReadChunk(), "data: 1\n\n");  // read while the handler waits for us
  // This must stay before set_value: once released, the handler can finish and its entry may
  // appear at any moment.
  EXPECT_TRUE(log->getNetworkLogs().empty());
  clientGotFirst.set_value();
  EXPECT_EQ(c.ReadChunk(), "data: 2\n\n");
  // An empty chunk is how chunked coding marks the end of the body.
  EXPECT_EQ(c.ReadChunk(), "");
  server.Stop();
  auto entries = log->getNetworkLogs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].URL, "http://127.0.0.1/devices/drop?device=a");
  EXPECT_EQ(entries[0].Result, "data: 1\n\ndata: 2\n\n");
}

}  // namespace
}  // namespace tolvo::app::server
