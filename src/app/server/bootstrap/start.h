// `startServer` and `stopServer`: bring the local server up (FFmpeg tools, the caller's
// firewall step, the multicast DNS advertisement and its self-test, the route table,
// listening with ten attempts, the folder-size, serving and idle tasks) and take it down
// again (goodbye records, device databases closed, HTTP shut down within a deadline).
//
// startServer runs on the caller's thread, once per process in the product. Stop may be
// called from any thread, once (later calls do nothing). The LocalServer must outlive its
// Stop; destroying it stops the server when nobody did and waits for the server's own tasks,
// so nothing they touch is freed under them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/server/bootstrap/idle_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/server_port.h"
#include "mdns/mdns.h"

namespace tolvo::folderctx {
class Manager;
}
namespace tolvo::devicectx {
class Manager;
}

namespace tolvo::app::core {
class App;
class DeviceStatusBook;
}  // namespace tolvo::app::core

namespace tolvo::app::server::bootstrap {

inline constexpr int kListenAttempts = 10;
inline constexpr std::chrono::seconds kListenRetryDelay{1};

// What startServer uses from its surroundings; empty members take the product's own, except
// the firewall step: the caller hands that in, and without it there is none.
struct ServerStartOptions {
  // Numeric listen address; "" is every IPv4 interface, named ":8765" in texts.
  std::string address;
  int port = base::kServerPort;  // 0 takes a free port (tests)
  // The desktop page's own origins, for the server's Origin guard.
  std::vector<std::string> uiOrigins;
  int listenAttempts = kListenAttempts;
  std::chrono::milliseconds listenRetryDelay = kListenRetryDelay;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The FFmpeg set-up (FFmpegPath of App's tools).
  std::function<base::Result<std::string>()> ffmpegPath;
  // The interfaces the advertisement binds to (mdns::findAllActiveInterfaces).
  std::function<std::vector<mdns::NetInterface>()> activeInterfaces;
  // The firewall rules for the port, run between choosing the interfaces and the
  // advertisement (main passes firewall::ensureFirewallForTolvoServer); empty: no firewall step.
  std::function<void(int port)> ensureFirewall;
  // The advertisement (mdns::Register).
  std::function<base::Result<std::unique_ptr<mdns::Responder>>(const mdns::ServiceInfo&,
                                                                const std::vector<mdns::NetInterface>&)>
      registerService;
  // The body of the task "mdns.selfTest" (mdns::RunSelfTest with the crash log's tasks).
  std::function<void(const std::string& serviceType)> selfTest;
  // Starts a named background task (crashlog::StartTask).
  std::function<void(std::string name, std::function<void()> fn)> startTask;
  IdleWatchOptions idle;
};

class LocalServer {
 public:
  // Stops the server at once when Stop never ran, then waits for its tasks to end.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // `stopServer`: ends the folder-size and idle tasks, sends the goodbye, closes every device
  // database, then shuts HTTP down, waiting for requests in progress until ctx ends. Only
  // logs; later calls do nothing.
  void Stop(const base::Context& ctx);
  // The port the server listens on.
  int port() const;

  struct State;
  explicit LocalServer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Brings the local server up in the fixed order; on success it listens, is advertised and
// is watched. "mDNS server: <cause>" when the advertisement fails on the chosen interfaces
// and on the default ones; "HTTP listen <addr>: <cause>" after the last failed listen (the
// advertisement is withdrawn then). The routes, the watchers and the FFmpeg step work with
// the settings store, device registry and FFmpeg set-up that app was made with. folderMgr
// is accepted and not used.
base::Result<std::unique_ptr<LocalServer>> startServer(const base::Context& ctx, app::core::App& app, app::core::DeviceStatusBook& status,
                                                       std::shared_ptr<folderctx::Manager> folderMgr,
                                                       std::shared_ptr<devicectx::Manager> deviceMgr,
                                                       ServerStartOptions options = {});

// One log line per non-loopback IPv4 address of the host, in the system's order, saying
// where a phone can test the server.
void logLocalIPs(int port);

}  // namespace tolvo::app::server::bootstrap
