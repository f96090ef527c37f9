// The signaling socket: one WebSocket client connection (ws or wss) to the signaling service.
//
// Dial makes the whole connection within one time limit: name lookup, the proxy that the
// environment names (HTTPS_PROXY for wss, HTTP_PROXY for ws, NO_PROXY, never for localhost
// or loopback addresses) through HTTP CONNECT with the name resolved by the proxy, TLS with
// the system's certificate store (SSL_CERT_FILE and SSL_CERT_DIR honoured), host-name check
// and SNI, and the opening handshake without extra headers or subprotocol.
//
// Ownership and threads: a WsConn owns one I/O thread on which every operation of its
// socket runs, so that the automatic pong replies that a read writes never race a write.
// One thread may Read while others Write, Close or CloseGracefully at the same time; the
// caller serialises writers (Write and CloseGracefully). The destructor closes the socket
// and joins the I/O thread; it must not run on that thread (no handler owns the WsConn).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace tolvo::app::remote {

// A WebSocket address as the client reads it: "ws" or "wss", host, port, path with query.
struct WsURL {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // "" when the address names none
  std::string target;  // "/" when the address has no path
  std::string String() const;
};

// Reads a ws:// or wss:// address; a malformed authority or port fails with the reason.
base::Result<WsURL> ParseWsURL(const std::string& url);

// The proxy to use for a host, by the environment as the rest of the desktop's clients read
// it; "" for none. scheme is "ws" or "wss".
std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host, const std::string& port);

// Messages above this size end the connection like a read error.
inline constexpr size_t kMaxWsMessageBytes = 16 * 1024 * 1024;

// One message read, or why reading ended.
struct WsRead {
  std::string text;    // the message (text and binary alike)
  bool ok = false;     // a message was read
  int closeCode = -1;  // with !ok: the peer's close code from its close frame, -1 for none
  std::string error;   // with !ok: the reason in words
};

class WsConn {
 public:
  // Connects to url within limit. Errors read "dial tcp <addr>: <cause>", "proxy: ...",
  // "tls: ...", "websocket: ..." so the log line says which step failed.
  static base::Result<std::unique_ptr<WsConn>> Dial(const WsURL& url, std::chrono::milliseconds limit);

  virtual ~WsConn() = default;
  // Reads the next message; blocks until one arrives or the connection ends.
  virtual WsRead Read() = 0;
  // Writes one text message and waits for its result.
  virtual base::Status Write(const std::string& text) = 0;
  // Sends a close frame with code 1000 and no reason, waits at most wait for the peer's close
  // frame, then closes the socket. Errors are not reported: the connection is over either way.
  virtual void CloseGracefully(std::chrono::milliseconds wait) = 0;
  // Closes the socket at once; pending operations end with an error. A second close is harmless.
  virtual void Close() = 0;
};

}  // namespace tolvo::app::remote
