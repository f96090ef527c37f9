/*
 * Keeps the user's choices in memory and mirrors them in one JSON file. The constructor loads that
 * file once, and after that the getters answer from memory under a shared lock. The setters change
 * memory and rewrite the whole file while holding the lock exclusively, so the file follows the
 * order in which the changes were made. Zero, false or an empty string means unset, and the
 * getters of numbers and addresses replace it with a default. Since saving writes only the known
 * keys, other keys in the file vanish at the first save.
 */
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
// Limits the automatic count and what the setter stores. A larger number already in the file is
// still honoured by the getter.
constexpr int kMaxThumbnailParallelism = 10;

// The values in memory, one per key of the file (the legacy key already folded in).
struct Values {
  std::string basePath;
  // Counts are 64 bits wide here although the getters return int, so a huge number from the file
  // is capped before it is narrowed.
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
  std::string driveApiUrl;
  std::string driveUploadUrl;
};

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
  if (!v.driveApiUrl.empty()) j["driveApiUrl"] = v.driveApiUrl;
  if (!v.driveUploadUrl.empty()) j["driveUploadUrl"] = v.driveUploadUrl;
  return base::MarshalIndent(j);
}

// Parses the file's text into values. Nothing is handed back unless every field decoded, so one
// bad field refuses the whole file.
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
  d.Field("driveApiUrl", v.driveApiUrl);
  d.Field("driveUploadUrl", v.driveUploadUrl);
  if (auto st = d.status(); !st) return base::Fail(st.error());

  // Load rules: negative counts and an out-of-range score mean unset.
  v.thumbnailParallelism = std::max<int64_t>(v.thumbnailParallelism, 0);
  // A file score of 1.5 becomes 0 here and then reads back as 0.23; it is not pulled down to 1 as
  // the setter would do.
  if (!(v.searchMinScore > 0 && v.searchMinScore <= 1)) v.searchMinScore = 0;
  // The legacy key counts only when the newer one is empty. encode never writes it, so the next
  // save moves its value to siglip2PackDir.
  if (v.siglip2PackDir.empty()) v.siglip2PackDir = customModelDir;
  v.globalFacesPageLimit = std::max<int64_t>(v.globalFacesPageLimit, 0);
  v.globalFacesMinCount = std::max<int64_t>(v.globalFacesMinCount, 0);
  return v;
}

// The default replaces only n at or below 0 and is no lower bound. With 100 and 1000, 0 gives 100,
// 5 stays 5 and 5000 gives 1000. The comparison is made in 64 bits, so the cast cannot overflow
// for the limits used here.
int clampInt(int64_t n, int64_t lowDefault, int64_t high) {
  if (n <= 0) return static_cast<int>(lowDefault);
  return static_cast<int>(std::min(n, high));
}

// Rewrites the whole file; the caller holds the lock exclusively. The file goes through
// the atomic writer so a crash mid-save can never leave a broken file behind. A file that
// could not be loaded is first moved aside (damaged is then cleared), so the user's
// settings stay at hand in "base_path.json.bad".
base::Status save(const std::string& path, const Values& v, bool& damaged) {
  // Checked before the disk is touched. By now the caller has already changed the value in memory,
  // so it holds for this run even though the setter reports failure.
  if (path.empty()) return base::Fail("config: settings path not set");
  if (auto st = base::MkdirAll(base::DirName(path), base::kDirMode); !st) return st;
  if (damaged) {
    // If the move fails, stop before writing so the user's unreadable file is not replaced. The
    // flag stays set, and the next setter tries the move again.
    if (auto st = base::SetAsideDamaged(path); !st) return st;
    // Cleared as soon as the old file is out of the way; otherwise the next save would set aside
    // the good file written below.
    damaged = false;
  }
  return base::WriteFileAtomic(path, encode(v), base::kFileMode);
}

// The values of the file at path: all unset when it is missing; the failure when it
// cannot be read or parsed.
base::Result<Values> load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file counts as a fresh start. Any other read failure must reach the
    // constructor, which then marks the file as damaged.
    if (text.error().Is(base::kErrNotExist)) return Values{};
    return base::Fail(text.error());
  }
  return decode(*text);
}

}  // namespace

struct Settings::Store {
  // Runs change on the values with the lock held exclusively, then rewrites the file.
  template <typename F>
  base::Status update(F&& change) {
    // Held across both the change and the file write, so two setters cannot save out of order.
    // Getters wait for the disk meanwhile.
    std::unique_lock lock(mu);
    change(v);
    return save(path, v, damaged);
  }
  // Returns get(values) with the lock held shared.
  template <typename F>
  auto read(F&& get) const {
    std::shared_lock lock(mu);
    return get(static_cast<const Values&>(v));
  }

  // Mutable so that the const read can lock it. It guards v and damaged; path is set during
  // construction and stays the same afterwards.
  mutable std::shared_mutex mu;
  std::string path;
  Values v;
  bool damaged = false;  // the file at path could not be loaded and is still there
};

std::string DefaultConfigDir() {
  auto dir = platform::UserConfigDir();
  if (!dir) return "Tolvo";
  return base::JoinPath(*dir, "Tolvo");
}

int DefaultThumbnailParallelism(int cpus) {
  // For example, 1 processor gives 0 and is raised to 1, 8 give 4, and 64 give 32, which is cut to
  // 10.
  return std::clamp(cpus / 2, 1, kMaxThumbnailParallelism);
}

