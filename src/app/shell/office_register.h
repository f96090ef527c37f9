// The registration of this desktop with the maker's back-office: one POST at every start of
// the application process, with the desktop's id, version and library figures. It only logs;
// nothing depends on its outcome. Also the back-office's base address and token, which the
// crash reports and the update checks share.
// Every function reads the environment and the stores it is handed afresh and is safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/timefmt.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::shell {

// The back-office used when TOLVO_OFFICE_URL is empty.
inline constexpr const char* kBuiltInOfficeURL = "https://office.tolvo.app";
// The registration's path under the base address.
inline constexpr const char* kRegisterPath = "/api/register/desktop";
// The name of the background task that registers at start-up.
inline constexpr const char* kRegisterTaskName = "backofficeRegister";

// TOLVO_OFFICE_URL trimmed, else kBuiltInOfficeURL; one trailing "/" removed.
std::string officeBase();
// TOLVO_OFFICE_SECRET trimmed; sent as a bearer token only when not empty.
std::string officeToken();
// False only when TOLVO_OFFICE_REGISTER, trimmed, is exactly "0".
bool officeRegistrationEnabled();

// "Tolvo Desktop · " plus the host name, or plus "unknown-host" when it is empty or blank.
std::string desktopDeviceName(std::string_view hostName);

// Where a registration reads its figures; everything referred to outlives the call.
struct RegistrationSources {
  const config::Settings& settings;  // the chosen base folder and the first backup's time
  const devices::Registry& devices;  // the registered phones
  // The clock of server_started_at; empty: the system clock.
  std::function<base::SystemTime()> now;
};

// The library base folder in use: the basePath setting, else the default base folder;
// empty when neither can be named.
std::string registrationBasePath(const config::Settings& settings);

// Active albums over all phones of devices, read from each phone's semantic_folders.db in
// basePath/<id>/Albums; a phone whose registry cannot be opened or counted adds nothing.
int64_t countTotalAlbums(const devices::Registry& devices, const std::string& basePath);

// The figures one registration sends, in the order of the request's keys.
struct DesktopRegistration {
  std::string device_id;
  std::string device_name;
  std::string server_started_at;  // RFC 3339, UTC
  int64_t device_count = 0;
  int64_t album_count = 0;
  std::string first_backup_at;  // RFC 3339, UTC; "" before the first backup
};

// The figures as of now: desktop id, host name, registry, settings and album count.
DesktopRegistration collectRegistration(const RegistrationSources& from);

// The request body: device_id, name (the id again), device_name, version, server_started_at,
// device_count, album_count, first_backup_at, as compact JSON.
std::string registrationBody(const DesktopRegistration& r);

// One registration attempt within 20 s of ctx (the task body of kRegisterTaskName); does
// nothing when registration is off. Success is 204; every outcome is logged, the token never.
void registerDesktopWithBackoffice(const base::Context& ctx, const RegistrationSources& from);

}  // namespace tolvo::app::shell
