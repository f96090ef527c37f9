#include "app/server/connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "app/server/guard.h"
#include "base/log.h"
#include "base/strings.h"

namespace tolvo::app::server::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Answers shorter than this that the handler neither flushed nor finished yet stay in
// memory, so that a small answer gets a Content-Length; a larger one goes out chunked.
constexpr size_t kCommitThreshold = 4096;
// What the server reads of a body the handler left unread before it gives the connection up.
constexpr size_t kMaxPostHandlerDrain = 256 << 10;

// A blocking socket as Beast's SyncReadStream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      ec = {};
      return static_cast<size_t>(n);
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// Sends every slice in order; false once the peer is gone.
bool SendAll(int fd, std::initializer_list<std::string_view> slices) {
  std::array<iovec, 4> iov{};
  size_t count = 0;
  for (std::string_view p : slices) {
    if (p.empty()) continue;
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// The answer to a request that cannot be read: "<status> <reason>[: text]" as body, then the
// connection closes.
void SendBareError(int fd, int status, std::string_view text) {
  std::string reason(StatusText(status));
  std::string body = fmt::format("{} {}", status, reason);
  if (!text.empty()) body += ": " + std::string(text);
  SendAll(fd, {fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
                           status, reason),
               body});
}

// Closes the sending side and reads what the client still sends for a short while, so
// that it sees our answer instead of a reset.
void LingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::array<char, 16384> sink;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t total = 0;
  while (total < (8u << 20) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return;
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool IsHTTPError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::need_buffer).category();
}

// The state of one request that the body reader and the writer share.
struct Exchange {
  int fd = -1;
  bool head = false;
  bool http11 = true;
  bool clientWantsClose = false;
  bool expectContinue = false;
  bool continueSent = false;
  bool committed = false;   // the status line is on the wire
  bool closeAfter = false;  // the connection ends after this answer
  base::CancelFunc cancel;  // the request's context
};

using Parser = http::request_parser<http::buffer_body>;

class SocketBody : public BodyReader {
 public:
  SocketBody(Exchange& ex, FdStream& stream, beast::flat_buffer& buffer, Parser& parser)
      : ex_(ex), stream_(stream), buffer_(buffer), parser_(parser) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return std::unexpected(*failed_);
    if (parser_.is_done() || n == 0) return 0;
    if (ex_.expectContinue && !ex_.continueSent && !ex_.committed) {
      ex_.continueSent = true;
      if (!SendAll(ex_.fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) return Fail(base::Error(errBodyRead));
    }
    for (;;) {
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      boost::system::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      if (ec) {
        if (IsHTTPError(ec) && ec != http::error::partial_message) {
          return Fail(base::Error("malformed request body: " + ec.message(), &errBadRequestBody));
        }
        return Fail(base::Error(errBodyRead));
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_.has_value(); }

 private:
  std::unexpected<base::Error> Fail(base::Error e) {
    failed_ = e;
    ex_.closeAfter = true;
    return std::unexpected(std::move(e));
  }

  Exchange& ex_;
  FdStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<base::Error> failed_;
};

// The ResponseWriter over the socket: a Content-Length for a small finished answer, chunks
// otherwise, and never more body than a declared Content-Length.
class SocketWriter : public ResponseWriter {
 public:
  explicit SocketWriter(Exchange& ex) : ex_(ex) {}

  Headers& header() override { return live_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status >= 100 && status < 200) return;  // informational answers are not sent
    wroteHeader_ = true;
    status_ = status;
    frozen_ = live_;
    if (std::string cl = frozen_.Get("Content-Length"); !cl.empty()) {
      if (std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) && cl.size() < 19) {
        declared_ = std::stoll(cl);
      } else {
        frozen_.Del("Content-Length");
      }
    }
  }

