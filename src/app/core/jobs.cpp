// The job classes' methods: each takes its own lock for the length of one change or copy.
#include "app/core/jobs.h"

#include <atomic>
#include <memory>

#include "base/strings.h"
#include "diag/activity.h"

namespace tolvo::app::core {

// ---- Uploads

void UploadsInFlight::begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void UploadsInFlight::end() {
  std::lock_guard lock(mu_);
  // An end without a matching begin leaves the count at zero; a negative count would hide the next
  // upload from inProgress.
  if (count_ > 0) --count_;
}

bool UploadsInFlight::inProgress() const {
  std::lock_guard lock(mu_);
  return count_ > 0;
}

// ---- Operations that defer a self-update

std::function<void()> UpdateBusyOps::begin(std::string reason) {
  reason = base::TrimSpace(reason);
  // An empty reason must not become a key: reason() returns the empty string to say that nothing
  // is running.
  if (reason.empty()) reason = "operation in progress";
  diag::ActivityHandle activity;
  {
    std::lock_guard lock(mu_);
    activity = diag::beginActivity(reason);
    // Operations with the same reason share one entry: two begins make it 2, the first release
    // brings it to 1, and the second erases it.
    ++ops_[reason];
  }
  // Copies of the returned function share this flag, so the operation is released once however
  // many copies are called. The function also holds a plain pointer to this object and must not be
  // called after the object is gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, reason = std::move(reason), activity, released] {
    // The exchange returns the old value, so of several racing calls exactly one sees false and
    // goes on.
    if (released->exchange(true)) return;
    activity();
    release(reason);
  };
}

void UpdateBusyOps::release(const std::string& reason) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(reason);
  if (it == ops_.end()) return;
  if (it->second <= 1) {
    ops_.erase(it);
  } else {
    --it->second;
  }
}

std::string UpdateBusyOps::reason() const {
  std::lock_guard lock(mu_);
  // With several operations running, the first in the map's order is named, not the one that began
  // first.
  for (const auto& [reason, count] : ops_) {
    if (count > 0) return reason;
  }
  return "";
}

// ---- The library move

void LibraryMove::begin(int64_t total) {
  std::lock_guard lock(mu_);
  // Replaces the whole state, so the count and error of an earlier move do not show in the new
  // one.
  state_ = MoveState{0, total, true, ""};
}

void LibraryMove::setDone(int64_t done) {
  std::lock_guard lock(mu_);
  state_.done = done;
}

void LibraryMove::end(std::string error) {
  std::lock_guard lock(mu_);
  // The counts stay as they were, so a snapshot taken after the move still tells how far it came.
  state_.running = false;
  state_.error = std::move(error);
}

MoveState LibraryMove::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool LibraryMove::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

