// App: the one application object of the child process. It binds the embedded web UI to
// the rest of the program (through the bound-operation registry of bindings.h), talks back
// with UI events, and keeps the state of every long job, each group under its own mutex, so
// that the status snapshot and the busy check can copy them one after the other. The
// re-sync's group is the run control's ResyncState; App is the run's ResyncHost.
//
// Built once by NewApp and never torn down. Every public method may be called from any
// thread (UI calls, HTTP handlers and background tasks call in concurrently). No method
// holds two of App's locks at once, except that a job may send an event with its own job
// lock held (the event sender takes only its queue's lock and never blocks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/events.h"
#include "app/core/shell_context.h"
#include "app/core/status.h"
#include "app/media/resync_control.h"
#include "app/seams/persons.h"
#include "app/storage/storage_cache.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "folderctx/folderctx.h"

namespace tolvo::app::core {

// The program's version, as the snapshot, the back-office and the update check name it.
inline constexpr std::string_view DesktopVersion = "1.8.22";

// One job's state group under the job's own mutex. With runs a function on the locked state
// (a job may send its progress event from inside, as the re-sync does); Copy takes a copy.
template <typename T>
class Guarded {
 public:
  // Runs fn(state) with the mutex held and returns what fn returns.
  template <typename F>
  decltype(auto) With(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(state_);
  }
  template <typename F>
  decltype(auto) With(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(static_cast<const T&>(state_));
  }
  // A copy of the state taken under the mutex.
  T Copy() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  T state_{};
};

// Uploads being received (`uploadMu`, `uploadsInFlight`); never below 0.
struct UploadState {
  int64_t inFlight = 0;
};

// Registered operations that defer a self-update (`updateBusyMu`, `updateBusyOps`): reason
// text to count; an entry exists only while its count is at least 1.
struct UpdateBusyState {
  std::map<std::string, int64_t> ops;
};

// The library move (`moveMu`).
struct MoveState {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  std::string error;  // the last move's error, "" when none
};

// The face-index run (`faceIndexMu`); the re-sync's face phase uses it too.
struct FaceIndexState {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string folder;
  std::string phase;
};

// The device-wide global-person rebuild (`globalFacesRebuildMu`).
struct GlobalFacesRebuildState {
  int64_t done = 0;
  int64_t total = 0;
  int64_t failed = 0;
  bool running = false;
  bool stopRequested = false;
  bool canceled = false;
  std::string deviceId;
  std::string current;
  std::string error;
  std::optional<std::chrono::steady_clock::time_point> startedAt;  // none before the first rebuild
};

// The album Drive sync (`driveFolderSyncMu`); `completed` is Drive sync's own record of the
// albums fully synced during this run of the program (device id -> album -> flag).
struct DriveFolderSyncState {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string folder;
  std::map<std::string, std::map<std::string, bool>> completed;
};

// The Camera Roll thumbnail sync to Drive: the device id of the running sync, "" when none.
struct DriveThumbnailSyncState {
  std::string deviceId;
};

// The folder scan that proposes albums (`albumScanMu`).
struct AlbumScanState {
  bool running = false;
  bool stopRequested = false;
  std::string deviceId;
  std::string rootPath;
  int64_t done = 0;
  int64_t total = 0;
  int64_t foundCount = 0;
};

// The album cascade deletion (`deleteMu`).
struct DeleteState {
  bool running = false;
  std::string deviceId;
  std::string folder;
  int64_t done = 0;
  int64_t total = 0;
};

// The live record of one phone (`deviceStatus` under `mu`). A record made by a first write
// has every field empty or zero unless the writer says otherwise; records are never removed.
struct DeviceStatus {
  std::string Status;                                      // the connection status text the UI shows
  std::string LastFile;                                    // the phone's name of the last file received
  std::string LastFileSaved;                               // its stored name when it has a thumbnail to show
  int64_t FilesCount = 0;                                  // files received in this run
  int64_t TotalCount = 0;                                  // the phone's media total as it last reported it
  int64_t BackedUpCount = 0;                               // the phone's backed-up count as it last reported it
  std::chrono::system_clock::time_point LastClientSeen{};  // zero when never
  std::string ClientDeviceName;                            // the phone's model name
  std::string LinkKind;                                    // "lan", "p2p" or "relay"
};

// A phone's Drive link and Camera Roll thumbnail-sync progress (`driveByDevice` under `driveMu`).
struct deviceDriveState {
  std::string folderLink;  // web link of the phone's Drive folder
  int64_t syncDone = 0;
  int64_t syncTotal = 0;
};

// What GetLogFileInfo and GetConfigFileInfo answer.
struct LogFileInfo {
  std::string dir;       // the configuration folder, "" when there is none
  std::string fileName;  // "tolvo.log" or "base_path.json"
  std::string path;      // dir and fileName joined, "" without a configuration folder
};
// Keys "dir", "fileName", "path".
base::OrderedJson ToJSON(const LogFileInfo& info);

// The bodies of start-up tasks whose owners live outside App (the tray, the model warm-up,
// the two update polls). A missing body means that task is not started.
struct StartupHooks {
  std::function<void()> tray;                  // task "tray.systray"
  std::function<void()> warmModelsOnStartup;   // task "startup.warmModels"
  std::function<void()> pollForUpdates;        // task "version.poll"
  std::function<void()> pollForPendingUpdate;  // task "update.poll"
};

// What App uses from its surroundings; empty members take the product's own.
struct AppOptions {
  // Starts a named background task (crashlog::StartTask).
  std::function<void(std::string name, std::function<void()> fn)> startTask;
  // The tools folder `bin` of the configuration folder, created when missing (BinDir of
  // App's tools).
  std::function<base::Result<std::string>()> binDir;
};

// Half the logical processors, at least 1 and at most 10.
int recommendedThumbnailParallelism(int cpus);

class App : public media::ResyncHost {
 public:
  // Use NewApp, which also loads the saved state. settings, devices and tools must outlive App.
  App(std::string basePath, std::string configDir, config::Settings& settings, devices::Registry& devices,
      const ffmpeg::Tools& tools, std::shared_ptr<folderctx::Manager> folderMgr,
      std::shared_ptr<devicectx::Manager> deviceMgr, AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() override;

  // ---- Construction and hooks

  // Sets the bodies of the start-up tasks owned outside App; call before `startup`.
  void SetStartupHooks(StartupHooks hooks);
  // The window shell's start-up hook: attaches the shell context, then starts the tray, the
  // library checks and the start-up tasks in their fixed order. Long steps run as tasks.
  void startup(std::shared_ptr<ShellContext> ctx);
  // The shell's single-instance callback: logs, then un-minimises and shows the window.
  void OnSecondInstanceLaunch();
  // Sends "refreshUI" (dropped before `startup`).
  void EmitUIRefresh();

  // The event sender every part of the program sends its UI events through.
  EventSender& events() { return events_; }
  // The shell context, or null before `startup`.
  std::shared_ptr<ShellContext> shellContext() const { return events_.Context(); }

  // ---- Status and devices

  // Every registered phone in registry order.
  std::vector<devices::Device> GetDevices() const;
  // Notes that the local server listens now (the snapshot's uptime counts from here).
  void RecordServerStart();
  // Stores the phone's model name, creating its live record as "Not Connected" when missing.
  void SetClientDevice(const std::string& deviceId, const std::string& name);
  // Stores "lan", "p2p" or "relay" (trimmed, any case); other kinds and an empty id do nothing.
  void SetClientLinkKind(const std::string& deviceId, const std::string& kind);
  // The status snapshot of one phone ("" for the library as a whole); never fails.
  base::Json GetStatus(const std::string& deviceId);

  // ---- Base folder

  // The library's base folder.
  std::string GetBasePath() const;
  // Saves the base folder in the settings, then switches App, the size cache and the device
  // context manager to it. A failed save is returned and nothing changes, settings included.
  base::Status SetBasePath(const std::string& path);
  // The absolute form of the base folder joined with sub (the base folder for an empty sub).
  std::string GetSavePath(const std::string& sub) const;

  // ---- Settings pass-through (the settings store defaults and clamps)

  int GetThumbnailParallelism() const;
  base::Status SetThumbnailParallelism(int n);
  double GetSearchMinScore() const;
  base::Status SetSearchMinScore(double score);
  bool GetWarmModelsOnStartup() const;
  base::Status SetWarmModelsOnStartup(bool on);
  int GetGlobalFacesPageLimit() const;
  base::Status SetGlobalFacesPageLimit(int n);
  int GetGlobalFacesMinCount() const;
  base::Status SetGlobalFacesMinCount(int n);
  // recommendedThumbnailParallelism for this machine.
  int GetRecommendedThumbnailParallelism() const;

  // ---- Files and diagnostics

  // "tolvo.log" in the configuration folder.
  LogFileInfo GetLogFileInfo() const;
  // "base_path.json" in the configuration folder.
  LogFileInfo GetConfigFileInfo() const;
  // Opens the configuration folder in the file manager; "log directory unknown" without one.
  base::Status OpenLogsDir() const;
  // The same; "config directory unknown" without one.
  base::Status OpenConfigDir() const;
  // The activity line: running activities, the upload face queue and the busy reason.
  std::string GetActivityStatus() const;
  // A 15-second CPU profile in the configuration folder's `diagnostics`; its path.
  base::Result<std::string> CaptureCPUProfile() const;

  // ---- Re-sync run control (resync_control.h over this App's re-sync state)

  // Re-syncs the album in the background; a run under way makes it a silent no-op. Fails
  // only when the album cannot be had.
  base::Status ResyncFolder(const std::string& deviceId, const std::string& albumName);
  // A full re-sync in the caller's thread; all zero when the album cannot be had.
  media::ResyncResult ResyncFolderBlocking(const std::string& deviceId, const std::string& albumName);
  // The same, catalogue only (no AI phases, no orphan-preview clean-up).
  media::ResyncResult ResyncFolderCatalogBlocking(const std::string& deviceId, const std::string& albumName);
  // Starts run in the task "resync.runner" unless a run is under way. An empty run ends at
  // once as a failed run does (logged, all-zero counters).
  void StartResync(const std::string& deviceId, const std::string& albumName, media::ResyncRunFn run);
  // Asks every re-sync under way to stop; an idle request stays until the next start.
  void StopResync();
  // Done, total, running, device and album of the current or last run.
  media::ResyncProgress GetResyncProgress() const;

  // ---- Busy tracking (what defers a self-update)

  // The upload route brackets every received file with these; endUpload never goes below 0.
  void beginUpload();
  void endUpload();
  bool isUploadInProgress() const;
  // Registers a busy operation (trimmed reason, "operation in progress" when blank) with an
  // activity of that label; returns its release, to be called once (later calls do nothing).
  std::function<void()> beginUpdateBusy(std::string reason);
  // The reason of some registered busy operation, "" when none.
  std::string updateBusyOperationReason() const;
  // Whether a Camera Roll thumbnail sync to Drive is running.
  bool driveThumbnailSyncInProgress() const;
  // The first busy reason in the fixed order, "" when nothing is busy.
  std::string updateBusyReason() const;

  // ---- Job state groups, each under its own mutex

  // The re-sync's fields, under their own resyncMu (see resync_control.h).
  media::ResyncState& resync() { return resync_; }
  Guarded<UploadState>& uploads() { return upload_; }
  Guarded<UpdateBusyState>& updateBusy() { return updateBusy_; }
  Guarded<MoveState>& move() { return move_; }
  Guarded<FaceIndexState>& faceIndex() { return faceIndex_; }
  Guarded<GlobalFacesRebuildState>& globalFacesRebuild() { return globalFacesRebuild_; }
  Guarded<DriveFolderSyncState>& driveFolderSync() { return driveFolderSync_; }
  Guarded<DriveThumbnailSyncState>& driveThumbnailSync() { return driveThumbnailSync_; }
  Guarded<AlbumScanState>& albumScan() { return albumScan_; }
  Guarded<DeleteState>& deletion() { return delete_; }

  // The rebuild's progress record, computed under its mutex (elapsed and remaining time).
  seams::GlobalFacesRebuildProgress globalFacesRebuildProgress() const;

  // ---- Live phone records (`mu`) and Drive states (`driveMu`)

  // Runs fn(record, created) on the phone's record under the write side of `mu`, making
  // the record first when missing. fn must not call back into App's device records.
  template <typename F>
  decltype(auto) updateDeviceStatus(const std::string& deviceId, F&& fn) {
    std::unique_lock lock(mu_);
    auto [it, created] = deviceStatus_.try_emplace(deviceId);
    return std::forward<F>(fn)(it->second, created);
  }
  // A copy of the phone's record, or nullopt when it has none.
  std::optional<DeviceStatus> deviceStatusOf(const std::string& deviceId) const;

  // Runs fn(state) on the phone's Drive state under the write side of `driveMu`, making it
  // when missing.
  template <typename F>
  decltype(auto) updateDriveState(const std::string& deviceId, F&& fn) {
    std::unique_lock lock(driveMu_);
    return std::forward<F>(fn)(driveByDevice_[deviceId]);
  }
  // A copy of the phone's Drive state, or nullopt when it has none.
  std::optional<deviceDriveState> driveStateOf(const std::string& deviceId) const;
  // Forgets the phone's Drive state (after a disconnect).
  void forgetDriveState(const std::string& deviceId);
  // Drops the snapshot's stored Drive link state of the phone (after a sign-in or sign-out).
  void driveLinkChanged(const std::string& deviceId);

  // ---- Shared parts

  const std::string& configDir() const { return configDir_; }
  // The settings store App was made with.
  config::Settings& settings() const override { return settings_; }
  // The device registry App was made with.
  devices::Registry& deviceRegistry() const { return devices_; }
  // The FFmpeg set-up App was made with.
  const ffmpeg::Tools& tools() const override { return tools_; }
  // The device context manager; null when it could not be made.
  const std::shared_ptr<devicectx::Manager>& deviceMgr() const { return deviceMgr_; }
  const std::shared_ptr<folderctx::Manager>& folderMgr() const { return folderMgr_; }
  storage::storageSizeCache& storageSizes() { return *storageSizes_; }
  // Marks the base folder and, for a non-empty id, the phone's folder dirty in the size cache.
  void invalidateStorageSize(const std::string& deviceId) override;

  // ---- What a re-sync run needs of App (ResyncHost)

  // The device context manager, or null.
  devicectx::Manager* deviceManager() override { return deviceMgr_.get(); }
  // The shell context is set and the phone's Drive link state is not "Not Connected".
  bool driveConnected(const std::string& deviceId) override;
  // Sends the named event with a map payload; a name outside the event table is dropped.
  void emit(std::string_view event, const base::Json& payload) override;
  // Sends "refreshUI".
  void emitRefreshUI() override { EmitUIRefresh(); }
  // The face phase's hold on the face-index state: claimed only while no run is active.
  bool claimFaceIndex(const std::string& deviceId, const std::string& albumName) override;
  void releaseFaceIndex() override;
  std::string setFaceIndexCounts(int64_t done, int64_t total) override;
  std::pair<int64_t, int64_t> setFaceIndexPhase(const std::string& phase) override;
  bool faceIndexStopRequested() override;

 private:
  // Steps of `startup` that leave the UI thread.
  void repairLibraryOnStartup();
  void startDriveWatchersOnStartup(const base::Context& lifetime);
  void startClipExtract();
  void startFaceModel();
  void startTask(std::string name, std::function<void()> fn);

  const std::string configDir_;
  config::Settings& settings_;
  devices::Registry& devices_;
  const ffmpeg::Tools& tools_;
  const std::shared_ptr<folderctx::Manager> folderMgr_;
  const std::shared_ptr<devicectx::Manager> deviceMgr_;
  const AppOptions options_;
  EventSender events_;

  mutable std::shared_mutex basePathMu_;  // basePath_
  std::string basePath_;
  std::mutex setBasePathMu_;  // one SetBasePath at a time, so the settings and App agree

  mutable std::shared_mutex mu_;  // deviceStatus_ and serverStartedAt_
  std::map<std::string, DeviceStatus> deviceStatus_;
  std::optional<std::chrono::steady_clock::time_point> serverStartedAt_;

  mutable std::shared_mutex driveMu_;  // driveByDevice_
  std::map<std::string, deviceDriveState> driveByDevice_;

  std::unique_ptr<storage::storageSizeCache> storageSizes_;
  std::shared_ptr<DriveLinkCache> driveLinks_;

  std::mutex hooksMu_;
  StartupHooks hooks_;

  mutable media::ResyncState resync_;  // read by the const busy check
  Guarded<UploadState> upload_;
  Guarded<UpdateBusyState> updateBusy_;
  Guarded<MoveState> move_;
  Guarded<FaceIndexState> faceIndex_;
  Guarded<GlobalFacesRebuildState> globalFacesRebuild_;
  Guarded<DriveFolderSyncState> driveFolderSync_;
  Guarded<DriveThumbnailSyncState> driveThumbnailSync_;
  Guarded<AlbumScanState> albumScan_;
  Guarded<DeleteState> delete_;
};

// Builds App with the base folder, the configuration folder, the settings store, the device
// registry, the FFmpeg set-up and both context managers (either may be null), then loads the
// album deletions still to retry. Never fails.
std::unique_ptr<App> NewApp(std::string basePath, std::string configDir, config::Settings& settings,
                            devices::Registry& devices, const ffmpeg::Tools& tools,
                            std::shared_ptr<folderctx::Manager> folderMgr,
                            std::shared_ptr<devicectx::Manager> deviceMgr, AppOptions options = {});

}  // namespace tolvo::app::core
