// The other processes of the sniffer test, each run inside a network namespace through
// `ip netns exec`:
//   serve           runs the network page on the real server at 127.0.0.1 of its namespace,
//                   prints "ready", then answers every "METHOD TARGET" line on its input with
//                   one line "<status> <body>" of its own request to that page; ends at "quit"
//                   or the end of its input;
//   send PORT HEX   sends the datagram HEX from PORT to the multicast DNS group and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/server/diag/routes.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/test_server.h"

namespace {

using namespace tolvo::app::server;

int Serve() {
  auto requests = std::make_shared<NetworkLog>();
  auto sniffer = std::make_shared<tolvo::app::server::diag::UdpSniffer>();
  auto router = std::make_shared<Router>();
  tolvo::app::server::diag::RegisterNetworkRoutes(*router, tolvo::app::server::diag::NetworkRouteDeps{requests, sniffer});
  tolvo::app::server::testing::TestServer server(networkLogMiddleware(requests, RouterHandler(router)));
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    size_t blank = line.find(' ');
    std::string request = line.substr(0, blank) + " " + line.substr(blank + 1) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    auto r = tolvo::app::server::testing::RoundTrip(server.port(), request);
    if (!r) {
      std::cout << "0 no answer" << std::endl;
      continue;
    }
    std::string body = r->body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    std::cout << r->status << " " << body << std::endl;
  }
  return 0;
}

int Send(int port, const std::string& hex) {
  std::string data;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(port));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) !=
          static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "send: %s\n", std::strerror(errno));
    return 1;
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (mode == "send" && argc == 4) return Send(std::stoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: %s serve | send PORT HEX\n", argv[0]);
  return 2;
}
