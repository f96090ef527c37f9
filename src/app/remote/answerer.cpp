/*
 * Turns a phone's offer into a peer connection and follows it until it is replaced or dropped.
 * handleOffer checks the payload and the phone, swaps a new session into the map, sets the
 * handlers and creates the answer; a task then runs sendAnswer, which applies it, waits for
 * gathering and writes it out through the signaling client. Meanwhile handleCandidate feeds the
 * phone's candidates to the session in the map. Request frames from the data channels end in the
 * relay. Connections are closed only after the map's lock is released.
 */
#include "app/remote/answerer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "diag/debuglog.h"

namespace tolvo::app::remote {

using diag::addDebugLog;
using namespace std::chrono_literals;

// One offer's connection. Each offer makes a new Session, so comparing pointers tells an old
// connection from the current one, and both flags start afresh. They are atomic because
// exchange(true) must let just one caller through when states are reported on different threads.
struct Answerer::Session {
  Session(std::string id, std::shared_ptr<PeerConnection> p) : phoneId(std::move(id)), pc(std::move(p)) {}
  const std::string phoneId;
  const std::shared_ptr<PeerConnection> pc;
  std::atomic<bool> pathLogged{false};   // at the first "connected"
  std::atomic<bool> pairsDumped{false};  // at the first "disconnected" or "failed"
};

namespace {

// The statistics are read a little after the state change, because a selected pair may not be
// there yet at that moment; logP2PSelectedICEPath has a line for that case.
constexpr auto kPathLogDelay = 200ms;
constexpr auto kPairDumpDelay = 150ms;

// Splits a line at runs of whitespace, so that several spaces in a row give no empty field: "a  b"
// gives "a" and "b". An empty or blank line gives no fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  const std::string trimmed = base::TrimSpace(line);
  size_t at = 0;
  while (at < trimmed.size()) {
    const size_t start = trimmed.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string::npos) break;
    // The last field has no whitespace after it, so the search returns npos; min turns that into
    // the end of the text.
    const size_t end = std::min(trimmed.find_first_of(" \t\r\n\v\f", start), trimmed.size());
    out.push_back(trimmed.substr(start, end - start));
    at = end;
  }
  return out;
}

// A candidate line's parts: "candidate:<foundation> <component> <proto> <priority> <address>
// <port> typ <type> ...".
struct CandidateLine {
  std::string type, address, protocol;
  int port = 0;
  bool ok = false;
};

// Reads the parts by position. "candidate:1 1 UDP 2122 pc.local 5000 typ host" has exactly the
// eight fields required and gives type "host", protocol "udp", address "pc.local" and port 5000. A
// shorter line, or one with no type, comes back with ok false, and callers may index fields 0 to 7
// only when ok is true.
CandidateLine ParseCandidate(const std::string& line) {
  CandidateLine c;
  const auto f = Fields(line);
  if (f.size() < 8) return c;
  // The bound i + 1 keeps f[i + 1] in range: a "typ" at the very end of the line has no value and
  // is not looked at.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "typ") {
      c.type = f[i + 1];
      break;
    }
  }
  if (c.type.empty()) return c;
  c.protocol = base::ToLowerASCII(f[2]);
  c.address = f[4];
  // Text that is not a number gives port 0 and does not make the line invalid.
  c.port = std::atoi(f[5].c_str());
  c.ok = true;
  return c;
}

// One end of a pair, as in "pc.local:5000 internal/host". A null pointer stands for a candidate
// the statistics do not hold and prints as "?".
std::string Leg(const ICECandidateStats* c) {
  if (c == nullptr) return "?";
  const auto [side, word] = iceCandidatePathLabel(c->candidateType);
  return fmt::format("{}:{} {}/{}", c->address, c->port, side, word);
}

// The server list as the log shows it: each entry's URLs, user name and credential, with a
// credential that is set written "***".
std::string ServersText(const std::vector<ICEServer>& servers) {
  // The doubled braces are literal ones in fmt. A STUN server without user name or credential
  // prints as "[{[stun:host:3478]  <nil> password}]"; the two spaces enclose the empty user name.
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += " ";
    std::string urls;
    for (size_t j = 0; j < servers[i].URLs.size(); ++j) urls += (j > 0 ? " " : "") + servers[i].URLs[j];
    out += fmt::format("{{[{}] {} {} password}}", urls, servers[i].Username, servers[i].Credential.empty() ? "<nil>" : "***");
  }
  return out + "]";
}

