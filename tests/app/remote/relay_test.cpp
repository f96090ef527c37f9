/*
 * Drives a relay with the frames a phone would send and checks both ends: what reaches a local
 * HTTP service, and which frames go back over a recording channel. A request is a start frame, any
 * number of base64 data pieces and an end frame sharing one rid; the answer is a head, data pieces
 * and an end. The fixture's phones share one channel, so answers are told apart by rid alone.
 * Further cases cover refusals the relay gives by itself, limits on open requests, and the switch
 * to signaling when the channel closes mid-answer.
 */
#include "app/remote/relay.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "devices/devices.h"
#include "diag/debuglog.h"
#include "fake_signaling.h"
#include "testutil/env_guard.h"
#include "testutil/fake_http.h"
#include "testutil/tempdir.h"

namespace tolvo::app::remote {
namespace {

using namespace std::chrono_literals;
using base::OrderedJson;

// Encodes three bytes at a time as four six-bit groups. A rest of one or two bytes is padded with
// "=": "ok" becomes 27, 54, 44 and so "b2s=".
std::string B64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(a[(v >> k) & 63]);
  }
  if (s.size() - i == 1) {
    const uint32_t v = uint8_t(s[i]) << 16;
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// Keeps six bits per character in v and takes out a byte whenever eight are pending. For "b2s="
// the second character brings 12 bits, giving "o" and leaving 4; the third makes 10, giving "k"
// and leaving 2 padding bits that are dropped. Older bits shift out of the top of v, which the
// 0xff mask makes harmless.
std::string UnB64(const std::string& s) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    v = (v << 6) | uint32_t(std::strchr(a, c) - a);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((v >> bits) & 0xff));
    }
  }
  return out;
}

// A data channel that records the frames it carries; it may be told to close after a count.
class RecordingChannel : public RelayChannel {
 public:
  bool IsOpen() override {
    std::lock_guard lock(mu_);
    // A negative limit means the channel stays open. Otherwise it counts all frames stored so far,
    // whatever their rid, so a limit of 2 reports closed once the second one is in.
    return closeAfter_ < 0 || static_cast<int>(frames_.size()) < closeAfter_;
  }
  base::Status SendText(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      if (failSends_) return base::Fail("channel gone");
      frames_.push_back(OrderedJson::parse(text));
    }
    cv_.notify_all();
    return {};
  }
  void CloseAfter(int n) {
    std::lock_guard lock(mu_);
    closeAfter_ = n;
  }
  // The frames of rid once its "end" has come.
  std::vector<OrderedJson> Wait(const std::string& rid) {
    std::unique_lock lock(mu_);
    std::vector<OrderedJson> out;
    // Filters afresh on each wake, as frames of several requests may be mixed. If no "end" comes
    // within 10 seconds, the frames so far are returned, and the size checks in the tests report
    // it.
    cv_.wait_for(lock, 10s, [&] {
      out.clear();
      for (const auto& f : frames_) {
        if (f["rid"] == rid) out.push_back(f);
      }
      return !out.empty() && out.back()["phase"] == "end";
    });
    return out;
  }
  std::vector<OrderedJson> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OrderedJson> frames_;
  int closeAfter_ = -1;
  bool failSends_ = false;
};

OrderedJson Start(const std::string& rid, const std::string& method, const std::string& path, const std::string& query,
                  OrderedJson headers = OrderedJson::array()) {
  return {{"rid", rid}, {"phase", "start"}, {"method", method}, {"path", path}, {"query", query}, {"headers", headers}};
}
OrderedJson Data(const std::string& rid, const std::string& b64) { return {{"rid", rid}, {"phase", "data"}, {"chunkB64", b64}}; }
OrderedJson End(const std::string& rid) { return {{"rid", rid}, {"phase", "end"}}; }

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server_.Start();
    phones_.RegisterOrTouch("phone-1", "One");
    phones_.RegisterOrTouch("phone-2", "Two");
    RelayOptions o;
    o.origin = server_.url();
    o.spoolDir = dir_.path();
    // Low enough for the tests to fall on both sides: the 12-byte body stays below it, the 63-byte
    // form goes above.
    o.spoolAbove = 16;
    relay_ = std::make_shared<Relay>(signaling_, phones_, o);
    relay_->setOffererRelayDataChannel("phone-1", channel_);
    relay_->setOffererRelayDataChannel("phone-2", channel_);
    diag::clearDebugLogs();
  }

  // Echoes the body, or says "ok" when there is none. The 40000 bytes of "/big" exceed two full
  // pieces of 16384, so that answer takes at least three.
  void Answer(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/big") return res.set_content(std::string(40000, 'b'), "application/octet-stream");
    res.set_header("X-Seen", "yes");
    res.set_content(req.body.empty() ? "ok" : req.body, "text/plain");
  }

  // Runs one whole request of phone and returns its frames.
  std::vector<OrderedJson> Roundtrip(const std::string& phone, const std::string& rid, OrderedJson start,
                                     std::vector<std::string> chunks = {}) {
    relay_->handleRelayH1FromMobile(phone, start);
    for (const auto& c : chunks) relay_->handleRelayH1FromMobile(phone, Data(rid, c));
    relay_->handleRelayH1FromMobile(phone, End(rid));
    return channel_->Wait(rid);
  }

  std::optional<testutil::FakeHTTPService::Received> Last() {
    auto got = server_.received();
    if (got.empty()) return std::nullopt;
    return got.back();
  }

  // Order matters here: the directory must exist before the registry that takes its path, and
  // relay_ comes last so that it is released before the registry and the client it was built with.
  testutil::TempDir dir_;
  testutil::EnvGuard env_{"TOLVO_SIGNALING_DEVICE_ID", "desk-1"};
  testutil::FakeHTTPService server_;
  devices::Registry phones_{dir_.path()};
  SignalingClient signaling_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<Relay> relay_;
};

