// The phones' live records, the receive monitor and `safe_status.json`. Each operation
// changes or copies what it needs under the lock and sends its events, saves its file or
// touches the settings only after the lock is released, with the values it took under it.
#include "app/core/device_status.h"

#include <utility>

#include "app/core/app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace tolvo::app::core {

namespace {

constexpr const char* kFileReceived = "File received!";
constexpr const char* kUploadingOnRequest = "Uploading to drive upon request";

int64_t nowUnix() { return base::UnixSeconds(std::chrono::system_clock::now()); }

// One entry as the file's format is read: a wrong type leaves that field (or, for a value
// that is not an object, the whole entry) at zero; the first error is kept in status.
safeStatusEntry decodeEntry(const base::OrderedJson& v, base::Status& status) {
  safeStatusEntry e;
  base::ObjectDecoder d(v, "main.safeStatusEntry");
  int total = 0, backed = 0;
  d.Field("totalCount", total);
  d.Field("backedUpCount", backed);
  if (!d.status() && status) status = d.status();
  if (!v.is_object()) return e;
  e.totalCount = total;
  e.backedUpCount = backed;
  return e;
}

}  // namespace

SafeStatusDocument decodeSafeStatus(std::string_view text) {
  SafeStatusDocument doc;
  auto parsed = base::ParseJSON(text);
  if (!parsed) {
    doc.status = base::Fail(parsed.error());
    return doc;
  }
  if (parsed->is_null()) return doc;
  if (!parsed->is_object()) {
    std::string kind = parsed->is_array() ? "array" : parsed->is_string() ? "string" : parsed->is_boolean() ? "bool" : "number";
    doc.status = base::Fail("json: cannot unmarshal " + kind + " into Go value of type map[string]main.safeStatusEntry");
    return doc;
  }
  for (const auto& [id, value] : parsed->items()) doc.entries[id] = decodeEntry(value, doc.status);
  return doc;
}

std::string encodeSafeStatus(const std::map<std::string, safeStatusEntry>& entries) {
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [id, e] : entries) {  // std::map: keys in byte order, as the file is written
    base::OrderedJson item = base::OrderedJson::object();
    item["totalCount"] = e.totalCount;
    item["backedUpCount"] = e.backedUpCount;
    out[id] = std::move(item);
  }
  return base::MarshalIndent(out);
}

DeviceStatusBook::DeviceStatusBook(App& app)
    : records_(app.deviceRecords()), ui_(app), settings_(app.settings()), configDir_(app.configDir()) {}

// ---- Records

void DeviceStatusBook::sendStatus(const std::string& deviceId, const std::string& status, const std::string& lastFile,
                                  const std::string& lastFileSaved, int64_t filesCount) {
  ui_.Notify(UIEvent::status, base::Json{
                                  {"deviceId", deviceId},
                                  {"status", status},
                                  {"lastFile", lastFile},
                                  {"lastFileSaved", lastFileSaved},
                                  {"filesCount", filesCount},
                              });
}

void DeviceStatusBook::SetStatus(const std::string& deviceId, const std::string& status) {
  DeviceStatus copy = records_.setStatus(deviceId, status);
  sendStatus(deviceId, status, copy.lastFile, copy.lastFileSaved, copy.filesCount);
}

void DeviceStatusBook::UpdateStatus(const std::string& deviceId, const std::string& status,
                                    const std::string& lastFile, const std::string& lastFileSaved,
                                    int64_t filesCount) {
  records_.setStatusAndFiles(deviceId, status, lastFile, lastFileSaved, filesCount);
  sendStatus(deviceId, status, lastFile, lastFileSaved, filesCount);
}

void DeviceStatusBook::FileReceived(const std::string& deviceId, const std::string& lastFile,
                                    const std::string& lastFileSaved) {
  int64_t count = records_.countReceivedFile(deviceId, lastFile, lastFileSaved, kFileReceived);
  // A failed settings save keeps the time in memory; the next save writes it.
  if (settings_.GetFirstBackupAt().empty()) (void)settings_.RecordFirstBackup(std::chrono::system_clock::now());
  sendStatus(deviceId, kFileReceived, lastFile, lastFileSaved, count);
  ui_.EmitUIRefresh();
}

void DeviceStatusBook::FileReceivedForRequest(const std::string& deviceId, const std::string& lastFile,
                                              const std::string& lastFileSaved) {
  int64_t count = records_.setLastFiles(deviceId, lastFile, lastFileSaved, kUploadingOnRequest);
  sendStatus(deviceId, kUploadingOnRequest, lastFile, lastFileSaved, count);
  ui_.EmitUIRefresh();
}

void DeviceStatusBook::SetTotalCount(const std::string& deviceId, int64_t count) {
  if (count < 0) return;
  records_.setTotalCount(deviceId, count);
  saveSafeStatus(deviceId);
}

