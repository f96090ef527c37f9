// The device registry: every phone that has talked to this desktop (`devices.json`) and the
// phones the user dropped (`dropped_devices.json`), both in the configuration folder.
//
// main makes the one Registry of the process and hands it to App, the phone and device
// routes, the idle watch, the folder-size watcher and the back-office registration; tests
// make their own over a folder of theirs, with a clock of their choosing. One reader-writer
// lock guards both files and the list in memory: RegisterOrTouch, Drop and Repair take it
// exclusively, List and IsDropped shared; every method is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::devices {

inline constexpr const char* kDevicesFileName = "devices.json";
inline constexpr const char* kDroppedDevicesFileName = "dropped_devices.json";
// The name a phone gets when it is re-paired without being in the list.
inline constexpr const char* kRepairedName = "(re-paired)";

// One registered phone; JSON keys "id", "name", "firstSeen", "lastSeen" in this order.
struct Device {
  std::string ID;
  std::string Name;       // as last sent by the phone, or "(re-paired)"
  int64_t FirstSeen = 0;  // Unix seconds
  int64_t LastSeen = 0;   // Unix seconds

  bool operator==(const Device&) const = default;
};

// What a Registry is made with besides its folder.
struct RegistryOptions {
  // The clock that gives "now" in Unix seconds; empty: the system clock.
  std::function<int64_t()> now;
};

class Registry {
 public:
  // The registry of configDir's two files; `devices.json` is loaded now. A missing file (or
  // null) is an empty list; a read or parse failure is reported by loadStatus and the list
  // stays empty, and the first write moves that file to "devices.json.bad" before it writes.
  explicit Registry(const std::string& configDir, RegistryOptions options = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // How loading `devices.json` went when the registry was made: ok when it was read or missing.
  const base::Status& loadStatus() const { return loaded_; }

  // Moves LastSeen of the phone to now (and its name, when name is not empty), registering it
  // when unknown, and rewrites `devices.json`; a failed write is ignored. An empty id does
  // nothing.
  void RegisterOrTouch(const std::string& id, const std::string& name);

  // A copy of the registered phones in registration order.
  std::vector<Device> List() const;

  // Whether the id is on the dropped list, read afresh from disk; a missing, unreadable or
  // unparsable list means no. An empty id is never dropped.
  bool IsDropped(const std::string& id) const;

  // Adds the id to the dropped list and removes the phone from the registry; returns the
  // first failed write. An empty id does nothing.
  base::Status Drop(const std::string& id);

  // Takes the id off the dropped list (when the list can be read) and makes sure the phone is
  // registered, as "(re-paired)" when it was not; returns the first failed write. An empty id
  // does nothing.
  base::Status Repair(const std::string& id);

 private:
  struct State;  // the lock, both file paths, the list and the clock

  std::unique_ptr<State> state_;
  base::Status loaded_;
};

}  // namespace tolvo::devices
