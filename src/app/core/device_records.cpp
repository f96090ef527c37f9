// The live records and the Drive states. A write makes the phone's record when it is
// missing (std::map's operator[] gives the all-empty record).
#include "app/core/device_records.h"

#include <mutex>

#include "base/strings.h"

namespace tolvo::app::core {

// ---- Live records

void DeviceRecords::recordServerStart() {
  // The steady clock never goes back, so time measured from this start stays right when the
  // system's clock is changed.
  std::unique_lock lock(mu_);
  serverStartedAt_ = std::chrono::steady_clock::now();
}

DeviceStatus DeviceRecords::setStatus(const std::string& deviceId, const std::string& status) {
  std::unique_lock lock(mu_);
  DeviceStatus& rec = records_[deviceId];
  rec.status = status;
  return rec;
}

// Sets the four fields under one lock, so a reader never sees a new status with the old file.
// filesCount is overwritten, not added to.
void DeviceRecords::setStatusAndFiles(const std::string& deviceId, const std::string& status,
                                      const std::string& lastFile, const std::string& lastFileSaved,
                                      int64_t filesCount) {
  std::unique_lock lock(mu_);
  DeviceStatus& rec = records_[deviceId];
  rec.status = status;
  rec.lastFile = lastFile;
  rec.lastFileSaved = lastFileSaved;
  rec.filesCount = filesCount;
}

// Returns the count after the increment: a record at 41 gives 42, and a phone without a record
// gives 1. Counting and reading under one lock gives two files arriving at once different numbers.
int64_t DeviceRecords::countReceivedFile(const std::string& deviceId, const std::string& lastFile,
                                         const std::string& lastFileSaved, const std::string& status) {
  std::unique_lock lock(mu_);
  DeviceStatus& rec = records_[deviceId];
  rec.lastFile = lastFile;
  rec.lastFileSaved = lastFileSaved;
  rec.status = status;
  return ++rec.filesCount;
}

// Writes the same three texts as countReceivedFile but leaves the count alone: a record at 41
// returns 41.
int64_t DeviceRecords::setLastFiles(const std::string& deviceId, const std::string& lastFile,
                                    const std::string& lastFileSaved, const std::string& status) {
  std::unique_lock lock(mu_);
  DeviceStatus& rec = records_[deviceId];
  rec.lastFile = lastFile;
  rec.lastFileSaved = lastFileSaved;
  rec.status = status;
  return rec.filesCount;
}

void DeviceRecords::setTotalCount(const std::string& deviceId, int64_t count) {
  std::unique_lock lock(mu_);
  records_[deviceId].totalCount = count;
}

void DeviceRecords::setBackedUpCount(const std::string& deviceId, int64_t count) {
  std::unique_lock lock(mu_);
  records_[deviceId].backedUpCount = count;
}

// One lock covers both counts; calling setTotalCount and setBackedUpCount in turn would let a
// reader see the new total with the old backed-up count.
void DeviceRecords::setCounts(const std::string& deviceId, int64_t totalCount, int64_t backedUpCount) {
  std::unique_lock lock(mu_);
  DeviceStatus& rec = records_[deviceId];
  rec.totalCount = totalCount;
  rec.backedUpCount = backedUpCount;
}

void DeviceRecords::setLastClientSeen(const std::string& deviceId, std::chrono::system_clock::time_point at) {
  std::unique_lock lock(mu_);
  records_[deviceId].lastClientSeen = at;
}

void DeviceRecords::setClientDevice(const std::string& deviceId, const std::string& name) {
  std::unique_lock lock(mu_);
  // try_emplace tells a new record from an old one. A record made here gets the starting status; a
  // known phone keeps its own while its name changes.
  auto [it, created] = records_.try_emplace(deviceId);
  if (created) it->second.status = "Not Connected";
  it->second.clientDeviceName = name;
}

void DeviceRecords::setClientLinkKind(const std::string& deviceId, const std::string& kind) {
  if (deviceId.empty()) return;
  std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  // Another kind leaves the earlier link in place and makes no record. " LAN " has become lan by
  // now and passes; wifi does not.
  if (k != "lan" && k != "p2p" && k != "relay") return;
  std::unique_lock lock(mu_);
  records_[deviceId].linkKind = std::move(k);
}

std::vector<std::string> DeviceRecords::deviceIds() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(records_.size());
  for (const auto& [id, rec] : records_) ids.push_back(id);
  return ids;
}

std::optional<DeviceStatus> DeviceRecords::get(const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  // find is used because operator[] would add a record, which a read under a shared lock must not
  // do.
  auto it = records_.find(deviceId);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Takes the record and the server start under one lock. For an unknown phone the record stays
// empty, but the start time is still filled in.
LiveRecordCopy DeviceRecords::liveCopy(const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  LiveRecordCopy copy;
  if (auto it = records_.find(deviceId); it != records_.end()) copy.record = it->second;
  copy.serverStartedAt = serverStartedAt_;
  return copy;
}

// ---- Drive states

std::optional<deviceDriveState> DriveStates::get(const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(deviceId);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Forgetting an unknown phone does nothing; a later setProgress or setFolderLink starts again from
// a new state.
void DriveStates::forget(const std::string& deviceId) {
  std::unique_lock lock(mu_);
  states_.erase(deviceId);
}

void DriveStates::setStateForTest(const std::string& deviceId, deviceDriveState state) {
  std::unique_lock lock(mu_);
  states_[deviceId] = std::move(state);
}

void DriveStates::setProgress(const std::string& deviceId, int64_t done, int64_t total) {
  std::unique_lock lock(mu_);
  // Changes the two counters alone, so the folder link survives progress updates.
  auto& s = states_[deviceId];
  s.syncDone = done;
  s.syncTotal = total;
}

void DriveStates::setFolderLink(const std::string& deviceId, const std::string& link) {
  std::unique_lock lock(mu_);
  states_[deviceId].folderLink = link;
}

}  // namespace tolvo::app::core
