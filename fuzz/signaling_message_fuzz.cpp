// The signaling client as the service drives it: each line of an input is one text message
// from the service, carried by a small signaling service on 127.0.0.1 (played here, on the
// fuzzing thread) to the real client over its WebSocket, read by its read loop and
// dispatched as the client does (parse, "pong", "offer", "candidate", "relay_h1",
// "file_chunk", "relay_echo", "device_offline", anything else). Offers, candidates and relay
// frames reach a peer that looks at every part it is handed. After the input the service
// sends a probe ("relay_echo" with a fresh nonce) whose answer shows the client read and
// handled every message before it; a message that made the client drop the connection ends
// the input once the client is back. A client that neither answers nor leaves hangs the
// input, which libFuzzer reports.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/remote/signaling.h"
#include "base/context.h"
#include "base/json.h"
#include "fuzz_input.h"

namespace remote = tolvo::app::remote;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxMessages = 32;

// Touches everything the client hands over, as the answerer and the relay read them.
class LookingPeer : public remote::SignalingPeer {
 public:
  void handleOffer(const std::string& desktopId, const std::string& type, const std::string& deviceId,
                   const std::string& targetId, const tolvo::base::OrderedJson& payload) override {
    if (type != "offer" || desktopId.empty()) std::abort();
    Look(deviceId + targetId, payload);
  }
  void handleCandidate(const std::string& type, const std::string& deviceId, const std::string& targetId,
                       const tolvo::base::OrderedJson& payload) override {
    if (type != "candidate") std::abort();
    Look(deviceId + targetId, payload);
  }
  void handleRelayH1FromMobile(const std::string& deviceId, const tolvo::base::OrderedJson& payload) override {
    Look(deviceId, payload);
  }

 private:
  static void Look(const std::string& ids, const tolvo::base::OrderedJson& payload) {
    // What the handlers pass on is written out again as JSON; it must stay writable.
    volatile size_t n = ids.size() + tolvo::base::Marshal(payload).size();
    (void)n;
  }
};

// The service's end: one connection at a time, each served from accept to loss.
struct Rig {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc};
  std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws;
  std::shared_ptr<remote::SignalingClient> client;

  Rig() {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    ::setenv("TOLVO_SIGNALING_DEVICE_ID", "desk-fuzz", 1);
    ::setenv("TOLVO_SIGNALING_URL", ("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).c_str(), 1);
    remote::SignalingTimers timers;
    timers.reconnect = 2ms;
    timers.ping = 24h;  // no pings among the messages
    timers.dial = 5s;
    timers.closeWait = 10ms;
    client = std::make_shared<remote::SignalingClient>(timers);
    client->SetPeer(std::make_shared<LookingPeer>());
    // Runs for the whole process; the process ends without stopping it.
    std::thread([c = client] { c->runSignalingClient(tolvo::base::Context::Background()); }).detach();
    // libFuzzer's timer signal would break this thread's blocking socket calls off with
    // EINTR; it is taken on the client's threads instead, which were started above.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    AcceptRegistered();
  }

  // Takes the client's next connection and its "register".
  void AcceptRegistered() {
    ws.reset();
    asio::ip::tcp::socket sock(ioc);
    acceptor.accept(sock);
    // Messages go out one by one without waiting for the client's delayed acknowledgements.
    sock.set_option(asio::ip::tcp::no_delay(true));
    ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(std::move(sock));
    ws->accept();
    ws->text(true);
    auto reg = Read();
    if (!reg || reg->find("\"register\"") == std::string::npos) std::abort();
  }

  // The client's next text message; nullopt once the connection is gone.
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  bool Send(const std::string& text) {
    beast::error_code ec;
    ws->write(asio::buffer(text), ec);
    return !ec;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  // Never destroyed: the client's thread outlives every input.
  static Rig& rig = *new Rig();
  static uint64_t probes = 0;

  tolvo::fuzz::Input in(data, size);
  bool up = true;
  for (size_t i = 0; up && i < kMaxMessages && !in.rest().empty(); ++i) up = rig.Send(std::string(in.Line()));

  const std::string nonce = "probe-" + std::to_string(++probes);
  if (up) up = rig.Send(R"({"type":"relay_echo","deviceId":"fuzz-service","payload":{"nonce":")" + nonce + R"("}})");
  while (up) {
    auto m = rig.Read();
    if (!m) break;
    if (m->find("\"" + nonce + "\"") != std::string::npos) return 0;
  }
  rig.AcceptRegistered();
  return 0;
}
