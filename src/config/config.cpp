#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/platform.h"

namespace tolvo::config {
namespace {

constexpr double kDefaultSearchMinScore = 0.23;
constexpr int kDefaultPageLimit = 100;
constexpr int kMaxPageLimit = 1000;
constexpr int kDefaultMinCount = 3;
constexpr int kMaxMinCount = 100000;
constexpr int kMaxThumbnailParallelism = 10;

// The values in memory, one per key of the file (the legacy key already folded in).
struct Values {
  std::string basePath;
  int64_t thumbnailParallelism = 0;
  double searchMinScore = 0;
  std::string firstBackupAt;
  std::string siglip2PackDir;
  std::string activeAISearchFamily;
  std::string facePackDir;
  std::string activeFaceFamily;
  bool warmModelsOnStartup = false;
  int64_t globalFacesPageLimit = 0;
  int64_t globalFacesMinCount = 0;
};

struct Store {
  std::shared_mutex mu;
  std::string path;
  Values v;
};

Store& store() {
  static Store s;
  return s;
}

// The file as written: keys in this order; the first three always, the rest only when set.
std::string encode(const Values& v) {
  base::OrderedJson j;
  j["basePath"] = v.basePath;
  j["thumbnailParallelism"] = v.thumbnailParallelism;
  j["searchMinScore"] = v.searchMinScore;
  if (!v.firstBackupAt.empty()) j["firstBackupAt"] = v.firstBackupAt;
  if (!v.siglip2PackDir.empty()) j["siglip2PackDir"] = v.siglip2PackDir;
  if (!v.activeAISearchFamily.empty()) j["activeAISearchFamily"] = v.activeAISearchFamily;
  if (!v.facePackDir.empty()) j["facePackDir"] = v.facePackDir;
  if (!v.activeFaceFamily.empty()) j["activeFaceFamily"] = v.activeFaceFamily;
  if (v.warmModelsOnStartup) j["warmModelsOnStartup"] = true;
  if (v.globalFacesPageLimit != 0) j["globalFacesPageLimit"] = v.globalFacesPageLimit;
  if (v.globalFacesMinCount != 0) j["globalFacesMinCount"] = v.globalFacesMinCount;
  return base::MarshalIndent(j);
}

base::Result<Values> decode(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  Values v;
  std::string customModelDir;
  base::ObjectDecoder d(*doc, "config.SettingsFile");
  d.Field("basePath", v.basePath);
  d.Field("thumbnailParallelism", v.thumbnailParallelism);
  d.Field("searchMinScore", v.searchMinScore);
  d.Field("firstBackupAt", v.firstBackupAt);
  d.Field("customModelDir", customModelDir);
  d.Field("siglip2PackDir", v.siglip2PackDir);
  d.Field("activeAISearchFamily", v.activeAISearchFamily);
  d.Field("facePackDir", v.facePackDir);
  d.Field("activeFaceFamily", v.activeFaceFamily);
  d.Field("warmModelsOnStartup", v.warmModelsOnStartup);
  d.Field("globalFacesPageLimit", v.globalFacesPageLimit);
  d.Field("globalFacesMinCount", v.globalFacesMinCount);
  if (auto st = d.err(); !st) return base::Fail(st.error());

  // Load rules: negative counts and an out-of-range score mean unset.
  v.thumbnailParallelism = std::max<int64_t>(v.thumbnailParallelism, 0);
  if (!(v.searchMinScore > 0 && v.searchMinScore <= 1)) v.searchMinScore = 0;
  if (v.siglip2PackDir.empty()) v.siglip2PackDir = customModelDir;
  v.globalFacesPageLimit = std::max<int64_t>(v.globalFacesPageLimit, 0);
  v.globalFacesMinCount = std::max<int64_t>(v.globalFacesMinCount, 0);
  return v;
}

// Rewrites the whole file; the caller holds the lock exclusively. The file goes through
// the atomic writer so a crash mid-save can never leave a broken file behind.
base::Status saveLocked(Store& s) {
  if (s.path.empty()) return base::Fail("config: settings path not set");
  if (auto st = base::MkdirAll(base::DirName(s.path), base::kDirMode); !st) return st;
  return base::WriteFileAtomic(s.path, encode(s.v), base::kFileMode);
}

template <typename F>
base::Status update(F&& change) {
  Store& s = store();
  std::unique_lock lock(s.mu);
  change(s.v);
  return saveLocked(s);
}

template <typename F>
auto read(F&& get) {
  Store& s = store();
  std::shared_lock lock(s.mu);
  return get(s.v);
}

int clampInt(int64_t n, int64_t lowDefault, int64_t high) {
  if (n <= 0) return static_cast<int>(lowDefault);
  return static_cast<int>(std::min(n, high));
}

}  // namespace

std::string DefaultConfigDir() {
  auto dir = platform::UserConfigDir();
  if (!dir) return "Tolvo";
  return base::JoinPath(*dir, "Tolvo");
}

base::Status Init(const std::string& configDir) {
  Store& s = store();
  std::unique_lock lock(s.mu);
  s.path = base::JoinPath(configDir, kSettingsFileName);
  auto text = base::ReadFile(s.path);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) {
      s.v.basePath.clear();
      return {};
    }
    return base::Fail(text.error());
  }
  auto v = decode(*text);
  if (!v) return base::Fail(v.error());
  s.v = std::move(*v);
  return {};
}

