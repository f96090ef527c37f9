/*
 * Pins the HTTP building blocks: header storage, request parsing, the answer helpers, content
 * sniffing and path escaping. Pure parsing and helper logic is checked on requests and writers
 * held in memory, while anything that depends on framing or exact bytes goes through a running
 * server and is read back from the socket. Together the tests fix what a client sees, down to key
 * order, trailing newlines and which length header is sent.
 */
#include "app/server/http.h"

#include <gtest/gtest.h>

#include "app/server/test_server.h"

namespace tolvo::app::server {
namespace {

using testing::Client;
using testing::Get;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::RoundTrip;
using testing::TestServer;

TEST(HeadersTest, CaseInsensitiveLookupAndCanonicalStorage) {
  Headers h;
  h.Add("x-tolvo-device-id", "a");
  h.Add("X-TOLVO-DEVICE-ID", "b");
  // Get gives the first value added under a name, Values gives them all in order, and Set below
  // replaces the whole list rather than its first entry.
  EXPECT_EQ(h.Get("X-Tolvo-Device-Id"), "a");
  EXPECT_EQ(h.Values("x-tolvo-device-id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.entries()[0].first, "X-Tolvo-Device-Id");
  h.Set("X-Tolvo-Device-Id", "c");
  EXPECT_EQ(h.Values("x-tolvo-device-id"), std::vector<std::string>{"c"});
  h.Del("x-tolvo-device-id");
  EXPECT_FALSE(h.Has("X-Tolvo-Device-Id"));
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // A space can't occur in a header name, so the key comes back untouched instead of being recased
  // to "Bad Key".
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(RequestTest, PathIsDecodedAndQueryParsedFieldByField) {
  Request r = MakeRequest("GET", "/thumbnail/dev%201/a+b.jpg?device=x%2Fy&device=second&flag&q=a+b&bad=%zz&s;x=1");
  // A plus sign stays a plus in the path but means a space in the query, so "a+b.jpg" keeps it
  // while q=a+b below reads as "a b".
  EXPECT_EQ(r.path(), "/thumbnail/dev 1/a+b.jpg");
  EXPECT_EQ(r.rawQuery(), "device=x%2Fy&device=second&flag&q=a+b&bad=%zz&s;x=1");
  EXPECT_EQ(r.Query("device"), "x/y");
  EXPECT_EQ(r.QueryAll("device"), (std::vector<std::string>{"x/y", "second"}));
  // A key without "=" counts as present with an empty value; HasQuery is what tells it from a
  // missing key.
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("q"), "a b");
  EXPECT_FALSE(r.HasQuery("bad"));  // a bad escape drops the pair
  EXPECT_FALSE(r.HasQuery("s"));    // so does a ";"
  EXPECT_EQ(r.requestURI(), r.target());
}

TEST(RequestTest, AbsoluteTargetGivesHostAndBadEscapeFails) {
  Request r = MakeRequest("GET", "http://192.168.1.5:8765/health?x=1");
  // An absolute target supplies the host itself, and requestURI() then drops scheme and host,
  // leaving path and query.
  EXPECT_EQ(r.host(), "192.168.1.5:8765");
  EXPECT_EQ(r.path(), "/health");
  EXPECT_EQ(r.requestURI(), "/health?x=1");

  RequestInit bad;
  // The escape is cut short: "%" needs two hex digits and has one. Make reports that as an error
  // instead of keeping the text as it stands.
  bad.target = "/a%2";
  EXPECT_FALSE(Request::Make(std::move(bad)).has_value());
}

TEST(RequestTest, ReadAllStopsAtItsLimit) {
  Request r = MakeRequest("POST", "/x", {}, std::string(100, 'a'));
  // A body over the limit gives an error, not its first 99 bytes. The limit itself is still
  // allowed, as the three-byte body read with a limit of 3 shows.
  auto tooMuch = r.ReadAll(99);
  ASSERT_FALSE(tooMuch.has_value());
  EXPECT_TRUE(tooMuch.error().Is(errBodyTooLarge));
  Request r2 = MakeRequest("POST", "/x", {}, "abc");
  EXPECT_EQ(r2.ReadAll(3).value(), "abc");
}

TEST(AnswerFormsTest, MethodHelperAnswers405AsPlainTextError) {
  RecordingWriter w;
  Request r = MakeRequest("PUT", "/devices");
  // On a refusal the helper has already written the whole answer, so a handler need only return
  // when it gets false. When the method is allowed it writes nothing, and the status below stays
  // 0.
  EXPECT_FALSE(AllowMethods(w, r, {"GET", "POST"}));
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Method not allowed\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");

  RecordingWriter ok;
  EXPECT_TRUE(AllowMethods(ok, MakeRequest("POST", "/devices"), {"GET", "POST"}));
  EXPECT_EQ(ok.status, 0);
}

TEST(AnswerFormsTest, JsonAndErrorAreByteExactOnTheWire) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path() == "/json") {
      // The ordered type keeps "ok" before "message" as written here; the plain Json in the next
      // branch comes out sorted by key, "message" first.
      base::OrderedJson v = {{"ok", true}, {"message", "<a & b>"}};
      WriteJSON(w, v);
    } else if (r.path() == "/map") {
      // A Content-Type set before WriteJSON is kept; without one the answer gets plain
      // "application/json".
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      WriteJSON(w, base::Json{{"ok", true}, {"message", "x"}}, 201);
    } else {
      Error(w, "device not found", 404);
    }
  });
  auto json = RoundTrip(server.port(), Get("/json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, "{\"ok\":true,\"message\":\"\\u003ca \\u0026 b\\u003e\"}\n");
  EXPECT_EQ(json->Header("Content-Type"), "application/json");
  EXPECT_EQ(json->Header("Content-Length"), std::to_string(json->body.size()));
  EXPECT_FALSE(json->Header("Date").empty());

  auto map = RoundTrip(server.port(), Get("/map"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->status, 201);
  EXPECT_EQ(map->body, "{\"message\":\"x\",\"ok\":true}\n");
  EXPECT_EQ(map->Header("Content-Type"), "application/json; charset=utf-8");

  auto err = RoundTrip(server.port(), Get("/missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 404);
  EXPECT_EQ(err->body, "device not found\n");
  EXPECT_EQ(err->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err->Header("X-Content-Type-Options"), "nosniff");
}

TEST(AnswerFormsTest, FramingIsLengthOrChunkedByAnswerSize) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path() == "/big") {
      w.Write(std::string(10000, 'a'));  // past the commit threshold: chunked
    } else if (r.path() == "/sized") {
      // A length declared before the first write keeps the answer unchunked, though it is as big
      // as the one above.
      w.header().Set("Content-Length", "10000");
      w.Write(std::string(10000, 'b'));
    } else if (r.path() == "/empty") {
      w.WriteHeader(204);
    } else {
      w.Write("plain text");
    }
  });
  Client c(server.port());
  // Answers come back in request order on the shared connection, so a wrongly framed one would
  // also spoil the reading of those after it.
  ASSERT_TRUE(c.Send(Get("/big") + Get("/sized") + Get("/empty") + Get("/small")));  // one connection, pipelined
  auto big = c.ReadResponse();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big->body, std::string(10000, 'a'));
  auto sized = c.ReadResponse();
  ASSERT_TRUE(sized);
  EXPECT_FALSE(sized->Has("Transfer-Encoding"));
  EXPECT_EQ(sized->body, std::string(10000, 'b'));
  auto empty = c.ReadResponse();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  // A 204 has no body, and HTTP forbids a Content-Length on it.
  EXPECT_FALSE(empty->Has("Content-Length"));
  auto small = c.ReadResponse();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Header("Content-Length"), "10");
  EXPECT_EQ(small->Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed from the body
}

