// A download from the real local server over the WebRTC data channel (signaling client,
// answerer and relay as the desktop runs them, a second webrtcbin playing the phone and
// decoding every frame as it comes) against the same download by plain HTTP on 127.0.0.1,
// in a network namespace that holds only loopback. For scripts/bench-webrtc-download.sh.
//
//   webrtc_download WORK_DIR [SIZE_MIB]
//
// Prints the seconds and MB/s of both, their ratio, and how far the process's resident
// memory rose above its level before the channel download (the phone's side keeps no more
// than one frame, so the rise is the desktop's buffering).
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/remote/answerer.h"
#include "app/server/phone/routes.h"
#include "app/server/request_log.h"
#include "app/server/router.h"
#include "app/server/routes/media_routes.h"
#include "app/server/server.h"
#include "base/log.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "fake_signaling.h"
#include "ffmpeg/ffmpeg.h"
#include "httpclient/httpclient.h"
#include "netns.h"
#include "phone_deps.h"
#include "phone_peer.h"

namespace {

using namespace tolvo;
using namespace std::chrono_literals;
using base::OrderedJson;
using Clock = std::chrono::steady_clock;

// One id plays several parts: the library folder that holds the file, the registered device, the
// sender in signaling messages and the device header of the relayed request. These uses must stay
// in step.
constexpr char kPhone[] = "phone-1";
constexpr char kDesktop[] = "desk-1";

// Scans for the VmRSS line and reads the number after its six-character label; atol skips the
// blanks and stops at the unit. Gives 0 when the line is absent.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Counts and hashes the bytes of one answer.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t bytes = 0;
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void Add(std::string_view b) {
    EVP_DigestUpdate(ctx, b.data(), b.size());
    bytes += b.size();
  }
  // Finalises the context, so call it once, after the last Add.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

// EVP_DecodeBlock counts padding as decoded zero bytes, so the length is cut by the number of '='
// signs: "TQ==" decodes to 3 bytes, less 2, leaving 1.
std::string B64Decode(const std::string& b) {
  std::string out(b.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)) - (b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0));
  return out;
}