TEST_F(RelayTest, GetOfARegisteredPhoneCarriesOnlyItsHeadersUnderCanonicalNames) {
  // A mix of usable and unusable entries: the number is sent as the text "3", the entry without a
  // value is left out, and the phone's Host and Transfer-Encoding give way to the relay's own
  // request.
  const OrderedJson headers = OrderedJson::parse(
      R"([["x-tolvo-device-id","phone-1"],["host","evil.example"],["Transfer-Encoding","chunked"],["x-num",3],["x-one"],[5,"v"],["x-null",null]])");
  auto frames = Roundtrip("phone-1", "r1", Start("r1", "", "/health", "", headers));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["phase"], "head");
  EXPECT_EQ(frames[0]["status"], 200);
  EXPECT_FALSE(frames[0].contains("message"));
  EXPECT_EQ(UnB64(frames[1]["chunkB64"]), "ok");
  EXPECT_EQ(frames[2], End("r1"));
  bool seen = false;
  for (const auto& h : frames[0]["headers"]) seen = seen || (h[0] == "X-Seen" && h[1] == "yes");
  EXPECT_TRUE(seen);

  auto got = Last();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->target, "/health");
  // A plain map compares case, so these lookups succeed only if the lower-case names of the phone
  // went out in canonical spelling.
  std::map<std::string, std::string> exact(got->headers.begin(), got->headers.end());
  EXPECT_EQ(exact["X-Tolvo-Device-Id"], "phone-1");
  EXPECT_EQ(exact["X-Num"], "3");
  EXPECT_EQ(got->Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  for (const char* absent : {"X-One", "Transfer-Encoding", "Accept", "Content-Type", "Expect", "User-Agent"}) {
    EXPECT_FALSE(got->Header(absent)) << absent;
  }
  // The line follows the "end" frame.
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    for (const auto& l : diag::getDebugLogs()) {
      logged = logged || l.ends_with("relay_h1 done mobile=phone-1 rid=r1 status=200 bodyBytes=2 transport=webrtc-dc path=/health");
    }
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

TEST_F(RelayTest, BodyPiecesAddUpAndAMultipartTypeIsInferred) {
  // The pieces of 5 and 7 bytes each carry their own padding, so they only add up to 12 if each is
  // decoded separately before joining.
  auto frames = Roundtrip("phone-1", "r2", Start("r2", "POST", "/echo", "a=1"), {B64("12345"), B64("6789012")});
  auto got = Last();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "123456789012");
  EXPECT_EQ(got->Header("Content-Length"), "12");
  EXPECT_EQ(got->target, "/echo?a=1");

  // The first line, "--XyZ", is where the boundary comes from; it wins over the text/plain the
  // phone declared.
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--XyZ--\r\n";
  const OrderedJson plain = OrderedJson::parse(R"([["Content-Type","text/plain"]])");
  Roundtrip("phone-1", "r3", Start("r3", "POST", "/up", "", plain), {B64(form)});
  EXPECT_EQ(Last()->Header("Content-Type"), "multipart/form-data; boundary=XyZ");
  // Above the spool size, so it was sent from the file: the whole form arrived.
  EXPECT_EQ(Last()->Header("Content-Length"), std::to_string(form.size()));

  // Starts with two dashes but has no line end to close a boundary, so the declared type stays.
  Roundtrip("phone-1", "r4", Start("r4", "POST", "/up", "", plain), {B64("--no line feed")});
  EXPECT_EQ(Last()->Header("Content-Type"), "text/plain");
}

