// The WebRTC answerer: one peer connection per phone, made from the phone's offer that
// arrives through the signaling service; it answers once ICE gathering has ended (or the
// wait ran out), trickles its candidates to the phone, adds the phone's candidates, takes
// the phone's data channels (the open one carries the relay's answers, every one brings
// request frames to the relay) and writes diagnostic lines about the ICE path.
//
// Only phones this desktop knows (registered, or on the dropped list, which the local
// server answers with 410) get a peer connection: each holds sockets and threads, and a
// stranger on the signaling service must not be able to open them.
//
// Ownership: the child makes one Answerer with make_shared (its tasks keep it alive),
// beside the signaling client and the relay it answers through, and installs it as the
// signaling client's peer. Threads: handleOffer and handleCandidate run one at a time on
// the signaling read loop; the answer and diagnostics tasks and the stack's handlers run on
// threads of their own. The peer connection map is under a readers-writer lock; peer
// connections are closed only on the read loop and on the answerer's tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/remote/peer_connection.h"
#include "app/remote/relay.h"
#include "app/remote/signaling.h"
#include "base/json.h"
#include "devices/devices.h"

namespace tolvo::app::remote {

// The public STUN server every peer connection asks first.
inline constexpr char kDefaultSTUNServer[] = "stun:stun.l.google.com:19302";

struct AnswererOptions {
  std::string stunServer = kDefaultSTUNServer;  // none when empty
  std::vector<std::string> localAddresses;      // where ICE gathers; empty: every interface
  std::chrono::milliseconds gatherWait{30000};  // the longest wait for gathering before answering
};

// The side and type words of a candidate type for the path lines: host is ("internal",
// "host"), srflx ("external", "srflx (STUN)"), prflx ("external", "prflx"), relay
// ("external", "relay (TURN)"), anything else ("unknown", "unknown").
std::pair<std::string, std::string> iceCandidatePathLabel(const std::string& candidateType);

// Logs where a candidate of the phone points (its type and address), from its line.
void logClientICECandidate(const std::string& phoneId, const std::string& candidate);
// Logs the pair the ICE agent selected, local leg first.
void logP2PSelectedICEPath(PeerConnection& pc, const std::string& phoneId);
// Logs every candidate pair of the statistics, sorted by state and local candidate id.
void logAllICECandidatePairs(PeerConnection& pc, const std::string& phoneId, const std::string& iceState);

class Answerer : public SignalingPeer, public std::enable_shared_from_this<Answerer> {
 public:
  Answerer(SignalingClient& signaling, std::shared_ptr<Relay> relay, const devices::Registry& phones,
           AnswererOptions options = {});
  // Closes every peer connection.
  ~Answerer() override;

  void handleOffer(const std::string& desktopId, const std::string& type, const std::string& deviceId,
                   const std::string& targetId, const base::OrderedJson& payload) override;
  void handleCandidate(const std::string& type, const std::string& deviceId, const std::string& targetId,
                       const base::OrderedJson& payload) override;
  void handleRelayH1FromMobile(const std::string& deviceId, const base::OrderedJson& payload) override;

  // The ICE servers for a new peer connection: the STUN server, then the TURN server of
  // TOLVO_TURN_URL, TOLVO_TURN_USERNAME and TOLVO_TURN_CREDENTIAL when the URL is set.
  // The first call logs the list, with the credential masked.
  PeerConfiguration getWebRTCConfig();

  // The phone's current peer connection, or none.
  std::shared_ptr<PeerConnection> peerConnectionOf(const std::string& phoneId);
  // The ICE state handler of the phone's current connection (a no-op when it has none).
  std::function<void(const std::string&)> iceStateHandlerOf(const std::string& phoneId);

  struct Session;

 private:
  void registerHandlers(const std::shared_ptr<Session>& session, const std::string& desktopId);
  void sendAnswer(const std::shared_ptr<Session>& session, const SessionDescription& answer,
                  const std::shared_ptr<OnceSignal>& gathered, const std::string& desktopId);
  void onICEConnectionState(const std::shared_ptr<Session>& session, const std::string& state);
  void onChannelMessage(const std::string& phoneId, const std::string& data);
  // Removes the session's entry when it is still the phone's, then closes it.
  void dropSession(const std::shared_ptr<Session>& session);
  bool knownPhone(const std::string& phoneId) const;

  SignalingClient& signaling_;
  const std::shared_ptr<Relay> relay_;
  const devices::Registry& phones_;
  const AnswererOptions options_;
  std::once_flag serversLogged_;

  std::shared_mutex peerConnectionsMu_;
  std::map<std::string, std::shared_ptr<Session>> peerConnections_;  // under peerConnectionsMu_
};

}  // namespace tolvo::app::remote
