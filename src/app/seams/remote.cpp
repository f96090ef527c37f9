/*
 * Gives the remote link's inert answers, the JSON form of the relay status, and access to the one
 * process-wide slot that Install fills and remote() reads.
 */
#include "app/seams/remote.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {

base::OrderedJson ToJSON(const RelayRegistrationStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["deviceId"] = s.deviceId;
  j["statusUrl"] = s.statusUrl;
  j["registered"] = s.registered;
  j["wsConnected"] = s.wsConnected;
  return j;
}

// Returns without waiting on the context, so a task running it ends at once.
void RemoteLink::runSignalingClient(const base::Context&) {}

RelayRegistrationStatus RemoteLink::GetRelayRegistrationStatus() { return {}; }

std::shared_ptr<RemoteLink> remote() { return internal::SlotOf<RemoteLink>().Get(); }

void Install(std::shared_ptr<RemoteLink> impl) { internal::SlotOf<RemoteLink>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
