// The HTTP/1.1 server of the desktop: plain HTTP, one thread per connection, no read,
// write or idle time-outs, `Expect: 100-continue` answered when the handler first reads
// the body, and the Host guard in front of every handler.
//
// Listen binds; Serve (one thread, usually the task "http.Serve") accepts until Shutdown;
// Shutdown may run on any other thread. The handler runs concurrently on the connections'
// threads. Destroying the server closes every connection still open and joins its thread,
// so a handler must return once its writes fail or its request's context is done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/server_port.h"

namespace tolvo::app::server {

// "http: Server closed": what Serve returns after Shutdown.
extern const base::ErrorId errServerClosed;

// A header block larger than this (1 MiB) is answered 431 and the connection closed.
inline constexpr size_t kDefaultMaxHeaderBytes = size_t{1} << 20;

struct ServerOptions {
  // Numeric listen address: "0.0.0.0" (every IPv4 interface, the product), "127.0.0.1",
  // "::" (dual-stack) or "::1"; "" is "0.0.0.0", named ":8765" in errors.
  std::string address = "0.0.0.0";
  // TCP port; 0 takes a free one (tests), learnt from Server::port().
  int port = base::kServerPort;
  size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // The desktop UI's own origins ("tolvo://app"): an Origin outside them marks the request
  // foreign, and UI-only routes refuse it.
  std::vector<std::string> uiOrigins;
  // The machine's host name for the Host guard; empty takes gethostname().
  std::string hostName;
  // Told of every handler exception after it was logged and answered 500 (the crash log).
  std::function<void(std::string_view what)> onPanic;
};

// Ignores SIGPIPE for the whole process, so that writing to a closed connection fails with
// an error instead of ending the program. Idempotent; the start-up and Listen call it.
void IgnoreSigpipe();

class Server {
 public:
  // Binds and listens; errors read "listen tcp 0.0.0.0:8765: bind: address already in
  // use".
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int port() const;
  // Accepts and serves connections until Shutdown; then errServerClosed. Another error
  // only when accepting fails for good. Call once.
  base::Status Serve();
  // Stops accepting, closes idle connections, and waits for the requests in progress until
  // they end (ok) or ctx is done (ctx's error, "context deadline exceeded"); the requests
  // left running go on until the server is destroyed.
  base::Status Shutdown(const base::Context& ctx);
  // The number of requests whose handler is running (diagnostics, tests).
  size_t ActiveRequests() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::app::server
