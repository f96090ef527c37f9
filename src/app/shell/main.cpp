// Tolvo Desktop's entry point. Started by the user, the program is the launcher, which runs
// this executable again with "--child" and restarts it after a crash; with "--child" it is
// the application proper: logging, settings, registries, App, the local server, the remote
// link and the back-office registration, then the window shell with the tray until quit.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/albums/management.h"
#include "app/core/app.h"
#include "app/core/bindings.h"
#include "app/core/device_status.h"
#include "app/drive/drive.h"
#include "app/faces/diagnostics.h"
#include "app/faces/faces.h"
#include "app/faces/persons.h"
#include "app/models/models.h"
#include "app/remote/answerer.h"
#include "app/remote/device_id.h"
#include "app/remote/relay.h"
#include "app/remote/signaling.h"
#include "app/search/search.h"
#include "app/seams/remote.h"
#include "app/server/bootstrap/start.h"
#include "app/shell/launcher.h"
#include "app/shell/office_register.h"
#include "app/shell/page_files.h"
#include "app/shell/selfupdate.h"
#include "app/shell/shutdown.h"
#include "app/shell/window_shell.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/server_port.h"
#include "clipmodel/carried.h"
#include "clipmodel/clip_assets.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "devicectx/devicectx.h"
#include "devicectx/layout.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "firewall/firewall.h"
#include "folderctx/folderctx.h"
#include "folders/folders.h"
#include "httpclient/httpclient.h"
#include "platform/platform.h"

