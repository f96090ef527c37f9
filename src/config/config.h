// The settings store: the few user choices that survive a restart, kept in
// `base_path.json` in the configuration folder.
//
// main makes the one Settings of the process and hands it to App and to everyone who reads
// a setting; tests make their own over a folder of theirs. Typed getters and setters under
// one reader-writer lock: every getter returns a usable value (its default when unset or out
// of range); every setter clamps its value, stores it and rewrites the whole file. Every
// method is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tolvo::config {

// The settings file's name inside the configuration folder.
inline constexpr const char* kSettingsFileName = "base_path.json";

// The configuration folder: the user's configuration directory joined with "Tolvo", or
// the bare "Tolvo" (relative to the working folder) when the directory cannot be named.
std::string DefaultConfigDir();

// Google Drive v3's public metadata and upload addresses, the defaults of the two Drive
// address settings.
inline constexpr const char* kDefaultDriveAPIURL = "https://www.googleapis.com/drive/v3";
inline constexpr const char* kDefaultDriveUploadURL = "https://www.googleapis.com/upload/drive/v3";

// The automatic worker count for a machine with cpus logical processors: half of them, at
// least 1 and at most 10.
int DefaultThumbnailParallelism(int cpus);

class Settings {
 public:
  // A store with every value unset and no file behind it: the getters give their defaults,
  // and every setter keeps its value in memory but fails with "config: settings path not set".
  Settings();
  // The store of configDir's settings file, read once now. A missing file is no error (all
  // defaults); an unreadable or malformed file is reported by loadStatus and nothing of it is
  // taken over, but the path stays set so that the next setter replaces it, after moving
  // the unreadable file to "base_path.json.bad".
  explicit Settings(const std::string& configDir);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // How reading the file went when the store was made: ok when it was read or missing.
  const base::Status& loadStatus() const { return loaded_; }

  // The library base folder as stored; empty means none chosen.
  std::string GetBasePath() const;
  base::Status SetBasePath(const std::string& path);

  // Thumbnail workers of a re-sync: a stored value above 0 as it is, else
  // DefaultThumbnailParallelism of this machine. The setter clamps to 1..10.
  int GetThumbnailParallelism() const;
  base::Status SetThumbnailParallelism(int n);

  // Minimum score of a text-search hit: 0.23 unless the stored value is above 0 and at most 1.
  // The setter clamps to 0..1 (0 reads back as 0.23).
  double GetSearchMinScore() const;
  base::Status SetSearchMinScore(double score);

  // The first backup's time as RFC 3339 UTC text, empty when none yet.
  std::string GetFirstBackupAt() const;
  // Stores t (as UTC, whole seconds) only when no first-backup time is stored yet.
  base::Status RecordFirstBackup(base::SystemTime t);

  std::string GetSigLIP2PackDir() const;
  base::Status SetSigLIP2PackDir(const std::string& dir);
  // Empty means the AI search subsystem's default family.
  std::string GetActiveAISearchFamily() const;
  base::Status SetActiveAISearchFamily(const std::string& family);
  std::string GetFacePackDir() const;
  base::Status SetFacePackDir(const std::string& dir);
  // Empty means the face subsystem's default family.
  std::string GetActiveFaceFamily() const;
  base::Status SetActiveFaceFamily(const std::string& family);
  bool GetWarmModelsOnStartup() const;
  base::Status SetWarmModelsOnStartup(bool on);

  // Page size of the global persons list: 100 when unset, at most 1000.
  int GetGlobalFacesPageLimit() const;
  base::Status SetGlobalFacesPageLimit(int n);
  // Least faces for a listed global person: 3 when unset, at most 100000.
  int GetGlobalFacesMinCount() const;
  base::Status SetGlobalFacesMinCount(int n);

  // Where Drive sync sends its metadata and upload calls: the stored `driveApiUrl` and
  // `driveUploadUrl` when not empty, else the public addresses. Set only in the file (a
  // test installation points them at its own service); the setters keep them.
  std::string GetDriveAPIURL() const;
  std::string GetDriveUploadURL() const;

 private:
  struct Store;  // the lock, the file path and the values

  std::unique_ptr<Store> store_;
  base::Status loaded_;
};

}  // namespace tolvo::config
