// The WebRTC answerer on the real stack: the desktop's signaling client against the fake
// signaling service, the answerer and the relay in front of the real local server, and a
// second webrtcbin playing the phone, all on 127.0.0.1 in a namespace of their own.
#include "app/remote/answerer.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/server/routes/routes_fixture.h"
#include "base/log.h"
#include "fake_signaling.h"
#include "netns.h"
#include "phone_peer.h"
#include "testutil/env_guard.h"

namespace tolvo::app::remote {
namespace {

using namespace std::chrono_literals;
using base::OrderedJson;
using testing::FakeSignalingServer;
using testing::PhonePeer;

constexpr char kDesktop[] = "desk-1";
constexpr char kPhone[] = "phone-1";

// The buffer has room for the longest digest OpenSSL knows; n says how much was filled, which is
// 32 bytes for SHA-256. The result is raw bytes, not hex.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
// so the surplus is cut off afterwards. "TQ==" gives 3 bytes, less 2 for the padding, which leaves
// the single byte "M".
std::string B64Decode(const std::string& b) {
  std::string out(b.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)) - (b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0));
  return out;
}

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes in every run, so a failing transfer can be repeated.
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Every process-log line since the fixture began, the debug lines among them ("[Tolvo] ").
class ProcessLog {
 public:
  // Newly captured lines are added to what was read before, so a line stays countable after an
  // earlier call has fetched it. Tests should read the log only through here, or lines go missing
  // from the counts.
  std::string Text() {
    std::lock_guard lock(mu_);
    text_ += base::TakeLogCapture();
    return text_;
  }
  // Matches do not overlap, as the search goes on behind each hit. The part must not be empty, or
  // the position would never move.
  size_t Count(const std::string& part) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
    return n;
  }
  // The count runs from the start of the fixture, so a caller waiting for a new line asks for the
  // old count plus one. The last check after the deadline catches a line that came during the
  // final sleep.
  bool WaitCount(const std::string& part, size_t n, std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(part) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Count(part) >= n;
  }
  bool Wait(const std::string& part, std::chrono::milliseconds wait = 20s) { return WaitCount(part, 1, wait); }

 private:
  std::mutex mu_;
  std::string text_;
};

// The frames of one relayed answer, wherever each travelled.
struct Answer {
  std::vector<OrderedJson> frames;
  // Each data frame is base64 with its own padding, so the chunks are decoded one at a time and
  // then joined; joining the text first would put padding in the middle.
  std::string Body() const {
    std::string out;
    for (const auto& f : frames) {
      if (f["phase"] == "data") out += B64Decode(f["chunkB64"].get<std::string>());
    }
    return out;
  }
  bool Ended() const { return !frames.empty() && frames.back()["phase"] == "end"; }
};

