// Private to the server: one connection's request loop and the socket-backed response
// writer. A connection is served by one thread from its first byte to its close.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.h"
#include "base/context.h"

namespace tolvo::app::server::detail {

// What a connection needs from its server.
struct ConnectionHooks {
  size_t maxHeaderBytes = 0;
  std::vector<std::string> uiOrigins;
  std::string machineName;
  Handler handler;
  std::function<void(std::string_view)> onPanic;
  base::Context baseContext = base::Context::Background();
  // Cancels cancel once the client hangs up while a handler runs; returns the handle for
  // unwatch.
  std::function<uint64_t(int fd, base::CancelFunc cancel)> watchHangup;
  std::function<void(uint64_t)> unwatchHangup;
};

// How the server tracks one connection between its requests.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // Waits until the connection has bytes to read (at once when some are buffered) and marks
  // it active; false when the server is shutting down, and the connection then closes.
  virtual bool AwaitRequest(bool buffered) = 0;
  // Marks the connection idle again; false when the server is shutting down.
  virtual bool RequestDone() = 0;
};

// Serves requests on fd until the client or the server ends the connection. Does not close fd.
void ServeConnection(int fd, const std::string& remoteAddr, const ConnectionHooks& hooks, ConnectionControl& control);

// Now as an HTTP date (the Date header): "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDateNow();

}  // namespace tolvo::app::server::detail
