/*
 * Builds the application object and forwards its operations to the components it owns: settings
 * store, size cache, event sender, live records and job objects. Most methods are a single call,
 * so the state and its locking sit in the component. The base folder is the exception: it lives
 * here under its own lock, and switching it must keep the settings, the size cache and the device
 * context manager in step. Re-sync calls go out with this object as host and come back through the
 * methods at the end. Work on albums, faces and Drive is reached through the seams.
 */
#include "app/core/app.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/core/internal.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "diag/activity.h"
#include "diag/cpuprofile.h"
#include "ffmpeg/ffmpeg.h"
#include "platform/platform.h"

namespace tolvo::app::core {

namespace internal {

// An absolute path is only cleaned; anything else, an empty string included, is joined to the
// working directory. With working directory "/home/u", "lib/p1" becomes "/home/u/lib/p1".
std::optional<std::string> absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[PATH_MAX];
  // getcwd fails when, for example, the working directory has been removed or its path does not
  // fit the buffer; the caller then chooses its own fallback.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return base::JoinPath(buf, p);
}

}  // namespace internal

namespace {

constexpr const char* kLogFileName = "tolvo.log";

// Fills only the members left empty, so a caller can replace one and keep the other. Afterwards
// both are callable, which is why startTask below calls its member without a check.
AppOptions withDefaults(AppOptions o, const ffmpeg::Tools& tools) {
  if (!o.startTask)
    o.startTask = [](std::string name, std::function<void()> fn) {
      crashlog::StartTask(std::move(name), std::move(fn));
    };
  // The lambda keeps a reference to tools, not a copy, so it relies on tools outliving App.
  if (!o.binDir) o.binDir = [&tools] { return tools.BinDir(); };
  return o;
}

LogFileInfo fileInfo(const std::string& dir, const std::string& name) {
  LogFileInfo info{dir, name, ""};
  // Joined only when there is a folder; otherwise the path would be the bare file name, which
  // reads as a file in the working directory.
  if (!dir.empty()) info.path = base::JoinPath(dir, name);
  return info;
}

}  // namespace

// The path is written even when empty, so the object has the same three keys with or without a
// configuration folder.
base::OrderedJson ToJSON(const LogFileInfo& info) {
  base::OrderedJson j = base::OrderedJson::object();
  j["dir"] = info.dir;
  j["fileName"] = info.fileName;
  j["path"] = info.path;
  return j;
}

// By the rule stated in app.h, 1 processor gives 1, 8 give 4 and 32 give 10.
int recommendedThumbnailParallelism(int cpus) { return config::DefaultThumbnailParallelism(cpus); }

// Members are initialised in the order app.h declares them, not in the order of this list.
// driveLinks_ reads options_.startTask, so options_ must stay declared before it.
App::App(std::string basePath, std::string configDir, config::Settings& settings, devices::Registry& devices,
         const ffmpeg::Tools& tools, std::shared_ptr<folderctx::Manager> folderMgr,
         std::shared_ptr<devicectx::Manager> deviceMgr, AppOptions options)
    : configDir_(std::move(configDir)),
      settings_(settings),
      devices_(devices),
      tools_(tools),
      folderMgr_(std::move(folderMgr)),
      deviceMgr_(std::move(deviceMgr)),
      options_(withDefaults(std::move(options), tools)),
      basePath_(std::move(basePath)),
      storageSizes_(std::make_unique<storage::storageSizeCache>()),
      driveLinks_(std::make_shared<DriveLinkCache>(options_.startTask)) {}

App::~App() = default;

std::unique_ptr<App> NewApp(std::string basePath, std::string configDir, config::Settings& settings,
                            devices::Registry& devices, const ffmpeg::Tools& tools,
                            std::shared_ptr<folderctx::Manager> folderMgr,
                            std::shared_ptr<devicectx::Manager> deviceMgr, AppOptions options) {
  auto app = std::make_unique<App>(std::move(basePath), std::move(configDir), settings, devices, tools,
                                   std::move(folderMgr), std::move(deviceMgr), std::move(options));
  // Goes through the album seam, which must therefore be usable before NewApp is called.
  seams::albums()->loadDeleteTombstones();
  return app;
}

std::vector<std::string> App::knownDeviceIds() const {
  std::vector<std::string> ids;
  for (const auto& d : devices_.List()) ids.push_back(d.ID);
  return ids;
}

void App::startTask(std::string name, std::function<void()> fn) { options_.startTask(std::move(name), std::move(fn)); }

