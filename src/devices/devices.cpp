#include "devices/devices.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::devices {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::string devicesPath;
  std::string droppedPath;
  std::vector<Device> list;
  // A list that was never loaded from an array (missing file, null, failed load) is
  // written as null until a phone joins it, as the file has always been written.
  bool listIsNull = true;
  std::function<int64_t()> now;
};

Registry& registry() {
  static Registry r;
  return r;
}

int64_t nowUnix(const Registry& r) {
  if (r.now) return r.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- devices.json

base::OrderedJson deviceJSON(const Device& d) {
  base::OrderedJson j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["firstSeen"] = d.FirstSeen;
  j["lastSeen"] = d.LastSeen;
  return j;
}


base::Status parseDevices(const std::string& text, std::vector<Device>& out, bool& isNull) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  isNull = doc->is_null();
  if (isNull) return {};
  if (!doc->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::KindOf(*doc) + " into Go value of type []devices.Device");
  }
  for (const auto& item : *doc) {
    Device d;
    base::ObjectDecoder dec(item, "devices.Device");
    dec.Field("id", d.ID);
    dec.Field("name", d.Name);
    dec.Field("firstSeen", d.FirstSeen);
    dec.Field("lastSeen", d.LastSeen);
    if (auto st = dec.err(); !st) return st;
    out.push_back(std::move(d));
  }
  return {};
}

// Both registry files are replaced whole through the atomic writer: a crash mid-write must
// neither forget registered phones nor let dropped phones back in.
base::Status writeFile(const std::string& path, const std::string& data) {
  if (path.empty()) return base::Fail("devices: registry not initialised");
  if (auto st = base::MkdirAll(base::DirName(path), base::kDirMode); !st) return st;
  return base::WriteFileAtomic(path, data, base::kFileMode);
}

// The caller holds mu exclusively.
base::Status saveDevicesLocked(const Registry& r) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& d : r.list) arr.push_back(deviceJSON(d));
  if (r.listIsNull && r.list.empty()) arr = nullptr;
  return writeFile(r.devicesPath, base::MarshalIndent(arr));
}

std::vector<Device>::iterator findDevice(Registry& r, const std::string& id) {
  return std::find_if(r.list.begin(), r.list.end(), [&](const Device& d) { return d.ID == id; });
}

// ---- dropped_devices.json

// The dropped ids, each once, in file order; a missing file is an empty list.
base::Result<std::vector<std::string>> readDropped(const std::string& path) {
  if (path.empty()) return std::vector<std::string>{};
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return std::vector<std::string>{};
    return base::Fail(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  std::vector<std::string> ids;
  if (doc->is_null()) return ids;
  if (!doc->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::KindOf(*doc) + " into Go value of type []string");
  }
  for (const auto& item : *doc) {
    if (!item.is_string() && !item.is_null()) {
      return base::Fail("json: cannot unmarshal " + base::KindOf(item) + " into Go value of type string");
    }
    std::string id = item.is_string() ? item.get<std::string>() : std::string();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

// An empty list is written as null.
base::Status writeDropped(const std::string& path, const std::vector<std::string>& ids) {
  base::OrderedJson arr = nullptr;
  for (const auto& id : ids) arr.push_back(id);
  return writeFile(path, base::MarshalIndent(arr));
}

}  // namespace

base::Status Init(const std::string& configDir) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.devicesPath = base::JoinPath(configDir, kDevicesFileName);
  r.droppedPath = base::JoinPath(configDir, kDroppedDevicesFileName);
  r.list.clear();
  r.listIsNull = true;
  auto text = base::ReadFile(r.devicesPath);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return {};
    return base::Fail(text.error());
  }
  std::vector<Device> loaded;
  bool isNull = true;
  if (auto st = parseDevices(*text, loaded, isNull); !st) return st;
  r.list = std::move(loaded);
  r.listIsNull = isNull;
  return {};
}

void RegisterOrTouch(const std::string& id, const std::string& name) {
  if (id.empty()) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  int64_t now = nowUnix(r);
  if (auto it = findDevice(r, id); it != r.list.end()) {
    it->LastSeen = now;
    if (!name.empty()) it->Name = name;
  } else {
    r.list.push_back(Device{id, name, now, now});
    r.listIsNull = false;
  }
  // The list in memory keeps the change; the next write carries it.
  (void)saveDevicesLocked(r);
}

std::vector<Device> List() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.list;
}

bool IsDropped(const std::string& id) {
  if (id.empty()) return false;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto ids = readDropped(r.droppedPath);
  if (!ids) return false;
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

base::Status Drop(const std::string& id) {
  if (id.empty()) return {};
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // A broken dropped list is replaced by one that holds only this phone.
  std::vector<std::string> ids = readDropped(r.droppedPath).value_or(std::vector<std::string>{});
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (auto st = writeDropped(r.droppedPath, ids); !st) return st;
  if (auto it = findDevice(r, id); it != r.list.end()) {
    r.list.erase(it);
    r.listIsNull = false;
  }
  return saveDevicesLocked(r);
}

base::Status Repair(const std::string& id) {
  if (id.empty()) return {};
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // A broken dropped list is left alone: the phone does not count as dropped anyway.
  if (auto ids = readDropped(r.droppedPath); ids) {
    if (auto it = std::find(ids->begin(), ids->end(), id); it != ids->end()) {
      ids->erase(it);
      if (auto st = writeDropped(r.droppedPath, *ids); !st) return st;
    }
  }
  if (findDevice(r, id) == r.list.end()) {
    int64_t now = nowUnix(r);
    r.list.push_back(Device{id, kRepairedName, now, now});
    r.listIsNull = false;
  }
  return saveDevicesLocked(r);
}

namespace testing_only {

void Reset() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.devicesPath.clear();
  r.droppedPath.clear();
  r.list.clear();
  r.listIsNull = true;
  r.now = nullptr;
}

void SetNow(std::function<int64_t()> now) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.now = std::move(now);
}

}  // namespace testing_only
}  // namespace tolvo::devices
