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

int64_t systemNowUnix() {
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
    if (auto st = dec.status(); !st) return st;
    out.push_back(std::move(d));
  }
  return {};
}

// Both registry files are replaced whole through the atomic writer: a crash mid-write must
// neither forget registered phones nor let dropped phones back in.
base::Status writeFile(const std::string& path, const std::string& data) {
  if (auto st = base::MkdirAll(base::DirName(path), base::kDirMode); !st) return st;
  return base::WriteFileAtomic(path, data, base::kFileMode);
}

// A list that was never loaded from an array (missing file, null, failed load) is written
// as null until a phone joins it, as the file has always been written.
base::Status saveDevices(const std::string& path, const std::vector<Device>& list, bool listIsNull) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& d : list) arr.push_back(deviceJSON(d));
  if (listIsNull && list.empty()) arr = nullptr;
  return writeFile(path, base::MarshalIndent(arr));
}

// ---- dropped_devices.json

// The dropped ids, each once, in file order; a missing file is an empty list.
base::Result<std::vector<std::string>> readDropped(const std::string& path) {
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

struct Registry::State {
  // The caller holds mu exclusively. A list file that could not be loaded is moved aside
  // first, so the phones it names stay at hand in "devices.json.bad".
  base::Status saveLocked() {
    if (devicesDamaged) {
      if (auto st = base::SetAsideDamaged(devicesPath); !st) return st;
      devicesDamaged = false;
    }
    return saveDevices(devicesPath, list, listIsNull);
  }
  std::vector<Device>::iterator find(const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.ID == id; });
  }
  int64_t nowUnix() const { return now ? now() : systemNowUnix(); }

  mutable std::shared_mutex mu;
  std::string devicesPath;
  std::string droppedPath;
  std::vector<Device> list;
  bool listIsNull = true;  // see saveDevices
  bool devicesDamaged = false;  // devicesPath could not be loaded and is still there
  std::function<int64_t()> now;  // empty: the system clock
};

Registry::Registry(const std::string& configDir, RegistryOptions options) : state_(std::make_unique<State>()) {
  state_->devicesPath = base::JoinPath(configDir, kDevicesFileName);
  state_->droppedPath = base::JoinPath(configDir, kDroppedDevicesFileName);
  state_->now = std::move(options.now);
  auto text = base::ReadFile(state_->devicesPath);
  if (!text) {
    if (!text.error().Is(base::kErrNotExist)) {
      loaded_ = base::Fail(text.error());
      state_->devicesDamaged = true;
    }
    return;
  }
  std::vector<Device> loaded;
  bool isNull = true;
  if (auto st = parseDevices(*text, loaded, isNull); !st) {
    loaded_ = st;
    state_->devicesDamaged = true;
    return;
  }
  state_->list = std::move(loaded);
  state_->listIsNull = isNull;
}

Registry::~Registry() = default;

void Registry::RegisterOrTouch(const std::string& id, const std::string& name) {
  if (id.empty()) return;
  State& r = *state_;
  std::unique_lock lock(r.mu);
  int64_t now = r.nowUnix();
  if (auto it = r.find(id); it != r.list.end()) {
    it->LastSeen = now;
    if (!name.empty()) it->Name = name;
  } else {
    r.list.push_back(Device{id, name, now, now});
    r.listIsNull = false;
  }
  // The list in memory keeps the change; the next write carries it.
  (void)r.saveLocked();
}

std::vector<Device> Registry::List() const {
  std::shared_lock lock(state_->mu);
  return state_->list;
}

bool Registry::IsDropped(const std::string& id) const {
  if (id.empty()) return false;
  std::shared_lock lock(state_->mu);
  auto ids = readDropped(state_->droppedPath);
  if (!ids) return false;
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

base::Status Registry::Drop(const std::string& id) {
  if (id.empty()) return {};
  State& r = *state_;
  std::unique_lock lock(r.mu);
  // A broken dropped list is replaced by one that holds only this phone, once the broken
  // file is moved aside to "dropped_devices.json.bad".
  auto read = readDropped(r.droppedPath);
  if (!read) {
    if (auto st = base::SetAsideDamaged(r.droppedPath); !st) return st;
  }
  std::vector<std::string> ids = read.value_or(std::vector<std::string>{});
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (auto st = writeDropped(r.droppedPath, ids); !st) return st;
  if (auto it = r.find(id); it != r.list.end()) {
    r.list.erase(it);
    r.listIsNull = false;
  }
  return r.saveLocked();
}

base::Status Registry::Repair(const std::string& id) {
  if (id.empty()) return {};
  State& r = *state_;
  std::unique_lock lock(r.mu);
  // A broken dropped list is left alone: the phone does not count as dropped anyway.
  if (auto ids = readDropped(r.droppedPath); ids) {
    if (auto it = std::find(ids->begin(), ids->end(), id); it != ids->end()) {
      ids->erase(it);
      if (auto st = writeDropped(r.droppedPath, *ids); !st) return st;
    }
  }
  if (r.find(id) == r.list.end()) {
    int64_t now = r.nowUnix();
    r.list.push_back(Device{id, kRepairedName, now, now});
    r.listIsNull = false;
  }
  return r.saveLocked();
}

}  // namespace tolvo::devices
