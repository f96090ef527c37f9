/*
 * Turns what a phone sends into plain values and answers phones on the dropped list. Bad input
 * comes back as a value the routes can test: an unusable id as "", a missing or negative count as
 * -1, which keeps it apart from a reported 0. Only respondIfDropped writes to the response, so a
 * route calls it before writing anything of its own.
 */
#include "app/server/phone/protocol.h"

#include <cstdlib>

#include "app/remote/device_id.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "devices/devices.h"

namespace tolvo::app::server::phone {

namespace {

int64_t parseCountHeader(const Request& r, std::string_view header) {
  auto n = base::ParseLeadingInt(r.Header(header));
  if (!n || *n < 0) return -1;
  return *n;
}

}  // namespace

bool isUsableDeviceId(std::string_view id) { return base::IsSafePathComponent(id); }

std::string headerDeviceId(const Request& r) {
  std::string id = r.Header(kDeviceIdHeader);
  return isUsableDeviceId(id) ? id : std::string();
}

std::string getDeviceId(const Request& r) {
  std::string id = r.Header(kDeviceIdHeader);
  // The query is a fallback for an empty header only: a header of ".." gives "" even when ?device=
  // holds a usable id.
  if (id.empty()) id = r.Query("device");
  return isUsableDeviceId(id) ? id : std::string();
}

int64_t parseTotalCount(const Request& r) { return parseCountHeader(r, kTotalCountHeader); }
int64_t parseBackedUpCount(const Request& r) { return parseCountHeader(r, kBackedUpCountHeader); }

int64_t leadingIntOrZero(std::string_view v) { return base::ParseLeadingInt(v).value_or(0); }

bool tolvoDevMode() {
  const char* dev = std::getenv("TOLVO_DEV");
  return dev != nullptr && *dev != '\0';
}

bool respondIfDropped(ResponseWriter& w, const devices::Registry& devices, const std::string& deviceId) {
  if (deviceId.empty() || !devices.IsDropped(deviceId)) return false;
  Headers& h = w.header();
  h.Set("X-Tolvo-Desktop-Id", remote::getSignalingDeviceID());
  h.Set("X-Tolvo-Dev", tolvoDevMode() ? "true" : "false");
  h.Set("Content-Type", "application/json");
  w.WriteHeader(410);
  w.Write(kDroppedBody);
  return true;
}

}  // namespace tolvo::app::server::phone
