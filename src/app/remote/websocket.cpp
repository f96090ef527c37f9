/*
 * Opens a WebSocket client connection, directly or through an HTTP proxy, and offers blocking
 * calls on top of asynchronous I/O. ParseWsURL splits an address; WsConn::Dial fills in the port
 * and picks a plain or a TLS connection. Reach then makes the TCP connection or the proxy tunnel,
 * TLS follows for wss, and Handshake does the WebSocket opening last. Each Conn runs an io_context
 * on its own thread; callers post their operations there and wait on a future. A DialDeadline
 * exists only while dialing and must be destroyed before the Conn it refers to.
 */
#include "app/remote/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tolvo::app::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The upper-case name wins. A variable set to an empty string counts as unset, so the lower-case
// one is still tried.
std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

bool IsLoopbackHost(const std::string& host) {
  if (base::ToLowerASCII(host) == "localhost") return true;
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// One NO_PROXY entry against the host: "*" for all, an IP (or CIDR of IPv4) or a domain,
// which matches itself and every name below it; a port in the entry must match too.
bool NoProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = base::ToLowerASCII(base::TrimSpace(entry));
  // Empty entries come from an empty list or from doubled commas. They must not reach the suffix
  // tests below, where an empty entry would match a host ending in a dot.
  if (entry.empty()) return false;
  if (entry == "*") return true;
  const std::string h = base::ToLowerASCII(host);
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    error_code e1, e2;
    const auto net = asio::ip::make_network_v4(entry, e1);
    const auto addr = asio::ip::make_address_v4(h, e2);
    return !e1 && !e2 && asio::ip::network_v4(addr, net.prefix_length()).network() == net.network();
  }
  std::string entryPort;
  // Only an entry with exactly one colon is split, so a bare IPv6 address such as ::1 keeps all of
  // its colons.
  if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  if (!entryPort.empty() && entryPort != port) return false;
  // Dropping the star leaves ".example.com", which the next line handles like an entry written
  // with a leading dot.
  if (entry.starts_with("*.")) entry = entry.substr(1);
  if (entry.starts_with(".")) return h.ends_with(entry) || h == entry.substr(1);
  // The added dot keeps the match on label boundaries: "example.com" matches "a.example.com" but
  // not "badexample.com".
  return h == entry || h.ends_with("." + entry);
}

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or ""
};