// An unset variable and an empty one look the same to the callers.
std::string EnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A media line index as the phone writes it: a number with its fraction dropped; one that
// cannot name a line of 16 bits counts as none.
std::optional<uint16_t> MLineIndex(const base::OrderedJson& payload) {
  const auto it = payload.find("sdpMLineIndex");
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // The range is checked before the cast, since converting a double that does not fit a uint16_t
  // is undefined. 1.9 becomes 1, while -0.5 and 65536 give none, and AddICECandidate then goes by
  // the sdpMid.
  if (!std::isfinite(v) || v < 0 || v >= 65536) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::pair<std::string, std::string> iceCandidatePathLabel(const std::string& candidateType) {
  if (candidateType == "host") return {"internal", "host"};
  if (candidateType == "srflx") return {"external", "srflx (STUN)"};
  if (candidateType == "prflx") return {"external", "prflx"};
  if (candidateType == "relay") return {"external", "relay (TURN)"};
  return {"unknown", "unknown"};
}

// A line that does not parse is passed over silently here; handleCandidate still hands it to the
// connection, which has the last word.
void logClientICECandidate(const std::string& phoneId, const std::string& candidate) {
  const auto c = ParseCandidate(candidate);
  if (!c.ok) return;
  const auto f = Fields(candidate);
  // These indexes are in range because ok implies at least eight fields. The port is the text as
  // sent, not the number from ParseCandidate.
  const std::string addr = f[4] + ":" + f[5];
  if (c.type == "host") {
    addDebugLog("WebRTC: Client {} ICE host (local): {}", phoneId, addr);
    base::Logf("[WebRTC ICE] client {} host (internal/local): {}", phoneId, addr);
  } else if (c.type == "relay") {
    addDebugLog("WebRTC: Client {} ICE relay (TURN): {}", phoneId, addr);
    base::Logf("[WebRTC ICE] client {} TURN relay: {}", phoneId, addr);
  } else if (c.type == "srflx") {
    addDebugLog("WebRTC: Client {} ICE srflx (STUN public): {}", phoneId, addr);
    base::Logf("[WebRTC ICE] client {} STUN/srflx (external): {}", phoneId, addr);
  } else {
    base::Logf("[WebRTC ICE] client {} candidate typ={} {}", phoneId, c.type, addr);
  }
}

// Runs on a task some time after the "connected" state, so the connection may have been closed
// since; SelectedCandidatePair then returns none and only the first line is logged.
void logP2PSelectedICEPath(PeerConnection& pc, const std::string& phoneId) {
  const auto pair = pc.SelectedCandidatePair();
  if (!pair) {
    addDebugLog("WebRTC: P2P ICE connected but no succeeded candidate-pair in stats yet");
    return;
  }
  if (pair->local.address.empty() || pair->remote.address.empty()) {
    addDebugLog("WebRTC: P2P path: could not resolve local/remote candidate stats");
    return;
  }
  const std::string local = Leg(&pair->local);
  const std::string remote = Leg(&pair->remote);
  addDebugLog("WebRTC: P2P path: desktop {} <-> client {} {}", local, phoneId, remote);
  base::Logf("[WebRTC P2P] desktop {} <-> client {} {}", local, phoneId, remote);
}

void logAllICECandidatePairs(PeerConnection& pc, const std::string& phoneId, const std::string& iceState) {
  // GetStats fails on a closed connection. The pairs then stay empty and the dump ends with the
  // "no candidate-pair stats" lines.
  auto stats = pc.GetStats();
  std::vector<ICECandidatePairStats> pairs;
  if (stats) pairs = stats->pairs;
  // States compare as text, so "failed" comes before "succeeded"; the local candidate id orders
  // pairs of the same state.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.state != b.state ? a.state < b.state : a.localCandidateId < b.localCandidateId;
  });
  if (pairs.empty()) {
    base::Logf("[WebRTC ICE pairs] client={} after ICE {}: no candidate-pair stats", phoneId, iceState);
    addDebugLog("WebRTC: ICE pairs: none in stats (client={})", phoneId);
    return;
  }
  base::Logf("[WebRTC ICE pairs] client={} after ICE {}: {} candidate pairs", phoneId, iceState, pairs.size());
  addDebugLog("WebRTC: ICE pairs dump: {} (client={}, ice={})", pairs.size(), phoneId, iceState);
  // Looks a pair's candidate up by id. It may dereference stats because a failed GetStats leaves
  // no pairs and has returned above. An id without an entry gives null, which Leg prints as "?".
  auto find = [&](const std::string& id) -> const ICECandidateStats* {
    const auto it = stats->candidates.find(id);
    return it == stats->candidates.end() ? nullptr : &it->second;
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    const std::string local = Leg(find(p.localCandidateId));
    const std::string remote = Leg(find(p.remoteCandidateId));
    base::Logf("[WebRTC ICE pairs] #{} state={} nominated={} local={} remote={} requestsSent={} responsesReceived={} "
               "packetsSent={} packetsReceived={}",
               i + 1, p.state, p.nominated, local, remote, p.requestsSent, p.responsesReceived, p.packetsSent,
               p.packetsReceived);
    addDebugLog("WebRTC: ICE pair #{} {} local={} remote={} req={} resp={}", i + 1, p.state, local, remote, p.requestsSent,
                p.responsesReceived);
  }
}

