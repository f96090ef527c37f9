// The request and response that every route of the local server sees: a Request (method,
// path, query, headers, remote address, streamed body, a context that ends when the client
// goes away) and a ResponseWriter (headers, status, body writes, flush), plus the answer
// forms every route shares, byte for byte as the phone and the page have always had them.
//
// A Request and its ResponseWriter belong to the one thread that runs the handler; nothing
// here is shared between requests. The free helpers are pure or act only on their writer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::server {

// A body that violates its framing or format (a bad chunk, a malformed multipart form):
// the handler answers 400. The message says what was wrong.
extern const base::ErrorId errBadRequestBody;  // "malformed request body"
// The connection failed while the body was read (client gone, cut body).
extern const base::ErrorId errBodyRead;  // "unexpected EOF"
// ReadAll found more than its limit ("http: request body too large").
extern const base::ErrorId errBodyTooLarge;

// Header fields: names compare ASCII case-insensitively, order and repeats are kept, and
// names are stored in canonical form ("content-type" -> "Content-Type").
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // True when name is present (even with an empty value).
  bool Has(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The canonical form of a header name, each word capitalised: "x-tolvo-device-id" ->
// "X-Tolvo-Device-Id"; a name with a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A request body as a stream. Used by the handler's thread only.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf: the count, 0 at the end of the body; errBodyRead when the
  // connection fails, errBadRequestBody when the body's framing is broken.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body held in memory (tests, replayed requests).
std::unique_ptr<BodyReader> StringBody(std::string data);

// Query values ("+" is a blank, pairs with a bad escape or a ";" are skipped), in order.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
QueryValues ParseQuery(std::string_view rawQuery);

// What a request is made from: the server fills it from the wire, tests by hand.
struct RequestInit {
  std::string method = "GET";
  std::string target = "/";  // the request target as sent: "/path?query" or "http://host/path"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string remoteAddr;  // "ip:port", IPv6 as "[::1]:port"
  std::unique_ptr<BodyReader> body;  // null: no body
  int64_t contentLength = 0;         // -1 when unknown (chunked)
  base::Context context = base::Context::Background();
  bool foreignOrigin = false;  // Origin present and not one of the desktop UI's own
};

class Request {
 public:
  // Parses the target: origin form ("/p?q"), absolute form ("http://h/p?q", whose host then
  // is the request's host) or "*". A bad percent escape in the path or another form of
  // target is an error (the server answers 400).
  static base::Result<Request> Make(RequestInit init);

  const std::string& method() const { return method_; }
  // The path with percent escapes decoded.
  const std::string& path() const { return path_; }
  // The query as sent, without "?".
  const std::string& rawQuery() const { return rawQuery_; }
  // The target as sent.
  const std::string& target() const { return target_; }
  // The path and query as sent, without the scheme and host of an absolute target: what
  // the request log records.
  const std::string& requestURI() const { return requestURI_; }
  const std::string& proto() const { return proto_; }
  // The Host header, or the host of an absolute target.
  const std::string& host() const { return host_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  const Headers& headers() const { return headers_; }
  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // The first query value of key, "" when absent.
  std::string Query(std::string_view key) const;
  // True when key appears in the query, with or without a value.
  bool HasQuery(std::string_view key) const;
  // Every query value of key in order.
  std::vector<std::string> QueryAll(std::string_view key) const;
  const QueryValues& queryValues() const { return query_; }
  // The declared body length; -1 when unknown (chunked), 0 for none.
  int64_t contentLength() const { return contentLength_; }
  // The body stream; an empty stream when the request has none.
  BodyReader& body() { return *body_; }
  // Reads the rest of the body whole; errBodyTooLarge beyond limit bytes.
  base::Result<std::string> ReadAll(size_t limit);
  // Done once the client has closed the connection or the server is torn down.
  const base::Context& context() const { return context_; }
  // True when the request carries an Origin that is not the desktop UI's own; the router
  // refuses such requests on UI-only routes.
  bool foreignOrigin() const { return foreignOrigin_; }

 private:
  Request() = default;

  std::string method_, target_, requestURI_, proto_, path_, rawQuery_, host_, remoteAddr_;
  Headers headers_;
  QueryValues query_;
  int64_t contentLength_ = 0;
  std::unique_ptr<BodyReader> body_;
  base::Context context_ = base::Context::Background();
  bool foreignOrigin_ = false;
};

// The answer to one request. Headers may change until the
// status is written; the status is written by WriteHeader or by the first Write (200).
// Small answers go out with a Content-Length when the handler ends; a long one or one that
// was flushed goes out chunked unless the handler set Content-Length itself.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the status was written have no effect.
  virtual Headers& header() = 0;
  // Writes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; false when the client is gone or the status allows no body.
  virtual bool Write(std::string_view data) = 0;
  // Sends what was written so far to the client now (server-sent events).
  virtual void Flush() = 0;
};

// A route: (response writer, request).
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status: "Not Found" for 404, "" for an unknown code.
std::string_view StatusText(int status);

// The plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and text followed by "\n".
// Thrown by a handler to end its answer by cutting the connection: an answer already begun
// gets no proper end (no final chunk), one not yet begun becomes a 500. The server closes
// the connection without logging a panic.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

void Error(ResponseWriter& w, std::string_view text, int status);

// 405 with "Method not allowed" in the Error form.
void MethodNotAllowed(ResponseWriter& w);
// True when the request's method is one of methods; otherwise answers MethodNotAllowed and
// returns false: `if (!AllowMethods(w, r, {"GET"})) return;`.
bool AllowMethods(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods);

// Content-Type "application/json" (unless the caller set another), the status, then v as
// one compact value and "\n" (base::Encode).
void WriteJSON(ResponseWriter& w, const base::Json& v, int status = 200);
void WriteJSON(ResponseWriter& w, const base::OrderedJson& v, int status = 200);

// A redirect to an absolute path url: Location, and for GET a short HTML body
// ("<a href=\"/x/\">Moved Permanently</a>.\n\n").
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The content type told by the first 512 bytes, for the answers that set no
// Content-Type: HTML, XML, PDF, the image, audio and video signatures, zip, gzip, then
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string DetectContentType(std::string_view data);

// Percent-escapes what the path part of a URL may not hold as is.
std::string EscapePath(std::string_view p);

}  // namespace tolvo::app::server
