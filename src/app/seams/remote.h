// The base's calls into the remote link (signaling client, WebRTC answerer, HTTP relay).
// One process-wide implementation; until the remote link installs its own, every call gives
// the inert answer of a desktop without a remote link. Any thread may call, and Install may
// run while others call: a call in flight keeps the implementation it started with.
//
// Not seams: `getSignalingDeviceID` is "app/remote/device_id.h". The relay tables (the peer
// connections, the relay's body accumulators and the request and response headers the
// relay skips) are the remote link's own, made by it; the base reads none.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace tolvo::app::seams {

// What the relay card of the Settings view shows.
struct RelayRegistrationStatus {
  std::string deviceId;   // this desktop's identity towards the signaling service
  std::string statusUrl;  // the signaling service's "/status" address
  bool registered = false;   // "/status" lists this desktop
  bool wsConnected = false;  // the signaling WebSocket is up now
};

// Keys in field order: "deviceId", "statusUrl", "registered", "wsConnected".
base::OrderedJson ToJSON(const RelayRegistrationStatus& s);

class RemoteLink {
 public:
  virtual ~RemoteLink() = default;

  // `runSignalingClient`: body of the task "signalingClient"; connects, registers and
  // reconnects until ctx is cancelled. Inert: returns at once.
  virtual void runSignalingClient(const base::Context& ctx);
  // `GetRelayRegistrationStatus` of App. Inert: empty texts, registered false, wsConnected false.
  virtual RelayRegistrationStatus GetRelayRegistrationStatus();
};

// The remote link in force: the installed one, else the inert default. Never null.
std::shared_ptr<RemoteLink> remote();
// Installs the remote link for every later call (once, at start-up); null restores the inert one.
void Install(std::shared_ptr<RemoteLink> impl);

}  // namespace tolvo::app::seams