void DeviceStatusBook::SetBackedUpCount(const std::string& deviceId, int64_t count) {
  if (count < 0) return;
  records_.setBackedUpCount(deviceId, count);
  saveSafeStatus(deviceId);
}

void DeviceStatusBook::ReportClientActivity(const std::string& deviceId) {
  records_.setLastClientSeen(deviceId, std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point DeviceStatusBook::GetLastClientSeen(const std::string& deviceId) const {
  auto rec = records_.get(deviceId);
  return rec ? rec->lastClientSeen : std::chrono::system_clock::time_point{};
}

// ---- Receive monitor

void DeviceStatusBook::AddToMonitor(const std::string& deviceId, const std::string& deviceName,
                                    const std::string& fileName, bool onDrive, const std::string& thumbDataURL) {
  MonitorEntry row{deviceId, deviceName, fileName, onDrive, nowUnix(), thumbDataURL};
  {
    std::lock_guard lock(monitorMu_);
    monitorEntries_.insert(monitorEntries_.begin(), row);
    if (monitorEntries_.size() > kMonitorCapacity) monitorEntries_.resize(kMonitorCapacity);
  }
  ui_.Notify(UIEvent::monitorAdd, base::Json{
                                      {"deviceId", row.DeviceId},
                                      {"deviceName", row.DeviceName},
                                      {"filename", row.Filename},
                                      {"onDrive", row.OnDrive},
                                      {"receivedAt", row.ReceivedAt},
                                      {"thumbDataURL", row.ThumbDataURL},
                                  });
}

void DeviceStatusBook::MonitorSetDriveUploaded(const std::string& deviceId, const std::string& fileName) {
  {
    std::lock_guard lock(monitorMu_);
    for (auto& row : monitorEntries_) {
      if (row.DeviceId == deviceId && row.Filename == fileName) {
        row.OnDrive = true;
        break;
      }
    }
  }
  ui_.Notify(UIEvent::monitorUpdate, base::Json{{"deviceId", deviceId}, {"filename", fileName}, {"onDrive", true}});
}

std::vector<MonitorEntry> DeviceStatusBook::monitorSnapshot() const {
  std::lock_guard lock(monitorMu_);
  return monitorEntries_;
}

// ---- safe_status.json

std::string DeviceStatusBook::safeStatusPath() const { return base::JoinPath(configDir_, kSafeStatusFileName); }

void DeviceStatusBook::loadSafeStatus() {
  if (configDir_.empty()) return;
  auto text = base::ReadFile(safeStatusPath());
  if (!text) {
    if (!text.error().Is(base::kErrNotExist)) base::Logf("load safe_status: {}", text.error());
    return;
  }
  SafeStatusDocument doc = decodeSafeStatus(*text);
  if (!doc.ok()) {
    base::Logf("load safe_status: {}", doc.status.error());
    return;
  }
  for (const auto& [id, e] : doc.entries) {
    if (e.totalCount <= 0 && e.backedUpCount < 0) continue;
    records_.setCounts(id, e.totalCount, e.backedUpCount);
  }
}

void DeviceStatusBook::saveSafeStatus(const std::string& deviceId) {
  const std::string& dir = configDir_;
  if (dir.empty()) return;
  // The counts are read inside the serialised section, so the last save to finish always
  // writes the newest counts even when two reports of one phone race.
  std::lock_guard serial(saveMu_);
  safeStatusEntry mine{0, -1};
  if (auto rec = records_.get(deviceId)) mine = {rec->totalCount, rec->backedUpCount};
  if (mine.totalCount <= 0 && mine.backedUpCount < 0) return;

  std::map<std::string, safeStatusEntry> entries;
  bool damaged = false;
  if (auto text = base::ReadFile(safeStatusPath())) {
    SafeStatusDocument doc = decodeSafeStatus(*text);
    entries = std::move(doc.entries);
    damaged = !doc.ok();
  } else {
    damaged = !text.error().Is(base::kErrNotExist);
  }
  entries[deviceId] = mine;
  if (auto st = base::MkdirAll(dir, base::kDirMode); !st) return;
  // A file that did not decode whole is kept as "safe_status.json.bad" before the new one
  // replaces it; when it cannot be moved aside, it is not overwritten either.
  if (damaged) {
    if (auto st = base::SetAsideDamaged(safeStatusPath()); !st) {
      base::Logf("save safe_status: {}", st.error());
      return;
    }
  }
  // Written through a temporary file and a rename: a crash mid-save must not leave a cut
  // file, which the next start would refuse and so lose every phone's counts.
  if (auto st = base::WriteFileAtomic(safeStatusPath(), encodeSafeStatus(entries), base::kFileMode); !st) {
    base::Logf("save safe_status: {}", st.error());
  }
}

}  // namespace tolvo::app::core
