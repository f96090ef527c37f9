/*
 * Keeps a connection to the signaling service up and routes messages both ways over it.
 * runSignalingClient dials, stores the socket in signalingConn_, registers and hands over to
 * runConnection, which pings while a separate task reads. Incoming text goes from readLoop through
 * dispatch to the current peer or to the probe handlers here, and answers return through
 * signalingConnWriteJSON. LoopEnd ties the two loops together, so that a dead reader wakes the
 * pinging side and the next dial waits for the old reader to finish.
 */
#include "app/remote/signaling.h"

#include <condition_variable>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/remote/device_id.h"
#include "app/remote/text.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "crashlog/crashlog.h"
#include "diag/debuglog.h"
#include "httpclient/httpclient.h"

namespace tolvo::app::remote {
namespace {

using diag::addDebugLog;

constexpr size_t kStatusBodyLimit = 16 * 1024 * 1024;
constexpr size_t kFileChunkLogBytes = 4000;

std::string TrimOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

// Raised by a read loop when it returns, whatever way it returns; wakes the connection loop.
class LoopEnd {
 public:
  explicit LoopEnd(base::CancelFunc wake) : wake_(std::move(wake)) {}
  // The flag is set before the wake-up, so a connection loop roused by wake_ already sees Ended()
  // as true. A Raise that comes before Wait is not lost either, because Wait tests the flag and
  // not just the notification.
  void Raise() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    wake_();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
  }

