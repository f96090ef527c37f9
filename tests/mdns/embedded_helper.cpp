// The server side of the wire test, run inside a network namespace: advertise the product
// service over the active interfaces as the server does (the back-end chosen by Register),
// run the self-test, wait for the browser on the other end to drop the stop file, then shut
// down with goodbyes.
//
// The system bus is pointed at nothing first: a unix socket is reachable from any network
// namespace, and a real avahi-daemon would publish on the host's own network. So no daemon
// answers, and the choice falls to the embedded stack inside the namespace.
//
// Usage: mdns_embedded_helper <stop-file> <limit-seconds>
// Prints "interfaces: [...]", the self-test's log lines and "goodbye sent"; exit 0 on a
// clean run, 1 when the stop file never came, 2 when registration failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "mdns/mdns.h"
#include "mdns/selftest.h"

using namespace std::chrono_literals;
namespace mdns = tolvo::mdns;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <stop-file> <limit-seconds>\n", argv[0]);
    return 64;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-test-no-bus", 1);
  const std::filesystem::path stopFile = argv[1];
  const auto limit = std::chrono::seconds(std::stoi(argv[2]));

  const auto interfaces = mdns::findAllActiveInterfaces();
  tolvo::base::Logf("interfaces: {}", tolvo::base::FormatList(mdns::InterfaceNames(interfaces)));
  const mdns::ServiceInfo service = mdns::ProductServiceFromEnv();
  auto responder = mdns::Register(service, interfaces);
  if (!responder) {
    tolvo::base::Logf("register: {}", responder.error());
    return 2;
  }
  tolvo::base::Logf("registered {} on {} ({})", service.instance, service.type,
                    mdns::BackendName((*responder)->backend()));

  std::vector<std::thread> tasks;
  mdns::SelfTestOptions self;
  self.startTask = [&](std::string, std::function<void()> fn) { tasks.emplace_back(std::move(fn)); };
  self.debugLog = [](std::string_view line) { tolvo::base::Logf("[debug] {}", line); };
  mdns::RunSelfTest(service.type, self);

  const auto until = std::chrono::steady_clock::now() + limit;
  bool asked = false;
  while (!(asked = std::filesystem::exists(stopFile)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  (*responder)->Shutdown();
  tolvo::base::LogPrint("goodbye sent");
  for (auto& t : tasks) t.join();
  return asked ? 0 : 1;
}
