// The launcher's loop, its crash reports and the start of a pending installer.
//
// The child runs in the launcher's own process group, so an interrupt from the terminal
// reaches it too and it can shut down cleanly. Its standard error is read through a pipe
// into a StderrCollector as it arrives, so a child that writes without end cannot make the
// launcher grow; standard input and output are not connected.
#include "app/shell/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/remote/device_id.h"
#include "app/shell/office_register.h"
#include "app/shell/selfupdate.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "platform/platform.h"

namespace tolvo::app::shell {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct ChildRun {
  int exitCode = -1;
  std::string stderrText;
};

// Starts the child and waits for it, collecting its standard error as it arrives. The
// child stays in the launcher's process group; the runner stops reading a short while after
// the child has ended even when helpers it left behind still hold the pipe.
ChildRun RunChild(const std::vector<std::string>& argv) {
  ChildRun run;
  StderrCollector collected;
  platform::ProcessOptions opts;
  opts.ownProcessGroup = false;
  opts.onStderr = [&collected](std::string_view chunk) { collected.Append(chunk); };
  auto result = platform::RunProcess(argv, opts);
  if (!result) {
    base::Logf("launcher: start child: {}", result.error());
    return run;
  }
  run.exitCode = result->exitCode;  // -1 when a signal ended it
  run.stderrText = collected.Text();
  return run;
}

// The options with the system's clocks, wait and installer start where none are given.
LauncherOptions WithDefaults(LauncherOptions o) {
  if (!o.steadyNow) o.steadyNow = [] { return SteadyClock::now(); };
  if (!o.wallNow) o.wallNow = [] { return std::chrono::system_clock::now(); };
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!o.startInstaller)
    o.startInstaller = [](const std::vector<std::string>& argv) { return platform::StartDetached(argv); };
  return o;
}

// A rejected installer goes with its signature, and its staging folder when that is empty.
void DiscardInstaller(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + kSignatureSuffix, ec);
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.filename().string().starts_with(kUpdateTempPrefix)) std::filesystem::remove(dir, ec);
}

// After a clean exit: the installer named by update-pending.flag, checked and started.
void RunPendingInstaller(const LauncherOptions& o) {
  const std::string flag = base::JoinPath(o.configDir, kUpdateFlagFileName);
  auto content = base::ReadFile(flag);
  if (!content) return;
  std::error_code ec;
  std::filesystem::remove(flag, ec);
  const std::string installer = base::TrimSpace(*content);
  struct stat st {};
  if (::stat(installer.c_str(), &st) != 0) {
    base::Logf("launcher: update flag found but installer missing at {}, skipping", installer);
    return;
  }
  if (auto ok = verifyInstaller(installer, o.publicKey); !ok) {
    base::Logf("launcher: installer rejected and deleted: {}", ok.error());
    DiscardInstaller(installer);
    return;
  }
  // Downloaded files are not executable; the installer becomes so only now, checked.
  ::chmod(installer.c_str(), 0700);
  std::vector<std::string> argv{installer};
  argv.insert(argv.end(), kInstallerArgs.begin(), kInstallerArgs.end());
  if (auto ok = o.startInstaller(argv); !ok) {
    base::Logf("launcher: start installer: {}", ok.error());
    return;
  }
  base::LogPrint("launcher: installer started, exiting — installer will relaunch the app");
}

}  // namespace

bool isChildRole(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == kChildArg || a.starts_with(kShellToolingArgPrefix); });
}

std::vector<std::string> withoutChildArg(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::copy_if(args.begin(), args.end(), std::back_inserter(out), [](const std::string& a) { return a != kChildArg; });
  return out;
}

std::string readFileTail(const std::string& path, size_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return "";
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t from = size > n ? size - n : 0;
  std::string data(size - from, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "";
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return from > 0 ? "...\n" + data : data;
}

void StderrCollector::Append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < kStderrHeadBytes) head_.append(data.substr(0, kStderrHeadBytes - head_.size()));
  if (data.size() >= kStderrTailBytes) {
    tail_.assign(data.substr(data.size() - kStderrTailBytes));
  } else {
    tail_.append(data);
    if (tail_.size() > kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
  }
}