namespace tolvo::app::shell {

namespace {

constexpr const char* kProcessLogName = "tolvo.log";
// What the tray's "Sync Now" posts to; the answer is ignored.
std::string trayResyncURL() { return "http://localhost:" + std::to_string(base::kServerPort) + "/resync"; }

// A failure on the main path: recorded under scope and reported as the main path's panic;
// once the reports are out (at most 5 s) the process dies so that the launcher restarts it.
// Nothing is unwound: the tasks already running keep what they use until the end.
[[noreturn]] void panicWith(const base::Error& err, std::string_view scope) {
  crashlog::ReportError(err, scope);
  crashlog::ReportPanic("main", err.message());
  crashlog::Drain(std::chrono::seconds(5));
  endProcess(2);
}

// The child ends with its launcher: a launcher stopped by a signal takes its child down
// through the same graceful shutdown an interrupt runs, rather than leaving it serving.
void followLauncher() {
  pid_t launcher = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != launcher) ::raise(SIGTERM);  // it ended before we asked
}

// Steps 2 and 3: the crash log in the configuration folder, reporting to the back-office.
void openCrashLog(const std::string& configDir) {
  crashlog::Init(configDir);
  crashlog::SetReporter(officeBase() + kCrashReportPath, officeToken(), remote::getSignalingDeviceID());
  crashlog::InstallFatalSignalHandler();
}

// The single-instance lock, claimed before anything of this instance touches shared files
// or the port. Sets handedOver when another instance runs and was asked to show itself.
std::unique_ptr<SingleInstanceLock> claimSingleInstance(const std::vector<std::string>& args, bool& handedOver) {
  SecondInstanceData data;
  data.args = args;
  std::error_code ec;
  data.workingDirectory = std::filesystem::current_path(ec).string();
  auto lock = SingleInstanceLock::Claim(kSingleInstanceId, data);
  if (!lock) {
    base::Logf("single instance: {} (running without the lock)", lock.error());
    return nullptr;
  }
  handedOver = *lock == nullptr;
  return std::move(*lock);
}

// Step 4: each start writes its own tolvo.log; without one, log lines stay on stderr.
void openProcessLog(const std::string& configDir) {
  if (auto st = base::SetLogFile(base::JoinPath(configDir, kProcessLogName), true, 0600); !st) {
    base::Logf("open {}: {}", kProcessLogName, st.error());
  }
}

// Step 5: the settings store of the configuration folder; a file that cannot be read
// leaves every setting at its default.
std::unique_ptr<config::Settings> openSettings(const std::string& configDir) {
  auto settings = std::make_unique<config::Settings>(configDir);
  if (const base::Status& st = settings->loadStatus(); !st) base::Logf("config init: {}", st.error());
  return settings;
}

// Step 6: the base folder (the setting, else Pictures/Tolvo), created.
std::string chooseBasePath(const config::Settings& settings) {
  std::string basePath = settings.GetBasePath();
  if (basePath.empty()) basePath = devicectx::DefaultBasePath().value_or("");
  if (!basePath.empty()) (void)base::MkdirAll(basePath, 0755);
  return basePath;
}

// Step 7: the legacy folder list, the device registry, then the folder context manager.
std::vector<folders::Folder> loadLegacyFolders(const std::string& configDir) {
  auto list = folders::Load(configDir);
  if (!list) {
    base::Logf("folders init: {}", list.error());
    return {};
  }
  return std::move(*list);
}

std::unique_ptr<devices::Registry> openDeviceRegistry(const std::string& configDir) {
  auto registry = std::make_unique<devices::Registry>(configDir);
  if (const base::Status& st = registry->loadStatus(); !st) base::Logf("devices init: {}", st.error());
  return registry;
}

// The task "tray.resyncPost": a bodiless POST to the local server's "/resync".
void postResync() {
  httpclient::Request req;
  req.method = "POST";
  req.url = trayResyncURL();
  (void)httpclient::Send(req);
}

// The tray's icon, texts and the three items.
TrayOptions trayOptions(WindowShell& shell, TrayQuitter& trayQuit) {
  TrayOptions t;
  t.title = "Tolvo";
  t.tooltip = "Tolvo Desktop - Photo backup receiver";
  t.items = {
      {"Open Tolvo", "Show Tolvo window", [&shell] { shell.Context()->ShowWindow(); }},
      {"Sync Now", "Start directory re-sync", [] { crashlog::StartTask("tray.resyncPost", postResync); }},
      {"Exit", "Quit Tolvo",
       [&shell, &trayQuit] {
         trayQuit.ensureTrayQuit();
         shell.Context()->Quit();
       }},
  };
  return t;
}

// The application proper. Its parts live until the process ends: the tasks they start hold
// on to them, so the child never tears them down but ends the process from Run.
class Child {
 public:
  // The start-up in its fixed order, then the window shell until it quits; never returns.
  [[noreturn]] void Run(const std::vector<std::string>& args) {
    followLauncher();
    automation_ = std::ranges::find(args, std::string_view(kAutomationArg)) != args.end();
    configDir_ = config::DefaultConfigDir();
    openCrashLog(configDir_);
    if (!claimInstance(args)) endProcess(0);
    openProcessLog(configDir_);
    openLibrary();
    installFaceIndexing();
    startLocalServer();
    startBackgroundTasks();
    prepareShutdown();
    buildShell();
    runShell();
    endProcess(0);
  }

 private:
  // False when another instance runs and was asked to show its window.
  bool claimInstance(const std::vector<std::string>& args) {
    bool handedOver = false;
    instanceLock_ = claimSingleInstance(args, handedOver);
    if (handedOver) base::LogPrint("Tolvo Desktop: already running; asked the running instance to show its window");
    return !handedOver;
  }

  // What every later step shares, made once here and handed down: the settings store,
  // the base folder, the legacy folders, the device registry, both context managers, App
  // (with the FFmpeg set-up) and its phone records.
  void openLibrary() {
    settings_ = openSettings(configDir_);
    const std::string basePath = chooseBasePath(*settings_);
    const std::vector<folders::Folder> legacyFolders = loadLegacyFolders(configDir_);
    devices_ = openDeviceRegistry(configDir_);
    folderMgr_ = std::shared_ptr<folderctx::Manager>(folderctx::NewManager(legacyFolders));
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath);
    app_ = core::NewApp(basePath, configDir_, *settings_, *devices_, tools_, folderMgr_, deviceMgr_);
    // Before the server starts: its album routes and the re-sync ask album management.
    albums::InstallAlbumManagement(*app_, [](const std::string& path) { return platform::OpenFolder(path); });
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    status_->loadSafeStatus();
    // Before the server starts: its upload and folder routes ask Drive sync.
    drive_ = drive::InstallDriveSync(
        *app_, drive::AppDriveOptions{.fileReceivedForRequest = [status = status_.get()](
                                          const std::string& id, const std::string& file, const std::string& saved) {
          status->FileReceivedForRequest(id, file, saved);
        }});
  }