bool WaitLog(const std::string& part, std::string& seen, std::chrono::seconds wait = 30s) {
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    // What is taken from the capture is appended to seen, so text that arrives during this wait
    // can still be searched by later checks.
    seen += base::TakeLogCapture();
    if (seen.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int Fail(const char* what) {
  std::fprintf(stderr, "webrtc_download: %s\n", what);
  // Leaves without running destructors, because detached threads may still be using main's locals.
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webrtc_download WORK_DIR [SIZE_MIB]\n");
    return 2;
  }
  // Runs before any thread is started, since on Linux a thread inherits the network namespace of
  // the one that creates it.
  if (const std::string problem = app::remote::testing::EnterLoopbackOnlyNetns(); !problem.empty()) Fail(problem.c_str());
  const std::string work = argv[1];
  const size_t sizeMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::string configDir = work + "/config", library = work + "/library";
  // Everything already in WORK_DIR is deleted here, and the folder itself goes again at the end of
  // a successful or mismatched run.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(configDir);
  std::filesystem::create_directories(library + "/" + kPhone);

  // The file, random bytes written in pieces.
  {
    std::ofstream out(library + "/" + kPhone + "/big.bin", std::ios::binary);
    // The fixed seed gives the same bytes on each run; each output of the generator supplies one
    // byte, its lowest.
    std::mt19937_64 rng(7);
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < sizeMiB; ++i) {
      for (auto& c : piece) c = static_cast<char>(rng());
      out << piece;
    }
  }

  // The local server with the phone's routes and the file route.
  config::Settings settings(configDir);
  devices::Registry devices(configDir);
  if (!settings.loadStatus() || !devices.loadStatus()) Fail("configuration");
  devices.RegisterOrTouch(kPhone, "bench");
  const ffmpeg::Tools tools;
  auto deviceMgr = std::make_shared<devicectx::Manager>(library);
  auto app = app::core::NewApp(library, configDir, settings, devices, tools, nullptr, deviceMgr);
  app::core::DeviceStatusBook status(*app);
  auto router = std::make_shared<app::server::Router>();
  app::server::routes::RegisterMediaRoutes(*router, app::server::routes::MediaRouteDeps{
                                                        .sizes = *app, .ui = *app, .status = status, .devices = devices, .deviceMgr = deviceMgr});
  app::server::phone::RegisterPhoneRoutes(
      *router, std::make_shared<app::server::phone::PhoneRoutes>(app::server::testing::PhoneDepsOf(*app, status, deviceMgr)));
  app::server::ServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the kernel choose a free port, which is read back from the server below.
  options.port = 0;
  auto server = app::server::Server::Listen(
      options, app::server::networkLogMiddleware(std::make_shared<app::server::NetworkLog>(), app::server::RouterHandler(router)));
  if (!server) Fail("listen");
  const int port = (*server)->port();
  // Captures by reference and is never joined; this holds because from here on main ends only
  // through _Exit, so the locals are never destroyed.
  std::thread([&] { (void)(*server)->Serve(); }).detach();
  // Mirrors the place of the file under the library: phone-1/big.bin. Both downloads ask for this
  // same path.
  const std::string path = std::string("/file/") + kPhone + "/big.bin";

  // Plain HTTP.
  Digest plain;
  auto t0 = Clock::now();
  httpclient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.noProxy = true;
  auto res = httpclient::Send(req, [&](long, std::string_view chunk) {
    plain.Add(chunk);
    return true;
  });
  const double httpSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Shifting by 20 turns MiB into bytes: 100 becomes 104857600. A short or wrong answer stops
  // here, before it can serve as the reference.
  if (!res || plain.bytes != sizeMiB << 20) Fail("plain download");
  const std::string plainHash = plain.Hex();

  // The desktop's remote link.
  base::SetLogCapture(true);
  std::string seen;
  app::remote::testing::FakeSignalingServer signaling;
  ::setenv("TOLVO_SIGNALING_URL", ("ws://127.0.0.1:" + std::to_string(signaling.port())).c_str(), 1);
  ::setenv("TOLVO_SIGNALING_DEVICE_ID", kDesktop, 1);
  ::unsetenv("TOLVO_TURN_URL");
  app::remote::SignalingTimers timers;
  timers.ping = std::chrono::hours(1);
  app::remote::SignalingClient client(timers);
  app::remote::RelayOptions relayOptions;
  relayOptions.origin = "http://127.0.0.1:" + std::to_string(port);
  relayOptions.spoolDir = configDir;
  auto relay = std::make_shared<app::remote::Relay>(client, devices, relayOptions);
  app::remote::AnswererOptions answererOptions;
  answererOptions.stunServer = "";
  answererOptions.localAddresses = {"127.0.0.1"};
  client.SetPeer(std::make_shared<app::remote::Answerer>(client, relay, devices, answererOptions));
  std::thread([&] { client.runSignalingClient(base::Context::Background()); }).detach();
  // Holds the offer back until the desktop has registered with the signaling server.
  if (!signaling.NextUntil(R"({"type":"register")")) Fail("register");

  // The phone connects.
  auto send = [&](const std::string& type, const OrderedJson& payload) {
    signaling.Send(base::Marshal(app::remote::signalingMessage(type, kPhone, kDesktop, payload)));
  };
  app::remote::testing::PhonePeer phone;
  // Created before the offer, so that the SDP describes a data channel.
  auto& channel = phone.CreateChannel("relay");
  send("offer", {{"type", "offer"}, {"sdp", phone.CreateOffer()}});
  for (const auto& c : phone.GatheredCandidates()) send("candidate", {{"candidate", c.line}, {"sdpMLineIndex", c.mline}});
  auto answer = signaling.NextUntil(R"({"type":"answer")", 30s);
  if (!answer) Fail("answer");
  phone.SetAnswer(OrderedJson::parse(*answer)["payload"]["sdp"].get<std::string>());
  // Waits for both ends, the phone's channel and the desktop's log line, which keeps connection
  // setup out of the timing.
  if (!channel.WaitOpen() || !WaitLog("WebRTC: Data Channel is OPEN", seen)) Fail("channel");

  // The same download over the channel, decoded frame by frame.
  Digest viaChannel;
  std::atomic<bool> ended{false};
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  // Installed before the request is sent, so no frame is missed. Frames with another rid are
  // ignored, and each chunk is hashed and dropped.
  channel.SetSink([&](const std::string& text) {
    auto f = base::ParseJSON(text);
    if (!f || (*f)["rid"] != "d") return;
    if ((*f)["phase"] == "data") viaChannel.Add(B64Decode((*f)["chunkB64"].get<std::string>()));
    // Set after the data frames have been added, so once the main thread sees it the digest is
    // complete.
    if ((*f)["phase"] == "end") ended = true;
  });
  const long before = RssKiB();
  std::thread sampler([&] {
    while (sampling) {
      // Only this thread writes peak, so the separate load and store cannot lose an update.
      peak = std::max(peak.load(), RssKiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  t0 = Clock::now();
  // A request takes two frames, start and end, tied together by the rid that the answer's frames
  // also carry.
  channel.Send(base::Marshal(OrderedJson{{"rid", "d"}, {"phase", "start"}, {"method", "GET"}, {"path", path},
                                         {"headers", OrderedJson::array({OrderedJson::array({"X-Tolvo-Device-Id", kPhone})})}}));
  channel.Send(R"({"rid":"d","phase":"end"})");
  while (!ended && Clock::now() - t0 < 600s) std::this_thread::sleep_for(1ms);
  const double dcSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  // After the join peak no longer changes and can be compared with before.
  sampler.join();
  if (!ended) Fail("the channel download did not end");
  seen += base::TakeLogCapture();
  // Shows that the body went by the data channel and not another transport; for 100 MiB the line
  // must say bodyBytes=104857600.
  const bool overChannel = seen.find("rid=d status=200 bodyBytes=" + std::to_string(sizeMiB << 20) + " transport=webrtc-dc") != std::string::npos;
  // Sizes are compared first, so the digest is finalised only when they agree.
  const bool same = viaChannel.bytes == plain.bytes && viaChannel.Hex() == plainHash;

  // Converts MiB to decimal megabytes: 100 MiB is 104.8576 MB.
  const double mb = static_cast<double>(sizeMiB) * 1.048576;
  std::printf("size: %zu MiB\n", sizeMiB);
  std::printf("plain HTTP:   %.3f s  %.1f MB/s\n", httpSeconds, mb / httpSeconds);
  std::printf("data channel: %.3f s  %.1f MB/s (all frames on the channel: %s; bytes and SHA-256 equal: %s)\n", dcSeconds,
              mb / dcSeconds, overChannel ? "yes" : "no", same ? "yes" : "no");
  // Both moved the same bytes, so the throughput ratio is the inverse of the times: 0.5 s plain
  // against 2 s by channel gives 0.250.
  std::printf("ratio channel/plain throughput: %.3f\n", httpSeconds / dcSeconds);
  std::printf("resident memory rise during the channel download: %.1f MiB\n", static_cast<double>(peak - before) / 1024.0);
  // _Exit need not flush stdio buffers, so the results could be lost without this.
  std::fflush(stdout);
  std::filesystem::remove_all(work);
  std::_Exit(same && overChannel ? 0 : 1);
}
