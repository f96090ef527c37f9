// The HTTP core as a phone or a hostile client drives it: the bytes of one connection
// (request heads, bodies with Content-Length or chunked framing, pipelined requests) go
// through the real connection loop, the Host guard and the router's path cleaning, and
// the routes read their bodies the ways the phone routes do (whole within a limit, as a
// multipart form, or not at all). Nothing the bytes say may crash the server or make it
// hang; every answer is whatever the server chose to write back.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/server/connection.h"
#include "app/server/multipart.h"
#include "app/server/router.h"
#include "app/server/server.h"
#include "fuzz_input.h"

namespace server = tolvo::app::server;

namespace {

class OneConnection : public server::detail::ConnectionControl {
 public:
  bool AwaitRequest(bool) override { return true; }
  bool RequestDone() override { return true; }
};

std::shared_ptr<const server::Router> MakeRouter() {
  auto router = std::make_shared<server::Router>();
  router->Handle("/", [](server::ResponseWriter& w, server::Request& r) {
    // The cleaned path is what every route matches on; it must stay absolute and clean.
    std::string clean = server::CleanRequestPath(r.path());
    if (clean.empty() || clean.front() != '/') std::abort();
    w.Write(clean);
  });
  router->Handle("/health", [](server::ResponseWriter& w, server::Request& r) {
    (void)r.Query("device");
    (void)r.QueryAll("x");
    server::WriteJSON(w, tolvo::base::Json{{"status", "ok"}});
  });
  router->Handle("/sync", [](server::ResponseWriter& w, server::Request& r) {
    auto body = r.ReadAll(4096);
    if (!body) {
      server::Error(w, body.error().message(), 400);
      return;
    }
    w.Write(*body);
  });
  router->Handle("/upload", [](server::ResponseWriter& w, server::Request& r) {
    auto reader = server::MultipartReader::ForRequest(r);
    if (!reader) {
      server::Error(w, reader.error().message(), 400);
      return;
    }
    size_t fileBytes = 0;
    auto form = server::ReadMultipartForm(*reader, [&](const server::MultipartPart&, server::MultipartReader& data) {
      std::array<char, 777> buf;
      for (;;) {
        auto n = data.Read(buf.data(), buf.size());
        if (!n) return tolvo::base::Status(std::unexpected(n.error()));
        if (*n == 0) return tolvo::base::Status{};
        fileBytes += *n;
      }
    });
    if (!form) {
      server::Error(w, form.error().message(), 400);
      return;
    }
    w.Write(std::to_string(fileBytes));
  });
  router->Handle("/thumbnail/", [](server::ResponseWriter& w, server::Request&) {
    // Leaves the body unread: the connection must drain or drop it.
    w.WriteHeader(404);
    w.Flush();
  });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  static const auto router = MakeRouter();
  server::IgnoreSigpipe();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int client = fds[0], served = fds[1];

  // The client writes the whole input and half-closes, as a phone that sent its request
  // and waits; the answers are read on as long as the server writes.
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread writer([client, &input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(client, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::thread reader([client] {
    std::array<char, 16384> sink;
    while (::recv(client, sink.data(), sink.size(), 0) > 0) {
    }
  });

  server::detail::ConnectionHooks hooks;
  hooks.maxHeaderBytes = 8192;
  hooks.uiOrigins = {"tolvo://app"};
  hooks.machineName = "tolvo-host";
  hooks.handler = server::RouterHandler(router);
  // A route above never throws: an exception that reached the connection came from the
  // server's own reading of the request.
  hooks.onPanic = [](std::string_view) { std::abort(); };
  hooks.watchHangup = [](int, tolvo::base::CancelFunc) -> uint64_t { return 0; };
  hooks.unwatchHangup = [](uint64_t) {};
  OneConnection control;
  server::detail::ServeConnection(served, "127.0.0.1:50000", hooks, control);

  ::shutdown(served, SHUT_RDWR);
  writer.join();
  reader.join();
  ::close(served);
  ::close(client);
  return 0;
}
