/*
 * Checks the signaling client against fake services on this machine: how the configured URL turns
 * into dial and status addresses, when a proxy is used, and what the client says over a
 * connection's life. The connection tests set the URL, start the client on a thread and then
 * follow the fake server's queue of events, such as connect, register, pings, answers and close.
 * Expected messages are compared as exact text, so field order counts. What leaves no trace on the
 * wire is read from the debug log, which the fixture clears before each test.
 */
#include "app/remote/signaling.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/remote/text.h"
#include "base/log.h"
#include "diag/debuglog.h"
#include "fake_signaling.h"
#include "test_ca.h"
#include "testutil/env_guard.h"
#include "testutil/fake_http.h"
#include "testutil/tempdir.h"

namespace tolvo::app::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnectProxy;
using testing::FakeSignalingServer;

// Short waits keep the tests quick. The reconnect time also shows up word for word in the expected
// log lines as "200ms".
SignalingTimers ShortTimers() {
  SignalingTimers t;
  t.reconnect = 200ms;
  t.ping = 100ms;
  t.dial = 5s;
  t.status = 2s;
  t.closeWait = 1s;
  return t;
}

bool HasLog(const std::string& part) {
  for (const auto& line : diag::getDebugLogs()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Polls every 10 ms until the line appears or the time is up. Needed where nothing the server sees
// marks the moment; HasLog alone suits lines already known to be written.
bool WaitForLog(const std::string& part, std::chrono::milliseconds wait = 10s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (HasLog(part)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The client running on a thread of its own against the configured URL, cancelled and
// joined at the end of the test.
class RunningClient {
 public:
  explicit RunningClient(SignalingTimers timers = ShortTimers()) : client(timers) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Started last, once client and cancel_ are set. The thread works on this object, which is why
    // the destructor must not finish before the join.
    thread_ = std::thread([this, ctx] { client.runSignalingClient(ctx); });
  }
  ~RunningClient() { Stop(); }
  // Runs twice when a test stops the client itself and the destructor follows; joinable() then
  // skips the second join.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  SignalingClient client;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// The next event that is not a ping.
std::optional<std::string> NextNotPing(FakeSignalingServer& server) {
  for (;;) {
    auto e = server.Next();
    if (!e || !e->starts_with(R"({"type":"ping")")) return e;
  }
}

class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override { diag::clearDebugLogs(); }
  void Point(const std::string& url) { env_.Set("TOLVO_SIGNALING_URL", url); }

  testutil::EnvGuard env_{"TOLVO_SIGNALING_DEVICE_ID", "desk-1"};
};

constexpr char kRegister[] = R"({"type":"register","deviceId":"desk-1"})";

TEST(SignalingURLTest, ConfiguredURLsGiveDialAndStatusAddresses) {
  struct Case {
    std::optional<std::string> env;
    std::string url, httpBase, dial;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/", "ws://127.0.0.1:9000", "http://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"wss://sig.example:443//", "wss://sig.example:443/", "https://sig.example:443", "wss://sig.example:443/"},
      {"127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"WSS://sig.example", "WSS://sig.example", "WSS://sig.example", "ws://WSS://sig.example"},
      {std::nullopt, "wss://signal.tolvo.app", "https://signal.tolvo.app", "wss://signal.tolvo.app"},
      {"", "wss://signal.tolvo.app", "https://signal.tolvo.app", "wss://signal.tolvo.app"},
  };
  for (const auto& c : cases) {
    testutil::EnvGuard env("TOLVO_SIGNALING_URL", c.env);
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EXPECT_EQ(getSignalingURL(), c.url);
    EXPECT_EQ(getSignalingHTTPBase(), c.httpBase);
    EXPECT_EQ(signalingDialURL(getSignalingURL()), c.dial);
  }
}

TEST(SignalingURLTest, ProxyComesFromTheEnvironmentButNeverForLoopback) {
  testutil::EnvGuard env("HTTP_PROXY", "http://proxy:1");
  env.Set("HTTPS_PROXY", "http://secure-proxy:2");
  env.Set("NO_PROXY", "skip.example, .inner.example,10.0.0.0/8");
  struct Case {
    std::string scheme, host, want;
  };
  const Case cases[] = {
      {"ws", "sig.example", "http://proxy:1"},       {"wss", "sig.example", "http://secure-proxy:2"},
      {"ws", "localhost", ""},                       {"ws", "127.0.0.1", ""},
      {"ws", "::1", ""},                             {"ws", "skip.example", ""},
      {"ws", "a.skip.example", ""},                  {"ws", "noskip.example", "http://proxy:1"},
      {"ws", "x.inner.example", ""},                 {"ws", "10.1.2.3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host, "443"), c.want) << c.scheme << " " << c.host;
  }
  env.Set("NO_PROXY", "*");
  EXPECT_EQ(ProxyFromEnvironment("ws", "sig.example", "80"), "");
}

TEST(SignalingTextTest, CutsKeepWholeCharacters) {
  EXPECT_EQ(CutRunes("héllo", 2), "hé");
  EXPECT_EQ(CutRunes("ab", 80), "ab");
  EXPECT_EQ(CutBytesAtRune("aé", 2), "a");  // é takes bytes 2 and 3
  EXPECT_EQ(CutBytesAtRune("abc", 2), "ab");
  // Keys come out sorted, whatever their order in the JSON; null turns into nil in angle brackets,
  // and list items are parted by blanks.
  EXPECT_EQ(GoValueText(base::OrderedJson::parse(R"({"b":[1,true],"a":null})")), "map[a:<nil> b:[1 true]]");
}

TEST_F(SignalingTest, RegistersPingsAndReconnectsAfterGoingAwayWithoutAReadError) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  RunningClient run;
  EXPECT_EQ(server.Next(), "connect");
  EXPECT_EQ(server.Next(), kRegister);
  EXPECT_EQ(server.Next(), R"({"type":"ping","deviceId":"desk-1"})");
  EXPECT_TRUE(run.client.signalingWebSocketConnected());
  EXPECT_TRUE(HasLog("WebSocket: Starting signaling client → ws://127.0.0.1:" + std::to_string(server.port()) +
                     " (deviceId=desk-1)"));
  EXPECT_TRUE(HasLog("WebSocket: Registered as desk-1"));

  // 1001 is the WebSocket code for going away: an orderly close, logged as a closed connection
  // only.
  server.CloseWith(1001);
  ASSERT_EQ(server.NextUntil("connect"), "connect");
  EXPECT_EQ(server.Next(), kRegister);
  EXPECT_TRUE(HasLog("WebSocket: Connection closed, reconnecting in 200ms ..."));
  // Must be checked before Drop(), which puts just that line into the same log.
  EXPECT_FALSE(HasLog("WebSocket: Read error"));

  server.Drop();
  ASSERT_EQ(server.NextUntil("connect"), "connect");
  EXPECT_EQ(server.Next(), kRegister);
  EXPECT_TRUE(HasLog("WebSocket: Read error: "));
}

TEST_F(SignalingTest, ParseErrorIsLoggedAndTheNextMessageHandled) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()));
  RunningClient run;
  ASSERT_EQ(server.NextUntil(kRegister), kRegister);
  // 109 characters long, so the log has to cut it: 80 are kept, the 9 of "not json " and 71 x.
  const std::string junk = "not json " + std::string(100, 'x');
  server.Send(junk);
  server.Send(R"({"type":"relay_echo","deviceId":"phone-1","payload":{"nonce":"n1"}})");
  // Messages are handled in turn, so this answer shows that the bad one was passed over and its
  // log line is already there.
  EXPECT_EQ(NextNotPing(server),
            R"({"type":"relay_echo_res","deviceId":"desk-1","targetId":"phone-1","payload":{"nonce":"n1","ok":true}})");
  EXPECT_TRUE(HasLog("WebSocket: Parse error: "));
  EXPECT_TRUE(HasLog("(raw: " + junk.substr(0, 80) + "...)"));
}

TEST_F(SignalingTest, EchoAnswersOnlyAStringNonce) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()));
  RunningClient run;
  ASSERT_EQ(server.NextUntil(kRegister), kRegister);
  // A number, an empty string and no nonce at all are each logged as missing, which makes the
  // count of 3 below.
  for (const char* bad : {R"({"nonce":5})", R"({"nonce":""})", R"({})"}) {
    server.Send(std::string(R"({"type":"relay_echo","deviceId":"phone-2","payload":)") + bad + "}");
  }
  server.Send(R"({"type":"relay_echo","deviceId":"phone-3","payload":"n"})");
  server.Send(R"({"type":"relay_echo","deviceId":"phone-2","payload":{"nonce":"n2"}})");
  // Only the last one is answered: the first answer the service sees is the one for n2.
  EXPECT_EQ(NextNotPing(server),
            R"({"type":"relay_echo_res","deviceId":"desk-1","targetId":"phone-2","payload":{"nonce":"n2","ok":true}})");
  int missing = 0;
  for (const auto& line : diag::getDebugLogs()) missing += line.ends_with("relay_echo: missing nonce from phone-2");
  EXPECT_EQ(missing, 3);
  EXPECT_TRUE(HasLog("relay_echo: expected object payload from phone-3"));
  EXPECT_TRUE(HasLog("relay_echo from mobile=phone-2 nonce=n2 (signaling path OK)"));
}