// The signaling client and the phone registry are held by plain reference and must outlive the
// answerer, which running tasks can keep alive beyond its creator's own pointer. The relay is
// shared.
Answerer::Answerer(SignalingClient& signaling, std::shared_ptr<Relay> relay, const devices::Registry& phones,
                   AnswererOptions options)
    : signaling_(signaling), relay_(std::move(relay)), phones_(phones), options_(std::move(options)) {}

// By now no task holds the answerer and the handlers' weak pointers no longer lock, so a late
// callback does nothing. The map is emptied under the lock but the connections are closed outside
// it, because Close waits for threads of the stack.
Answerer::~Answerer() {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::unique_lock lock(peerConnectionsMu_);
    sessions.swap(peerConnections_);
  }
  for (auto& [id, s] : sessions) s->pc->Close();
}

// The environment is read on each call, so a changed TURN setting takes effect with the next
// offer, but the server list is logged for the first call only.
PeerConfiguration Answerer::getWebRTCConfig() {
  PeerConfiguration c;
  c.localAddresses = options_.localAddresses;
  if (!options_.stunServer.empty()) c.ICEServers.push_back(ICEServer{{options_.stunServer}, "", ""});
  if (const std::string turn = EnvOf("TOLVO_TURN_URL"); !turn.empty()) {
    const std::string url = base::TrimSpace(turn);
    c.ICEServers.push_back(ICEServer{{url}, EnvOf("TOLVO_TURN_USERNAME"), EnvOf("TOLVO_TURN_CREDENTIAL")});
    addDebugLog("WebRTC: TURN server configured: {}", url);
  }
  std::call_once(serversLogged_, [&] {
    base::Logf("[WebRTC STUN/ICE] servers (verify STUN reachable on UDP): {}", ServersText(c.ICEServers));
    addDebugLog("WebRTC: ICE servers logged to terminal (STUN={})", options_.stunServer);
  });
  return c;
}

// A dropped phone counts as known, so it still gets a connection and can be told through it that
// it was dropped. An empty id is refused before the registry is asked.
bool Answerer::knownPhone(const std::string& phoneId) const {
  if (phoneId.empty()) return false;
  if (phones_.IsDropped(phoneId)) return true;
  const auto list = phones_.List();
  return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.ID == phoneId; });
}

// The returned pointer keeps the connection object alive, but a later offer can still close it;
// its methods then fail or return none.
std::shared_ptr<PeerConnection> Answerer::peerConnectionOf(const std::string& phoneId) {
  std::shared_lock lock(peerConnectionsMu_);
  const auto it = peerConnections_.find(phoneId);
  return it == peerConnections_.end() ? nullptr : it->second->pc;
}

std::function<void(const std::string&)> Answerer::iceStateHandlerOf(const std::string& phoneId) {
  std::shared_ptr<Session> s;
  {
    std::shared_lock lock(peerConnectionsMu_);
    const auto it = peerConnections_.find(phoneId);
    if (it != peerConnections_.end()) s = it->second;
  }
  if (!s) return [](const std::string&) {};
  std::weak_ptr<Answerer> self = weak_from_this();
  // The handler holds the session it was made for, not the phone id, so after a new offer it still
  // reports on the old connection. The answerer is held weakly and its absence makes the call a
  // no-op.
  return [self, s](const std::string& state) {
    if (auto a = self.lock()) a->onICEConnectionState(s, state);
  };
}

// Frames that come through the signaling service take the same way into the relay as those
// onChannelMessage reads from a data channel.
void Answerer::handleRelayH1FromMobile(const std::string& deviceId, const base::OrderedJson& payload) {
  relay_->handleRelayH1FromMobile(deviceId, payload);
}

