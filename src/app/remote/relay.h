// The HTTP relay: replays a phone's HTTP request, which arrives as "start", "data" and
// "end" frames over the signaling socket or a data channel, against the local server on
// 127.0.0.1, and streams the answer back as "head", "data" (at most 16384 body bytes each)
// and "end" frames, over the phone's open relay channel or else as "relay_h1_res" messages.
//
// Only the local server is ever the target (the URL is the fixed origin plus the path and
// query), only registered or dropped phones are served, and a phone may only speak for
// itself. Requests in assembly are bounded per phone and in idle time; a large body waits
// in an unlinked file of the configuration folder rather than in memory.
//
// Ownership: the child owns one Relay, made with the signaling client that carries its
// frames and the device registry that says who is a phone. Threads: every public call may
// come from any thread at once (the signaling read loop and the data channels' threads);
// assembly runs under one mutex; each finished request runs in its own task
// "relay_h1.execute".
#pragma once

#include <chrono>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/remote/signaling.h"
#include "base/error.h"
#include "base/json.h"
#include "devices/devices.h"

namespace tolvo::app::remote {

// The data channel that carries one phone's response frames; the WebRTC answerer makes them.
class RelayChannel {
 public:
  virtual ~RelayChannel() = default;
  virtual bool IsOpen() = 0;
  // Sends one text message.
  virtual base::Status SendText(const std::string& text) = 0;
};

struct RelayOptions {
  std::string origin = "http://127.0.0.1:8765";  // the local server
  std::string spoolDir;                          // where large bodies wait; the configuration folder
  size_t spoolAbove = 8 * 1024 * 1024;           // bodies above this size go to a file
  size_t maxPerPhone = 32;                       // requests of one phone assembled or running
  std::chrono::milliseconds idle{10 * 60 * 1000};  // an assembly without frames for this long is dropped
};

// Header names in canonical form: first letter and every letter after "-" upper case, the
// rest lower case; a name that is not a token stays as it is.
std::string CanonicalHeaderKey(const std::string& name);

// The boundary of a multipart body that lacks its Content-Type: the first line after "--".
bool inferMultipartBoundary(const std::string& body, std::string& boundary);

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(SignalingClient& signaling, const devices::Registry& phones, RelayOptions options = {});
  ~Relay();

  // Takes one request frame from a phone; returns at once.
  void handleRelayH1FromMobile(const std::string& phoneId, const base::OrderedJson& frame);
  // Sets (or, with null, removes) the channel that carries the phone's response frames.
  void setOffererRelayDataChannel(const std::string& phoneId, std::shared_ptr<RelayChannel> channel);

  struct Accum;

 private:
  void start(const std::string& phoneId, const std::string& rid, const base::OrderedJson& frame);
  void execute(const std::string& phoneId, const std::string& rid, const std::shared_ptr<Accum>& req);
  void finished(const std::string& phoneId);
  void sweepIdle();
  // Sends one response frame; status 0 and empty texts leave their members out as the phase asks.
  void sendRelayH1ResToMobile(const std::string& phoneId, const std::string& rid, const std::string& phase, long status,
                              const std::string& chunkB64, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& error);
  void answerOnly(const std::string& phoneId, const std::string& rid, long status, const std::string& error);
  std::shared_ptr<RelayChannel> channelOf(const std::string& phoneId);

  SignalingClient& signaling_;
  const devices::Registry& phones_;
  const RelayOptions options_;

  std::mutex mu_;  // relayAccumulators_ and busy_
  std::map<std::string, std::unique_ptr<Accum>> relayAccumulators_;
  std::map<std::string, size_t> busy_;  // per phone: assembling plus running

  std::mutex channelsMu_;
  std::map<std::string, std::shared_ptr<RelayChannel>> relayChannels_;
};

}  // namespace tolvo::app::remote