TEST_F(SignalingTest, FileChunkIsLoggedCutAtFourThousandBytes) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()));
  RunningClient run;
  ASSERT_EQ(server.NextUntil(kRegister), kRegister);
  base::SetLogCapture(true);
  const std::string letters(5000, 'a');
  server.Send(R"({"type":"file_chunk","deviceId":"phone-1","payload":")" + letters + R"("})");
  server.Send(R"({"type":"offer","deviceId":"phone-1","payload":{"sdp":"v=0"}})");
  // This last message serves as a marker. As messages are handled in order, waiting for its log
  // line means the chunk and the offer are done.
  server.Send(R"({"type":"mystery","deviceId":"phone-1"})");
  EXPECT_TRUE(WaitForLog("WebSocket: Message: type=mystery"));
  const std::string captured = base::TakeLogCapture();
  base::SetLogCapture(false);
  // Two limits apply: the debug log keeps the first 100 letters, and the captured output 4000 plus
  // an ellipsis, while the count in brackets is still the full 5000.
  EXPECT_TRUE(HasLog("WebRTC: Data received (relay): " + letters.substr(0, 100)));
  EXPECT_FALSE(HasLog("WebRTC: Data received (relay): " + letters.substr(0, 101)));
  EXPECT_TRUE(HasLog("WebRTC: Received offer from phone-1"));
  EXPECT_NE(captured.find("[Tolvo] file_chunk text from mobile (5000 chars): " + letters.substr(0, 4000) + "…\n"),
            std::string::npos);
}