Settings::Settings() : store_(std::make_unique<Store>()) {}

Settings::Settings(const std::string& configDir) : Settings() {
  // Set before loading, so setters can still save after a failed load. No lock is needed because
  // no other thread can see the object yet.
  store_->path = base::JoinPath(configDir, kSettingsFileName);
  auto v = load(store_->path);
  if (!v) {
    loaded_ = base::Fail(v.error());
    store_->damaged = true;
    return;
  }
  store_->v = std::move(*v);
}

// Defined here because destroying the unique_ptr needs the complete Store, which the header only
// declares.
Settings::~Settings() = default;

std::string Settings::GetBasePath() const {
  return store_->read([](const Values& v) { return v.basePath; });
}
base::Status Settings::SetBasePath(const std::string& path) {
  return store_->update([&](Values& v) { v.basePath = path; });
}

int Settings::GetThumbnailParallelism() const {
  int64_t n = store_->read([](const Values& v) { return v.thumbnailParallelism; });
  if (n > 0) return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  return DefaultThumbnailParallelism(platform::CPUCount());
}
base::Status Settings::SetThumbnailParallelism(int n) {
  // Zero or less is stored as 1, so this setter cannot bring back the automatic count.
  int stored = std::clamp(n, 1, kMaxThumbnailParallelism);
  return store_->update([&](Values& v) { v.thumbnailParallelism = stored; });
}

double Settings::GetSearchMinScore() const {
  double s = store_->read([](const Values& v) { return v.searchMinScore; });
  if (!(s > 0 && s <= 1)) return kDefaultSearchMinScore;
  return s;
}
base::Status Settings::SetSearchMinScore(double score) {
  // NaN cannot be written as JSON; it is stored as unset like any score at or below 0.
  double stored = std::isnan(score) ? 0 : std::clamp(score, 0.0, 1.0);
  return store_->update([&](Values& v) { v.searchMinScore = stored; });
}

std::string Settings::GetFirstBackupAt() const {
  return store_->read([](const Values& v) { return v.firstBackupAt; });
}
base::Status Settings::RecordFirstBackup(base::SystemTime t) {
  // Locks directly instead of using update, because the check and the store must be one step and a
  // repeated call must not rewrite the file.
  std::unique_lock lock(store_->mu);
  if (!store_->v.firstBackupAt.empty()) return {};
  store_->v.firstBackupAt = base::FormatRFC3339UTC(t);
  return save(store_->path, store_->v, store_->damaged);
}

std::string Settings::GetSigLIP2PackDir() const {
  return store_->read([](const Values& v) { return v.siglip2PackDir; });
}
base::Status Settings::SetSigLIP2PackDir(const std::string& dir) {
  return store_->update([&](Values& v) { v.siglip2PackDir = dir; });
}
std::string Settings::GetActiveAISearchFamily() const {
  return store_->read([](const Values& v) { return v.activeAISearchFamily; });
}
base::Status Settings::SetActiveAISearchFamily(const std::string& family) {
  return store_->update([&](Values& v) { v.activeAISearchFamily = family; });
}
std::string Settings::GetFacePackDir() const {
  return store_->read([](const Values& v) { return v.facePackDir; });
}
base::Status Settings::SetFacePackDir(const std::string& dir) {
  return store_->update([&](Values& v) { v.facePackDir = dir; });
}
std::string Settings::GetActiveFaceFamily() const {
  return store_->read([](const Values& v) { return v.activeFaceFamily; });
}
base::Status Settings::SetActiveFaceFamily(const std::string& family) {
  return store_->update([&](Values& v) { v.activeFaceFamily = family; });
}
bool Settings::GetWarmModelsOnStartup() const {
  return store_->read([](const Values& v) { return v.warmModelsOnStartup; });
}
base::Status Settings::SetWarmModelsOnStartup(bool on) {
  return store_->update([&](Values& v) { v.warmModelsOnStartup = on; });
}

int Settings::GetGlobalFacesPageLimit() const {
  return clampInt(store_->read([](const Values& v) { return v.globalFacesPageLimit; }), kDefaultPageLimit, kMaxPageLimit);
}
base::Status Settings::SetGlobalFacesPageLimit(int n) {
  // The default itself is stored for n at or below 0, so passing 0 writes 100 to the file rather
  // than leaving the key out.
  int stored = clampInt(n, kDefaultPageLimit, kMaxPageLimit);
  return store_->update([&](Values& v) { v.globalFacesPageLimit = stored; });
}
int Settings::GetGlobalFacesMinCount() const {
  return clampInt(store_->read([](const Values& v) { return v.globalFacesMinCount; }), kDefaultMinCount, kMaxMinCount);
}
base::Status Settings::SetGlobalFacesMinCount(int n) {
  int stored = clampInt(n, kDefaultMinCount, kMaxMinCount);
  return store_->update([&](Values& v) { v.globalFacesMinCount = stored; });
}

// No setter exists for either address, but both are loaded into Values and written back by encode,
// so saving another setting does not lose them.
std::string Settings::GetDriveAPIURL() const {
  std::string url = store_->read([](const Values& v) { return v.driveApiUrl; });
  return url.empty() ? std::string(kDefaultDriveAPIURL) : url;
}
std::string Settings::GetDriveUploadURL() const {
  std::string url = store_->read([](const Values& v) { return v.driveUploadUrl; });
  return url.empty() ? std::string(kDefaultDriveUploadURL) : url;
}

}  // namespace tolvo::config
