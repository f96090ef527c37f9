// The program's App and its local server over real HTTP on 127.0.0.1, as the route
// benchmarks (persons_route_bench, search_bench) drive them: a fresh work folder, the App
// built as main builds it, the route table served on a free port, and GETs as one phone on
// new connections.
//
// Ownership: a BenchApp owns the settings, the device registry, the tools, the device
// manager, the App and the status book, and outlives the BenchServer started on it. A
// BenchServer serves on a thread of its own from start until stop; one thread drives both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/request_log.h"
#include "app/server/server.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"

namespace tolvo::bench {

// The phone every request names.
inline constexpr const char* kPhone = "bench-phone";

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One GET as kPhone on a new connection; the answer's size, or -1.
inline long Get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tolvo-Device-Id: " + kPhone +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  long total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += n;
  ::close(fd);
  return total;
}

// The App over WORK/config and WORK/library, WORK emptied first.
struct BenchApp {
  explicit BenchApp(const std::string& work)
      : configDir(emptied(work) + "/config"),
        basePath(work + "/library"),
        settings(configDir),
        devices(configDir),
        tools({.configDir = work + "/ffmpeg"}),
        deviceMgr(std::make_shared<devicectx::Manager>(basePath)),
        app(app::core::NewApp(basePath, configDir, settings, devices, tools, nullptr, deviceMgr)),
        status(*app) {}

  const std::string configDir;
  const std::string basePath;
  config::Settings settings;
  devices::Registry devices;
  ffmpeg::Tools tools;
  std::shared_ptr<devicectx::Manager> deviceMgr;
  std::unique_ptr<app::core::App> app;
  app::core::DeviceStatusBook status;

 private:
  static const std::string& emptied(const std::string& work) {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/library");
    return work;
  }
};

// The program's route table on 127.0.0.1 at a free port.
class BenchServer {
 public:
  // Listens and starts serving; false when it cannot listen.
  bool start(BenchApp& a) {
    deps_.emplace(app::server::bootstrap::RouteTableDeps{*a.app, a.status, a.settings, a.devices, a.tools, a.deviceMgr,
                                                         std::make_shared<app::server::NetworkLog>(),
                                                         std::make_shared<app::server::diag::UdpSniffer>()});
    app::server::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    auto listened = app::server::Server::Listen(options, app::server::bootstrap::buildServerHandler(*deps_));
    if (!listened) return false;
    server_ = std::move(*listened);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    return true;
  }
  BenchServer() = default;
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  ~BenchServer() {
    if (serving_.joinable()) stop();
  }

  int port() const { return server_->port(); }
  // Shuts the server down and waits for its thread.
  void stop() {
    auto [stopCtx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    (void)server_->Shutdown(stopCtx);
    serving_.join();
  }

 private:
  std::optional<app::server::bootstrap::RouteTableDeps> deps_;
  std::unique_ptr<app::server::Server> server_;
  std::thread serving_;
};

}  // namespace tolvo::bench