// The checks come first and cost nothing; a refused offer leaves the phone's present connection
// untouched. So does a failure to make the new connection, since the old one is taken out only
// after New has succeeded.
void Answerer::handleOffer(const std::string& desktopId, const std::string&, const std::string& phoneId, const std::string&,
                           const base::OrderedJson& payload) {
  addDebugLog("WebRTC: Received offer from {}", phoneId);
  if (!payload.is_object()) {
    addDebugLog("WebRTC: Invalid offer payload (expected object)");
    return;
  }
  const auto sdp = payload.find("sdp");
  if (sdp == payload.end()) {
    addDebugLog("WebRTC: Offer payload missing sdp");
    return;
  }
  if (!sdp->is_string()) {
    addDebugLog("WebRTC: Offer sdp is not a string");
    return;
  }
  if (!knownPhone(phoneId)) {
    addDebugLog("WebRTC: Offer from unknown device {} refused", phoneId);
    return;
  }

  auto pc = PeerConnection::New(getWebRTCConfig());
  if (!pc) {
    addDebugLog("WebRTC: NewPeerConnection failed: {}", pc.error());
    return;
  }
  auto session = std::make_shared<Session>(phoneId, *pc);
  std::shared_ptr<Session> old;
  {
    std::unique_lock lock(peerConnectionsMu_);
    if (auto it = peerConnections_.find(phoneId); it != peerConnections_.end()) {
      // Closing a connection detaches its channels, so their onClose does not run; the relay has
      // to be told here to let go of the old channel. The new session has no handlers yet, so this
      // cannot clear a channel of the new one.
      relay_->setOffererRelayDataChannel(phoneId, nullptr);
      old = it->second;
      peerConnections_.erase(it);
    }
    peerConnections_[phoneId] = session;
  }
  // Closing waits for the old connection's threads, whose handlers may want the relay:
  // it happens after the map is released.
  if (old) old->pc->Close();

  // The handlers go in before the offer is applied, so that the data channels, candidates and
  // states that follow from it find them in place.
  registerHandlers(session, desktopId);
  if (auto st = session->pc->SetRemoteDescription({"offer", sdp->get<std::string>()}); !st) {
    addDebugLog("WebRTC: SetRemoteDescription failed: {}", st.error());
    return dropSession(session);
  }
  auto answer = session->pc->CreateAnswer();
  if (!answer) {
    addDebugLog("WebRTC: CreateAnswer failed: {}", answer.error());
    return dropSession(session);
  }
  auto gathered = session->pc->GatheringCompletePromise();
  auto self = shared_from_this();
  // sendAnswer may wait as long as gatherWait, 30 seconds by default. On the signaling read loop
  // that would hold up the phone's candidates, which the connection needs in the meantime. The
  // task holds the answerer and the session strongly for its whole run.
  crashlog::StartTask("webrtc.sendAnswer", [self, session, answer = *answer, gathered, desktopId] {
    self->sendAnswer(session, answer, gathered, desktopId);
  });
}

// Candidates are taken only for a phone that already has a session, so handleOffer's check of the
// phone covers them too; others are dropped without a log line.
void Answerer::handleCandidate(const std::string&, const std::string& phoneId, const std::string&,
                               const base::OrderedJson& payload) {
  std::shared_ptr<Session> session;
  {
    std::shared_lock lock(peerConnectionsMu_);
    if (auto it = peerConnections_.find(phoneId); it != peerConnections_.end()) session = it->second;
  }
  if (!session || !payload.is_object()) return;
  const auto cand = payload.find("candidate");
  // An empty candidate string, which can mark the end of the candidates, is not passed on.
  if (cand == payload.end() || !cand->is_string() || cand->get_ref<const std::string&>().empty()) return;
  const std::string line = cand->get<std::string>();
  logClientICECandidate(phoneId, line);
  std::optional<std::string> mid;
  if (const auto m = payload.find("sdpMid"); m != payload.end() && m->is_string()) mid = m->get<std::string>();
  // Both the index and the mid are passed; AddICECandidate prefers the index. A refused candidate
  // is logged and the session goes on with the others.
  if (auto st = session->pc->AddICECandidate(line, mid, MLineIndex(payload)); !st) {
    addDebugLog("WebRTC: AddICECandidate failed: {}", st.error());
  }
}

