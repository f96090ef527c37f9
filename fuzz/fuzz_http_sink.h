// A local HTTP server on 127.0.0.1 for the targets whose reader makes HTTP calls: it answers
// every method and path with the answer set last (status, body, one extra header), and can
// echo the request's body instead. One per process, started on first use and never stopped
// (the process ends with it serving). SetAnswer may be called between calls of the reader.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace tolvo::fuzz {

class HttpSink {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headerName;  // "" for none
    std::string headerValue;
    bool echo = false;  // the request's body as the answer's
  };

  static HttpSink& Get() {
    static HttpSink& sink = *new HttpSink();
    return sink;
  }

  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

 private:
  HttpSink() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      res.status = a.status;
      if (!a.headerName.empty()) res.set_header(a.headerName, a.headerValue);
      res.set_content(a.echo ? req.body : a.body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    // Without it a head and a body written apart wait out the peer's delayed ACK each time.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    std::thread([this] { server_.listen_after_bind(); }).detach();
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_;
};

}  // namespace tolvo::fuzz