// A request from the phone travels over its data channel, or through the fake service, to the
// answerer and the relay, which asks the local server that RoutesTest runs. Answers come back as
// frames on either way. Tests steer the desktop through the service and the environment, and
// follow it through the log.
class AnswererTest : public server::testing::RoutesTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, before anything is started. TearDown still runs then, which is why
    // it looks at started_ first.
    if (!testing::NetnsProblem().empty()) GTEST_SKIP() << "WebRTC tests need a network namespace: " << testing::NetnsProblem();
    base::SetLogCapture(true);
    (void)base::TakeLogCapture();
    RoutesTest::SetUp();
    // The phone has to be known before it connects; an offer from an unregistered device is
    // refused.
    devices_.RegisterOrTouch(kPhone, "Pixel 8");
    // The variables must be in place before StartDesktop, whose client thread connects at once.
    // Setting nullopt clears a TURN address that the machine running the tests may have.
    env_.Set("TOLVO_SIGNALING_URL", "ws://127.0.0.1:" + std::to_string(signalingServer_.port()));
    env_.Set("TOLVO_SIGNALING_DEVICE_ID", kDesktop);
    env_.Set("TOLVO_TURN_URL", std::nullopt);
    StartDesktop();
  }

  void TearDown() override {
    if (!started_) return;
    // The client thread is stopped and joined before the peer is taken away, so its read loop
    // cannot call an answerer that is going. The answerer goes before the relay it uses, and the
    // client, which both refer to, outlives them.
    cancel_();
    if (client_thread_.joinable()) client_thread_.join();
    client_->SetPeer(nullptr);
    answerer_.reset();
    relay_.reset();
    base::SetLogCapture(false);
  }

  // SetUp calls this through StartDesktop, so a derived fixture can override it, provided that the
  // values it needs are ready before the base SetUp runs.
  virtual AnswererOptions Options() {
    AnswererOptions o;
    // Without a STUN server and with loopback as the one address, gathering ends quickly, so the
    // ten seconds are only an upper limit here.
    o.stunServer = "";
    o.localAddresses = {"127.0.0.1"};
    o.gatherWait = 10s;
    return o;
  }

  void StartDesktop() {
    SignalingTimers timers;
    timers.reconnect = 200ms;
    // With an hour between pings none falls into a test, so the messages read from the service are
    // only those the test caused.
    timers.ping = std::chrono::hours(1);
    client_ = std::make_unique<SignalingClient>(timers);
    RelayOptions r;
    r.origin = "http://127.0.0.1:" + std::to_string(port());
    r.spoolDir = configDir();
    relay_ = std::make_shared<Relay>(*client_, devices_, r);
    answerer_ = std::make_shared<Answerer>(*client_, relay_, devices_, Options());
    client_->SetPeer(answerer_);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is copied into the thread's function, since the local one ends with this method;
    // cancel_ is what stops the loop later.
    client_thread_ = std::thread([this, ctx] { client_->runSignalingClient(ctx); });
    started_ = true;
    // Waiting for the registration makes sure that the desktop is connected before a test sends
    // its first message through the service.
    ASSERT_TRUE(signalingServer_.NextUntil(R"({"type":"register")"));
  }

  // A message from the phone through the service.
  void Send(const std::string& type, const std::string& from, const OrderedJson& payload) {
    signalingServer_.Send(base::Marshal(signalingMessage(type, from, kDesktop, payload)));
  }

  // The desktop's messages up to the first of type, which comes last.
  std::vector<OrderedJson> Until(const std::string& type, std::chrono::milliseconds wait = 30s) {
    std::vector<OrderedJson> out;
    // The limit holds for the whole search, so a stream of other messages cannot extend it.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The wait is kept at 1 ms or more, so Next is not handed zero or a negative time once the
      // deadline has passed; it then gets one short last try.
      auto e = signalingServer_.Next(std::max(left, 1ms));
      if (!e) {
        ADD_FAILURE() << "no " << type << " message";
        // On a timeout the messages so far are returned after the failure is recorded, so the last
        // one need not have the wanted type. Callers check it before they use it.
        return out;
      }
      auto j = base::ParseJSON(*e);
      if (!j) continue;
      out.push_back(*j);
      if ((*j)["type"] == type) return out;
    }
  }

  // Waits until the read loop has handled everything sent before: the echo probe's answer
  // comes after it.
  void Sync() {
    // The counter is shared by all tests in the process, so an old probe's answer cannot be taken
    // for this one. Messages that come before the echo are read and dropped, so a later Until will
    // not find them.
    static int n = 0;
    const std::string nonce = "sync-" + std::to_string(++n);
    Send("relay_echo", kPhone, {{"nonce", nonce}});
    for (const auto& m : Until("relay_echo_res")) {
      if (m["type"] == "relay_echo_res") {
        EXPECT_EQ(m["payload"]["nonce"], nonce);
      }
    }
  }

  // The channel belongs to the phone, so the pointer is good only while phone lives. Moving a Link
  // is fine, as the PhonePeer itself stays where it is.
  struct Link {
    std::unique_ptr<PhonePeer> phone;
    PhonePeer::Channel* channel = nullptr;
    std::vector<OrderedJson> beforeAnswer;  // the desktop's messages up to its answer
    OrderedJson answer;
  };

  // The phone's offer with one channel, its candidates after it (the first by its mid, the
  // rest by index), the desktop's candidates and answer, and the channel open on both sides.
  Link Connect(const std::string& phoneId = kPhone) {
    Link link;
    link.phone = std::make_unique<PhonePeer>();
    link.channel = &link.phone->CreateChannel("relay");
    const std::string offer = link.phone->CreateOffer();
    // Taken before the offer goes out, so that the wait at the end asks for one more open channel
    // than there was, even if the fixture connected before.
    const size_t opened = log_.Count("WebRTC: Data Channel is OPEN");
    Send("offer", phoneId, {{"type", "offer"}, {"sdp", offer}});
    std::smatch mid;
    // The mid is read from the phone's own offer; \S+ ends it at the carriage return. With it the
    // first candidate can be sent without an index, so both ways of naming the media section are
    // used.
    std::regex_search(offer, mid, std::regex("a=mid:(\\S+)"));
    bool first = true;
    for (const auto& c : link.phone->GatheredCandidates()) {
      OrderedJson p = {{"candidate", c.line}};
      if (first) {
        p["sdpMid"] = mid[1].str();
      } else {
        p["sdpMLineIndex"] = c.mline;
      }
      first = false;
      Send("candidate", phoneId, p);
    }
    link.beforeAnswer = Until("answer");
    // A failed exchange returns here with the channel pointer set but the channel not open; Until
    // has already recorded the failure.
    if (link.beforeAnswer.empty() || link.beforeAnswer.back()["type"] != "answer") return link;
    link.answer = link.beforeAnswer.back();
    // The answer is set before the desktop's candidates are added, as a peer can only place
    // candidates once it has the remote description.
    link.phone->SetAnswer(link.answer["payload"]["sdp"].get<std::string>());
    for (const auto& m : link.beforeAnswer) {
      if (m["type"] == "candidate") {
        link.phone->AddCandidate(m["payload"]["sdpMLineIndex"].get<guint>(), m["payload"]["candidate"].get<std::string>());
      }
    }
    EXPECT_TRUE(link.channel->WaitOpen());
    // The phone may see the channel open before the desktop does. Without this second wait a
    // request could arrive before the relay has a channel to answer on.
    EXPECT_TRUE(log_.WaitCount("WebRTC: Data Channel is OPEN", opened + 1));
    return link;
  }

  static OrderedJson Start(const std::string& rid, const std::string& path) {
    // The header list is built with explicit array calls. A plain braced list of a name and a
    // value would be read by the JSON library as an object, not as a list of pairs.
    return {{"rid", rid},
            {"phase", "start"},
            {"method", "GET"},
            {"path", path},
            {"headers", OrderedJson::array({OrderedJson::array({"X-Tolvo-Device-Id", kPhone})})}};
  }
  static OrderedJson End(const std::string& rid) { return {{"rid", rid}, {"phase", "end"}}; }

  // A GET over the channel, as bare frames or wrapped in a relay_h1 envelope.
  static void Request(PhonePeer::Channel& ch, const std::string& rid, const std::string& path, bool wrapped = false) {
    // A GET has no body, so "end" follows "start" directly, without data frames.
    for (const auto& f : {Start(rid, path), End(rid)}) {
      ch.Send(base::Marshal(wrapped ? OrderedJson{{"type", "relay_h1"}, {"payload", f}} : f));
    }
  }

  // The frames of rid that arrive on the channel, until its "end".
  static Answer FromChannel(PhonePeer::Channel& ch, const std::string& rid) {
    // Frames with another rid are read and thrown away, so answers on one channel must be
    // collected in the order they arrive, not out of turn.
    Answer a;
    while (!a.Ended()) {
      auto m = ch.Next();
      if (!m) {
        ADD_FAILURE() << "the answer to " << rid << " stopped on the channel";
        return a;
      }
      auto j = base::ParseJSON(*m);
      if (j && (*j)["rid"] == rid) a.frames.push_back(*j);
    }
    return a;
  }

  // The frames of rid that arrive as "relay_h1_res" messages, until its "end".
  Answer FromSignaling(const std::string& rid) {
    Answer a;
    while (!a.Ended()) {
      auto msgs = Until("relay_h1_res");
      if (msgs.empty() || msgs.back()["type"] != "relay_h1_res") return a;
      EXPECT_EQ(msgs.back()["targetId"], kPhone);
      if (msgs.back()["payload"]["rid"] == rid) a.frames.push_back(msgs.back()["payload"]);
    }
    return a;
  }

  // The file goes into the phone's own folder, from where the local server offers it as
  // /file/phone-1/ and the name.
  void WriteFile(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(phoneDir(kPhone));
    std::ofstream(phoneDir(kPhone) + "/" + name, std::ios::binary) << data;
  }

  FakeSignalingServer signalingServer_;
  testutil::EnvGuard env_;
  ProcessLog log_;
  std::unique_ptr<SignalingClient> client_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<Answerer> answerer_;
  base::CancelFunc cancel_;
  std::thread client_thread_;
  // Set at the end of StartDesktop, once the thread and cancel_ exist; TearDown touches neither
  // while it is false.
  bool started_ = false;
};