  bool Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!BodyAllowed(status_)) return false;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      data = data.substr(0, static_cast<size_t>(declared_ - written_));  // more than declared: cut
      tooLong_ = true;
    }
    written_ += static_cast<int64_t>(data.size());
    if (ex_.head) {
      if (!ex_.committed && written_ > static_cast<int64_t>(kCommitThreshold)) Commit(false);
      return !tooLong_;
    }
    if (!ex_.committed) {
      pending_.append(data);
      if (pending_.size() > kCommitThreshold) {
        Commit(false);
        SendBody(std::exchange(pending_, {}));
      }
    } else {
      SendBody(data);
    }
    return !failed_ && !tooLong_;
  }

  void Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return;
    if (!ex_.committed) Commit(false);
    if (!pending_.empty()) SendBody(std::exchange(pending_, {}));
  }

  // Ends the answer: sends what is pending, with a Content-Length when it is all there.
  void Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return;
    if (!ex_.committed) {
      Commit(true);
      if (!ex_.head) SendBody(std::exchange(pending_, {}));
    } else if (chunked_) {
      if (!SendAll(ex_.fd, {"0\r\n\r\n"})) Fail();
    }
    if (declared_ >= 0 && written_ < declared_ && !ex_.head) ex_.closeAfter = true;  // the body is short
  }

  // Forgets the answer when nothing of it was sent (a handler that threw).
  bool Reset() {
    if (ex_.committed) return false;
    live_ = Headers();
    frozen_ = Headers();
    wroteHeader_ = false;
    status_ = 200;
    declared_ = -1;
    written_ = 0;
    tooLong_ = false;
    pending_.clear();
    return true;
  }

  bool failed() const { return failed_; }
  // Called before Finish when the rest of the body will not be read: the answer says so.
  void WillClose() { ex_.closeAfter = true; }

 private:
  void Fail() {
    failed_ = true;
    ex_.closeAfter = true;
    if (ex_.cancel) ex_.cancel();
  }

  void Commit(bool finished) {
    ex_.committed = true;
    Headers h = frozen_;
    bool bodyAllowed = BodyAllowed(status_);
    if (bodyAllowed && !h.Has("Content-Type") && !h.Has("Transfer-Encoding") && !pending_.empty()) {
      h.Set("Content-Type", DetectContentType(pending_));
    }
    h.Del("Transfer-Encoding");
    if (declared_ < 0 && bodyAllowed) {
      if (finished && (!ex_.head || written_ > 0)) {
        h.Set("Content-Length", std::to_string(written_));
      } else if (!finished && ex_.http11) {
        chunked_ = !ex_.head;
        h.Set("Transfer-Encoding", "chunked");
      } else if (!finished) {
        ex_.closeAfter = true;  // HTTP/1.0 without a length: the close ends the body
      }
    }
    if (base::EqualFold(h.Get("Connection"), "close")) ex_.closeAfter = true;
    h.Del("Connection");
    if (ex_.closeAfter || ex_.clientWantsClose) {
      h.Set("Connection", "close");
    } else if (!ex_.http11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", HTTPDateNow());
    std::vector<Headers::Entry> entries = h.entries();
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string head = fmt::format("{} {} {}\r\n", ex_.http11 ? "HTTP/1.1" : "HTTP/1.0", status_, StatusText(status_));
    for (const auto& [k, v] : entries) {
      std::string value = v;
      std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      head += k + ": " + value + "\r\n";
    }
    head += "\r\n";
    if (!SendAll(ex_.fd, {head})) Fail();
  }

  void SendBody(std::string_view data) {
    if (data.empty() || failed_) return;
    bool ok = chunked_ ? SendAll(ex_.fd, {fmt::format("{:x}\r\n", data.size()), data, "\r\n"})
                       : SendAll(ex_.fd, {data});
    if (!ok) Fail();
  }

  Exchange& ex_;
  Headers live_, frozen_;
  bool wroteHeader_ = false;
  int status_ = 200;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool tooLong_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string pending_;
};

Headers CopyHeaders(const Parser& parser) {
  Headers h;
  for (const auto& field : parser.get()) {
    h.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return h;
}

// Runs the guard and the handler; an exception becomes a 500, or, once the answer had
// begun, a cut connection (false), and never leaves the connection's thread.
bool RunHandler(SocketWriter& w, Request& req, const ConnectionHooks& hooks) {
  std::string what;
  try {
    if (!RefuseForeignHost(w, req, hooks.machineName)) hooks.handler(w, req);
    return true;
  } catch (const AbortHandler&) {
    // A deliberate cut (a download that failed midway): no panic, no crash report.
    bool answered = w.Reset();
    if (answered) Error(w, "Internal Server Error", 500);
    return false;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::Logf("http: panic serving {}: {}", req.remoteAddr(), what);
  bool answered = w.Reset();
  if (answered) Error(w, "Internal Server Error", 500);
  if (hooks.onPanic) hooks.onPanic(what);
  return answered;
}

// Reads up to the drain limit of what the handler left of the body; true when it all was.
bool DrainBody(SocketBody& body) {
  std::array<char, 16384> sink;
  size_t total = 0;
  while (!body.done()) {
    if (total > kMaxPostHandlerDrain) return false;
    auto n = body.Read(sink.data(), sink.size());
    if (!n) return false;
    total += *n;
  }
  return true;
}

enum class Outcome { kKeepAlive, kClose, kLingerClose };

// Reads the next request's head into parser. An outcome when there is no request to
// serve: the client left, or the head was refused (431, 400) and the connection ends.
std::optional<Outcome> ReadHead(int fd, FdStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                const ConnectionHooks& hooks) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(hooks.maxHeaderBytes, UINT32_MAX)));
  // No body limit; boost::none would be the documented way, but Boost 1.74 compares the
  // length against an empty optional and refuses every body with it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
      (ec && !IsHTTPError(ec))) {
    return Outcome::kClose;
  }
  if (ec == http::error::header_limit) {
    SendBareError(fd, 431, "");
    return Outcome::kLingerClose;
  }
  if (ec) {
    SendBareError(fd, 400, ec.message());
    return Outcome::kLingerClose;
  }
  const auto& msg = parser.get();
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    SendBareError(fd, 400, "missing required Host header");
    return Outcome::kLingerClose;
  }
  return std::nullopt;
}