// Used where a session fails before its answer is sent. Closing is done after the lock is
// released, and a connection already closed by a later offer makes Close a no-op.
void Answerer::dropSession(const std::shared_ptr<Session>& session) {
  {
    std::unique_lock lock(peerConnectionsMu_);
    // A later offer may have replaced this connection already; that one stays.
    if (auto it = peerConnections_.find(session->phoneId); it != peerConnections_.end() && it->second == session) {
      peerConnections_.erase(it);
    }
  }
  session->pc->Close();
}

// Applying the answer is what starts the gathering, so the wait comes after it. When the wait runs
// out the answer is sent with the candidates found so far; later ones still reach the phone
// through onICECandidate.
void Answerer::sendAnswer(const std::shared_ptr<Session>& session, const SessionDescription& answer,
                          const std::shared_ptr<OnceSignal>& gathered, const std::string& desktopId) {
  const std::string& phoneId = session->phoneId;
  if (auto st = session->pc->SetLocalDescription(answer); !st) {
    addDebugLog("WebRTC: SetLocalDescription failed: {}", st.error());
    return dropSession(session);
  }
  // A connection that a later offer closed ends the wait at once and has no description:
  // it gets neither a gathering line nor an answer.
  const bool complete = gathered->WaitFor(options_.gatherWait);
  // The description is read back, not taken from the answer passed in, because the connection adds
  // the gathered candidates to its own copy.
  const auto local = session->pc->LocalDescription();
  if (!local) {
    addDebugLog("WebRTC: LocalDescription nil after gather wait (client={})", phoneId);
    return;
  }
  if (complete) {
    base::Logf("[WebRTC ICE gather] client={}: complete — sending answer SDP", phoneId);
  } else {
    base::Logf("[WebRTC ICE gather] client={}: timeout {} — sending answer SDP anyway", phoneId,
               base::FormatDuration(options_.gatherWait));
  }
  base::OrderedJson payload = base::OrderedJson::object();
  payload["type"] = local->type;
  payload["sdp"] = local->sdp;
  if (auto st = signaling_.signalingConnWriteJSON(signalingMessage("answer", desktopId, phoneId, payload)); !st) {
    addDebugLog("WebRTC: Failed to send answer: {}", st.error());
    return;
  }
  addDebugLog("WebRTC: Sent answer to {} (SDP len={}, after ICE gather)", phoneId, local->sdp.size());
}

void Answerer::registerHandlers(const std::shared_ptr<Session>& session, const std::string& desktopId) {
  // The handlers hold the answerer and the session weakly: the connection owns them, and
  // the session owns the connection.
  std::weak_ptr<Answerer> weakSelf = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  // The id is copied into the handlers, so they can log and address messages without locking the
  // session.
  const std::string phoneId = session->phoneId;
  PeerHandlers h;
  h.onICEConnectionStateChange = [weakSelf, weakSession](const std::string& state) {
    auto self = weakSelf.lock();
    auto s = weakSession.lock();
    if (self && s) self->onICEConnectionState(s, state);
  };
  h.onICEGathererStateChange = [phoneId](const std::string& state) {
    base::Logf("[WebRTC ICE gather] client={} gathererState={}", phoneId, state);
    addDebugLog("WebRTC: ICE gatherer (client={}): {}", phoneId, state);
  };
  h.onICECandidate = [weakSelf, phoneId, desktopId](const std::optional<ICECandidateInit>& c) {
    // The end marker is only logged; no message goes to the phone for it.
    if (!c) {
      base::Logf("[WebRTC ICE local cand] client={} end-of-candidates (nil)", phoneId);
      return;
    }
    const auto parsed = ParseCandidate(c->candidate);
    // The log shows only the listed type and protocol words; any other value prints as "unknown".
    // The message to the phone carries the candidate line unchanged.
    const auto known = [](const std::string& v, std::initializer_list<const char*> names) {
      return std::any_of(names.begin(), names.end(), [&](const char* n) { return v == n; });
    };
    base::Logf("[WebRTC ICE local cand] client={} type={} {}:{} proto={}", phoneId,
               known(parsed.type, {"host", "srflx", "prflx", "relay"}) ? parsed.type : "unknown", parsed.address,
               parsed.port, known(parsed.protocol, {"udp", "tcp"}) ? parsed.protocol : "unknown");
    auto self = weakSelf.lock();
    if (!self) return;
    base::OrderedJson payload = base::OrderedJson::object();
    payload["candidate"] = c->candidate;
    // A missing mid or index is sent as an explicit null, so the message has the same three keys
    // each time.
    payload["sdpMid"] = c->sdpMid ? base::OrderedJson(*c->sdpMid) : base::OrderedJson(nullptr);
    payload["sdpMLineIndex"] = c->sdpMLineIndex ? base::OrderedJson(*c->sdpMLineIndex) : base::OrderedJson(nullptr);
    (void)self->signaling_.signalingConnWriteJSON(signalingMessage("candidate", desktopId, phoneId, payload));
  };
  h.onDataChannel = [weakSelf, phoneId](const std::shared_ptr<DataChannel>& dc) {
    addDebugLog("WebRTC: Data channel '{}' received", dc->Label());
    // The handlers are stored in the channel itself, so a strong pointer to it in them would form
    // a cycle and the channel would never be freed.
    std::weak_ptr<DataChannel> weakDc = dc;
    DataChannel::Handlers ch;
    ch.onOpen = [weakSelf, weakDc, phoneId] {
      addDebugLog("WebRTC: Data Channel is OPEN");
      auto self = weakSelf.lock();
      auto channel = weakDc.lock();
      // Each channel that opens replaces the phone's previous one in the relay, while onMessage
      // below reads from whichever channel a frame arrives on.
      if (self && channel) self->relay_->setOffererRelayDataChannel(phoneId, channel);
    };
    ch.onClose = [weakSelf, phoneId] {
      if (auto self = weakSelf.lock()) self->relay_->setOffererRelayDataChannel(phoneId, nullptr);
    };
    ch.onMessage = [weakSelf, phoneId](const std::string& data) {
      if (auto self = weakSelf.lock()) self->onChannelMessage(phoneId, data);
    };
    dc->SetHandlers(std::move(ch));
  };
  session->pc->SetHandlers(std::move(h));
}

