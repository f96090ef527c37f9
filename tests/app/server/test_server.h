// Test helpers: the real server on a free port of 127.0.0.1, a raw-socket HTTP client that
// reads answers the way a phone's HTTP stack does (Content-Length, chunked, or until close),
// and a ResponseWriter that records what a handler wrote.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/server/http.h"
#include "app/server/server.h"
#include "base/strings.h"

namespace tolvo::app::server::testing {

// The server serving handler on 127.0.0.1 with a free port; shut down and joined at the end.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    auto s = Server::Listen(std::move(options), std::move(handler));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    serve_ = std::thread([this] { serveResult_ = server_->Serve(); });
  }
  ~TestServer() { Stop(); }

  // Shuts down without waiting for requests and ends the serving thread.
  void Stop() {
    if (!serve_.joinable()) return;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    (void)server_->Shutdown(ctx);
    serve_.join();
  }

  int port() const { return server_->port(); }
  Server& server() { return *server_; }
  const base::Status& serveResult() const { return serveResult_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Status serveResult_;
};

// A client socket with a receive guard, so that a broken server fails the test instead of
// hanging it.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until buffered data holds `until`; false at the end of the stream.
  bool ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Takes n bytes from the stream.
  std::optional<std::string> Take(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Takes a line ending in "\r\n" (without it).
  std::optional<std::string> Line() {
    if (!ReadUntil("\r\n")) return std::nullopt;
    size_t p = buf_.find("\r\n");
    std::string out = buf_.substr(0, p);
    buf_.erase(0, p + 2);
    return out;
  }

  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) return v;
      }
      return {};
    }
    bool Has(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) return true;
      }
      return false;
    }
  };

  // Reads the status line and headers of the next answer (skipping none).
  std::optional<Response> ReadHead() {
    auto status = Line();
    if (!status || status->size() < 12) return std::nullopt;
    Response r;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto l = Line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.headers.emplace_back(l->substr(0, colon), std::string(base::TrimSpace(l->substr(colon + 1))));
    }
    return r;
  }

  // Reads one chunk of a chunked body: its data, "" for the last chunk (whose trailer
  // section is taken to be empty).
  std::optional<std::string> ReadChunk() {
    auto size = Line();
    if (!size) return std::nullopt;
    size_t n = std::stoul(*size, nullptr, 16);
    auto data = Take(n + 2);
    if (!data) return std::nullopt;
    return data->substr(0, n);
  }

  // Reads a whole answer; 1xx answers are skipped unless keepInterim.
  std::optional<Response> ReadResponse(bool headRequest = false) {
    for (;;) {
      auto r = ReadHead();
      if (!r) return std::nullopt;
      if (r->status >= 100 && r->status < 200) continue;
      if (headRequest || r->status == 204 || r->status == 304) return r;
      if (base::EqualFold(r->Header("Transfer-Encoding"), "chunked")) {
        for (;;) {
          auto c = ReadChunk();
          if (!c) return std::nullopt;
          if (c->empty()) break;  // the last chunk took the empty trailer line with it
          r->body += *c;
        }
      } else if (r->Has("Content-Length")) {
        auto b = Take(std::stoul(r->Header("Content-Length")));
        if (!b) return std::nullopt;
        r->body = *b;
      } else {
        while (Fill()) {
        }
        r->body = std::exchange(buf_, {});
      }
      return r;
    }
  }

  // True when the server closed the connection (after what is buffered).
  bool AtEnd() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a new connection, the answer read whole.
inline std::optional<Client::Response> RoundTrip(int port, std::string_view request) {
  Client c(port);
  if (!c.connected() || !c.Send(request)) return std::nullopt;
  return c.ReadResponse(base::HasPrefix(request, "HEAD "));
}

inline std::string Get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) + "\r\n";
}

// A ResponseWriter that keeps what the handler wrote.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  void Flush() override { ++flushes; }

  Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
};

inline Request MakeRequest(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  RequestInit init;
  init.method = std::move(method);
  init.target = std::move(target);
  if (!headers.Has("Host")) headers.Set("Host", "127.0.0.1:8765");
  init.headers = std::move(headers);
  init.contentLength = static_cast<int64_t>(body.size());
  init.body = StringBody(std::move(body));
  init.remoteAddr = "127.0.0.1:50000";
  auto r = Request::Make(std::move(init));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace tolvo::app::server::testing
