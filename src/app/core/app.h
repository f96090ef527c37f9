// App: the one application object of the child process. It binds the embedded web UI to
// the rest of the program (through the bound-operation registry of bindings.h), talks back
// with UI events, and is composed of the components that the rest of the program works with:
//
//   - the base folder, under App's own reader-writer lock (SetBasePath runs one at a time);
//   - the phones' live records and Drive states (device_records.h), each with its own lock;
//   - the folder-size cache and the Drive link states of the snapshot, each with its own lock;
//   - one object per long job (media::ResyncRun and the classes of jobs.h), each owning its
//     state and lock. App is the re-sync runs' ResyncHost.
//
// App implements the narrow views of views.h, which the route groups and the status book
// take instead of App itself, and forwards the bound operations to its components.
//
// Built once by NewApp and never torn down. Every public method may be called from any
// thread (UI calls, HTTP handlers and background tasks call in concurrently). App is also
// album management's AlbumHost. Lock rules:
// no method holds two of these locks at once; the only calls made under one are a job
// sending its own progress event and a busy registration noting its activity, each of which
// takes a lock that is always taken last and never waits (see jobs.h). SetBasePath's
// serialising lock is held around the settings save and the switch, which take the base
// folder's lock and the size cache's one after the other; it is never taken inside another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/albums/management.h"
#include "app/core/device_records.h"
#include "app/core/events.h"
#include "app/core/jobs.h"
#include "app/core/shell_context.h"
#include "app/core/status.h"
#include "app/core/views.h"
#include "app/media/resync_control.h"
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