// ---- Hooks

void App::SetStartupHooks(StartupHooks hooks) {
  std::lock_guard lock(hooksMu_);
  hooks_ = std::move(hooks);
}

void App::OnSecondInstanceLaunch() {
  base::LogPrint("Tolvo Desktop: Second instance launched, focusing existing window");
  // The local shared pointer keeps the shell context alive across both calls. Before start-up it
  // is null and the launch is only logged.
  if (auto ctx = shellContext()) {
    ctx->UnminimiseWindow();
    ctx->ShowWindow();
  }
}

void App::EmitUIRefresh() { events_.Send(UIEvent::refreshUI); }

void App::Notify(UIEvent event, const base::Json& payload) { events_.Send(event, payload); }

// ---- Status and devices

std::vector<devices::Device> App::GetDevices() const { return devices_.List(); }

void App::RecordServerStart() { records_.recordServerStart(); }

void App::SetClientDevice(const std::string& deviceId, const std::string& name) {
  records_.setClientDevice(deviceId, name);
}

void App::SetClientLinkKind(const std::string& deviceId, const std::string& kind) {
  records_.setClientLinkKind(deviceId, kind);
}

void App::driveLinkChanged(const std::string& deviceId) { driveLinks_->Forget(deviceId); }

// ---- Base folder

std::string App::GetBasePath() const {
  std::shared_lock lock(basePathMu_);
  return basePath_;
}

base::Status App::SetBasePath(const std::string& path) {
  // Held to the end, so that the value read next is still the one to restore if the save fails,
  // and two switches cannot leave the settings on one folder and App on the other.
  std::lock_guard serial(setBasePathMu_);
  std::string storedBefore = settings_.GetBasePath();
  if (auto st = settings_.SetBasePath(path); !st) {
    // The store keeps a value it failed to save; put the old one back so that the
    // settings and App go on naming the same library.
    (void)settings_.SetBasePath(storedBefore);
    return st;
  }
  std::string old;
  {
    // Covers the exchange alone: readers of the base folder do not wait for the settings save, and
    // the size cache is called after this lock is released.
    std::unique_lock lock(basePathMu_);
    old = std::exchange(basePath_, path);
  }
  // The sizes measured under the old base folder must not outlive the switch: a later
  // switch back would show them as current.
  storageSizes_->forget(old);
  for (const auto& d : devices_.List()) {
    // Going from "/a" to "/b" with phone "p1" drops the sizes of "/a" and "/a/p1". An ID that is
    // not a safe path component is skipped, since joining it could name a folder outside the old
    // base.
    if (base::IsSafePathComponent(d.ID)) storageSizes_->forget(base::JoinPath(old, d.ID));
  }
  // Told last, so for a moment GetBasePath already answers the new folder while the manager still
  // has the old one.
  if (deviceMgr_) deviceMgr_->SetBasePath(path);
  return {};
}

// Falls back to the joined path as it is, possibly relative, when the working directory cannot be
// read.
std::string App::GetSavePath(const std::string& sub) const {
  std::string joined = base::JoinPath(GetBasePath(), sub);
  return internal::absPath(joined).value_or(joined);
}

void App::invalidateStorageSize(const std::string& deviceId) {
  // GetBasePath returns a copy and has released its lock before the cache is entered, so the two
  // locks are not nested.
  storage::invalidateStorageSize(*storageSizes_, GetBasePath(), deviceId);
}

void App::forgetStorageSize(const std::string& folder) { storageSizes_->forget(folder); }

// ---- Settings pass-through

int App::GetThumbnailParallelism() const { return settings_.GetThumbnailParallelism(); }
// App keeps no copy of these values; each call goes to the store.
base::Status App::SetThumbnailParallelism(int n) { return settings_.SetThumbnailParallelism(n); }
double App::GetSearchMinScore() const { return settings_.GetSearchMinScore(); }
base::Status App::SetSearchMinScore(double score) { return settings_.SetSearchMinScore(score); }
bool App::GetWarmModelsOnStartup() const { return settings_.GetWarmModelsOnStartup(); }
base::Status App::SetWarmModelsOnStartup(bool on) { return settings_.SetWarmModelsOnStartup(on); }
int App::GetGlobalFacesPageLimit() const { return settings_.GetGlobalFacesPageLimit(); }
base::Status App::SetGlobalFacesPageLimit(int n) { return settings_.SetGlobalFacesPageLimit(n); }
int App::GetGlobalFacesMinCount() const { return settings_.GetGlobalFacesMinCount(); }
base::Status App::SetGlobalFacesMinCount(int n) { return settings_.SetGlobalFacesMinCount(n); }
int App::GetRecommendedThumbnailParallelism() const { return recommendedThumbnailParallelism(platform::CPUCount()); }

