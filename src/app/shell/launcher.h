// The launcher: the role the program takes when the user starts it. It runs the same
// executable again as the child ("--child"), reports every crash of the child to the
// back-office and restarts it 3 s later, gives up after 5 crashes within 120 s, and after
// a clean exit of the child starts the installer a self-update left behind, once its
// signature has been checked again.
// The launcher is single-threaded; the free functions here are pure or read files only and
// are safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tolvo::app::shell {

// The argument that makes the process the application proper.
inline constexpr std::string_view kChildArg = "--child";
// With kChildArg: the window shell's automation mode, for WebKitWebDriver (the page tests).
// The launcher does not look at it.
inline constexpr std::string_view kAutomationArg = "--automation";
// Arguments that the window shell's development tooling passes begin with this; they make
// the process the child directly, without a launcher.
inline constexpr std::string_view kShellToolingArgPrefix = "-tolvoshell";
// The crash reports' path under the back-office base address.
inline constexpr const char* kCrashReportPath = "/api/exceptions/desktop";

inline constexpr int kLauncherMaxCrashes = 5;
inline constexpr std::chrono::seconds kLauncherCrashWindow{120};
inline constexpr std::chrono::seconds kLauncherRestartDelay{3};
inline constexpr std::chrono::seconds kLauncherReportTimeout{10};
// What a crash detail keeps of the child's standard error and of each log file.
inline constexpr size_t kStderrHeadBytes = 3072;
inline constexpr size_t kStderrTailBytes = 1024;
inline constexpr size_t kLogTailBytes = 4096;
// The arguments a pending installer is started with.
inline constexpr std::array<std::string_view, 4> kInstallerArgs = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                                   "/CURRENTUSER"};

// Whether the arguments after the program name make the process the child: one that is
// "--child" or begins with kShellToolingArgPrefix.
bool isChildRole(const std::vector<std::string>& args);
// The arguments without any "--child".
std::vector<std::string> withoutChildArg(const std::vector<std::string>& args);

// The file's whole content when it has at most n bytes, else "...\n" and its last n bytes;
// "" when it cannot be read. Only the tail is read from a large file.
std::string readFileTail(const std::string& path, size_t n);

// The child's standard error as a crash detail shows it, collected with bounded memory:
// only the first kStderrHeadBytes and the last kStderrTailBytes are ever held.
class StderrCollector {
 public:
  // Takes the next bytes of the stream.
  void Append(std::string_view data);
  // The stream itself when it has at most kStderrHeadBytes; else its first bytes, "\n...",
  // "\n...\n", "...\n" and its last kStderrTailBytes.
  std::string Text() const;
  // Bytes held right now (never more than head plus tail).
  size_t Held() const { return head_.size() + tail_.size(); }

 private:
  std::string head_;
  std::string tail_;  // the last bytes of the whole stream
  size_t total_ = 0;
};

// "exitCode: <code>\n\n--- stderr ---\n<stderr>\n\n--- tolvo.log ---\n<log>\n\n---
// exceptions.log ---\n<exceptions>", with the last 4096 bytes of each file in configDir.
std::string crashDetail(int exitCode, std::string_view stderrText, const std::string& configDir);

// The launcher's crash report: crashed_at (UTC RFC 3339), detail, device_id, exitCode,
// source "launcher" and title, keys in byte order.
base::Json launcherReportBody(base::SystemTime now, std::string_view deviceId, int exitCode, std::string_view title,
                              std::string_view detail);

// POSTs the report within 10 s with the bearer token when not empty; every failure is ignored.
void sendLauncherReport(const std::string& url, const std::string& token, const std::string& deviceId, int exitCode,
                        const std::string& title, const std::string& detail, base::SystemTime now);

struct LauncherOptions {
  std::string executable;         // the program the child runs (the launcher's own)
  std::vector<std::string> args;  // the launcher's arguments after the program name
  std::string configDir;          // tolvo.log, exceptions.log and update-pending.flag
  std::string reportURL;          // officeBase() + kCrashReportPath
  std::string token;              // bearer token, "" for none
  std::string deviceId;           // this desktop's id
  std::string publicKey;          // the release-signing key a pending installer must match
  // The crash window's clock, the reports' clock and the restart wait; empty: the system's.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<base::SystemTime()> wallNow;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the checked installer without waiting; empty: platform::StartDetached.
  std::function<base::Status(const std::vector<std::string>& argv)> startInstaller;
};

// Runs children until one exits cleanly (then 0, after starting a pending installer) or the
// crashes give up (then 1); returns the launcher's exit code.
int RunLauncher(const LauncherOptions& opts);

// `runLauncher`: opens the crash log, fills the options from the environment (own
// executable, configuration folder, back-office, desktop id, key) and ends the process with
// RunLauncher's code, or with 1 when the executable's path cannot be found.
[[noreturn]] void runLauncher(const std::vector<std::string>& args);

}  // namespace tolvo::app::shell