// Follows one connection through its whole life: signaling, candidates, answer, requests in both
// forms, a large download, and a channel closed in mid-answer.
TEST_F(AnswererTest, PhoneReachesTheLocalServerOverTheDataChannel) {
  Link link = Connect();
  ASSERT_NE(link.channel, nullptr);
  ASSERT_EQ(link.answer["targetId"], kPhone);
  EXPECT_EQ(link.answer["deviceId"], kDesktop);
  EXPECT_EQ(link.answer["payload"]["type"], "answer");
  const std::string sdp = link.answer["payload"]["sdp"];
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
  // The candidates went out one by one before the answer that holds them.
  size_t candidates = 0;
  for (const auto& m : link.beforeAnswer) {
    if (m["type"] != "candidate") continue;
    ++candidates;
    EXPECT_EQ(m["targetId"], kPhone);
    EXPECT_TRUE(m["payload"]["candidate"].get<std::string>().starts_with("candidate:"));
    EXPECT_TRUE(m["payload"]["sdpMid"].is_string());
    // A data channel offer has a single media section, so the index is 0 for every candidate.
    EXPECT_EQ(m["payload"]["sdpMLineIndex"], 0);
  }
  EXPECT_GE(candidates, 1u);
  EXPECT_TRUE(log_.Wait("[WebRTC ICE gather] client=phone-1: complete — sending answer SDP"));
  EXPECT_TRUE(log_.Wait("[WebRTC ICE local cand] client=phone-1 end-of-candidates (nil)"));
  EXPECT_TRUE(log_.Wait("[WebRTC ICE local cand] client=phone-1 type=host 127.0.0.1:"));
  EXPECT_TRUE(log_.Wait("[WebRTC ICE] client phone-1 host (internal/local): 127.0.0.1:"));
  // The logged length has to equal that of the text which arrived, so the answer reached the phone
  // uncut.
  EXPECT_TRUE(log_.Wait("WebRTC: Sent answer to phone-1 (SDP len=" + std::to_string(sdp.size()) + ", after ICE gather)"));
  EXPECT_TRUE(log_.Wait("WebRTC: Data channel 'relay' received"));
  EXPECT_TRUE(log_.Wait("[WebRTC ICE] client=phone-1 connectionState=connected"));
  EXPECT_TRUE(log_.Wait("[WebRTC P2P] desktop 127.0.0.1:"));
  EXPECT_NE(log_.Text().find("internal/host <-> client phone-1 127.0.0.1:"), std::string::npos);

  // Messages that are not frames are dropped; a bare frame and a wrapped one are served.
  link.channel->Send("not json");
  // This one is valid JSON with a phase but without a rid, so there is no request it could belong
  // to. That the next request is answered shows that neither message upset the channel.
  link.channel->Send(R"({"phase":"start","path":"/health"})");
  Request(*link.channel, "h", "/health");
  Answer health = FromChannel(*link.channel, "h");
  // At least a head, one data frame and the end.
  ASSERT_GE(health.frames.size(), 3u);
  EXPECT_EQ(health.frames.front()["phase"], "head");
  EXPECT_EQ(health.frames.front()["status"], 200);
  EXPECT_NE(health.Body().find("\"status\":\"ok\""), std::string::npos) << health.Body();

  // The size, 4194427 bytes, is odd, so no even chunk size divides it and the short last chunk is
  // tested too.
  const std::string blob = RandomBytes(4 * 1024 * 1024 + 123);
  WriteFile("blob.bin", blob);
  Request(*link.channel, "d", "/file/phone-1/blob.bin", /*wrapped=*/true);
  Answer download = FromChannel(*link.channel, "d");
  ASSERT_FALSE(download.frames.empty());
  EXPECT_EQ(download.frames.front()["status"], 200);
  const std::string got = download.Body();
  EXPECT_EQ(got.size(), blob.size());
  // Digests are compared instead of the contents, so a failure does not print megabytes of random
  // bytes.
  EXPECT_EQ(Sha256(got), Sha256(blob));
  EXPECT_TRUE(log_.Wait("relay_h1 done mobile=phone-1 rid=d status=200 bodyBytes=" + std::to_string(blob.size()) +
                        " transport=webrtc-dc"));

  // The phone closes its channel in the middle of an answer: the rest comes through the service.
  WriteFile("big.bin", RandomBytes(16 * 1024 * 1024));
  Request(*link.channel, "c", "/file/phone-1/big.bin");
  // Waiting for one frame makes sure the answer began on the channel; closing earlier would only
  // test an answer sent wholly through the service.
  auto first = link.channel->Next();
  ASSERT_TRUE(first);
  link.channel->Close();
  Answer rest = FromSignaling("c");
  ASSERT_TRUE(rest.Ended());
  EXPECT_GE(rest.frames.size(), 2u);
  // bodyBytes is the full 16 MiB, counted over both ways, while the transport is the one the
  // answer ended on.
  EXPECT_TRUE(log_.Wait("relay_h1 done mobile=phone-1 rid=c status=200 bodyBytes=16777216 transport=signaling-ws"));
}

