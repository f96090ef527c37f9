// "/devices", "/devices/drop" and "/devices/repair". These serve the desktop's user, not the
// phone: they read the id from the query only and never answer 410.
#include "app/server/routes/devices_routes.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/core/views.h"
#include "app/server/phone/protocol.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::routes {

namespace {

constexpr std::string_view kDeviceQueryRequired = "device query parameter required";

// The entry names of a folder in byte order; nullopt when it cannot be read.
std::optional<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below path that is not a folder, depth first (names in byte order within each
// folder, links not followed); unreadable entries are skipped.
void collectFiles(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  auto names = sortedNames(path);
  if (!names) return;
  for (const auto& name : *names) collectFiles(base::JoinPath(path, name), out);
}

void noteFailure(std::optional<base::Error>& first, std::string_view op, const std::string& path, int err) {
  if (!first) first = base::PathError(op, path, err);
}

void removeEntry(const std::string& path, std::optional<base::Error>& first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) noteFailure(first, "lstat", path, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) noteFailure(first, "unlinkat", path, errno);
    return;
  }
  if (auto names = sortedNames(path)) {
    for (const auto& name : *names) removeEntry(base::JoinPath(path, name), first);
  } else if (errno != ENOENT) {
    noteFailure(first, "open", path, errno);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) noteFailure(first, "unlinkat", path, errno);
}

// Writes the events of one drop, each flushed the moment it is written. A client that stops
// reading does not stop the drop.
class DropStream {
 public:
  explicit DropStream(ResponseWriter& w) : w_(w) {}

  void Send(int pct, std::string_view label, bool done = false) {
    base::OrderedJson ev = base::OrderedJson::object();
    ev["done"] = done;
    ev["label"] = label;
    ev["pct"] = pct;
    w_.Write(fmt::format("data: {}\n\n", base::Marshal(ev)));
    w_.Flush();
  }

 private:
  ResponseWriter& w_;
};

void handleDevices(const DeviceRouteDeps& deps, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  w.header().Set("Access-Control-Allow-Origin", "*");
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& d : deps.devices.List()) {
    base::OrderedJson j = base::OrderedJson::object();
    j["id"] = d.ID;
    j["name"] = d.Name;
    j["firstSeen"] = d.FirstSeen;
    j["lastSeen"] = d.LastSeen;
    list.push_back(std::move(j));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["devices"] = std::move(list);
  WriteJSON(w, out);
}

// Deletes the phone's files one by one with progress, then the folder itself. Returns the
// removal's failure, if the folder could not be removed.
base::Status deleteDeviceFolder(const DeviceRouteDeps& d, const std::string& folder, DropStream& events) {
  events.Send(25, "Scanning device directory…");
  std::vector<std::string> files;
  collectFiles(folder, files);
  const size_t n = files.size();
  for (size_t i = 1; i <= n; ++i) {
    (void)::unlink(files[i - 1].c_str());
    events.Send(static_cast<int>(25 + (i * 70) / n), fmt::format("Deleting files ({} / {})…", i, n));
  }
  return d.removeTree ? d.removeTree(folder) : removeTreeNoFollow(folder);
}

void handleDropDevice(const DeviceRouteDeps& d, ResponseWriter& w, Request& r) {
  w.header().Set("Access-Control-Allow-Origin", "*");
  if (!AllowMethods(w, r, {"POST", "DELETE"})) return;
  const std::string id = r.Query("device");
  if (!phone::isUsableDeviceId(id)) {
    Error(w, kDeviceQueryRequired, 400);
    return;
  }
  Headers& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  DropStream events(w);

  events.Send(5, "Removing from registry…");
  // On the dropped list first: from here on the phone's own requests get 410 and cannot
  // recreate what is being deleted.
  if (auto st = d.devices.Drop(id); !st) {
    events.Send(0, "Error: " + st.error().message(), true);
    return;
  }
  events.Send(20, "Closing databases…");
  d.deviceMgr->Remove(id);

  const std::string folder = base::JoinPath(d.library.GetBasePath(), id);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    base::Logf("Device dropped: {} (no directory on disk)", id);
    tolvo::diag::addDebugLog("Device dropped: {}", id);
    events.Send(100, "Done", true);
  } else if (auto removed = deleteDeviceFolder(d, folder, events); !removed) {
    // The folder (or part of it) is still there: say so rather than "Done".
    base::Logf("Device dropped, but its folder could not be removed: {}: {}", id, removed.error().message());
    tolvo::diag::addDebugLog("Device dropped, but its folder could not be removed: {}: {}", id, removed.error().message());
    events.Send(100, "Error: " + removed.error().message(), true);
  } else {
    base::Logf("Device dropped and files deleted: {}", id);
    tolvo::diag::addDebugLog("Device dropped and files deleted: {}", id);
    events.Send(100, "Done", true);
  }
  d.sizes.invalidateStorageSize(id);
  d.sizes.forgetStorageSize(folder);
}

void handleRepairDevice(const DeviceRouteDeps& d, ResponseWriter& w, Request& r) {
  w.header().Set("Access-Control-Allow-Origin", "*");
  if (!AllowMethods(w, r, {"POST"})) return;
  const std::string id = r.Query("device");
  if (!phone::isUsableDeviceId(id)) {
    Error(w, kDeviceQueryRequired, 400);
    return;
  }
  if (auto st = d.devices.Repair(id); !st) {
    Error(w, st.error().message(), 500);
    return;
  }
  base::Logf("Device re-paired: {}", id);
  tolvo::diag::addDebugLog("Device re-paired: {}", id);
  WriteJSON(w, base::Json{{"message", "Device re-paired"}, {"ok", true}});
}

}  // namespace

base::Status removeTreeNoFollow(const std::string& path) {
  std::optional<base::Error> first;
  removeEntry(path, first);
  if (first) return base::Fail(*first);
  return {};
}

void RegisterDeviceRoutes(Router& router, DeviceRouteDeps deps) {
  auto d = std::make_shared<const DeviceRouteDeps>(std::move(deps));
  router.Handle("/devices", [d](ResponseWriter& w, Request& r) { handleDevices(*d, w, r); });
  router.Handle(
      "/devices/drop", [d](ResponseWriter& w, Request& r) { handleDropDevice(*d, w, r); },
      RouteOptions{.uiOnlyStateChange = true});
  router.Handle(
      "/devices/repair", [d](ResponseWriter& w, Request& r) { handleRepairDevice(*d, w, r); },
      RouteOptions{.uiOnlyStateChange = true});
}

}  // namespace tolvo::app::server::routes