// The exchange's flags from the request head.
void DescribeExchange(const Parser& parser, Exchange& ex) {
  const auto& msg = parser.get();
  ex.http11 = msg.version() >= 11;
  ex.head = msg.method() == http::verb::head;
  ex.clientWantsClose = !parser.keep_alive();
  ex.expectContinue = ex.http11 && base::EqualFold(std::string(msg[http::field::expect]), "100-continue");
}

base::Result<Request> BuildRequest(const Parser& parser, std::unique_ptr<SocketBody> body, const base::Context& ctx,
                                   const std::string& remoteAddr, const ConnectionHooks& hooks) {
  const auto& msg = parser.get();
  RequestInit init;
  init.method = std::string(msg.method_string());
  init.target = std::string(msg.target());
  init.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  init.headers = CopyHeaders(parser);
  init.remoteAddr = remoteAddr;
  init.body = std::move(body);
  init.contentLength = parser.chunked() ? -1 : static_cast<int64_t>(parser.content_length().value_or(0));
  init.context = ctx;
  init.foreignOrigin = IsForeignOrigin(init.headers, hooks.uiOrigins);
  return Request::Make(std::move(init));
}

// After the handler: reads a short rest of the body so the connection can serve the next
// request, ends the answer, and says how the connection goes on.
Outcome Settle(SocketWriter& w, SocketBody& body, const Exchange& ex) {
  bool bodyLeft = !body.done();
  bool clientWaitsForContinue = ex.expectContinue && !ex.continueSent;
  if (bodyLeft && !ex.closeAfter && !clientWaitsForContinue && !ex.committed) bodyLeft = !DrainBody(body);
  if (bodyLeft) w.WillClose();
  w.Finish();
  if (w.failed() || body.failed()) return Outcome::kClose;
  if (bodyLeft) return Outcome::kLingerClose;
  if (ex.closeAfter || ex.clientWantsClose) return Outcome::kClose;
  return Outcome::kKeepAlive;
}

// One request: read, run, answer, settle the body.
Outcome ServeOne(int fd, const std::string& remoteAddr, FdStream& stream, beast::flat_buffer& buffer,
                 const ConnectionHooks& hooks) {
  Parser parser;
  if (auto refused = ReadHead(fd, stream, buffer, parser, hooks)) return *refused;
  Exchange ex;
  ex.fd = fd;
  DescribeExchange(parser, ex);
  auto [ctx, cancel] = base::Context::WithCancel(hooks.baseContext);
  ex.cancel = cancel;
  auto body = std::make_unique<SocketBody>(ex, stream, buffer, parser);
  SocketBody& bodyRef = *body;
  auto req = BuildRequest(parser, std::move(body), ctx, remoteAddr, hooks);
  if (!req) {
    SendBareError(fd, 400, req.error().message());
    return Outcome::kLingerClose;
  }
  SocketWriter w(ex);
  uint64_t watch = hooks.watchHangup(fd, cancel);
  bool completed = RunHandler(w, *req, hooks);
  hooks.unwatchHangup(watch);
  Outcome outcome = completed ? Settle(w, bodyRef, ex) : Outcome::kClose;
  cancel();
  return outcome;
}

}  // namespace

std::string HTTPDateNow() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void ServeConnection(int fd, const std::string& remoteAddr, const ConnectionHooks& hooks, ConnectionControl& control) {
  FdStream stream(fd);
  beast::flat_buffer buffer;
  // Beast reads at most what the buffer can hold; without room up front a body arrives
  // 512 bytes per recv, which caps an upload far below the disk's speed.
  buffer.reserve(64 << 10);
  for (;;) {
    if (!control.AwaitRequest(buffer.size() > 0)) return;
    Outcome outcome = ServeOne(fd, remoteAddr, stream, buffer, hooks);
    bool goOn = control.RequestDone();
    if (outcome == Outcome::kLingerClose) LingerClose(fd);
    if (outcome != Outcome::kKeepAlive || !goOn) return;
  }
}

}  // namespace tolvo::app::server::detail