TEST_F(AnswererTest, SecondOfferReplacesTheFirstConnection) {
  Link first = Connect();
  ASSERT_NE(first.channel, nullptr);
  // Holding the pointer keeps the first connection object alive after it is replaced, so the test
  // can look at its closed state.
  auto firstPc = answerer_->peerConnectionOf(kPhone);
  ASSERT_TRUE(firstPc);

  PhonePeer phone;
  PhonePeer::Channel& ch = phone.CreateChannel("relay");
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", phone.CreateOffer()}});
  // Handled after the offer: the old channel is cleared, so the answer goes through the service.
  Send("relay_h1", kPhone, Start("s", "/health"));
  Send("relay_h1", kPhone, End("s"));
  Answer viaService = FromSignaling("s");
  ASSERT_TRUE(viaService.Ended());
  EXPECT_EQ(viaService.frames.front()["status"], 200);
  // A closed connection no longer gives out a local description, which is how the close is seen
  // here.
  EXPECT_FALSE(firstPc->LocalDescription()) << "the first connection is closed";
  EXPECT_NE(answerer_->peerConnectionOf(kPhone), firstPc);

  // A candidate after the second offer goes to the second connection.
  const auto candidates = phone.GatheredCandidates();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) Send("candidate", kPhone, {{"candidate", c.line}, {"sdpMLineIndex", c.mline}});
  auto msgs = Until("answer");
  ASSERT_EQ(msgs.back()["type"], "answer");
  phone.SetAnswer(msgs.back()["payload"]["sdp"].get<std::string>());
  // The zero count below means something only after the read loop has handled the candidates sent
  // above.
  Sync();
  EXPECT_EQ(log_.Count("WebRTC: AddICECandidate failed"), 0u);
  EXPECT_TRUE(ch.WaitOpen());
  EXPECT_TRUE(log_.WaitCount("WebRTC: Data Channel is OPEN", 2));
  Request(ch, "h", "/health");
  EXPECT_EQ(FromChannel(ch, "h").frames.front()["status"], 200);
}

