// The phones' live status as the desktop keeps it: the operations on the phones' live
// records (status text, last file, counts, last contact) that send their events and keep
// their saved counts, the receive monitor (the 30 newest received files, which the UI learns
// through events), and `safe_status.json`, which keeps the phone-reported counts across
// restarts.
//
// One DeviceStatusBook serves one App for the App's whole life. Every method may be called
// from any thread. The records guard themselves (DeviceRecords), the monitor lives under the
// book's own `monitorMu`; no method holds both, and neither is held while an event is sent, a
// file is written or the settings are changed. Saves of `safe_status.json` run one at a time,
// each reading the records (under their lock, briefly) with the book's save lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/device_records.h"
#include "app/core/views.h"
#include "base/error.h"
#include "config/config.h"

namespace tolvo::app::core {

class App;

// One row of the receive monitor, newest first in the list.
struct MonitorEntry {
  std::string DeviceId;
  std::string DeviceName;    // the phone's model name as the request gave it
  std::string Filename;      // the stored file name
  bool OnDrive = false;      // the file's thumbnail reached the phone's Drive folder
  int64_t ReceivedAt = 0;    // Unix seconds when the row was added
  std::string ThumbDataURL;  // a small image as a data URL; only the developer echo route fills it
};

// What `safe_status.json` keeps of one phone.
struct safeStatusEntry {
  int64_t totalCount = 0;
  int64_t backedUpCount = 0;
  bool operator==(const safeStatusEntry&) const = default;
};

// The file's entries by device id, and the first decoding error: a document that does not
// parse gives no entries; a wrongly typed entry or field keeps what did decode.
struct SafeStatusDocument {
  std::map<std::string, safeStatusEntry> entries;
  base::Status status;  // the first decoding error, if any

  // Whether the whole document decoded.
  bool ok() const { return status.has_value(); }
};
// Decodes the text of `safe_status.json` (strict JSON, field names matched case-insensitively).
SafeStatusDocument decodeSafeStatus(std::string_view text);
// The file's text: keys in byte order, two-space indent, no final line end.
std::string encodeSafeStatus(const std::map<std::string, safeStatusEntry>& entries);

// The file's name in the configuration folder.
inline constexpr const char* kSafeStatusFileName = "safe_status.json";
// Rows the receive monitor keeps.
inline constexpr size_t kMonitorCapacity = 30;

class DeviceStatusBook {
 public:
  // A book over app's live records, its events and its configuration folder; app outlives it.
  explicit DeviceStatusBook(App& app);
  DeviceStatusBook(const DeviceStatusBook&) = delete;
  DeviceStatusBook& operator=(const DeviceStatusBook&) = delete;

  // Stores the status text; sends "status" with it and the record's last files and count.
  void SetStatus(const std::string& deviceId, const std::string& status);
  // Stores all four values; sends "status" with exactly these values.
  void UpdateStatus(const std::string& deviceId, const std::string& status, const std::string& lastFile,
                    const std::string& lastFileSaved, int64_t filesCount);
  // Stores both names, counts the file, sets "File received!", records the first backup
  // time when none is stored; sends "status" and "refreshUI".
  void FileReceived(const std::string& deviceId, const std::string& lastFile, const std::string& lastFileSaved);
  // Stores both names and sets "Uploading to drive upon request" (the count stays); sends
  // "status" and "refreshUI".
  void FileReceivedForRequest(const std::string& deviceId, const std::string& lastFile,
                              const std::string& lastFileSaved);
  // Stores the phone's total media count and saves `safe_status.json`; a negative count
  // changes nothing. No event.
  void SetTotalCount(const std::string& deviceId, int64_t count);
  // The same for the phone's backed-up count.
  void SetBackedUpCount(const std::string& deviceId, int64_t count);
  // Stores now as the phone's last contact. No event.
  void ReportClientActivity(const std::string& deviceId);
  // The phone's last contact, the zero time for a phone without a record.
  std::chrono::system_clock::time_point GetLastClientSeen(const std::string& deviceId) const;

  // Adds a row at the head of the monitor (at most kMonitorCapacity kept); sends "monitorAdd".
  void AddToMonitor(const std::string& deviceId, const std::string& deviceName, const std::string& fileName,
                    bool onDrive, const std::string& thumbDataURL);
  // Marks the newest row of that phone and file as on Drive; sends "monitorUpdate" either way.
  void MonitorSetDriveUploaded(const std::string& deviceId, const std::string& fileName);
  // A copy of the monitor, newest first (diagnostics; the UI learns the rows from events).
  std::vector<MonitorEntry> monitorSnapshot() const;

  // Loads `safe_status.json` into the records (NewApp calls it once); failures are logged.
  void loadSafeStatus();
  // Writes the phone's two counts into `safe_status.json`, keeping the other phones' entries.
  void saveSafeStatus(const std::string& deviceId);

 private:
  void sendStatus(const std::string& deviceId, const std::string& status, const std::string& lastFile,
                  const std::string& lastFileSaved, int64_t filesCount);
  std::string safeStatusPath() const;

  DeviceRecords& records_;
  UINotifier& ui_;
  config::Settings& settings_;  // the first backup's time
  const std::string configDir_;
  mutable std::mutex monitorMu_;  // monitorEntries_
  std::vector<MonitorEntry> monitorEntries_;
  std::mutex saveMu_;  // one save of safe_status.json at a time
};

}  // namespace tolvo::app::core