// ---- Files and diagnostics

LogFileInfo App::GetLogFileInfo() const { return fileInfo(configDir_, kLogFileName); }
LogFileInfo App::GetConfigFileInfo() const { return fileInfo(configDir_, config::kSettingsFileName); }

base::Status App::OpenLogsDir() const {
  if (configDir_.empty()) return base::Fail("log directory unknown");
  return platform::OpenFolder(configDir_);
}

base::Status App::OpenConfigDir() const {
  // Opens the same folder as OpenLogsDir; only the error text differs.
  if (configDir_.empty()) return base::Fail("config directory unknown");
  return platform::OpenFolder(configDir_);
}

std::string App::GetActivityStatus() const {
  return diag::activitySummary(seams::faces()->uploadFaceQueueActivityStatus(), updateBusyReason());
}

base::Result<std::string> App::CaptureCPUProfile() const {
  // The capture ends early when the shell shuts down; before `startup` it runs its full time.
  std::optional<base::Context> shutdown;
  // The lifetime is copied into the outer optional because the capture gets a pointer to it, which
  // must stay valid after ctx has gone out of scope.
  if (auto ctx = shellContext()) shutdown = ctx->Lifetime();
  return diag::CaptureCPUProfile(configDir_, shutdown ? &*shutdown : nullptr);
}

// ---- Re-sync run control: this App is both the run's owner and its host.

base::Status App::ResyncFolder(const std::string& deviceId, const std::string& albumName) {
  // resync_ carries the run's state and this object is the host the run calls back, as in the
  // other re-sync calls below.
  return media::ResyncFolder(resync_, *this, deviceId, albumName);
}

media::ResyncResult App::ResyncFolderBlocking(const std::string& deviceId, const std::string& albumName) {
  return media::ResyncFolderBlocking(resync_, *this, deviceId, albumName);
}

media::ResyncResult App::ResyncFolderCatalogBlocking(const std::string& deviceId, const std::string& albumName) {
  return media::ResyncFolderCatalogBlocking(resync_, *this, deviceId, albumName);
}

void App::StartResync(const std::string& deviceId, const std::string& albumName, media::ResyncRunFn run) {
  media::StartResync(resync_, *this, deviceId, albumName, std::move(run));
}

void App::StopResync() { resync_.requestStop(); }

media::ResyncProgress App::GetResyncProgress() const { return resync_.progress(); }

// ---- What a re-sync run needs

bool App::driveConnected(const std::string& deviceId) {
  auto ctx = shellContext();
  // Without a shell context there is no lifetime to bind the status query to, so the phone counts
  // as not connected.
  if (!ctx) return false;
  return seams::drive()->GetStatus(ctx->Lifetime(), deviceId).SignedIn();
}

void App::emit(std::string_view event, const base::Json& payload) {
  if (auto e = EventByName(event)) events_.Send(*e, payload);
}

void App::emitRecord(std::string_view event, const base::OrderedJson& payload) {
  if (auto e = EventByName(event)) events_.Send(*e, payload);
}

// The result is dropped because the AlbumHost view returns nothing; callers that need the counters
// use ResyncFolderBlocking or ResyncFolderCatalogBlocking.
void App::resyncFolderBlockingWithOptions(const std::string& deviceId, const std::string& albumName,
                                          bool catalogOnly) {
  (void)media::resyncFolderBlockingWithOptions(resync_, *this, deviceId, albumName, catalogOnly);
}

// Works on the same object that faceIndex() hands out, so a re-sync's face phase and other users
// of that object share one state.
bool App::claimFaceIndex(const std::string& deviceId, const std::string& albumName) {
  return faceIndex_.claim(deviceId, albumName);
}

void App::releaseFaceIndex() { faceIndex_.release(); }

std::string App::setFaceIndexCounts(int64_t done, int64_t total) { return faceIndex_.setCounts(done, total); }

std::pair<int64_t, int64_t> App::setFaceIndexPhase(const std::string& phase) { return faceIndex_.setPhase(phase); }

bool App::faceIndexStopRequested() { return faceIndex_.stopRequested(); }

}  // namespace tolvo::app::core