TEST(AnswerFormsTest, RedirectWritesALinkBody) {
  RecordingWriter w;
  Redirect(w, MakeRequest("GET", "/thumbnail"), "/thumbnail/?a=1&b=2", 301);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/thumbnail/?a=1&b=2");
  // The link body is HTML, so "&" becomes "&amp;" there, while the Location header carries the
  // target unescaped.
  EXPECT_EQ(w.body, "<a href=\"/thumbnail/?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
  RecordingWriter post;
  Redirect(post, MakeRequest("POST", "/thumbnail"), "/thumbnail/", 301);
  // A POST gets no link body, and so no Content-Type either.
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.headers.Has("Content-Type"));
}

TEST(AnswerFormsTest, SniffingAndPathEscaping) {
  EXPECT_EQ(DetectContentType("\xFF\xD8\xFF\xE0 jpeg"), "image/jpeg");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("  <html><body>"), "text/html; charset=utf-8");
  // Sniffing doesn't recognise JSON, so a JSON answer needs its type set explicitly.
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  // The length is passed because the data starts with a zero byte: built from the bare literal,
  // the string would be empty.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02\x03", 4)), "application/octet-stream");
  // The literal is split before "ftyp" because "f" is a hex digit and would be taken into the \x18
  // escape.
  std::string mp4("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24);
  EXPECT_EQ(DetectContentType(mp4), "video/mp4");
  // The slash, plus, at sign and colon stay as they are; "?" and "#" must be escaped or they would
  // end the path, and "ü" becomes its two UTF-8 bytes.
  EXPECT_EQ(EscapePath("/a b/ü?#/x+y@:"), "/a%20b/%C3%BC%3F%23/x+y@:");
}

}  // namespace
}  // namespace tolvo::app::server
