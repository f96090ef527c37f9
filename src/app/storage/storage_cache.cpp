#include "app/storage/storage_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "devices/devices.h"
#include "diag/activity.h"

namespace tolvo::app::storage {
namespace {

// An entry that disappeared under the walk (deleted, or swapped for a link) is skipped.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Adds the sizes of the non-folder entries directly in dir to out and queues its folders.
// The root may be reached through a link; every folder below it is opened without
// following one, so link loops are never entered.
void walkOne(const std::string& dir, bool followLink, std::vector<std::string>& pending, FolderSize& out) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    if (!followLink && vanished(errno)) return;
    out.status = base::Fail(base::PathError("open", dir, errno));
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    out.status = base::Fail(base::PathError("open", dir, errno));
    ::close(fd);
    return;
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.status = base::Fail(base::PathError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      out.status = base::Fail(base::PathError("lstat", base::JoinPath(dir, name), errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      pending.push_back(base::JoinPath(dir, name));
    } else {
      out.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
}

}  // namespace

FolderSize getFolderSize(const std::string& path) {
  FolderSize out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.status = base::Fail(base::PathError("stat", path, errno));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.bytes = static_cast<uint64_t>(st.st_size);
    return out;
  }
  std::vector<std::string> pending;
  walkOne(path, true, pending, out);
  while (out.ok() && !pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    walkOne(dir, false, pending, out);
  }
  return out;
}

// ---- the cache

struct storageSizeCache::Measurement {
  bool done = false;
};

struct storageSizeCache::Entry {
  uint64_t size = 0;
  base::Status status;  // how the stored measurement ended
  Clock::time_point checkedAt{};
  bool dirty = true;  // a new entry starts dirty and not ready
  bool ready = false;
  std::shared_ptr<Measurement> scanning;  // only while a measurement runs
};

storageSizeCache::storageSizeCache(ScanFn scan, NowFn now) : scan_(std::move(scan)), now_(std::move(now)) {
  if (!scan_) scan_ = getFolderSize;
  if (!now_) now_ = [] { return Clock::now(); };
}

storageSizeCache::~storageSizeCache() = default;

StorageSize storageSizeCache::get(const std::string& folder) {
  std::string key = base::CleanPath(folder);
  std::unique_lock lock(mu_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  std::shared_ptr<Entry> entry = slot;

  if (entry->scanning) {
    if (!entry->ready) {
      std::shared_ptr<Measurement> running = entry->scanning;
      scanned_.wait(lock, [&] { return running->done; });
    }
    return {entry->size, entry->status, false};
  }
  if (!entry->ready || (entry->dirty && now_() - entry->checkedAt >= kRemeasureAfter)) {
    return measure(lock, key, entry);
  }
  return {entry->size, entry->status, false};
}

// Runs the measurement outside the lock and stores it in entry, which may have been
// forgotten meanwhile. A failed measurement keeps an earlier good value and leaves the entry
// dirty, so that it is tried again after the pause.
StorageSize storageSizeCache::measure(std::unique_lock<std::mutex>& lock, const std::string& folder,
                                      const std::shared_ptr<Entry>& entry) {
  auto running = std::make_shared<Measurement>();
  entry->scanning = running;
  entry->dirty = false;
  ScanFn scan = scan_;
  lock.unlock();

  auto finish = [&](FolderSize r) {
    const bool ok = r.ok();
    if (ok || !entry->ready) {
      entry->size = r.bytes;
      entry->status = std::move(r.status);
    }
    if (!ok) entry->dirty = true;
    entry->checkedAt = now_();
    entry->ready = true;
    running->done = true;
    entry->scanning.reset();
    scanned_.notify_all();
  };

  FolderSize result;
  try {
    diag::ActivityScope activity("Calculating backup size: " + base::BaseName(folder));
    result = scan(folder);
  } catch (...) {
    // Waiters must not hang on a measurement that died; the task's panic goes on upwards.
    lock.lock();
    finish(FolderSize{0, base::Fail("storage: measuring " + folder + " failed")});
    throw;
  }
  lock.lock();
  finish(std::move(result));
  return {entry->size, entry->status, true};
}

void storageSizeCache::invalidate(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(base::CleanPath(folder)); it != entries_.end()) it->second->dirty = true;
}

void storageSizeCache::forget(const std::string& folder) {
  std::lock_guard lock(mu_);
  entries_.erase(base::CleanPath(folder));
}

bool storageSizeCache::has(const std::string& folder) const {
  std::lock_guard lock(mu_);
  return entries_.contains(base::CleanPath(folder));
}

// ---- App's side

void invalidateStorageSize(storageSizeCache& cache, const std::string& basePath, const std::string& deviceId) {
  cache.invalidate(basePath);
  if (!deviceId.empty() && base::IsSafePathComponent(deviceId)) {
    cache.invalidate(base::JoinPath(basePath, deviceId));
  }
}

bool storageSizePass(const base::Context& ctx, storageSizeCache& cache, const devices::Registry& devices,
                     const StorageWatchHooks& hooks) {
  std::string basePath = hooks.basePath ? hooks.basePath() : std::string();
  if (basePath.empty()) return false;
  bool measured = false;
  for (const auto& device : devices.List()) {
    if (ctx.Done()) return false;
    // An id that is not one folder name would point the walk outside the library.
    if (!base::IsSafePathComponent(device.ID)) continue;
    std::string folder = base::JoinPath(basePath, device.ID);
    measured = cache.get(folder).measured || measured;
    if (devices.IsDropped(device.ID)) cache.forget(folder);
  }
  // Only a status snapshot for no phone creates the base folder's entry, never the watcher.
  if (cache.has(basePath) && !ctx.Done()) measured = cache.get(basePath).measured || measured;
  if (measured && hooks.refreshUI) hooks.refreshUI();
  return measured;
}

void watchStorageSizes(const base::Context& ctx, storageSizeCache& cache, const devices::Registry& devices,
                       const StorageWatchHooks& hooks) {
  constexpr std::chrono::seconds kPassEvery{60};
  storageSizePass(ctx, cache, devices, hooks);
  while (!ctx.WaitFor(kPassEvery)) storageSizePass(ctx, cache, devices, hooks);
}

}  // namespace tolvo::app::storage