  // Face indexing over the settings store and the carried ONNX Runtime, and AI search over
  // the same runtime set-up (one extraction into `bin`) and the carried CLIP assets, in place
  // before the server's routes can ask for them, with global persons and face diagnostics over App; all live
  // until the process ends.
  void installFaceIndexing() {
    auto faceIndexing = std::make_shared<faces::FaceIndexing>(
        *settings_, faces::FaceIndexingOptions{.runtime = {.block = clipmodel::CarriedRuntime()},
                                               .builders = {},
                                               .host = app_.get(),
                                               .jobs = {}});
    seams::Install(faceIndexing);
    seams::Install(std::make_shared<search::AISearch>(search::AISearchOptions{
        .settings = settings_.get(),
        .deviceMgr = deviceMgr_,
        .app = app_.get(),
        .runtime = std::shared_ptr<clipmodel::Runtime>(faceIndexing, &faceIndexing->runtime()),
        .clip = clipmodel::CarriedCLIP()}));
    seams::Install(std::make_shared<faces::GlobalPersons>(*app_));
    // The face reports' pages open in the user's browser.
    faces::InstallFaceDiagnostics(*app_, [](const std::string& path) { return platform::OpenFolder(path); });
  }

  void startLocalServer() {
    server::bootstrap::ServerStartOptions options;
    options.uiOrigins = {std::string(kPageOrigin)};
    options.ensureFirewall = [](int port) { firewall::ensureFirewallForTolvoServer(port); };
    auto server = server::bootstrap::startServer(base::Context::Background(), *app_, *status_, folderMgr_, deviceMgr_,
                                      std::move(options));
    if (!server) panicWith(server.error(), "startServer");
    server_ = std::move(*server);
  }

  void startBackgroundTasks() {
    // The remote link is in place before its task runs and before the UI can ask for it; the
    // relay replays the phones' requests against the server that listens now.
    auto signalingClient = std::make_shared<remote::SignalingClient>();
    remote::RelayOptions relayOptions;
    relayOptions.origin = "http://127.0.0.1:" + std::to_string(base::kServerPort);
    relayOptions.spoolDir = configDir_;
    relay_ = std::make_shared<remote::Relay>(*signalingClient, *devices_, std::move(relayOptions));
    // The answerer takes the phones' offers and candidates and hands the relay its frames.
    signalingClient->SetPeer(std::make_shared<remote::Answerer>(*signalingClient, relay_, *devices_));
    seams::Install(remote::NewRemoteLink(signalingClient));
    auto [signaling, cancel] = base::Context::WithCancel(base::Context::Background());
    cancelSignaling_ = cancel;
    crashlog::StartTask("signalingClient", [ctx = signaling] { seams::remote()->runSignalingClient(ctx); });
    crashlog::StartTask(kRegisterTaskName, [this] {
      registerDesktopWithBackoffice(base::Context::Background(),
                                    RegistrationSources{.settings = *settings_, .devices = *devices_});
    });
  }

  // The once-only shutdown and the interrupt watcher that runs it.
  void prepareShutdown() {
    trayQuit_ = std::make_unique<TrayQuitter>([this] {
      if (shell_) shell_->QuitTray();
    });
    shutdown_ = std::make_unique<GracefulShutdown>(ShutdownHooks{
        .cancelSignaling = cancelSignaling_,
        .ensureTrayQuit = [this] { trayQuit_->ensureTrayQuit(); },
        .stopServer = [this](const base::Context& ctx) { server_->Stop(ctx); },
    });
    auto watcher = InterruptWatcher::Start([this] {
      shutdown_->run();
      endProcess(0);
    });
    if (!watcher) {
      base::Logf("signal handler: {}", watcher.error());
      return;
    }
    watcher_ = std::move(*watcher);
  }