std::string Base64(const std::string& in) {
  // Base64 gives 4 characters for every started group of 3 bytes, so 5 bytes need 4 * ((5 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<ProxyTarget> ParseProxy(const std::string& raw) {
  std::string url = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  if (!url.starts_with("http://")) return base::Fail(fmt::format("proxy: unsupported proxy scheme in {}", raw));
  std::string rest = url.substr(7);
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget t;
  // The last '@' ends the credentials, so an earlier '@' stays part of them. They are taken off
  // before ParseWsURL, which would drop them.
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    t.authorization = "Basic " + Base64(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  auto parsed = ParseWsURL("ws://" + rest);
  if (!parsed || parsed->host.empty()) return base::Fail(fmt::format("proxy: invalid proxy address {}", raw));
  t.host = parsed->host;
  t.port = parsed->port.empty() ? "80" : parsed->port;
  return t;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and "443" give "[::1]:443".
std::string HostPort(const std::string& host, const std::string& port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// Everything one connection's operations share, run on its own I/O thread.
template <typename Next>
class Conn final : public WsConn {
 public:
  Conn()
    requires std::is_same_v<Next, tcp::socket>
      : ws_(ioc_) {
    // Started in the constructor body, when all members, including the guard that keeps run() from
    // returning, are in place.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The TLS context is kept here because the stream points into it.
  explicit Conn(std::shared_ptr<asio::ssl::context> tls)
    requires(!std::is_same_v<Next, tcp::socket>)
      : tls_(std::move(tls)), ws_(ioc_, *tls_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The order matters. The close is posted while the guard still holds run() open, so it is sure
  // to be executed; it makes pending operations end. Only then is the guard released, which lets
  // run() return after the last handler and join() finish.
  ~Conn() override {
    asio::post(ioc_, [this] { CloseSocket(); });
    guard_.reset();
    thread_.join();
  }

  websocket::stream<Next>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  // The TCP socket beneath the WebSocket layer and, for wss, beneath TLS as well. Connecting and
  // the proxy's CONNECT exchange use it directly, before the upper layers have started.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Starts an operation on the I/O thread and waits for its completion code.
  template <typename Start>
  error_code Await(Start&& start) {
    // The promise is shared because get() can return while set_value() is still finishing on the
    // I/O thread; the handler's copy keeps it alive until then.
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    // Capturing start by reference works because this frame blocks until the operation completes;
    // the same holds for buffers that callers pass in. Called on the I/O thread, this would wait
    // for itself forever. The handler drops results after the error code, such as byte counts or
    // the connected endpoint.
    asio::post(ioc_, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
    return result.get();
  }

  WsRead Read() override {
    beast::flat_buffer buf;
    const error_code ec = Await([&](auto handler) { ws_.async_read(buf, std::move(handler)); });
    WsRead r;
    if (!ec) {
      r.ok = true;
      r.text = beast::buffers_to_string(buf.data());
      return r;
    }
    // A close that this side began may end the pending read as aborted once the peer's
    // close frame has arrived; the peer closed as its frame says either way.
    const bool peerClosed = ec == websocket::error::closed ||
                            (ec == asio::error::operation_aborted && ws_.reason().code != websocket::close_code::none);
    if (peerClosed) {
      r.closeCode = static_cast<int>(ws_.reason().code);
      r.error = fmt::format("websocket: close {}", r.closeCode);
      if (!ws_.reason().reason.empty()) r.error += fmt::format(": {}", std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    } else {
      // Any other failure leaves closeCode at -1, which tells it apart from a close by the peer.
      r.error = ec.message();
    }
    return r;
  }

  // The text is not copied for sending: asio::buffer only points at it, and Await keeps the caller
  // here until the write has ended.
  base::Status Write(const std::string& text) override {
    const error_code ec = Await([&](auto handler) {
      ws_.text(true);
      ws_.async_write(asio::buffer(text), std::move(handler));
    });
    if (ec) return base::Fail(fmt::format("websocket: write: {}", ec.message()));
    return {};
  }

  void CloseGracefully(std::chrono::milliseconds wait) override {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    asio::post(ioc_, [this, done] {
      ws_.async_close(websocket::close_reason(websocket::close_code::normal), [done](error_code) { done->set_value(); });
    });
    // When the peer does not answer in time, closing the socket makes the pending close operation
    // fail, so the wait that follows ends. The last Close covers the case where the handshake
    // finished in time.
    if (result.wait_for(wait) != std::future_status::ready) Close();
    result.wait();
    Close();
  }

  // The socket is already closed when this returns. Operations pending in other threads' Await
  // calls complete with an error and wake those threads. Like Await, it must not be called on the
  // I/O thread.
  void Close() override {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(ioc_, [this, done] {
      CloseSocket();
      done->set_value();
    });
    done->get_future().wait();
  }

  // Must run on the I/O thread, hence the posts around it. Errors are ignored because the socket
  // may be unconnected or already closed.
  void CloseSocket() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  // Declaration order matters here: ws_ refers to ioc_ and to the TLS context, so both must be
  // built before it and destroyed after it.
  asio::io_context ioc_;
  // Without this guard run() would return as soon as no operation is pending, and everything
  // posted later would never be executed.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::shared_ptr<asio::ssl::context> tls_;
  websocket::stream<Next> ws_;
  std::thread thread_;
};

using PlainConn = Conn<tcp::socket>;
using TLSConn = Conn<asio::ssl::stream<tcp::socket>>;

// Closes the socket when the dial's time is up, so the step in progress ends with an error.
template <typename C>
class DialDeadline {
 public:
  DialDeadline(C& conn, std::chrono::milliseconds limit) : conn_(conn), timer_(conn.ioc()) {
    asio::post(conn_.ioc(), [this, limit] {
      timer_.expires_after(limit);
      timer_.async_wait([this](error_code ec) {
        if (ec) return;
        // Set before the socket is closed, so that the step failing because of the close already
        // finds the flag and Why reports the timeout instead of the raw error.
        expired_ = true;
        conn_.CloseSocket();
      });
    });
  }
  ~DialDeadline() {
    std::promise<void> done;
    asio::post(conn_.ioc(), [&] {
      timer_.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  // The error text of a failed step: "i/o timeout" once the time was up.
  std::string Why(const error_code& ec) const { return expired_ ? "i/o timeout" : ec.message(); }

 private:
  C& conn_;
  asio::steady_timer timer_;
  // Atomic because the I/O thread sets it and the dialing thread reads it.
  std::atomic<bool> expired_{false};
};

template <typename C>
base::Status ConnectTCP(C& conn, DialDeadline<C>& deadline, const std::string& host, const std::string& port) {
  tcp::resolver resolver(conn.ioc());
  tcp::resolver::results_type endpoints;
  error_code ec = conn.Await([&](auto handler) {
    // Await passes on only the error code, so this wrapper stores the endpoints first; they are in
    // place before handler(e) wakes the caller.
    resolver.async_resolve(host, port, [&endpoints, handler](error_code e, tcp::resolver::results_type r) mutable {
      endpoints = std::move(r);
      handler(e);
    });
  });
  if (ec) return base::Fail(fmt::format("dial tcp: lookup {}: {}", host, deadline.Why(ec)));
  // Tries the resolved endpoints in turn until one accepts; the error is that of the attempt at
  // which it gave up.
  ec = conn.Await([&](auto handler) { asio::async_connect(conn.socket(), endpoints, std::move(handler)); });
  if (ec) return base::Fail(fmt::format("dial tcp {}: {}", HostPort(host, port), deadline.Why(ec)));
  return {};
}

// Asks the proxy for a tunnel to host:port; the proxy resolves the name.
template <typename C>
base::Status ProxyConnect(C& conn, DialDeadline<C>& deadline, const ProxyTarget& proxy, const std::string& hostPort) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", hostPort);
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  error_code ec = conn.Await([&](auto handler) { asio::async_write(conn.socket(), asio::buffer(req), std::move(handler)); });
  if (ec) return base::Fail(fmt::format("proxy: CONNECT {}: {}", hostPort, deadline.Why(ec)));
  // Read byte by byte up to the blank line, so no byte of the tunnel is taken from it.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds the memory spent on a proxy that never sends the blank line: once more than 65536
    // bytes are held without it, the dial fails.
    if (head.size() > 64 * 1024) return base::Fail("proxy: CONNECT answer too long");
    char c = 0;
    ec = conn.Await([&](auto handler) { asio::async_read(conn.socket(), asio::buffer(&c, 1), std::move(handler)); });
    if (ec) return base::Fail(fmt::format("proxy: CONNECT {}: {}", hostPort, deadline.Why(ec)));
    head.push_back(c);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  // "HTTP/1.1 200 Connection established" leaves "200 Connection established". A line without a
  // space leaves an empty status, which fails the test below.
  const std::string status = space == std::string::npos ? "" : line.substr(space + 1);
  if (!status.starts_with("200")) return base::Fail(fmt::format("proxy: CONNECT {}: {}", hostPort, status));
  return {};
}

template <typename C>
base::Status Handshake(C& conn, DialDeadline<C>& deadline, const WsURL& url) {
  // The size limit and the decorator are set ahead of async_handshake, since the decorator works
  // on the request which that call sends.
  conn.ws().read_message_max(kMaxWsMessageBytes);
  conn.ws().set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // The service sees exactly the opening handshake's own headers.
    req.erase(beast::http::field::user_agent);
  }));
  const std::string host = HostPort(url.host, url.port);
  const error_code ec = conn.Await([&](auto handler) { conn.ws().async_handshake(host, url.target, std::move(handler)); });
  if (ec) return base::Fail(fmt::format("websocket: handshake: {}", deadline.Why(ec)));
  return {};
}

// Leaves conn with a byte stream to the target, either direct or tunnelled. The port is the
// effective one, never empty when called through Dial, because CONNECT and the NO_PROXY comparison
// need it. On the proxy path only the proxy's own name is looked up locally.
template <typename C>
base::Status Reach(C& conn, DialDeadline<C>& deadline, const WsURL& url, const std::string& port) {
  const std::string proxyRaw = ProxyFromEnvironment(url.scheme, url.host, port);
  if (proxyRaw.empty()) return ConnectTCP(conn, deadline, url.host, port);
  auto proxy = ParseProxy(proxyRaw);
  if (!proxy) return base::Fail(proxy.error());
  if (auto st = ConnectTCP(conn, deadline, proxy->host, proxy->port); !st) return st;
  return ProxyConnect(conn, deadline, *proxy, HostPort(url.host, port));
}

base::Result<std::unique_ptr<WsConn>> DialPlain(const WsURL& url, const std::string& port, std::chrono::milliseconds limit) {
  auto conn = std::make_unique<PlainConn>();
  {
    // The inner block destroys the deadline before conn is moved out, so the timer does not go on
    // to close a connection that is in use. On an early return it also goes first, as it refers to
    // *conn.
    DialDeadline<PlainConn> deadline(*conn, limit);
    if (auto st = Reach(*conn, deadline, url, port); !st) return base::Fail(st.error());
    if (auto st = Handshake(*conn, deadline, url); !st) return base::Fail(st.error());
  }
  return std::unique_ptr<WsConn>(std::move(conn));
}

std::shared_ptr<asio::ssl::context> SystemTLSContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  // Without verify_peer a client handshake would go through even when the certificate cannot be
  // verified. The paths set above supply the trusted roots for that check.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

base::Result<std::unique_ptr<WsConn>> DialTLS(const WsURL& url, const std::string& port, std::chrono::milliseconds limit) {
  // Made per dial, so a certificate store changed since the last dial is read anew.
  auto conn = std::make_unique<TLSConn>(SystemTLSContext());
  {
    DialDeadline<TLSConn> deadline(*conn, limit);
    if (auto st = Reach(*conn, deadline, url, port); !st) return base::Fail(st.error());
    // These settings apply to this connection only and must precede the TLS handshake. They name
    // url.host even when a proxy is used, because TLS runs through the tunnel to the target.
    SSL* ssl = conn->ws().next_layer().native_handle();
    error_code notIP;
    (void)asio::ip::make_address(url.host, notIP);
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    // Rejects wildcards inside a label, such as "w*.example.com"; a whole label, as in
    // "*.example.com", still matches.
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is checked against the certificate's IP names, a name against its DNS names.
    const int named = notIP ? X509_VERIFY_PARAM_set1_host(check, url.host.c_str(), 0)
                            : X509_VERIFY_PARAM_set1_ip_asc(check, url.host.c_str());
    if (named != 1) return base::Fail("tls: cannot set the host name to check");
    // Server name indication is defined for DNS names only, so it is left out for an address.
    if (notIP && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return base::Fail("tls: cannot set the server name");
    const error_code ec = conn->Await([&](auto handler) {
      conn->ws().next_layer().async_handshake(asio::ssl::stream_base::client, std::move(handler));
    });
    if (ec) return base::Fail(fmt::format("tls: {}", deadline.Why(ec)));
    if (auto st = Handshake(*conn, deadline, url); !st) return base::Fail(st.error());
  }
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

// Puts the brackets back around an IPv6 host. Credentials and fragment do not appear, since
// ParseWsURL does not keep them.
std::string WsURL::String() const {
  return scheme + "://" + HostPort(host, port) + target;
}

base::Result<WsURL> ParseWsURL(const std::string& url) {
  WsURL u;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return base::Fail("missing scheme");
  u.scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  const auto pathAt = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathAt);
  u.target = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  // Comes after the fragment is cut, so an address with nothing but "#f" behind the host also ends
  // up with "/".
  if (u.target.empty() || u.target.front() == '?') u.target = "/" + u.target;
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
  // rejected as control characters.
  for (const unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f) return base::Fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, static_cast<char>(c)))));
  }
  std::string portPart;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return base::Fail("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return base::Fail(fmt::format("invalid port {} after host", base::Quote(after)));
    portPart = after.empty() ? "" : after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  // Only digits pass. An empty port, as in "host:", gets through the loop and counts as none, so
  // the default applies.
  for (const char c : portPart) {
    if (c < '0' || c > '9') return base::Fail(fmt::format("invalid port {} after host", base::Quote(":" + portPart)));
  }
  u.port = portPart;
  return u;
}

std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host, const std::string& port) {
  if (IsLoopbackHost(host)) return "";
  const std::string proxy = scheme == "wss" ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  const std::string noProxy = EnvAny("NO_PROXY", "no_proxy");
  size_t start = 0;
  // The bound is inclusive so the last entry is handled like the others: for "a,b" the starts are
  // 0 and 2, then 4 ends the loop. An empty list gives one empty entry, which matches nothing.
  while (start <= noProxy.size()) {
    const size_t comma = std::min(noProxy.find(',', start), noProxy.size());
    if (NoProxyMatches(noProxy.substr(start, comma - start), host, port)) return "";
    start = comma + 1;
  }
  return proxy;
}

base::Result<std::unique_ptr<WsConn>> WsConn::Dial(const WsURL& url, std::chrono::milliseconds limit) {
  if (url.scheme != "ws" && url.scheme != "wss") return base::Fail(fmt::format("websocket: bad scheme {}", base::Quote(url.scheme)));
  // The default is passed on separately and url stays as it was, because Handshake needs to know
  // whether the address named a port.
  const std::string port = !url.port.empty() ? url.port : (url.scheme == "wss" ? "443" : "80");
  if (url.scheme == "wss") return DialTLS(url, port, limit);
  return DialPlain(url, port, limit);
}

}  // namespace tolvo::app::remote