TEST_F(AnswererTest, CandidateBeforeAnyOfferIsDroppedSilently) {
  // The candidate is well formed, so the missing connection is the only reason to drop it. The
  // counts below look for the phone's name in both spellings the log might use.
  Send("candidate", kPhone, {{"candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"}, {"sdpMLineIndex", 0}});
  Sync();
  EXPECT_EQ(log_.Count("client phone-1"), 0u);
  EXPECT_EQ(log_.Count("Client phone-1"), 0u);
  EXPECT_EQ(log_.Count("AddICECandidate"), 0u);
}

TEST_F(AnswererTest, MalformedOfferKeepsTheExistingConnection) {
  Link link = Connect();
  ASSERT_NE(link.channel, nullptr);
  auto pc = answerer_->peerConnectionOf(kPhone);
  // One row for each check on the payload, from the outside in: not an object, no sdp, an sdp that
  // is not text. Each must stop before the existing connection is touched.
  const struct {
    OrderedJson payload;
    const char* line;
  } cases[] = {
      {OrderedJson("v=0"), "WebRTC: Invalid offer payload (expected object)"},
      {OrderedJson{{"type", "offer"}}, "WebRTC: Offer payload missing sdp"},
      {OrderedJson{{"sdp", 5}}, "WebRTC: Offer sdp is not a string"},
  };
  for (const auto& c : cases) {
    Send("offer", kPhone, c.payload);
    Sync();
    EXPECT_EQ(log_.Count(c.line), 1u) << c.line;
  }
  EXPECT_EQ(answerer_->peerConnectionOf(kPhone), pc);
  // Keeping the same pointer is not enough; a request shows that the old connection still carries
  // traffic.
  Request(*link.channel, "h", "/health");
  EXPECT_EQ(FromChannel(*link.channel, "h").frames.front()["status"], 200);
}