TEST_F(SignalingTest, CancelWhileRegisteredSaysDisconnectAndClosesNormally) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()));
  RunningClient run;
  ASSERT_EQ(server.NextUntil(kRegister), kRegister);
  // Returns only after the client's thread has ended, so the log checks below need no waiting.
  run.Stop();
  // The goodbye message has to come before the close frame; 1000 is the code for a normal close.
  EXPECT_EQ(NextNotPing(server), R"({"type":"disconnect","deviceId":"desk-1"})");
  EXPECT_EQ(server.Next(), "close 1000");
  EXPECT_FALSE(run.client.signalingWebSocketConnected());
  EXPECT_TRUE(HasLog("WebSocket: Shutdown → sending disconnect to server"));
  EXPECT_TRUE(HasLog("WebSocket: Disconnected (graceful shutdown)"));
  EXPECT_FALSE(HasLog("WebSocket: Connection closed, reconnecting"));
  // Writes after the end are dropped without an error.
  EXPECT_TRUE(run.client.signalingConnWriteJSON(signalingMessage("ping", "desk-1")));
}

TEST_F(SignalingTest, CancelWhileWaitingSendsNothing) {
  FakeSignalingServer server;
  Point("ws://127.0.0.1:" + std::to_string(server.port()));
  SignalingTimers timers = ShortTimers();
  // Long enough that the cancel surely falls into the wait. The test would hang in Stop() if
  // cancelling did not cut that wait short.
  timers.reconnect = 1h;
  RunningClient run(timers);
  ASSERT_EQ(server.NextUntil(kRegister), kRegister);
  server.CloseWith(1000);
  ASSERT_TRUE(WaitForLog("WebSocket: Connection closed, reconnecting in 1h0m0s ..."));
  run.Stop();
  EXPECT_FALSE(HasLog("WebSocket: Shutdown"));
  // What the service still sees of the closed connection, and nothing from the client.
  while (auto e = server.Next(300ms)) {
    EXPECT_FALSE(e->starts_with("{") || *e == "connect") << *e;
  }
}

class SignalingTLSTest : public SignalingTest {
 protected:
  // Trusts a fresh test CA whose server certificate names san.
  testing::TestCert Trust(const std::string& san) {
    auto cert = testing::MakeTestCert(san);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable names it.
    std::ofstream(dir_.path() + "/ca.pem") << cert.caPem;
    env_.Set("SSL_CERT_FILE", dir_.path() + "/ca.pem");
    return cert;
  }
  testutil::TempDir dir_;
};