void LibraryMove::setStateForTest(MoveState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// ---- Face indexing

bool FaceIndexRun::claim(const std::string& deviceId, const std::string& albumName) {
  std::lock_guard lock(mu_);
  // The test and the assignment share one lock, so of two racing claims only one returns true. A
  // refused claim leaves the running job's state untouched.
  if (state_.running) return false;
  state_ = FaceIndexState{0, 0, true, false, deviceId, albumName, "indexing"};
  return true;
}

// Ends the claim but keeps the counts, device and album for later snapshots. The stop request is
// cleared with it.
void FaceIndexRun::release() {
  std::lock_guard lock(mu_);
  state_.running = false;
  state_.stopRequested = false;
  state_.phase.clear();
}

std::string FaceIndexRun::setCounts(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  state_.done = done;
  state_.total = total;
  // Returns the phase that was current when the counts were stored, so a caller can report both
  // without a second lock in which the phase could change. setPhase does the same the other way
  // round.
  return state_.phase;
}

std::pair<int64_t, int64_t> FaceIndexRun::setPhase(const std::string& phase) {
  std::lock_guard lock(mu_);
  state_.phase = phase;
  return {state_.done, state_.total};
}

bool FaceIndexRun::stopRequested() const {
  std::lock_guard lock(mu_);
  return state_.stopRequested;
}

void FaceIndexRun::requestStop() {
  std::lock_guard lock(mu_);
  // Only raises a flag: the running job has to poll stopRequested and finish by itself. A request
  // made while idle is wiped by the next claim.
  state_.stopRequested = true;
}

bool FaceIndexRun::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

std::optional<std::string> FaceIndexRun::runningPhase() const {
  std::lock_guard lock(mu_);
  // nullopt means that no run is active, which differs from a run whose phase text is empty.
  if (!state_.running) return std::nullopt;
  return state_.phase;
}

FaceIndexState FaceIndexRun::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void FaceIndexRun::setStateForTest(FaceIndexState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// ---- The global-person rebuild

seams::GlobalFacesRebuildProgress GlobalFacesRebuild::progress() const {
  std::lock_guard lock(mu_);
  const GlobalFacesRebuildState& s = state_;
  seams::GlobalFacesRebuildProgress p;
  p.done = s.done;
  p.total = s.total;
  p.failed = s.failed;
  p.running = s.running;
  p.stopRequested = s.stopRequested;
  p.deviceId = s.deviceId;
  p.current = s.current;
  p.error = s.error;
  p.canceled = s.canceled;
  if (!s.startedAt) return p;  // before any rebuild: elapsed 0, eta -1
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *s.startedAt).count();
  p.elapsedSeconds = static_cast<int64_t>(elapsed);
  if (!s.running) {
    p.etaSeconds = 0;
  } else if (s.done > 0 && s.done < s.total) {
    p.etaSeconds = static_cast<int64_t>(elapsed / static_cast<double>(s.done) * static_cast<double>(s.total - s.done));
  }
  return p;
}

bool GlobalFacesRebuild::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

GlobalFacesRebuildState GlobalFacesRebuild::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void GlobalFacesRebuild::setStateForTest(GlobalFacesRebuildState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// ---- The album Drive sync

DriveFolderSyncProgress DriveFolderSync::progress() const {
  std::lock_guard lock(mu_);
  return state_.progress;
}

bool DriveFolderSync::running() const {
  std::lock_guard lock(mu_);
  return state_.progress.running;
}

DriveFolderSyncState DriveFolderSync::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DriveFolderSync::setStateForTest(DriveFolderSyncState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

bool DriveFolderSync::begin(const std::string& deviceId, const std::string& folder) {
  std::lock_guard lock(mu_);
  if (state_.progress.running) return false;
  // Only the progress part is replaced; the completed marks beside it outlast each run. Fields not
  // named here return to their defaults, which drops the previous run's counts.
  state_.progress = DriveFolderSyncProgress{.running = true, .deviceId = deviceId, .folder = folder};
  return true;
}

// Starts the progress afresh like begin, but without asking whether a sync is running: it
// overwrites the progress of a run in flight and cannot serve as a claim.
void DriveFolderSync::reset(const std::string& deviceId, const std::string& folder) {
  std::lock_guard lock(mu_);
  state_.progress = DriveFolderSyncProgress{.running = true, .deviceId = deviceId, .folder = folder};
}

void DriveFolderSync::setCounts(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  state_.progress.done = done;
  state_.progress.total = total;
}

void DriveFolderSync::requestStop() {
  std::lock_guard lock(mu_);
  state_.progress.stopRequested = true;
}

bool DriveFolderSync::stopRequested() const {
  std::lock_guard lock(mu_);
  return state_.progress.stopRequested;
}

bool DriveFolderSync::clear() {
  std::lock_guard lock(mu_);
  // Read before the reset wipes it. Reading and clearing under one lock means a stop requested
  // just before the end is still reported to the caller.
  const bool stopped = state_.progress.stopRequested;
  state_.progress = DriveFolderSyncProgress{};
  return stopped;
}

void DriveFolderSync::markCompleted(const std::string& deviceId, const std::string& folder) {
  std::lock_guard lock(mu_);
  state_.completed[deviceId][folder] = true;
}

bool DriveFolderSync::completed(const std::string& deviceId, const std::string& folder) const {
  std::lock_guard lock(mu_);
  // Looked up with find, as indexing would add an empty entry for each phone or folder merely
  // asked about.
  auto dev = state_.completed.find(deviceId);
  if (dev == state_.completed.end()) return false;
  auto it = dev->second.find(folder);
  return it != dev->second.end() && it->second;
}

// ---- The Camera Roll thumbnail sync

std::string DriveThumbnailSync::deviceId() const {
  std::lock_guard lock(mu_);
  return deviceId_;
}

void DriveThumbnailSync::setDeviceForTest(std::string deviceId) {
  std::lock_guard lock(mu_);
  deviceId_ = std::move(deviceId);
}

bool DriveThumbnailSync::claim(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  // Refuses only the phone that already holds the sync; another phone's claim takes the place
  // over. An empty id means no holder, so claiming with an empty id while idle returns false.
  if (deviceId_ == deviceId) return false;
  deviceId_ = deviceId;
  return true;
}

void DriveThumbnailSync::release(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  // Clears only the caller's own claim. If phone A claimed and phone B then took over, A's late
  // release changes nothing and B stays the holder.
  if (deviceId_ == deviceId) deviceId_.clear();
}

// ---- The folder scan

bool AlbumScan::begin(const std::string& deviceId, const std::string& rootPath) {
  std::lock_guard lock(mu_);
  if (state_.running) return false;
  // The named fields are set and the rest fall back to their defaults, so counts from an earlier
  // scan do not carry over.
  state_ = AlbumScanState{.running = true, .deviceId = deviceId, .rootPath = rootPath};
  return true;
}

void AlbumScan::requestStop() {
  std::lock_guard lock(mu_);
  state_.stopRequested = true;
}

bool AlbumScan::stopRequested() const {
  std::lock_guard lock(mu_);
  return state_.stopRequested;
}

void AlbumScan::setCounts(int64_t done, int64_t total, int64_t found) {
  std::lock_guard lock(mu_);
  state_.done = done;
  state_.total = total;
  state_.foundCount = found;
}

// The counts, device and root path remain readable through snapshot until the next begin.
void AlbumScan::end() {
  std::lock_guard lock(mu_);
  state_.running = false;
  state_.stopRequested = false;
}

AlbumScanState AlbumScan::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool AlbumScan::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

void AlbumScan::setStateForTest(AlbumScanState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// ---- The album deletion

void AlbumDelete::set(DeleteState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

DeleteState AlbumDelete::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool AlbumDelete::running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

void AlbumDelete::setStateForTest(DeleteState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

}  // namespace tolvo::app::core