TEST_F(AnswererTest, ConnectionThatCannotBeMadeLeavesTheOldOne) {
  Link link = Connect();
  ASSERT_NE(link.channel, nullptr);
  auto pc = answerer_->peerConnectionOf(kPhone);
  // The TURN address is read when a connection is made, so the open link is not affected and only
  // the second offer meets the bad scheme. The new connection must exist before the old one is
  // given up.
  env_.Set("TOLVO_TURN_URL", "http://127.0.0.1:3478");
  PhonePeer phone;
  phone.CreateChannel("relay");
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", phone.CreateOffer()}});
  Sync();
  EXPECT_EQ(log_.Count("WebRTC: NewPeerConnection failed: webrtc: unsupported ICE server URL scheme in http"), 1u);
  EXPECT_EQ(answerer_->peerConnectionOf(kPhone), pc);
  Request(*link.channel, "h", "/health");
  EXPECT_EQ(FromChannel(*link.channel, "h").frames.front()["status"], 200);
}

TEST_F(AnswererTest, OfferTheStackRefusesLeavesNoConnection) {
  PhonePeer phone;
  phone.CreateChannel("relay");
  // An offer without its ICE credentials cannot be set.
  const std::string offer = std::regex_replace(phone.CreateOffer(), std::regex("a=ice-ufrag:[^\r\n]*\r\n"), "");
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", offer}});
  Sync();
  EXPECT_EQ(log_.Count("WebRTC: SetRemoteDescription failed: webrtc: set remote description: "), 1u) << log_.Text();
  // Here the failure comes after the connection was made, so it has to be taken out again.
  EXPECT_FALSE(answerer_->peerConnectionOf(kPhone));
}

TEST_F(AnswererTest, OfferFromAnUnknownPhoneIsRefused) {
  PhonePeer stranger;
  stranger.CreateChannel("relay");
  Send("offer", "stranger", {{"type", "offer"}, {"sdp", stranger.CreateOffer()}});
  Send("candidate", "stranger", {{"candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"}});
  Sync();
  EXPECT_EQ(log_.Count("WebRTC: Offer from unknown device stranger refused"), 1u);
  EXPECT_FALSE(answerer_->peerConnectionOf("stranger"));
  // No gathering line at all: the stranger is turned away before the stack does any work for it.
  EXPECT_EQ(log_.Count("[WebRTC ICE gather]"), 0u);

  // A dropped phone still gets its connection (the local server then tells it so).
  devices_.Drop("phone-2");
  PhonePeer dropped;
  dropped.CreateChannel("relay");
  Send("offer", "phone-2", {{"type", "offer"}, {"sdp", dropped.CreateOffer()}});
  auto msgs = Until("answer");
  EXPECT_EQ(msgs.back()["targetId"], "phone-2");
}