 private:
  base::CancelFunc wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class Link final : public seams::RemoteLink {
 public:
  // Sharing ownership keeps the client alive for as long as the link is held.
  explicit Link(std::shared_ptr<SignalingClient> c) : client_(std::move(c)) {}
  void runSignalingClient(const base::Context& ctx) override { client_->runSignalingClient(ctx); }
  seams::RelayRegistrationStatus GetRelayRegistrationStatus() override { return client_->GetRelayRegistrationStatus(); }

 private:
  std::shared_ptr<SignalingClient> client_;
};

}  // namespace

std::string getSignalingURL() {
  const char* env = std::getenv("TOLVO_SIGNALING_URL");
  return TrimOneSlash(env != nullptr && *env != '\0' ? env : kDefaultSignalingURL);
}

std::string getSignalingHTTPBase() {
  std::string base = TrimOneSlash(getSignalingURL());
  if (base.starts_with("wss://")) return "https://" + base.substr(6);
  if (base.starts_with("ws://")) return "http://" + base.substr(5);
  return base;
}

std::string signalingDialURL(const std::string& configured) {
  if (configured.starts_with("wss://") || configured.starts_with("ws://")) return configured;
  return "ws://" + configured;
}

base::OrderedJson signalingMessage(const std::string& type, const std::string& deviceId, const std::string& targetId,
                                   const base::OrderedJson& payload) {
  // For example, type "ping" and id "d1" give {"type":"ping","deviceId":"d1"}. An empty object as
  // payload is not null and is therefore sent.
  base::OrderedJson m = base::OrderedJson::object();
  m["type"] = type;
  m["deviceId"] = deviceId;
  if (!targetId.empty()) m["targetId"] = targetId;
  if (!payload.is_null()) m["payload"] = payload;
  return m;
}

void SignalingPeer::handleOffer(const std::string&, const std::string&, const std::string& deviceId, const std::string&,
                                const base::OrderedJson&) {
  addDebugLog("WebRTC: Received offer from {}", deviceId);
}

void SignalingPeer::handleCandidate(const std::string&, const std::string&, const std::string&, const base::OrderedJson&) {}

void SignalingPeer::handleRelayH1FromMobile(const std::string&, const base::OrderedJson&) {}

SignalingClient::SignalingClient(SignalingTimers timers)
    : timers_(timers), peer_(std::make_shared<SignalingPeer>()) {}

void SignalingClient::SetPeer(std::shared_ptr<SignalingPeer> p) {
  std::lock_guard lock(peerMu_);
  // peer_ is never null, which lets dispatch call its handlers without a test.
  peer_ = p ? std::move(p) : std::make_shared<SignalingPeer>();
}

std::shared_ptr<SignalingPeer> SignalingClient::peer() {
  std::lock_guard lock(peerMu_);
  return peer_;
}

base::Status SignalingClient::signalingConnWriteJSON(const base::OrderedJson& v) {
  // The connection is looked up after the write lock is won, so a writer that had to queue uses
  // the connection current at its turn, not one dropped meanwhile. The connection lock is released
  // before the write, so a slow write does not block signalingWebSocketConnected.
  std::lock_guard write(signalingWriteMu_);
  std::shared_ptr<WsConn> conn;
  {
    std::lock_guard lock(signalingConnMu_);
    conn = signalingConn_;
  }
  // Ok therefore does not prove that the message left; a caller that must know cannot rely on this
  // result.
  if (!conn) return {};
  return conn->Write(base::Marshal(v));
}

bool SignalingClient::signalingWebSocketConnected() {
  std::lock_guard lock(signalingConnMu_);
  return signalingConn_ != nullptr;
}

std::shared_ptr<WsConn> SignalingClient::takeConn() {
  std::lock_guard lock(signalingConnMu_);
  // The swap gives the stored connection to one caller; a later caller gets null until the next
  // dial succeeds.
  return std::exchange(signalingConn_, nullptr);
}

void SignalingClient::runSignalingClient(const base::Context& ctx) {
  // Address and id are read once, so a changed environment variable has no effect on the rounds of
  // this run.
  const std::string url = getSignalingURL();
  const std::string desktopId = getSignalingDeviceID();
  addDebugLog("WebSocket: Starting signaling client → {} (deviceId={})", url, desktopId);
  for (;;) {
    if (ctx.Done()) return shutdown(desktopId);
    auto dial = ParseWsURL(signalingDialURL(url));
    if (!dial) {
      addDebugLog("WebSocket: Invalid URL {}: {}", url, dial.error());
      // The waits in this loop may return without shutdown, because no connection is stored at any
      // of them.
      if (ctx.WaitFor(timers_.reconnect)) return;
      continue;
    }
    addDebugLog("WebSocket: Connecting to {} ...", dial->String());
    auto conn = WsConn::Dial(*dial, timers_.dial);
    if (!conn) {
      addDebugLog("WebSocket: Dial failed: {} (retry in {})", conn.error(), base::FormatDuration(timers_.reconnect));
      if (ctx.WaitFor(timers_.reconnect)) return;
      continue;
    }
    {
      // The socket must be stored before registering, since signalingConnWriteJSON writes to the
      // stored connection and would otherwise report Ok with nothing sent.
      std::lock_guard lock(signalingConnMu_);
      signalingConn_ = std::shared_ptr<WsConn>(std::move(*conn));
    }
    addDebugLog("WebSocket: Connected to {}", dial->String());
    if (auto st = signalingConnWriteJSON(signalingMessage("register", desktopId)); !st) {
      addDebugLog("WebSocket: Register failed: {}", st.error());
      if (auto c = takeConn()) c->Close();
      if (ctx.WaitFor(timers_.reconnect)) return;
      continue;
    }
    addDebugLog("WebSocket: Registered as {}", desktopId);
    if (runConnection(ctx, desktopId) == RoundEnd::kShutdown) return shutdown(desktopId);
    addDebugLog("WebSocket: Connection closed, reconnecting in {} ...", base::FormatDuration(timers_.reconnect));
    if (ctx.WaitFor(timers_.reconnect)) return;
  }
}

SignalingClient::RoundEnd SignalingClient::runConnection(const base::Context& ctx, const std::string& desktopId) {
  std::shared_ptr<WsConn> conn;
  {
    std::lock_guard lock(signalingConnMu_);
    conn = signalingConn_;
  }
  // The connection loop sleeps on wake, which ends with the task's context or the read loop.
  auto [wake, cancelWake] = base::Context::WithCancel(ctx);
  // Shared with the task because the shutdown path returns without waiting for the read loop,
  // which may still raise it afterwards.
  auto end = std::make_shared<LoopEnd>(cancelWake);
  crashlog::StartTask("signaling.wsReadLoop", [this, conn, end, desktopId] {
    struct Raise {
      LoopEnd& e;
      ~Raise() { e.Raise(); }
    } raise{*end};
    readLoop(conn, desktopId);
  });

  // The order matters: first the connection is withdrawn so that new writes find none, then it is
  // closed so that a blocked Read returns, and only then is the reader awaited. Waiting first
  // could hang on a silent socket. After a failed ping takeConn yields null, and the local
  // reference still allows the close.
  auto finish = [&] {
    if (auto c = takeConn()) c->Close();
    conn->Close();
    end->Wait();
    cancelWake();
  };
  for (;;) {
    // The wait ends by timeout, by the task's context or by the read loop; the checks below tell
    // which. With the default timers the first ping goes out 10 s after registering, not at once.
    wake.WaitFor(timers_.ping);
    // Tested before Ended() so that shutdown wins when both hold. The connection stays stored and
    // open here, because shutdown still has to send "disconnect" on it; calling finish would close
    // it first.
    if (ctx.Done()) {
      cancelWake();
      return RoundEnd::kShutdown;
    }
    if (end->Ended()) break;
    if (auto st = signalingConnWriteJSON(signalingMessage("ping", desktopId)); !st) {
      addDebugLog("WebSocket: Ping failed: {}", st.error());
      // The failed write has already released this lock, so taking it again cannot deadlock.
      // Holding it across the close keeps other writers from being in the middle of a message on
      // this connection.
      std::lock_guard write(signalingWriteMu_);
      std::shared_ptr<WsConn> dropped;
      {
        std::lock_guard lock(signalingConnMu_);
        dropped = std::exchange(signalingConn_, nullptr);
      }
      if (dropped) dropped->Close();
      break;
    }
  }
  finish();
  return RoundEnd::kReconnect;
}

void SignalingClient::shutdown(const std::string& desktopId) {
  // Taking the connection before the write lock makes "disconnect" the last message: a writer
  // already under way finishes first, and later ones find no connection. For the same reason the
  // message is written directly, as signalingConnWriteJSON would find null and would lock a mutex
  // already held.
  auto conn = takeConn();
  if (!conn) return;
  addDebugLog("WebSocket: Shutdown → sending disconnect to server");
  {
    std::lock_guard write(signalingWriteMu_);
    (void)conn->Write(base::Marshal(signalingMessage("disconnect", desktopId)));
    conn->CloseGracefully(timers_.closeWait);
  }
  conn->Close();
  addDebugLog("WebSocket: Disconnected (graceful shutdown)");
}

void SignalingClient::readLoop(std::shared_ptr<WsConn> conn, const std::string& desktopId) {
  for (;;) {
    WsRead r = conn->Read();
    if (!r.ok) {
      // Codes 1000 and 1001 are the normal closes of the WebSocket protocol and end the loop
      // without a log line. Any other failure is logged, and both ways lead to a reconnect unless
      // the task is ending.
      if (r.closeCode == 1000 || r.closeCode == 1001) return;
      addDebugLog("WebSocket: Read error: {}", r.error);
      return;
    }
    dispatch(r.text, desktopId);
  }
}

void SignalingClient::dispatch(const std::string& raw, const std::string& desktopId) {
  std::string type, deviceId, targetId;
  // Stays null when the message has no payload member, so handlers must check its kind before use.
  base::OrderedJson payload;
  base::Status err;
  if (auto doc = base::ParseJSON(raw); !doc) {
    err = base::Fail(doc.error());
  } else {
    base::ObjectDecoder d(*doc, "remote.signalingMessage");
    d.Field("type", type);
    d.Field("deviceId", deviceId);
    d.Field("targetId", targetId);
    if (const auto* p = d.Raw("payload")) payload = *p;
    err = d.status();
  }
  // A malformed message is dropped alone; the connection and the read loop carry on.
  if (!err) {
    addDebugLog("WebSocket: Parse error: {} (raw: {}...)", err.error(), CutRunes(raw, 80));
    return;
  }
  // This reference keeps the handlers alive through the call, even if SetPeer replaces them
  // meanwhile.
  auto handlers = peer();
  // Pongs are not counted or timed: a lost connection shows itself by a failed ping write or by
  // the end of the read loop.
  if (type == "pong") return;
  if (type == "offer") return handlers->handleOffer(desktopId, type, deviceId, targetId, payload);
  if (type == "relay_h1") return handlers->handleRelayH1FromMobile(deviceId, payload);
  if (type == "candidate") return handlers->handleCandidate(type, deviceId, targetId, payload);
  if (type == "file_chunk") return handleFileChunk(type, deviceId, targetId, payload);
  if (type == "relay_echo") return handleRelayEchoFromMobile(deviceId, payload);
  if (type == "device_offline") {
    addDebugLog("WebSocket: device_offline (signaling peer left or server notified): {}", deviceId);
    return;
  }
  addDebugLog("WebSocket: Message: type={}", type);
}

void SignalingClient::handleRelayEchoFromMobile(const std::string& phoneId, const base::OrderedJson& payload) {
  if (!payload.is_object()) {
    addDebugLog("relay_echo: expected object payload from {}", phoneId);
    return;
  }
  const auto it = payload.find("nonce");
  // The string test must precede get_ref, which needs a string. A missing, non-string or empty
  // nonce gets no answer, just a log line.
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    addDebugLog("relay_echo: missing nonce from {}", phoneId);
    return;
  }
  const std::string nonce = it->get<std::string>();
  addDebugLog("relay_echo from mobile={} nonce={} (signaling path OK)", phoneId, nonce);
  // A nonce "abc" is echoed as payload {"nonce":"abc","ok":true}, with the asking phone as
  // targetId.
  base::OrderedJson res = base::OrderedJson::object();
  res["nonce"] = nonce;
  res["ok"] = true;
  (void)signalingConnWriteJSON(signalingMessage("relay_echo_res", getSignalingDeviceID(), phoneId, res));
}