class App : public media::ResyncHost,
            public LibraryPaths,
            public UINotifier,
            public FolderSizes,
            public StatusSource,
            public ResyncControl,
            public albums::AlbumHost {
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

  // ---- UI events (UINotifier)

  // Sends "refreshUI" (dropped before `startup`).
  void EmitUIRefresh() override;
  // Sends the event with a flat map payload (dropped before `startup`).
  void Notify(UIEvent event, const base::Json& payload) override;
  // The event sender every part of the program sends its UI events through.
  EventSender& events() { return events_; }
  // The shell context, or null before `startup`.
  std::shared_ptr<ShellContext> shellContext() const { return events_.Context(); }

  // ---- Status and devices (StatusSource; the records live in deviceRecords())

  std::vector<devices::Device> GetDevices() const override;
  base::Json GetStatus(const std::string& deviceId) override;
  // Bound operations over the live records (see DeviceRecords).
  void RecordServerStart();
  void SetClientDevice(const std::string& deviceId, const std::string& name);
  void SetClientLinkKind(const std::string& deviceId, const std::string& kind);

  // ---- Base folder (LibraryPaths)

  std::string GetBasePath() const override;
  // Saves the base folder in the settings, then switches App, the size cache and the device
  // context manager to it. A failed save is returned and nothing changes, settings included.
  base::Status SetBasePath(const std::string& path);
  std::string GetSavePath(const std::string& sub) const override;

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

  // ---- Re-sync run control (resync_control.h over resync(), with this App as host)

  base::Status ResyncFolder(const std::string& deviceId, const std::string& albumName) override;
  // A full re-sync in the caller's thread; all zero when the album cannot be had.
  media::ResyncResult ResyncFolderBlocking(const std::string& deviceId, const std::string& albumName);
  // The same, catalogue only (no AI phases, no orphan-preview clean-up).
  media::ResyncResult ResyncFolderCatalogBlocking(const std::string& deviceId, const std::string& albumName);
  // Starts run in the task "resync.runner" unless a run is under way. An empty run ends at
  // once as a failed run does (logged, all-zero counters).
  void StartResync(const std::string& deviceId, const std::string& albumName, media::ResyncRunFn run);
  void StopResync() override;
  // Done, total, running, device and album of the current or last run.
  media::ResyncProgress GetResyncProgress() const;

  // ---- Busy check (what defers a self-update)

  // The first busy reason in the fixed order, "" when nothing is busy. Asks the jobs one
  // after the other, each under its own lock.
  std::string updateBusyReason() const;
  // Registers a busy text (UpdateBusyOps::begin); returns its release.
  std::function<void()> beginUpdateBusy(std::string text) override { return updateBusy_.begin(std::move(text)); }

  // ---- What album management needs of App (AlbumHost)

  // Starts a named background task through the task starter of the options.
  void startTask(std::string name, std::function<void()> fn) override;
  bool hasWindow() const override { return shellContext() != nullptr; }
  // Sends the named event with a record payload; a name outside the event table is dropped.
  void emitRecord(std::string_view event, const base::OrderedJson& payload) override;
  void resyncFolderBlockingWithOptions(const std::string& deviceId, const std::string& albumName,
                                       bool catalogOnly) override;
  // The folder scan's state (AlbumScan's methods).
  bool beginAlbumScan(const std::string& deviceId, const std::string& rootPath) override {
    return albumScan_.begin(deviceId, rootPath);
  }
  void requestAlbumScanStop() override { albumScan_.requestStop(); }
  bool albumScanStopRequested() const override { return albumScan_.stopRequested(); }
  void setAlbumScanCounts(int64_t done, int64_t total, int64_t found) override {
    albumScan_.setCounts(done, total, found);
  }
  void endAlbumScan() override { albumScan_.end(); }

  // ---- The components, each guarding itself

  media::ResyncRun& resync() { return resync_; }
  UploadsInFlight& uploads() { return uploads_; }
  UpdateBusyOps& updateBusy() { return updateBusy_; }
  LibraryMove& move() { return move_; }
  FaceIndexRun& faceIndex() { return faceIndex_; }
  GlobalFacesRebuild& globalFacesRebuild() { return globalFacesRebuild_; }
  DriveFolderSync& driveFolderSync() { return driveFolderSync_; }
  DriveThumbnailSync& driveThumbnailSync() { return driveThumbnailSync_; }
  AlbumScan& albumScan() { return albumScan_; }
  AlbumDelete& deletion() { return delete_; }
  DeviceRecords& deviceRecords() { return records_; }
  DriveStates& driveStates() { return driveStates_; }
  // Drops the snapshot's stored Drive link state of the phone (after a sign-in or sign-out).
  void driveLinkChanged(const std::string& deviceId);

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

  // ---- Folder sizes (FolderSizes; also the re-sync's ResyncHost call)

  void invalidateStorageSize(const std::string& deviceId) override;
  void forgetStorageSize(const std::string& folder) override;

  // ---- What a re-sync run needs of App (ResyncHost)

  // The device context manager, or null.
  devicectx::Manager* deviceManager() override { return deviceMgr_.get(); }
  // The shell context is set and the phone's Drive link state is not "Not Connected".
  bool driveConnected(const std::string& deviceId) override;
  // Sends the named event with a map payload; a name outside the event table is dropped.
  void emit(std::string_view event, const base::Json& payload) override;
  // Sends "refreshUI".
  void emitRefreshUI() override { EmitUIRefresh(); }
  // The face phase's hold on the face-index run (FaceIndexRun's claim, release, ...).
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

  DeviceRecords records_;
  DriveStates driveStates_;
  std::unique_ptr<storage::storageSizeCache> storageSizes_;
  std::shared_ptr<DriveLinkCache> driveLinks_;

  std::mutex hooksMu_;  // hooks_
  StartupHooks hooks_;

  media::ResyncRun resync_;
  UploadsInFlight uploads_;
  UpdateBusyOps updateBusy_;
  LibraryMove move_;
  FaceIndexRun faceIndex_;
  GlobalFacesRebuild globalFacesRebuild_;
  DriveFolderSync driveFolderSync_;
  DriveThumbnailSync driveThumbnailSync_;
  AlbumScan albumScan_;
  AlbumDelete delete_;
};

// Builds App with the base folder, the configuration folder, the settings store, the device
// registry, the FFmpeg set-up and both context managers (either may be null), then loads the
// album deletions still to retry. Never fails.
std::unique_ptr<App> NewApp(std::string basePath, std::string configDir, config::Settings& settings,
                            devices::Registry& devices, const ffmpeg::Tools& tools,
                            std::shared_ptr<folderctx::Manager> folderMgr,
                            std::shared_ptr<devicectx::Manager> deviceMgr, AppOptions options = {});

}  // namespace tolvo::app::core
