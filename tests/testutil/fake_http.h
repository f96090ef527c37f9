// A fake HTTP service on 127.0.0.1, standing in for the outside services that the program
// calls (back-office, download site): a cpp-httplib server on a free port that serves in a
// background thread from Start until it is destroyed, and records every request that
// reaches one of its routes before the route's handler runs.
// Add routes before Start. Handlers run on the server's threads; received() may be called
// from any thread. Tests that include this link cpp-httplib (PkgConfig::HTTPLIB).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tolvo::testutil {

class FakeHTTPService {
 public:
  struct Received {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::string body;
    httplib::Headers headers;

    // The header's value, nullopt when it was not sent.
    std::optional<std::string> Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHTTPService() = default;
  ~FakeHTTPService() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  FakeHTTPService(const FakeHTTPService&) = delete;
  FakeHTTPService& operator=(const FakeHTTPService&) = delete;

  // Routes by cpp-httplib's patterns (regular expressions over the path).
  FakeHTTPService& Get(const std::string& pattern, Handler h) {
    server_.Get(pattern, Recording(std::move(h)));
    return *this;
  }
  FakeHTTPService& Post(const std::string& pattern, Handler h) {
    server_.Post(pattern, Recording(std::move(h)));
    return *this;
  }
  FakeHTTPService& Put(const std::string& pattern, Handler h) {
    server_.Put(pattern, Recording(std::move(h)));
    return *this;
  }
  FakeHTTPService& Delete(const std::string& pattern, Handler h) {
    server_.Delete(pattern, Recording(std::move(h)));
    return *this;
  }

  // Binds a free port of 127.0.0.1 and serves; returns once connections are accepted.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake HTTP service: no free port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the join would never return.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a final "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Handler Recording(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.path, req.target, req.body, req.headers});
      }
      h(req, res);
    };
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace tolvo::testutil