TEST_F(SignalingTLSTest, SecureSocketChecksTheCertificateAgainstTheTrustedCA) {
  const auto cert = Trust("DNS:localhost");
  FakeSignalingServer server(&cert);
  Point("wss://localhost:" + std::to_string(server.port()));
  RunningClient run;
  EXPECT_EQ(server.Next(), "connect");
  EXPECT_EQ(server.Next(), kRegister);
}

TEST_F(SignalingTLSTest, CertificateForAnotherNameIsRefused) {
  const auto cert = Trust("DNS:other.example");
  FakeSignalingServer server(&cert);
  Point("wss://localhost:" + std::to_string(server.port()));
  RunningClient run;
  // The name in the certificate differs from the one dialled, so the failure lies in the TLS step,
  // before any WebSocket handshake.
  ASSERT_TRUE(WaitForLog("WebSocket: Dial failed: tls: "));
  EXPECT_TRUE(HasLog("(retry in 200ms)"));
  // Stopped first, so no retry can add events while the queue is searched. No "connect" means that
  // none of the attempts got through.
  run.Stop();
  EXPECT_EQ(server.NextUntil("connect", 200ms), std::nullopt);
}

TEST_F(SignalingTest, DialsThroughTheProxyWhichResolvesTheName) {
  FakeSignalingServer server;
  FakeConnectProxy proxy;
  env_.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  env_.Set("NO_PROXY", std::nullopt);
  // Names under .invalid are reserved and do not resolve, so a connection can only come about if
  // the name is passed on to the proxy as it is.
  const std::string hostPort = "signal.invalid:" + std::to_string(server.port());
  Point("ws://" + hostPort);
  RunningClient run;
  EXPECT_EQ(server.Next(), "connect");
  EXPECT_EQ(server.Next(), kRegister);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{hostPort});
}

TEST_F(SignalingTLSTest, SecureSocketThroughTheProxyChecksTheNameItAskedFor) {
  // The certificate must match the name behind the tunnel, not the proxy's own address.
  const auto cert = Trust("DNS:signal.invalid");
  FakeSignalingServer server(&cert);
  FakeConnectProxy proxy;
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: http
  env_.Set("NO_PROXY", std::nullopt);
  const std::string hostPort = "signal.invalid:" + std::to_string(server.port());
  Point("wss://" + hostPort);
  RunningClient run;
  EXPECT_EQ(server.Next(), "connect");
  EXPECT_EQ(server.Next(), kRegister);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{hostPort});
}

TEST_F(SignalingTest, RegistrationProbeFindsTheExactDesktopId) {
  testutil::FakeHTTPService status;
  std::string body = R"({"devices":["phone-9","desk-1"]})";
  status.Get("/status", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  status.Start();
  Point("ws://127.0.0.1:" + std::to_string(status.port()) + "/");
  // The client is never run here. So registered, which comes from the status service, can be true
  // while wsConnected, its own socket, is false.
  SignalingClient client(ShortTimers());
  auto s = client.GetRelayRegistrationStatus();
  EXPECT_EQ(s.deviceId, "desk-1");
  EXPECT_EQ(s.statusUrl, "http://127.0.0.1:" + std::to_string(status.port()) + "/status");
  EXPECT_TRUE(s.registered);
  EXPECT_FALSE(s.wsConnected);

  // Rejected in turn: other letter case, a string in place of the list, a list with one element
  // that is no string, and text that is no JSON.
  for (const char* other : {R"({"devices":["DESK-1"]})", R"({"devices":"desk-1"})", R"({"devices":["desk-1",3]})", "nope"}) {
    body = other;
    EXPECT_FALSE(client.GetRelayRegistrationStatus().registered) << other;
  }
}

TEST_F(SignalingTest, RegistrationProbeOfAnUnreachableOrSchemelessServiceIsFalse) {
  int closedPort = 0;
  {
    FakeSignalingServer gone;
    closedPort = gone.port();
  }
  SignalingClient client(ShortTimers());
  Point("ws://127.0.0.1:" + std::to_string(closedPort));
  EXPECT_FALSE(client.GetRelayRegistrationStatus().registered);
  // Without a scheme the status address has none either, and the probe simply gives false.
  Point("127.0.0.1:" + std::to_string(closedPort));
  const auto s = client.GetRelayRegistrationStatus();
  EXPECT_EQ(s.statusUrl, "127.0.0.1:" + std::to_string(closedPort) + "/status");
  EXPECT_FALSE(s.registered);
}

}  // namespace
}  // namespace tolvo::app::remote
