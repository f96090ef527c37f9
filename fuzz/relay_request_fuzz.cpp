// The HTTP relay as phones drive it: each line of an input after the first byte is one
// request frame ("start", "data", "end" or anything else) from one of three phones (the
// line's first byte picks a registered phone, a dropped one or a stranger; the rest is the
// frame's JSON, as it comes over the signaling socket or a data channel). The relay
// assembles them, refuses or replays each finished request against a local HTTP server on
// 127.0.0.1 (or a closed port), and streams the answer to a channel that checks every frame
// it is handed. The input's first byte picks the relay's limits and the local server's
// answer. Each input has a relay of its own; it ends once every request it started is done.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/remote/relay.h"
#include "app/remote/signaling.h"
#include "base/json.h"
#include "devices/devices.h"
#include "fuzz_http_sink.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"

namespace remote = tolvo::app::remote;
using tolvo::base::OrderedJson;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxFrames = 64;

// Each response frame must be one JSON object with a known phase.
class CheckingChannel : public remote::RelayChannel {
 public:
  bool IsOpen() override { return true; }
  tolvo::base::Status SendText(const std::string& text) override {
    auto doc = tolvo::base::ParseJSON(text);
    if (!doc || !doc->is_object()) std::abort();
    const auto phase = doc->find("phase");
    if (phase == doc->end() || !phase->is_string()) std::abort();
    const auto& p = phase->get_ref<const std::string&>();
    if (p != "head" && p != "data" && p != "end") std::abort();
    return {};
  }
};

// A port of 127.0.0.1 where nothing listens: bound, never listening, held for the process.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  return ntohs(a.sin_port);
}

struct Rig {
  std::string closedOrigin = "http://127.0.0.1:" + std::to_string(ClosedPort());
  tolvo::devices::Registry phones{tolvo::fuzz::ScratchDir()};
  remote::SignalingClient signaling;  // never connected: its frames go nowhere
  std::shared_ptr<CheckingChannel> channel = std::make_shared<CheckingChannel>();

  Rig() {
    ::setenv("TOLVO_SIGNALING_DEVICE_ID", "desk-fuzz", 1);
    phones.RegisterOrTouch("phone-1", "One");
    phones.RegisterOrTouch("phone-2", "Two");
    if (!phones.Drop("phone-2")) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  static Rig& rig = *new Rig();
  auto& sink = tolvo::fuzz::HttpSink::Get();

  tolvo::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  remote::RelayOptions options;
  options.origin = (mode & 1) ? rig.closedOrigin : sink.url();
  options.spoolDir = tolvo::fuzz::ScratchDir();
  options.spoolAbove = (mode & 2) ? 16 : 8 * 1024 * 1024;
  options.maxPerPhone = (mode & 4) ? 2 : 32;
  tolvo::fuzz::HttpSink::Answer answer;
  answer.echo = (mode & 8) != 0;
  answer.status = (mode & 16) ? 404 : 200;
  answer.body = (mode & 32) ? std::string(40000, 'b') : "ok";
  answer.headerName = "X-Seen";
  answer.headerValue = "yes";
  sink.SetAnswer(answer);

  auto relay = std::make_shared<remote::Relay>(rig.signaling, rig.phones, options);
  if (mode & 64) relay->setOffererRelayDataChannel("phone-1", rig.channel);
  relay->setOffererRelayDataChannel("phone-2", rig.channel);
  relay->setOffererRelayDataChannel("phone-9", rig.channel);

  for (size_t i = 0; i < kMaxFrames && !in.rest().empty(); ++i) {
    std::string_view line = in.Line();
    if (line.empty()) continue;
    const char* phone = line.front() == '1' ? "phone-1" : line.front() == '2' ? "phone-2" : "phone-9";
    auto frame = tolvo::base::ParseJSON(line.substr(1));
    if (frame) relay->handleRelayH1FromMobile(phone, *frame);
  }

  // Every request started holds the relay until its last frame is sent.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (relay.use_count() > 1) {
    if (std::chrono::steady_clock::now() > until) std::abort();  // a request that never ends
    std::this_thread::sleep_for(100us);
  }
  return 0;
}