void SignalingClient::handleFileChunk(const std::string&, const std::string&, const std::string&,
                                      const base::OrderedJson& payload) {
  const std::string text = payload.is_string() ? payload.get<std::string>() : GoValueText(payload);
  addDebugLog("WebRTC: Data received (relay): {}", CutRunes(text, 100));
  std::string shown = text;
  // The cut falls between characters so that the log stays valid text. The count logged below is
  // the byte length of the whole text: 5000 bytes are reported as 5000 though the tail is not
  // shown.
  if (text.size() > kFileChunkLogBytes) shown = CutBytesAtRune(text, kFileChunkLogBytes) + "…";
  base::Logf("[Tolvo] file_chunk text from mobile ({} chars): {}", text.size(), shown);
}

// Blocks for the HTTP exchange, but holds no lock meanwhile. A failure at any step simply leaves
// registered unset. registered is the service's view and wsConnected the local one, read after the
// request, so the two may differ.
seams::RelayRegistrationStatus SignalingClient::GetRelayRegistrationStatus() {
  seams::RelayRegistrationStatus s;
  s.deviceId = getSignalingDeviceID();
  s.statusUrl = TrimOneSlash(getSignalingHTTPBase()) + "/status";
  // An address without an HTTP scheme cannot be asked; libcurl would guess one.
  if (s.statusUrl.starts_with("http://") || s.statusUrl.starts_with("https://")) {
    httpclient::Request req;
    req.url = s.statusUrl;
    req.timeout = timers_.status;
    req.keepBody = kStatusBodyLimit;
    auto res = httpclient::Send(req);
    if (res && res->error.empty() && res->status == 200) {
      auto doc = base::ParseJSON(res->body);
      if (doc && doc->is_object()) {
        std::vector<std::string> devices;
        base::ObjectDecoder d(*doc, "remote.statusBody");
        d.Field("devices", devices);
        // Besides a clean decode, the member must be present and really be an array before its
        // entries count.
        if (d.status() && d.Raw("devices") != nullptr && d.Raw("devices")->is_array()) {
          for (const auto& id : devices) s.registered = s.registered || id == s.deviceId;
        }
      }
    }
  }
  s.wsConnected = signalingWebSocketConnected();
  return s;
}

std::shared_ptr<seams::RemoteLink> NewRemoteLink(std::shared_ptr<SignalingClient> client) {
  return std::make_shared<Link>(std::move(client));
}

}  // namespace tolvo::app::remote