std::string GetBasePath() {
  return read([](const Values& v) { return v.basePath; });
}
base::Status SetBasePath(const std::string& path) {
  return update([&](Values& v) { v.basePath = path; });
}

int DefaultThumbnailParallelism(int cpus) {
  return std::clamp(cpus / 2, 1, kMaxThumbnailParallelism);
}
int GetThumbnailParallelism() {
  int64_t n = read([](const Values& v) { return v.thumbnailParallelism; });
  if (n > 0) return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  return DefaultThumbnailParallelism(platform::CPUCount());
}
base::Status SetThumbnailParallelism(int n) {
  int stored = std::clamp(n, 1, kMaxThumbnailParallelism);
  return update([&](Values& v) { v.thumbnailParallelism = stored; });
}

double GetSearchMinScore() {
  double s = read([](const Values& v) { return v.searchMinScore; });
  if (!(s > 0 && s <= 1)) return kDefaultSearchMinScore;
  return s;
}
base::Status SetSearchMinScore(double score) {
  // NaN cannot be written as JSON; it is stored as unset like any score at or below 0.
  double stored = std::isnan(score) ? 0 : std::clamp(score, 0.0, 1.0);
  return update([&](Values& v) { v.searchMinScore = stored; });
}

std::string GetFirstBackupAt() {
  return read([](const Values& v) { return v.firstBackupAt; });
}
base::Status RecordFirstBackup(base::SystemTime t) {
  Store& s = store();
  std::unique_lock lock(s.mu);
  if (!s.v.firstBackupAt.empty()) return {};
  s.v.firstBackupAt = base::FormatRFC3339UTC(t);
  return saveLocked(s);
}

std::string GetSigLIP2PackDir() {
  return read([](const Values& v) { return v.siglip2PackDir; });
}
base::Status SetSigLIP2PackDir(const std::string& dir) {
  return update([&](Values& v) { v.siglip2PackDir = dir; });
}
std::string GetActiveAISearchFamily() {
  return read([](const Values& v) { return v.activeAISearchFamily; });
}
base::Status SetActiveAISearchFamily(const std::string& family) {
  return update([&](Values& v) { v.activeAISearchFamily = family; });
}
std::string GetFacePackDir() {
  return read([](const Values& v) { return v.facePackDir; });
}
base::Status SetFacePackDir(const std::string& dir) {
  return update([&](Values& v) { v.facePackDir = dir; });
}
std::string GetActiveFaceFamily() {
  return read([](const Values& v) { return v.activeFaceFamily; });
}
base::Status SetActiveFaceFamily(const std::string& family) {
  return update([&](Values& v) { v.activeFaceFamily = family; });
}
bool GetWarmModelsOnStartup() {
  return read([](const Values& v) { return v.warmModelsOnStartup; });
}
base::Status SetWarmModelsOnStartup(bool on) {
  return update([&](Values& v) { v.warmModelsOnStartup = on; });
}

int GetGlobalFacesPageLimit() {
  return clampInt(read([](const Values& v) { return v.globalFacesPageLimit; }), kDefaultPageLimit, kMaxPageLimit);
}
base::Status SetGlobalFacesPageLimit(int n) {
  int stored = clampInt(n, kDefaultPageLimit, kMaxPageLimit);
  return update([&](Values& v) { v.globalFacesPageLimit = stored; });
}
int GetGlobalFacesMinCount() {
  return clampInt(read([](const Values& v) { return v.globalFacesMinCount; }), kDefaultMinCount, kMaxMinCount);
}
base::Status SetGlobalFacesMinCount(int n) {
  int stored = clampInt(n, kDefaultMinCount, kMaxMinCount);
  return update([&](Values& v) { v.globalFacesMinCount = stored; });
}

namespace testing_only {
void Reset() {
  Store& s = store();
  std::unique_lock lock(s.mu);
  s.path.clear();
  s.v = Values{};
}
}  // namespace testing_only

}  // namespace tolvo::config