TEST_F(RelayTest, LongAnswerStreamsInPiecesOfAtMost16384Bytes) {
  auto frames = Roundtrip("phone-1", "big", Start("big", "GET", "/big", ""));
  ASSERT_GE(frames.size(), 3u);
  size_t total = 0;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    const std::string bytes = UnB64(frames[i]["chunkB64"]);
    EXPECT_LE(bytes.size(), 16384u);
    total += bytes.size();
  }
  EXPECT_EQ(total, 40000u);
}

TEST_F(RelayTest, ServerDownGives502WithTheReason) {
  RelayOptions o;
  {
    // Takes a port and frees it when the scope closes, so nothing listens at the address that was
    // kept.
    testutil::FakeHTTPService gone;
    gone.Start();
    o.origin = gone.url();
  }
  auto relay = std::make_shared<Relay>(signaling_, phones_, o);
  relay->setOffererRelayDataChannel("phone-1", channel_);
  relay->handleRelayH1FromMobile("phone-1", Start("down", "GET", "/health", ""));
  relay->handleRelayH1FromMobile("phone-1", End("down"));
  auto frames = channel_->Wait("down");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["status"], 502);
  EXPECT_FALSE(frames[0]["message"].get<std::string>().empty());
  EXPECT_EQ(frames[1], End("down"));
}

TEST_F(RelayTest, SameRidFromTwoPhonesRunsTwice) {
  // Both requests are open at once and interleaved, so the relay has to keep them apart by phone
  // as well as rid; otherwise the bodies would mix.
  relay_->handleRelayH1FromMobile("phone-1", Start("same", "POST", "/echo", ""));
  relay_->handleRelayH1FromMobile("phone-2", Start("same", "POST", "/echo", ""));
  relay_->handleRelayH1FromMobile("phone-1", Data("same", B64("one")));
  relay_->handleRelayH1FromMobile("phone-2", Data("same", B64("two")));
  relay_->handleRelayH1FromMobile("phone-1", End("same"));
  relay_->handleRelayH1FromMobile("phone-2", End("same"));
  // Waiting on the channel would not do: both answers carry the same rid, and the first "end"
  // would finish the wait. The service's own list is polled instead, for up to 2 seconds.
  for (int i = 0; i < 200 && server_.received().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> bodies;
  for (const auto& r : server_.received()) bodies.push_back(r.body);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
}

TEST_F(RelayTest, RequestsThatMustNotReachTheServerAreAnsweredHere) {
  struct Case {
    const char* name;
    std::string phone;
    OrderedJson start;
    std::vector<std::string> chunks;
    long status;
    bool message;
  };
  // Requests that cannot be formed give 502 with a reason, a wrong or unknown phone 403, and bad
  // base64 400. In the first row the path would follow the origin directly, and the "@" would turn
  // the local address into user info and make evil.example the host.
  const std::vector<Case> cases = {
      {"host moved by the path", "phone-1", Start("c", "GET", "@evil.example/", ""), {}, 502, true},
      {"blank in the path", "phone-1", Start("c", "GET", "/a b", ""), {}, 502, true},
      {"line end in the query", "phone-1", Start("c", "GET", "/a", "x=\r\n"), {}, 502, true},
      {"bad method", "phone-1", Start("c", "GE T", "/a", ""), {}, 502, true},
      {"bad header name", "phone-1", Start("c", "GET", "/a", "", OrderedJson::parse(R"([["Bad Name","v"]])")), {}, 502, true},
      {"bad header value", "phone-1", Start("c", "GET", "/a", "", OrderedJson::parse(R"([["X-A","v\r\nX-B: w"]])")), {}, 502, true},
      {"another phone's header", "phone-1",
       Start("c", "GET", "/a", "", OrderedJson::parse(R"([["X-Tolvo-Device-Id","phone-2"]])")), {}, 403, false},
      {"another phone's query", "phone-1", Start("c", "GET", "/a", "device=phone-2"), {}, 403, false},
      {"unknown sender", "phone-9", Start("c", "GET", "/a", ""), {}, 403, false},
      {"undecodable piece", "phone-1", Start("c", "POST", "/a", ""), {"!!!"}, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has a channel but no registration, so the refusal can be seen.
    if (c.phone == "phone-9") relay_->setOffererRelayDataChannel("phone-9", channel_);
    // A rid of its own keeps Wait from returning the frames of an earlier case.
    const std::string rid = std::string("rid-") + c.name;
    OrderedJson start = c.start;
    start["rid"] = rid;
    std::vector<std::string> chunks = c.chunks;
    relay_->handleRelayH1FromMobile(c.phone, start);
    for (const auto& ch : chunks) relay_->handleRelayH1FromMobile(c.phone, Data(rid, ch));
    relay_->handleRelayH1FromMobile(c.phone, End(rid));
    auto frames = channel_->Wait(rid);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["status"], c.status);
    EXPECT_EQ(frames[0].contains("message"), c.message);
    EXPECT_EQ(frames[1]["phase"], "end");
  }
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(RelayTest, ADroppedPhoneStillReachesTheServer) {
  // A dropped phone is not treated like an unknown one, which gets 403 above.
  ASSERT_TRUE(phones_.Drop("phone-2"));
  auto frames = Roundtrip("phone-2", "d", Start("d", "GET", "/health", ""));
  EXPECT_EQ(frames[0]["status"], 200);
  EXPECT_EQ(server_.received().size(), 1u);
}

TEST_F(RelayTest, TooManyOpenRequestsOfOnePhoneGet503) {
  // None of these gets an end frame, so 32 places stay taken. The next start is refused at once,
  // without waiting for its own end.
  for (int i = 0; i < 32; ++i) relay_->handleRelayH1FromMobile("phone-1", Start("open-" + std::to_string(i), "GET", "/", ""));
  relay_->handleRelayH1FromMobile("phone-1", Start("one-more", "GET", "/", ""));
  auto frames = channel_->Wait("one-more");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["status"], 503);
  // Another phone is not held back.
  EXPECT_EQ(Roundtrip("phone-2", "other", Start("other", "GET", "/health", ""))[0]["status"], 200);
}

TEST_F(RelayTest, IdleAssembliesAreDroppedAndFreeTheirPlaces) {
  RelayOptions o;
  o.origin = server_.url();
  o.idle = 50ms;
  auto relay = std::make_shared<Relay>(signaling_, phones_, o);
  relay->setOffererRelayDataChannel("phone-1", channel_);
  for (int i = 0; i < 32; ++i) relay->handleRelayH1FromMobile("phone-1", Start("idle-" + std::to_string(i), "GET", "/", ""));
  std::this_thread::sleep_for(100ms);
  relay->handleRelayH1FromMobile("phone-1", End("idle-0"));  // dropped already: nothing runs
  // Would be one too many if the idle ones still counted.
  relay->handleRelayH1FromMobile("phone-1", Start("fresh", "GET", "/health", ""));
  relay->handleRelayH1FromMobile("phone-1", End("fresh"));
  auto frames = channel_->Wait("fresh");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["status"], 200);
  // Idle requests vanish without a word: no error frame is sent for them.
  for (const auto& f : channel_->frames()) EXPECT_EQ(f["rid"], "fresh");
  EXPECT_EQ(server_.received().size(), 1u);
}

