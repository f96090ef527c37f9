// The folder-size cache: how many bytes a phone's folder (or the whole library) takes,
// measured by walking the tree and cached per folder. A change of stored files only marks
// folders dirty; a dirty folder is measured again at most once a minute, one measurement
// per folder at a time, and only a folder's first snapshot waits for a walk.
//
// One storageSizeCache per App; every method may be called from any thread. The cache's
// mutex is never held while a folder is walked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::storage {

// A folder's byte count: the sum up to the walk's end, and how the walk ended.
struct FolderSize {
  uint64_t bytes = 0;
  base::Status status;  // the walk's error when it failed

  // Whether the walk went through (bytes is then the whole folder's).
  bool ok() const { return status.has_value(); }
};

// Sums the sizes of every entry below path that is not a folder. Symbolic links are counted
// as themselves and never followed (path itself is followed, so a library moved elsewhere
// behind a link is still measured). An entry that vanishes during the walk counts as 0; any
// other error ends the walk and is returned with the sum so far.
FolderSize getFolderSize(const std::string& path);

// One answer of the cache.
struct StorageSize {
  uint64_t size = 0;
  base::Status status;    // how the stored measurement ended: its error when it failed
  bool measured = false;  // this call walked the folder

  // Whether the stored measurement went through, so that size is the folder's.
  bool ok() const { return status.has_value(); }
};

class storageSizeCache {
 public:
  using Clock = std::chrono::steady_clock;
  using ScanFn = std::function<FolderSize(const std::string& folder)>;
  using NowFn = std::function<Clock::time_point()>;

  // A dirty folder is measured again once this long has passed since its last measurement.
  static constexpr std::chrono::seconds kRemeasureAfter{60};

  // scan measures one folder (getFolderSize when empty); now is the clock (steady_clock
  // when empty).
  explicit storageSizeCache(ScanFn scan = {}, NowFn now = {});
  storageSizeCache(const storageSizeCache&) = delete;
  storageSizeCache& operator=(const storageSizeCache&) = delete;
  ~storageSizeCache();

  // The folder's size: measured now when it never was (or it is dirty and was last measured
  // 60 s ago or more), else the stored value. A caller that finds a measurement running
  // waits for it only when there is no earlier value to give.
  StorageSize get(const std::string& folder);
  // Marks the folder dirty; a folder that was never asked for is not affected.
  void invalidate(const std::string& folder);
  // Drops the folder's entry; a running measurement of it updates only the dropped entry.
  void forget(const std::string& folder);
  // Whether the folder has an entry (it was asked for and not forgotten since).
  bool has(const std::string& folder) const;

 private:
  struct Entry;
  struct Measurement;
  StorageSize measure(std::unique_lock<std::mutex>& lock, const std::string& folder,
                      const std::shared_ptr<Entry>& entry);

  ScanFn scan_;
  NowFn now_;
  mutable std::mutex mu_;
  std::condition_variable scanned_;  // a measurement ended
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// Marks the base folder dirty and, for a non-empty device id, the phone's folder in it.
void invalidateStorageSize(storageSizeCache& cache, const std::string& basePath, const std::string& deviceId);

// What the size watcher needs of App.
struct StorageWatchHooks {
  std::function<std::string()> basePath;  // the current base folder, read on every pass
  std::function<void()> refreshUI;        // "refreshUI" to the page (when the window exists)
};

// One pass of the watcher: asks the cache for the folder of every phone of devices in
// registry order (forgetting the folders of dropped phones afterwards), then for the base
// folder when something already asked for it. Sends one refreshUI when anything was
// measured. Ends early, without the event, when ctx is done. Returns whether anything was
// measured.
bool storageSizePass(const base::Context& ctx, storageSizeCache& cache, const devices::Registry& devices,
                     const StorageWatchHooks& hooks);

// The body of the task "storage.sizeCache": one pass now, then one every 60 s until ctx
// is done.
void watchStorageSizes(const base::Context& ctx, storageSizeCache& cache, const devices::Registry& devices,
                       const StorageWatchHooks& hooks);

}  // namespace tolvo::app::storage
