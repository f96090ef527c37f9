// One WebRTC peer connection on the answering side, on GStreamer's webrtcbin: a pipeline
// of its own holding one webrtcbin, ICE through libnice with STUN and TURN, trickled
// candidates, the phone's data channels and the connection's path statistics. Nothing of
// GStreamer shows here; the answerer above speaks only in the operations it needs.
//
// Ownership: the answerer owns each PeerConnection through a shared pointer and closes it
// itself (Close, or the destructor) on one of its own threads, never inside one of the
// connection's handlers, because closing waits for the stack's threads to stop.
// Threads: every call may come from any thread; the set-up calls (the descriptions, the
// answer, candidates) wait for the stack and must not run in a handler. Handlers run on the
// stack's threads, must not block, and are no longer called once Close has begun. A
// DataChannel's SendText may wait (for the channel's buffer to drain), the other calls do not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/remote/relay.h"
#include "base/error.h"

namespace tolvo::app::remote {

// One ICE server as the configuration lists it: its URL ("stun:host:port",
// "turn:host:port?transport=udp", "turns:..."), and for TURN the user name and password.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct PeerConfiguration {
  std::vector<ICEServer> ICEServers;
  // Addresses the ICE agent gathers on; empty means every interface of the machine.
  // Loopback is used only when named here.
  std::vector<std::string> localAddresses;
};

// A description of one side of the session: type "offer", "pranswer", "answer" or "rollback".
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// A local candidate as the phone receives it: the "candidate:..." line, the media line's
// mid and index.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
};

// One candidate of the statistics or of the selected pair.
struct ICECandidateStats {
  std::string id;
  std::string candidateType;  // "host", "srflx", "prflx", "relay"
  std::string address;
  int port = 0;
};

struct ICECandidatePairStats {
  std::string state;
  bool nominated = false;
  std::string localCandidateId, remoteCandidateId;
  uint64_t requestsSent = 0, responsesReceived = 0, packetsSent = 0, packetsReceived = 0;
};

struct PeerStats {
  std::vector<ICECandidatePairStats> pairs;
  std::map<std::string, ICECandidateStats> candidates;  // by id
};

struct SelectedICEPair {
  ICECandidateStats local, remote;
};

// Raised once; any number of threads may wait for it.
class OnceSignal {
 public:
  void Raise();
  // True when raised within wait.
  bool WaitFor(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A data channel that the phone opened. As the relay's channel it sends text messages, and
// while more than kMaxBufferedBytes wait in its buffer a send waits for it to drain, so a
// long answer streams at the pace of the link instead of piling up in memory.
class DataChannel : public RelayChannel {
 public:
  static constexpr uint64_t kMaxBufferedBytes = 1024 * 1024;

  struct Handlers {
    std::function<void()> onOpen;
    std::function<void()> onClose;
    std::function<void(const std::string&)> onMessage;  // text and binary messages alike
  };

  virtual std::string Label() = 0;
  // Installs the handlers; onOpen runs at once (on this thread) when the channel is open
  // already. Called from the connection's onDataChannel handler.
  virtual void SetHandlers(Handlers handlers) = 0;
};

struct PeerHandlers {
  // The ICE transport's state: "new", "checking", "connected", "completed", "failed",
  // "disconnected", "closed".
  std::function<void(const std::string&)> onICEConnectionStateChange;
  // "new", "gathering", "complete".
  std::function<void(const std::string&)> onICEGathererStateChange;
  // A local candidate, or none once gathering has ended.
  std::function<void(const std::optional<ICECandidateInit>&)> onICECandidate;
  std::function<void(const std::shared_ptr<DataChannel>&)> onDataChannel;
};

class PeerConnection {
 public:
  // A new connection with its own pipeline; fails when the stack is missing a part or a
  // server URL cannot be used.
  static base::Result<std::shared_ptr<PeerConnection>> New(const PeerConfiguration& config);

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Installs the handlers; before SetRemoteDescription.
  void SetHandlers(PeerHandlers handlers);
  base::Status SetRemoteDescription(const SessionDescription& offer);
  base::Result<SessionDescription> CreateAnswer();
  // Raised when ICE gathering has completed; take it before SetLocalDescription.
  std::shared_ptr<OnceSignal> GatheringCompletePromise();
  // Sets the answer; starts gathering.
  base::Status SetLocalDescription(const SessionDescription& answer);
  // The local description as it stands, with the candidates gathered so far.
  std::optional<SessionDescription> LocalDescription();
  // Adds the phone's candidate on the media line of index, else of mid, else the first.
  base::Status AddICECandidate(const std::string& candidate, const std::optional<std::string>& mid,
                         const std::optional<uint16_t>& index);
  base::Result<PeerStats> GetStats();
  // The pair the ICE agent selected, when it has one.
  std::optional<SelectedICEPair> SelectedCandidatePair();
  // Stops the pipeline; handlers are no longer called. A second call does nothing.
  void Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo::app::remote