  // The window shell with App bound to the page, and the start-up tasks owned outside App.
  void buildShell() {
    core::RegisterAppOperations(bindings_, *app_);
    core::RegisterAlbumOperations(bindings_);
    core::RegisterDeviceStatusOperations(bindings_, *status_);
    faces::RegisterGlobalFacesOperations(bindings_);
    faces::RegisterFaceDiagnosticsOperations(bindings_);
    drive::RegisterDriveOperations(bindings_, drive_);
    updater_ = std::make_unique<SelfUpdater>(*app_, SelfUpdateOptions::FromEnvironment(configDir_));
    RegisterSelfUpdateOperation(bindings_, *updater_);
    models_ = std::make_unique<models::ModelManager>(*app_);
    models::RegisterModelOperations(bindings_, *models_);
    ShellOptions so;
    so.operations = OperationsOf(bindings_);
    so.instanceLock = std::move(instanceLock_);
    so.onStartup = [this](std::shared_ptr<core::ShellContext> ctx) { app_->startup(std::move(ctx)); };
    so.onShutdown = [this] { shutdown_->run(); };
    so.onSecondInstance = [this](const SecondInstanceData&) { app_->OnSecondInstanceLaunch(); };
    so.automation.enabled = automation_;
    so.automation.version = std::string(core::DesktopVersion);
    shell_ = std::make_unique<WindowShell>(std::move(so));
    const base::Context lifetime = shell_->Context()->Lifetime();
    app_->SetStartupHooks(core::StartupHooks{
        .tray = [this] { shell_->ShowTray(trayOptions(*shell_, *trayQuit_)); },
        .warmModelsOnStartup = [this] { models_->warmModelsOnStartup(); },
        .pollForUpdates = [this, lifetime] { updater_->pollForUpdates(lifetime); },
        .pollForPendingUpdate = [this, lifetime] { updater_->pollForPendingUpdate(lifetime); },
    });
  }

  // Blocks until the shell quits; its shut-down hook has run the graceful shutdown by then.
  void runShell() {
    auto ran = shell_->Run();
    if (watcher_) watcher_->Stop();
    if (!ran) panicWith(ran.error(), "windowShell.Run");
  }

  bool automation_ = false;  // driven by WebKitWebDriver (the page tests)
  std::string configDir_;
  std::unique_ptr<SingleInstanceLock> instanceLock_;
  std::unique_ptr<config::Settings> settings_;
  std::shared_ptr<folderctx::Manager> folderMgr_;
  std::unique_ptr<devices::Registry> devices_;
  // The FFmpeg tools, taken from the user's configuration folder or copied there from PATH
  // when the local server starts.
  const ffmpeg::Tools tools_{ffmpeg::ToolsOptions{}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<drive::AppDrive> drive_;
  std::unique_ptr<models::ModelManager> models_;  // warm-up, model status, packs and downloads
  std::unique_ptr<server::bootstrap::LocalServer> server_;
  base::CancelFunc cancelSignaling_;
  std::shared_ptr<remote::Relay> relay_;  // answers through the installed signaling client
  std::unique_ptr<TrayQuitter> trayQuit_;
  std::unique_ptr<GracefulShutdown> shutdown_;
  std::unique_ptr<InterruptWatcher> watcher_;
  core::Bindings bindings_;
  std::unique_ptr<SelfUpdater> updater_;
  std::unique_ptr<WindowShell> shell_;
};

}  // namespace

}  // namespace tolvo::app::shell

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!tolvo::app::shell::isChildRole(args)) tolvo::app::shell::runLauncher(args);
  tolvo::app::shell::Child child;  // never destroyed: every way out ends the process at once
  try {
    tolvo::crashlog::CatchPanic("main", [&] { child.Run(tolvo::app::shell::withoutChildArg(args)); });
  } catch (...) {
    // Recorded and reported by the guard; a non-zero end makes the launcher restart us.
  }
  tolvo::app::shell::endProcess(2);
}