std::string StderrCollector::Text() const {
  if (total_ <= kStderrHeadBytes) return head_;
  return head_ + "\n..." + "\n...\n" + "...\n" + tail_;
}

std::string crashDetail(int exitCode, std::string_view stderrText, const std::string& configDir) {
  return fmt::format("exit_code: {}\n\n--- stderr ---\n{}\n\n--- tolvo.log ---\n{}\n\n--- exceptions.log ---\n{}",
                     exitCode, stderrText, readFileTail(base::JoinPath(configDir, "tolvo.log"), kLogTailBytes),
                     readFileTail(base::JoinPath(configDir, "exceptions.log"), kLogTailBytes));
}

base::Json launcherReportBody(base::SystemTime now, std::string_view deviceId, int exitCode, std::string_view title,
                              std::string_view detail) {
  base::Json body = base::Json::object();
  body["crashed_at"] = base::FormatRFC3339UTC(now);
  body["detail"] = std::string(detail);
  body["device_id"] = std::string(deviceId);
  body["exit_code"] = exitCode;
  body["source"] = "launcher";
  body["title"] = std::string(title);
  return body;
}

void sendLauncherReport(const std::string& url, const std::string& token, const std::string& deviceId, int exitCode,
                        const std::string& title, const std::string& detail, base::SystemTime now) {
  crashlog::PostReport(url, token, launcherReportBody(now, deviceId, exitCode, title, detail), kLauncherReportTimeout);
}

int RunLauncher(const LauncherOptions& options) {
  const LauncherOptions o = WithDefaults(options);
  std::vector<std::string> argv{o.executable};
  for (auto& a : withoutChildArg(o.args)) argv.push_back(std::move(a));
  argv.emplace_back(kChildArg);

  std::vector<SteadyClock::time_point> crashes;
  for (;;) {
    const auto now = o.steadyNow();
    std::erase_if(crashes, [&](SteadyClock::time_point t) { return now - t >= kLauncherCrashWindow; });
    if (crashes.size() >= static_cast<size_t>(kLauncherMaxCrashes)) {
      const std::string msg = fmt::format("launcher gave up after {} crashes in {}", kLauncherMaxCrashes,
                                          base::FormatDuration(kLauncherCrashWindow));
      base::Logf("launcher: {}", msg);
      sendLauncherReport(o.reportURL, o.token, o.deviceId, -1, msg, "", o.wallNow());
      return 1;
    }
    ChildRun run = RunChild(argv);
    if (run.exitCode == 0) {
      RunPendingInstaller(o);
      return 0;
    }
    crashes.push_back(o.steadyNow());
    base::Logf("launcher: child exited code={}, reporting and restarting in 3s...", run.exitCode);
    sendLauncherReport(o.reportURL, o.token, o.deviceId, run.exitCode, "process crashed",
                       crashDetail(run.exitCode, run.stderrText, o.configDir), o.wallNow());
    o.sleep(kLauncherRestartDelay);
  }
}

void runLauncher(const std::vector<std::string>& args) {
  const std::string configDir = config::DefaultConfigDir();
  const std::string reportURL = officeBase() + kCrashReportPath;
  const std::string token = officeToken();
  const std::string deviceId = remote::getSignalingDeviceID();
  crashlog::Init(configDir);
  crashlog::SetReporter(reportURL, token, deviceId);
  auto exe = platform::ExecutablePath();
  if (!exe) {
    base::Logf("launcher: get exe path: {}", exe.error());
    std::exit(1);
  }
  LauncherOptions o;
  o.executable = *exe;
  o.args = args;
  o.configDir = configDir;
  o.reportURL = reportURL;
  o.token = token;
  o.deviceId = deviceId;
  o.publicKey = updatePublicKey();
  std::exit(RunLauncher(o));
}

}  // namespace tolvo::app::shell
