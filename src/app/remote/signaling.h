// The signaling client: the one WebSocket connection from this desktop to the signaling
// service, through which a phone away from home reaches it. It registers under the desktop
// id, pings every 10 s, reconnects 15 s after any loss, hands offers, candidates and relay
// frames to the answerer and the relay, answers the two small probes ("relay_echo",
// "file_chunk"), and carries their answers back through signalingConnWriteJSON.
//
// Ownership: the child owns one SignalingClient for the process (installed as the remote
// link before the task "signalingClient" starts); tests make their own with short timers.
// Threads: runSignalingClient runs on the task "signalingClient" and starts one read loop
// task "signaling.wsReadLoop" per connection, which alone reads the socket and runs the
// handlers. Every other call may come from any thread at any time. Locks: the write lock is
// held for the whole of every write; the connection lock only to read or swap the
// connection; where both are held the write lock is taken first.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/remote/websocket.h"
#include "app/seams/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::remote {

// The signaling service used when TOLVO_SIGNALING_URL is not set.
inline constexpr char kDefaultSignalingURL[] = "wss://signal.tolvo.app";

// $TOLVO_SIGNALING_URL when not empty, else the default; one trailing "/" removed.
std::string getSignalingURL();
// The signaling URL with one more trailing "/" removed and "wss://" made "https://" (or
// "ws://" made "http://"); any other text unchanged.
std::string getSignalingHTTPBase();
// What the client dials for a configured URL: the URL itself when it begins with "wss://"
// or "ws://" (lower case), else "ws://" in front of it.
std::string signalingDialURL(const std::string& configured);

// The client's waits; the defaults are the service's agreed rhythm, tests shorten them.
struct SignalingTimers {
  std::chrono::milliseconds reconnect{15000};  // between a lost connection and the next dial
  std::chrono::milliseconds ping{10000};       // between pings while registered
  std::chrono::milliseconds dial{45000};       // the whole dial: TCP, proxy, TLS, handshake
  std::chrono::milliseconds status{8000};      // the "/status" probe's whole exchange
  std::chrono::milliseconds closeWait{1000};   // for the service's close frame at shutdown
};

// Where the read loop hands the messages of the WebRTC answerer and of the relay. The
// handlers run on the read loop and must hand long work to tasks of their own.
class SignalingPeer {
 public:
  virtual ~SignalingPeer() = default;
  // "offer". Until the answerer is installed: logs "WebRTC: Received offer from %s" and
  // drops the offer, so the phone falls back to the relay over signaling.
  virtual void handleOffer(const std::string& desktopId, const std::string& type, const std::string& deviceId,
                           const std::string& targetId, const base::OrderedJson& payload);
  // "candidate". Until the answerer is installed: dropped (there is no peer connection).
  virtual void handleCandidate(const std::string& type, const std::string& deviceId, const std::string& targetId,
                               const base::OrderedJson& payload);
  // "relay_h1". Until the relay is installed: dropped.
  virtual void handleRelayH1FromMobile(const std::string& deviceId, const base::OrderedJson& payload);
};

class SignalingClient {
 public:
  explicit SignalingClient(SignalingTimers timers = {});
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Installs the answerer and relay side; null restores the default. Any thread, any time.
  void SetPeer(std::shared_ptr<SignalingPeer> peer);

  // The body of the task "signalingClient": connects, registers and reconnects until ctx
  // ends; at the end sends "disconnect" and a close 1000 when connected. Returns then.
  void runSignalingClient(const base::Context& ctx);

  // Writes v as one text message on the current connection, under the write lock; with no
  // connection sends nothing and returns Ok.
  base::Status signalingConnWriteJSON(const base::OrderedJson& v);
  // Whether a connection is held now.
  bool signalingWebSocketConnected();
  // Whether the service's "/status" lists this desktop; never fails.
  seams::RelayRegistrationStatus GetRelayRegistrationStatus();

  // The two probes the phone sends through the service.
  void handleRelayEchoFromMobile(const std::string& phoneId, const base::OrderedJson& payload);
  void handleFileChunk(const std::string& type, const std::string& phoneId, const std::string& targetId,
                       const base::OrderedJson& payload);

 private:
  enum class RoundEnd { kReconnect, kShutdown };
  RoundEnd runConnection(const base::Context& ctx, const std::string& desktopId);
  void readLoop(std::shared_ptr<WsConn> conn, const std::string& desktopId);
  void dispatch(const std::string& raw, const std::string& desktopId);
  std::shared_ptr<WsConn> takeConn();
  void shutdown(const std::string& desktopId);
  std::shared_ptr<SignalingPeer> peer();

  const SignalingTimers timers_;
  std::mutex signalingWriteMu_;
  std::mutex signalingConnMu_;
  std::shared_ptr<WsConn> signalingConn_;  // under signalingConnMu_
  std::mutex peerMu_;
  std::shared_ptr<SignalingPeer> peer_;  // under peerMu_
};

// One signaling message as the service carries it: members in this order, targetId and
// payload left out when empty or null.
base::OrderedJson signalingMessage(const std::string& type, const std::string& deviceId,
                                   const std::string& targetId = "", const base::OrderedJson& payload = nullptr);

// The remote link the child installs: the signaling client behind the base's seam.
std::shared_ptr<seams::RemoteLink> NewRemoteLink(std::shared_ptr<SignalingClient> client);

}  // namespace tolvo::app::remote
