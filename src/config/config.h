// The settings store: the few user choices that survive a restart, kept in
// `base_path.json` in the configuration folder.
//
// A process-wide singleton of typed getters and setters under one reader-writer lock. Every
// getter returns a usable value (its default when unset or out of range); every setter
// clamps its value, stores it and rewrites the whole file. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tolvo::config {

// The settings file's name inside the configuration folder.
inline constexpr const char* kSettingsFileName = "base_path.json";

// The configuration folder: the user's configuration directory joined with "Tolvo", or
// the bare "Tolvo" (relative to the working folder) when the directory cannot be named.
std::string DefaultConfigDir();

// Reads the settings file of configDir once. A missing file is no error (all defaults);
// an unreadable or malformed file is returned and nothing of it is taken over, but the
// path stays set so that the next setter replaces it.
base::Status Init(const std::string& configDir);

// The library base folder as stored; empty means none chosen.
std::string GetBasePath();
base::Status SetBasePath(const std::string& path);

// Thumbnail workers of a re-sync: a stored value above 0 as it is, else half the logical
// processors, at least 1 and at most 10. The setter clamps to 1..10.
int GetThumbnailParallelism();
base::Status SetThumbnailParallelism(int n);
// The automatic worker count for a machine with cpus logical processors.
int DefaultThumbnailParallelism(int cpus);

// Minimum score of a text-search hit: 0.23 unless the stored value is above 0 and at most 1.
// The setter clamps to 0..1 (0 reads back as 0.23).
double GetSearchMinScore();
base::Status SetSearchMinScore(double score);

// The first backup's time as RFC 3339 UTC text, empty when none yet.
std::string GetFirstBackupAt();
// Stores t (as UTC, whole seconds) only when no first-backup time is stored yet.
base::Status RecordFirstBackup(base::SystemTime t);

std::string GetSigLIP2PackDir();
base::Status SetSigLIP2PackDir(const std::string& dir);
// Empty means the AI search subsystem's default family.
std::string GetActiveAISearchFamily();
base::Status SetActiveAISearchFamily(const std::string& family);
std::string GetFacePackDir();
base::Status SetFacePackDir(const std::string& dir);
// Empty means the face subsystem's default family.
std::string GetActiveFaceFamily();
base::Status SetActiveFaceFamily(const std::string& family);
bool GetWarmModelsOnStartup();
base::Status SetWarmModelsOnStartup(bool on);

// Page size of the global persons list: 100 when unset, at most 1000.
int GetGlobalFacesPageLimit();
base::Status SetGlobalFacesPageLimit(int n);
// Least faces for a listed global person: 3 when unset, at most 100000.
int GetGlobalFacesMinCount();
base::Status SetGlobalFacesMinCount(int n);

namespace testing_only {
// Forgets every value and the file path, as at process start.
void Reset();
}  // namespace testing_only

}  // namespace tolvo::config
