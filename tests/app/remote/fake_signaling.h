// A fake signaling service on 127.0.0.1 for the signaling client's tests: a WebSocket
// server (plain or TLS with a test certificate) that records every message and every close
// code the client sends, and plays the service's part from the test: send a message, close
// with a code, or drop the connection without a close frame.
//
// All socket work runs on one I/O thread; the test thread's calls post to it and wait, so
// they may be made from any thread. Events come in arrival order over all connections.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_ca.h"

namespace tolvo::app::remote::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class FakeSignalingServer {
 public:
  // Plain ws when cert is null, else wss with that certificate.
  explicit FakeSignalingServer(const TestCert* cert = nullptr) {
    if (cert != nullptr) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->certPem));
      tls_->use_private_key(asio::buffer(cert->keyPem), asio::ssl::context::pem);
    }
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeSignalingServer() {
    asio::post(ioc_, [this] {
      acceptor_.close();
      if (session_) session_->Drop();
      session_.reset();
    });
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // The next event: a received text message as it is, "close <code>" for the client's close
  // frame, "end" for a connection that ended without one, "connect" for a new connection.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return !events_.empty(); })) return std::nullopt;
    std::string e = events_.front();
    events_.pop_front();
    return e;
  }
  // Events until one equal to want, which is returned; nullopt when wait passes first.
  std::optional<std::string> NextUntil(const std::string& prefix, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = Next(left);
      if (!e || e->starts_with(prefix)) return e;
    }
  }

  void Send(const std::string& text) {
    Run([this, text](std::promise<void>& done) {
      if (!session_) return done.set_value();
      session_->Send(text, [&done] { done.set_value(); });
    });
  }
  void CloseWith(uint16_t code) {
    Run([this, code](std::promise<void>& done) {
      if (!session_) return done.set_value();
      session_->Close(code, [&done] { done.set_value(); });
    });
  }
  void Drop() {
    Run([this](std::promise<void>& done) {
      if (session_) session_->Drop();
      done.set_value();
    });
  }

 private:
  struct Session {
    virtual ~Session() = default;
    virtual void Send(const std::string& text, std::function<void()> done) = 0;
    virtual void Close(uint16_t code, std::function<void()> done) = 0;
    virtual void Drop() = 0;
  };

  template <typename Next>
  struct SessionOf final : Session, std::enable_shared_from_this<SessionOf<Next>> {
    FakeSignalingServer& server;
    websocket::stream<Next> ws;
    beast::flat_buffer buf;
    std::string out;

    template <typename... A>
    SessionOf(FakeSignalingServer& s, A&&... a) : server(s), ws(std::forward<A>(a)...) {}

    void Start() {
      auto self = this->shared_from_this();
      if constexpr (std::is_same_v<Next, asio::ip::tcp::socket>) {
        AcceptWs();
      } else {
        ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->server.Push("end");
          self->AcceptWs();
        });
      }
    }
    void AcceptWs() {
      auto self = this->shared_from_this();
      ws.async_accept([self](beast::error_code ec) {
        if (ec) return self->server.Push("end");
        self->server.Push("connect");
        self->Read();
      });
    }
    void Read() {
      auto self = this->shared_from_this();
      ws.async_read(buf, [self](beast::error_code ec, size_t) {
        if (ec == websocket::error::closed) return self->server.Push("close " + std::to_string(self->ws.reason().code));
        if (ec) return self->server.Push("end");
        self->server.Push(beast::buffers_to_string(self->buf.data()));
        self->buf.consume(self->buf.size());
        self->Read();
      });
    }
    void Send(const std::string& text, std::function<void()> done) override {
      out = text;
      ws.text(true);
      ws.async_write(asio::buffer(out), [self = this->shared_from_this(), done](beast::error_code, size_t) { done(); });
    }
    void Close(uint16_t code, std::function<void()> done) override {
      ws.async_close(websocket::close_reason(code), [self = this->shared_from_this(), done](beast::error_code) { done(); });
    }
    void Drop() override {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    }
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket sock) {
      if (ec) return;
      if (tls_) {
        auto s = std::make_shared<SessionOf<asio::ssl::stream<asio::ip::tcp::socket>>>(*this, std::move(sock), *tls_);
        session_ = s;
        s->Start();
      } else {
        auto s = std::make_shared<SessionOf<asio::ip::tcp::socket>>(*this, std::move(sock));
        session_ = s;
        s->Start();
      }
      Accept();
    });
  }

  void Push(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  template <typename F>
  void Run(F f) {
    std::promise<void> done;
    asio::post(ioc_, [&] { f(done); });
    done.get_future().wait();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::unique_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::shared_ptr<Session> session_;  // the newest connection; on the I/O thread only
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

// A fake HTTP CONNECT proxy on 127.0.0.1 that tunnels every request to 127.0.0.1 at the
// port asked for, whatever the host name, so a name that no resolver knows still works,
// and records the CONNECT targets it was asked for.
class FakeConnectProxy {
 public:
  FakeConnectProxy() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeConnectProxy() {
    // A blocked accept does not see its socket close: wake it with one last connection.
    stop_ = true;
    beast::error_code ignored;
    asio::ip::tcp::socket wake(ioc_);
    wake.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ignored);
    thread_.join();
    acceptor_.close(ignored);
    for (auto& t : tunnels_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    for (;;) {
      beast::error_code ec;
      auto client = std::make_shared<asio::ip::tcp::socket>(ioc_);
      acceptor_.accept(*client, ec);
      if (ec || stop_) return;
      asio::streambuf head;
      asio::read_until(*client, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      const std::string line = text.substr(0, text.find("\r\n"));  // CONNECT host:port HTTP/1.1
      const std::string target = line.substr(8, line.rfind(' ') - 8);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      auto upstream = std::make_shared<asio::ip::tcp::socket>(ioc_);
      const auto port = static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)));
      upstream->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) {
        asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
        continue;
      }
      asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      tunnels_.emplace_back([client, upstream] { Pipe(*client, *upstream); });
      tunnels_.emplace_back([client, upstream] { Pipe(*upstream, *client); });
    }
  }
  static void Pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    char buf[16384];
    for (;;) {
      beast::error_code ec;
      const size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || asio::write(to, asio::buffer(buf, n), ec) != n || ec) break;
    }
    beast::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    from.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace tolvo::app::remote::testing
