// What every phone-scoped route shares: how a request names its phone, which device ids
// are usable, the phone's count headers, and the 410 answer for a phone the user dropped.
// Pure functions over the request, except respondIfDropped, which asks the device registry
// (it reads the dropped list from disk) and writes to its response writer. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/http.h"

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::server::phone {

// The phone protocol's headers.
inline constexpr std::string_view kDeviceIdHeader = "X-Tolvo-Device-Id";
inline constexpr std::string_view kDeviceNameHeader = "X-Tolvo-Device";
inline constexpr std::string_view kTotalCountHeader = "X-Tolvo-Total-Count";
inline constexpr std::string_view kBackedUpCountHeader = "X-Tolvo-Backed-Up-Count";
inline constexpr std::string_view kLinkKindHeader = "X-Tolvo-Link-Kind";
// Sent as "1" by the web UI on its "/status" reads, which are no contact of the phone.
inline constexpr std::string_view kUIHeader = "X-Tolvo-UI";

// The 400 text of a request without a usable device id.
inline constexpr std::string_view kDeviceIdRequired = "X-Tolvo-Device-Id header required";

// The body of the 410 answer: exactly 100 bytes, no line end.
inline constexpr std::string_view kDroppedBody =
    R"({"error":"device_dropped","message":"Device was cleared from server. Clear app data and reconnect."})";
static_assert(kDroppedBody.size() == 100);

// True when id can name a phone (and its folder): not empty, not "." or "..", no "/", "\"
// or NUL. Album names of the phone routes follow the same rule.
bool isUsableDeviceId(std::string_view id);

// The header X-Tolvo-Device-Id when usable, else "" (the routes that read the header only).
std::string headerDeviceId(const Request& r);

// The header X-Tolvo-Device-Id when not empty, else the first value of the query parameter
// `device`; "" when that id is not usable.
std::string getDeviceId(const Request& r);

// X-Tolvo-Total-Count as a decimal integer (leading blanks and a sign allowed, text after
// the number ignored); -1 when missing, without a number, or negative.
int64_t parseTotalCount(const Request& r);
// The same for X-Tolvo-Backed-Up-Count.
int64_t parseBackedUpCount(const Request& r);

// The leading decimal integer of a form or query value, 0 when it has none.
int64_t leadingIntOrZero(std::string_view v);

// True when TOLVO_DEV is set to a non-empty value.
bool tolvoDevMode();

// For a usable id on the dropped list of devices: writes the 410 answer (X-Tolvo-Desktop-Id,
// X-Tolvo-Dev, Content-Type "application/json", kDroppedBody) and returns true; the caller
// returns at once. Otherwise writes nothing and returns false.
bool respondIfDropped(ResponseWriter& w, const devices::Registry& devices, const std::string& deviceId);

}  // namespace tolvo::app::server::phone
