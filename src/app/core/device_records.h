// The phones' live records as the desktop keeps them in memory: per phone its connection
// status, last files, counts, last contact, model name and link kind, together with the time
// the local server started listening; and, apart from them, each phone's Drive link and
// Camera Roll thumbnail-sync progress.
//
// App owns one DeviceRecords and one DriveStates for its whole life; the status book, the
// phone routes, the idle watch and the status snapshot work on them through these methods.
// Every method may be called from any thread. Each object has its own reader-writer lock,
// held only for the length of one change or copy and never together with another lock: no
// caller's code runs under it, and nothing is sent, saved or logged while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tolvo::app::core {

// The live record of one phone. A record made by a first write has every field empty or
// zero unless the writer says otherwise; records are never removed.
struct DeviceStatus {
  std::string status;                                      // the connection status text the UI shows
  std::string lastFile;                                    // the phone's name of the last file received
  std::string lastFileSaved;                               // its stored name when it has a thumbnail to show
  int64_t filesCount = 0;                                  // files received in this run
  int64_t totalCount = 0;                                  // the phone's media total as it last reported it
  int64_t backedUpCount = 0;                               // the phone's backed-up count as it last reported it
  std::chrono::system_clock::time_point lastClientSeen{};  // zero when never
  std::string clientDeviceName;                            // the phone's model name
  std::string linkKind;                                    // "lan", "p2p" or "relay"
};

// One phone's record and the server's start, copied under one lock for the snapshot.
struct LiveRecordCopy {
  std::optional<DeviceStatus> record;
  std::optional<std::chrono::steady_clock::time_point> serverStartedAt;  // none before the server listens
};

class DeviceRecords {
 public:
  // Notes that the local server listens now (the snapshot's uptime counts from here).
  void recordServerStart();

  // Stores the status text; returns a copy of the record as it is now.
  DeviceStatus setStatus(const std::string& deviceId, const std::string& status);
  // Stores the status text, both file names and the files count.
  void setStatusAndFiles(const std::string& deviceId, const std::string& status, const std::string& lastFile,
                         const std::string& lastFileSaved, int64_t filesCount);
  // Stores both file names and the status text and counts one more file; returns the count.
  int64_t countReceivedFile(const std::string& deviceId, const std::string& lastFile, const std::string& lastFileSaved,
                            const std::string& status);
  // Stores both file names and the status text; returns the files count, which stays.
  int64_t setLastFiles(const std::string& deviceId, const std::string& lastFile, const std::string& lastFileSaved,
                       const std::string& status);
  // Store the phone-reported counts as given (the callers reject what they must).
  void setTotalCount(const std::string& deviceId, int64_t count);
  void setBackedUpCount(const std::string& deviceId, int64_t count);
  void setCounts(const std::string& deviceId, int64_t totalCount, int64_t backedUpCount);
  // Stores the phone's last contact.
  void setLastClientSeen(const std::string& deviceId, std::chrono::system_clock::time_point at);
  // Stores the phone's model name, creating its record as "Not Connected" when missing.
  void setClientDevice(const std::string& deviceId, const std::string& name);
  // Stores "lan", "p2p" or "relay" (trimmed, any case); other kinds and an empty id change
  // nothing, and make no record.
  void setClientLinkKind(const std::string& deviceId, const std::string& kind);

  // A copy of the phone's record, or nullopt when it has none.
  std::optional<DeviceStatus> get(const std::string& deviceId) const;
  // The ids of the phones with a record, in byte order.
  std::vector<std::string> deviceIds() const;
  // The phone's record (nullopt when none) and the server's start.
  LiveRecordCopy liveCopy(const std::string& deviceId) const;

 private:
  mutable std::shared_mutex mu_;  // records_ and serverStartedAt_
  std::map<std::string, DeviceStatus> records_;
  std::optional<std::chrono::steady_clock::time_point> serverStartedAt_;
};

// A phone's Drive link and Camera Roll thumbnail-sync progress.
struct deviceDriveState {
  std::string folderLink;  // web link of the phone's Drive folder
  int64_t syncDone = 0;
  int64_t syncTotal = 0;
};

// The phones' Drive states; a phone's record is made by its first write.
class DriveStates {
 public:
  // A copy of the phone's Drive state, or nullopt when it has none.
  std::optional<deviceDriveState> get(const std::string& deviceId) const;
  // Forgets the phone's Drive state (after a disconnect).
  void forget(const std::string& deviceId);
  // Stores the phone's Drive state as given (tests).
  void setStateForTest(const std::string& deviceId, deviceDriveState state);
  // The last progress report of the phone's Camera Roll sync.
  void setProgress(const std::string& deviceId, int64_t done, int64_t total);
  // The web link of the phone's Drive folder as last learned.
  void setFolderLink(const std::string& deviceId, const std::string& link);

 private:
  mutable std::shared_mutex mu_;  // states_
  std::map<std::string, deviceDriveState> states_;
};

}  // namespace tolvo::app::core
