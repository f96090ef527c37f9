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

// One entry as Go decodes a safeStatusEntry: a wrong type leaves that field (or, for a
// value that is not an object, the whole entry) at zero and reports the first error.
safeStatusEntry decodeEntry(const base::OrderedJson& v, base::Status& err) {
  safeStatusEntry e;
  base::ObjectDecoder d(v, "main.safeStatusEntry");
  int total = 0, backed = 0;
  d.Field("totalCount", total);
  d.Field("backedUpCount", backed);
  if (!d.err() && err) err = d.err();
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
    doc.err = base::Fail(parsed.error());
    return doc;
  }
  if (parsed->is_null()) return doc;
  if (!parsed->is_object()) {
    std::string kind = parsed->is_array() ? "array" : parsed->is_string() ? "string" : parsed->is_boolean() ? "bool" : "number";
    doc.err = base::Fail("json: cannot unmarshal " + kind + " into Go value of type map[string]main.safeStatusEntry");
    return doc;
  }
  for (const auto& [id, value] : parsed->items()) doc.entries[id] = decodeEntry(value, doc.err);
  return doc;
}

std::string encodeSafeStatus(const std::map<std::string, safeStatusEntry>& entries) {
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [id, e] : entries) {  // std::map: byte order, as Go writes map keys
    base::OrderedJson item = base::OrderedJson::object();
    item["totalCount"] = e.totalCount;
    item["backedUpCount"] = e.backedUpCount;
    out[id] = std::move(item);
  }
  return base::MarshalIndent(out);
}

DeviceStatusBook::DeviceStatusBook(App& app) : app_(app) {}

// ---- Records

void DeviceStatusBook::sendStatus(const std::string& deviceId, const std::string& status, const std::string& lastFile,
                                  const std::string& lastFileSaved, int64_t filesCount) {
  app_.events().Send(UIEvent::status, base::Json{
                                          {"deviceId", deviceId},
                                          {"status", status},
                                          {"lastFile", lastFile},
                                          {"lastFileSaved", lastFileSaved},
                                          {"filesCount", filesCount},
                                      });
}

void DeviceStatusBook::SetStatus(const std::string& deviceId, const std::string& status) {
  DeviceStatus copy = app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) {
    rec.Status = status;
    return rec;
  });
  sendStatus(deviceId, status, copy.LastFile, copy.LastFileSaved, copy.FilesCount);
}

void DeviceStatusBook::UpdateStatus(const std::string& deviceId, const std::string& status,
                                    const std::string& lastFile, const std::string& lastFileSaved,
                                    int64_t filesCount) {
  app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) {
    rec.Status = status;
    rec.LastFile = lastFile;
    rec.LastFileSaved = lastFileSaved;
    rec.FilesCount = filesCount;
  });
  sendStatus(deviceId, status, lastFile, lastFileSaved, filesCount);
}

void DeviceStatusBook::FileReceived(const std::string& deviceId, const std::string& lastFile,
                                    const std::string& lastFileSaved) {
  int64_t count = app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) {
    rec.LastFile = lastFile;
    rec.LastFileSaved = lastFileSaved;
    rec.Status = kFileReceived;
    return ++rec.FilesCount;
  });
  // A failed settings save keeps the time in memory; the next save writes it.
  config::Settings& settings = app_.settings();
  if (settings.GetFirstBackupAt().empty()) (void)settings.RecordFirstBackup(std::chrono::system_clock::now());
  sendStatus(deviceId, kFileReceived, lastFile, lastFileSaved, count);
  app_.EmitUIRefresh();
}

void DeviceStatusBook::FileReceivedForRequest(const std::string& deviceId, const std::string& lastFile,
                                              const std::string& lastFileSaved) {
  int64_t count = app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) {
    rec.LastFile = lastFile;
    rec.LastFileSaved = lastFileSaved;
    rec.Status = kUploadingOnRequest;
    return rec.FilesCount;
  });
  sendStatus(deviceId, kUploadingOnRequest, lastFile, lastFileSaved, count);
  app_.EmitUIRefresh();
}

void DeviceStatusBook::SetTotalCount(const std::string& deviceId, int64_t count) {
  if (count < 0) return;
  app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) { rec.TotalCount = count; });
  saveSafeStatus(deviceId);
}

void DeviceStatusBook::SetBackedUpCount(const std::string& deviceId, int64_t count) {
  if (count < 0) return;
  app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) { rec.BackedUpCount = count; });
  saveSafeStatus(deviceId);
}

void DeviceStatusBook::ReportClientActivity(const std::string& deviceId) {
  auto now = std::chrono::system_clock::now();
  app_.updateDeviceStatus(deviceId, [&](DeviceStatus& rec, bool) { rec.LastClientSeen = now; });
}

std::chrono::system_clock::time_point DeviceStatusBook::GetLastClientSeen(const std::string& deviceId) const {
  auto rec = app_.deviceStatusOf(deviceId);
  return rec ? rec->LastClientSeen : std::chrono::system_clock::time_point{};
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
  app_.events().Send(UIEvent::monitorAdd, base::Json{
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
  app_.events().Send(UIEvent::monitorUpdate,
                     base::Json{{"deviceId", deviceId}, {"filename", fileName}, {"onDrive", true}});
}

std::vector<MonitorEntry> DeviceStatusBook::monitorSnapshot() const {
  std::lock_guard lock(monitorMu_);
  return monitorEntries_;
}

// ---- safe_status.json

std::string DeviceStatusBook::safeStatusPath() const { return base::JoinPath(app_.configDir(), kSafeStatusFileName); }

void DeviceStatusBook::loadSafeStatus() {
  if (app_.configDir().empty()) return;
  auto text = base::ReadFile(safeStatusPath());
  if (!text) {
    if (!text.error().Is(base::kErrNotExist)) base::Logf("load safe_status: {}", text.error());
    return;
  }
  SafeStatusDocument doc = decodeSafeStatus(*text);
  if (!doc.err) {
    base::Logf("load safe_status: {}", doc.err.error());
    return;
  }
  for (const auto& [id, e] : doc.entries) {
    if (e.totalCount <= 0 && e.backedUpCount < 0) continue;
    app_.updateDeviceStatus(id, [&](DeviceStatus& rec, bool) {
      rec.TotalCount = e.totalCount;
      rec.BackedUpCount = e.backedUpCount;
    });
  }
}

void DeviceStatusBook::saveSafeStatus(const std::string& deviceId) {
  const std::string& dir = app_.configDir();
  if (dir.empty()) return;
  // The counts are read inside the serialised section, so the last save to finish always
  // writes the newest counts even when two reports of one phone race.
  std::lock_guard serial(saveMu_);
  safeStatusEntry mine{0, -1};
  if (auto rec = app_.deviceStatusOf(deviceId)) mine = {rec->TotalCount, rec->BackedUpCount};
  if (mine.totalCount <= 0 && mine.backedUpCount < 0) return;

  std::map<std::string, safeStatusEntry> entries;
  if (auto text = base::ReadFile(safeStatusPath())) entries = decodeSafeStatus(*text).entries;
  entries[deviceId] = mine;
  if (auto st = base::MkdirAll(dir, base::kDirMode); !st) return;
  // Written through a temporary file and a rename: a crash mid-save must not leave a cut
  // file, which the next start would refuse and so lose every phone's counts.
  if (auto st = base::WriteFileAtomic(safeStatusPath(), encodeSafeStatus(entries), base::kFileMode); !st) {
    base::Logf("save safe_status: {}", st.error());
  }
}

}  // namespace tolvo::app::core