TEST_F(AnswererTest, ChannelsTakeTurnsAsTheRelayChannel) {
  Link link = Connect();
  ASSERT_NE(link.channel, nullptr);
  // Two channels of one connection: the later one takes over as the answer channel, and the close
  // of either clears it. Channel a stays open throughout and still brings requests in, though no
  // answers go out on it.
  PhonePeer::Channel& a = *link.channel;
  PhonePeer::Channel& b = link.phone->CreateChannel("second");
  ASSERT_TRUE(b.WaitOpen());
  ASSERT_TRUE(log_.WaitCount("WebRTC: Data Channel is OPEN", 2));
  EXPECT_TRUE(log_.Wait("WebRTC: Data channel 'second' received"));

  // The channel that opened last carries the answers, whichever channel asked.
  Request(a, "1", "/health");
  EXPECT_EQ(FromChannel(b, "1").frames.front()["status"], 200);

  // Once either closes there is no relay channel: answers come through the service.
  b.Close();
  ASSERT_TRUE(b.WaitClosed());
  // The first answer must be finished before the next requests. The blank after the number
  // matters: without it "rid=1" would also match a longer rid that starts with 1.
  ASSERT_TRUE(log_.Wait("relay_h1 done mobile=phone-1 rid=1 "));
  Answer viaService;
  // The close reaches the desktop at an unknown time, so requests are repeated, up to 50 times
  // with 50 ms between them, until one is answered through the service. Each has its own rid, so
  // its log line tells which way that one took.
  for (int attempt = 0; attempt < 50 && !viaService.Ended(); ++attempt) {
    const std::string rid = "2-" + std::to_string(attempt);
    Request(a, rid, "/health");
    ASSERT_TRUE(log_.Wait("relay_h1 done mobile=phone-1 rid=" + rid + " "));
    // Until the close has reached the desktop, the answer goes to the closed channel.
    if (std::regex_search(log_.Text(), std::regex("rid=" + rid + " status=200 bodyBytes=\\d+ transport=signaling-ws"))) {
      viaService = FromSignaling(rid);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(viaService.Ended());
  EXPECT_EQ(viaService.frames.front()["status"], 200);
}

TEST_F(AnswererTest, PairDumpHappensOncePerConnection) {
  Link link = Connect();
  ASSERT_NE(link.channel, nullptr);
  // The state handler is called directly, as a real ICE failure is slow and hard to bring about on
  // loopback.
  auto handler = answerer_->iceStateHandlerOf(kPhone);
  handler("failed");
  EXPECT_TRUE(log_.Wait("[WebRTC ICE pairs] client=phone-1 after ICE failed: no candidate-pair stats"));
  EXPECT_TRUE(log_.Wait("WebRTC: ICE pairs: none in stats (client=phone-1)"));
  handler("disconnected");
  // Nothing can be waited for when the point is that no line appears, so the test gives a second
  // dump half a second to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_.Count("[WebRTC ICE pairs]"), 1u);
  EXPECT_EQ(log_.Count("[WebRTC ICE] client=phone-1 connectionState=disconnected"), 1u);
  // The path was logged once, at the first "connected".
  handler("connected");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_.Count("[WebRTC P2P]"), 1u);
}

TEST_F(AnswererTest, TurnServerComesFromTheEnvironment) {
  {
    const auto plain = answerer_->getWebRTCConfig();
    EXPECT_TRUE(plain.ICEServers.empty()) << "no STUN server in the tests and no TURN variable";
  }
  // The blanks and the tab must be gone from the URL below. The credential holds characters that
  // mean something in a URL, and has to come through unchanged.
  env_.Set("TOLVO_TURN_URL", "  turn:127.0.0.1:3478?transport=udp \t");
  env_.Set("TOLVO_TURN_USERNAME", "ph one");
  env_.Set("TOLVO_TURN_CREDENTIAL", "s3cr:t@/pw");
  AnswererOptions o = Options();
  o.stunServer = "stun:127.0.0.1:3479";
  // This second answerer is not made the client's peer; it serves only to build a configuration
  // with a STUN server, which the fixture's own does not have.
  auto other = std::make_shared<Answerer>(*client_, relay_, devices_, o);
  const auto config = other->getWebRTCConfig();
  ASSERT_EQ(config.ICEServers.size(), 2u);
  EXPECT_EQ(config.ICEServers[0].URLs, std::vector<std::string>{"stun:127.0.0.1:3479"});
  EXPECT_EQ(config.ICEServers[1].URLs, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  EXPECT_EQ(config.ICEServers[1].Username, "ph one");
  EXPECT_EQ(config.ICEServers[1].Credential, "s3cr:t@/pw");
  EXPECT_TRUE(log_.Wait("WebRTC: TURN server configured: turn:127.0.0.1:3478?transport=udp"));
  // The credential is shown as three stars. The STUN entry has no user name or credential and
  // prints as empty and <nil>.
  EXPECT_TRUE(log_.Wait("[WebRTC STUN/ICE] servers (verify STUN reachable on UDP): [{[stun:127.0.0.1:3479]  <nil> password} "
                        "{[turn:127.0.0.1:3478?transport=udp] ph one *** password}]"));
  EXPECT_TRUE(log_.Wait("WebRTC: ICE servers logged to terminal (STUN=stun:127.0.0.1:3479)"));
  // The stack takes the entry, and the credential is never written.
  EXPECT_TRUE(PeerConnection::New(config).has_value());
  (void)other->getWebRTCConfig();
  // The configuration was asked for twice and logged once. The text starts with the STUN entry, so
  // a line from the fixture's own answerer would not be counted.
  EXPECT_EQ(log_.Count("[WebRTC STUN/ICE] servers (verify STUN reachable on UDP): [{[stun:127.0.0.1:3479]"), 1u)
      << "once per answerer";
  // The whole log is searched for the start of the credential, not just the line about the
  // servers.
  EXPECT_EQ(log_.Text().find("s3cr"), std::string::npos);
}

// A STUN server that takes every request and never answers keeps gathering from completing.
class AnswererGatherTimeoutTest : public AnswererTest {
 protected:
  void SetUp() override {
    // The socket must be bound before the base SetUp, which calls Options and needs the port by
    // then. Nothing reads from the socket, so requests to it stay unanswered.
    stun_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(stun_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(stun_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, which lets the system choose a free one; getsockname then
    // tells which, in network byte order.
    stunPort_ = ntohs(addr.sin_port);
    AnswererTest::SetUp();
  }
  void TearDown() override {
    // The desktop is stopped first, so the silent server is there for as long as a connection may
    // still be gathering.
    AnswererTest::TearDown();
    ::close(stun_);
  }
  AnswererOptions Options() override {
    AnswererOptions o = AnswererTest::Options();
    o.stunServer = "stun:127.0.0.1:" + std::to_string(stunPort_);
    o.gatherWait = 1s;
    return o;
  }
  int stun_ = -1;
  int stunPort_ = 0;
};

TEST_F(AnswererGatherTimeoutTest, AnswerGoesOutWhenTheWaitRunsOut) {
  PhonePeer phone;
  phone.CreateChannel("relay");
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", phone.CreateOffer()}});
  auto msgs = Until("answer");
  ASSERT_EQ(msgs.back()["type"], "answer");
  EXPECT_TRUE(log_.Wait("[WebRTC ICE gather] client=phone-1: timeout 1s — sending answer SDP anyway"));
  // Gathering must not have completed by itself, or the test would pass without the time limit
  // having been used.
  EXPECT_EQ(log_.Count("client=phone-1: complete — sending answer SDP"), 0u);
  EXPECT_NE(msgs.back()["payload"]["sdp"].get<std::string>().find("a=candidate:"), std::string::npos)
      << "the host candidates gathered so far";
}

// The first offer's answer is still pending when its connection is closed. It must then send
// nothing, so the phone gets one answer, the one to its second offer.
TEST_F(AnswererGatherTimeoutTest, ConnectionReplacedWhileGatheringIsNotAnswered) {
  PhonePeer first, second;
  first.CreateChannel("relay");
  second.CreateChannel("relay");
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", first.CreateOffer()}});
  // The first answer waits for gathering when the second offer closes its connection.
  ASSERT_TRUE(log_.Wait("[WebRTC ICE gather] client=phone-1 gathererState=gathering"));
  Send("offer", kPhone, {{"type", "offer"}, {"sdp", second.CreateOffer()}});
  auto msgs = Until("answer");
  ASSERT_EQ(msgs.back()["type"], "answer");
  // The first connection's wait ends with no description left to send, and that is where its
  // answer is given up.
  EXPECT_TRUE(log_.Wait("WebRTC: LocalDescription nil after gather wait (client=phone-1)"));
  Sync();
  EXPECT_EQ(log_.Count("WebRTC: Sent answer to phone-1"), 1u);
  // Of two waits only the second runs into the limit; the first is ended by the close and logs no
  // timeout.
  EXPECT_EQ(log_.Count("[WebRTC ICE gather] client=phone-1: timeout 1s — sending answer SDP anyway"), 1u);
}

}  // namespace
}  // namespace tolvo::app::remote