// Runs on the thread that reported the state, so the delayed logging is left to tasks. The state
// is the stack's own short name, such as "connected" or "failed", and is compared as text.
void Answerer::onICEConnectionState(const std::shared_ptr<Session>& session, const std::string& state) {
  const std::string& phoneId = session->phoneId;
  addDebugLog("WebRTC: ICE state (client={}): {}", phoneId, state);
  base::Logf("[WebRTC ICE] client={} connectionState={}", phoneId, state);
  std::weak_ptr<PeerConnection> pc = session->pc;
  // exchange returns the previous value, so only the first "connected" of a session logs the path;
  // a reconnect of the same session does not repeat it.
  if (state == "connected" && !session->pathLogged.exchange(true)) {
    crashlog::StartTask("webrtc.logP2PPath", [pc, phoneId] {
      std::this_thread::sleep_for(kPathLogDelay);
      // The task holds the connection weakly: if it is freed during the sleep there is nothing to
      // log, and the task does not prolong its life.
      if (auto p = pc.lock()) logP2PSelectedICEPath(*p, phoneId);
    });
  }
  // One flag serves both states: "disconnected" followed by "failed" gives a single dump, labelled
  // "disconnected".
  if ((state == "disconnected" || state == "failed") && !session->pairsDumped.exchange(true)) {
    crashlog::StartTask("webrtc.icePairDump", [pc, phoneId, state] {
      std::this_thread::sleep_for(kPairDumpDelay);
      if (auto p = pc.lock()) logAllICECandidatePairs(*p, phoneId, state);
    });
  }
}

// Accepts a bare frame or one wrapped in a message, so both {"rid":"7","phase":"x"} and
// {"payload":{"rid":"7","phase":"x"}} reach the relay as the inner form. Text that is not a JSON
// object is ignored.
void Answerer::onChannelMessage(const std::string& phoneId, const std::string& data) {
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return;
  const base::OrderedJson* frame = &*doc;
  if (const auto p = doc->find("payload"); p != doc->end() && p->is_object()) {
    // Only a payload with a string phase is taken for the frame; otherwise the outer object stays
    // the frame, even if it has an object named payload. The pointer leads into doc, which must
    // live until the relay call returns.
    if (const auto phase = p->find("phase"); phase != p->end() && phase->is_string()) frame = &*p;
  }
  const auto nonEmpty = [frame](const char* key) {
    const auto it = frame->find(key);
    return it != frame->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  // Both keys must be non-empty strings; a numeric rid, for example, drops the frame without a log
  // line.
  if (!nonEmpty("rid") || !nonEmpty("phase")) return;
  relay_->handleRelayH1FromMobile(phoneId, *frame);
}

}  // namespace tolvo::app::remote