TEST_F(RelayTest, FramesFallBackToSignalingWhenTheChannelCloses) {
  testing::FakeSignalingServer sig;
  env_.Set("TOLVO_SIGNALING_URL", "ws://127.0.0.1:" + std::to_string(sig.port()));
  SignalingTimers t;
  t.reconnect = 200ms;
  // A separate client, since the fixture's own is never run and so has no connection to fall back
  // on.
  SignalingClient client(t);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&client, ctx] { client.runSignalingClient(ctx); });
  // The fallback needs a live connection, so the request waits until registration has been seen.
  ASSERT_EQ(sig.NextUntil("{\"type\":\"register\""), R"({"type":"register","deviceId":"desk-1"})");

  RelayOptions o;
  o.origin = server_.url();
  auto relay = std::make_shared<Relay>(client, phones_, o);
  relay->setOffererRelayDataChannel("phone-1", channel_);
  channel_->CloseAfter(2);  // head and the first piece go over the channel
  relay->handleRelayH1FromMobile("phone-1", Start("mid", "GET", "/big", ""));
  relay->handleRelayH1FromMobile("phone-1", End("mid"));
  std::vector<OrderedJson> rest;
  while (auto e = sig.Next()) {
    if (!e->starts_with("{")) continue;
    auto m = OrderedJson::parse(*e);
    if (m["type"] != "relay_h1_res") continue;
    EXPECT_EQ(m["targetId"], "phone-1");
    rest.push_back(m["payload"]);
    if (m["payload"]["phase"] == "end") break;
  }
  // Stopped and joined before the checks below, because a failed ASSERT returns at once and
  // destroying a joinable thread ends the program.
  cancel();
  run.join();
  ASSERT_EQ(channel_->frames().size(), 2u);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), End("mid"));
  // The piece sent over the channel plus those sent through signaling must give the whole answer,
  // so none was lost or sent twice at the switch.
  size_t total = UnB64(channel_->frames()[1]["chunkB64"]).size();
  for (const auto& f : rest) {
    if (f["phase"] == "data") total += UnB64(f["chunkB64"]).size();
  }
  EXPECT_EQ(total, 40000u);
}

}  // namespace
}  // namespace tolvo::app::remote
