// The self-update: the version poll that tells the page about a newer release, the
// pending-update poll that applies an update the user or the back-office asked for once
// nothing is busy, and the download that fetches the installer into a private temporary
// folder, verifies its detached Ed25519 signature and leaves its path in update-pending.flag
// for the launcher before the window shell quits.
// One SelfUpdater per process, living as long as App. Its methods may be called from any
// thread; only one update is applied at a time (a second one fails at once).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::app::core {
class App;
class Bindings;
}  // namespace tolvo::app::core

namespace tolvo::app::shell {

// The file the launcher reads after a clean exit: the installer's full path, nothing else.
inline constexpr const char* kUpdateFlagFileName = "update-pending.flag";
// The installer's path on the download site, and its name in the temporary folder: a Linux
// program, so without the ".exe" of a Windows one. The site itself is downloadSite().
inline constexpr const char* kInstallerSitePath = "/downloads/Tolvo-Desktop-Setup";
inline constexpr const char* kInstallerFileName = "Tolvo-Desktop-Setup";
// The detached signature lies next to the installer, on the site and on disk.
inline constexpr const char* kSignatureSuffix = ".sig";
// The temporary folder's name before its random suffix.
inline constexpr const char* kUpdateTempPrefix = "tolvo-update-";
// The back-office paths of the version check and of the pending (forced) install.
inline constexpr const char* kVersionCheckPath = "/api/version/desktop";
inline constexpr const char* kPendingUpdatePath = "/api/update/desktop?device_id=";
// The maker's download site, used when TOLVO_DOWNLOAD_URL is empty.
inline constexpr const char* kDefaultDownloadSite = "https://tolvo.app";
// The release-signing public key (base64 of the 32 raw Ed25519 bytes), used when
// TOLVO_UPDATE_PUBLIC_KEY is empty. Every installer must carry a signature by its private half.
inline constexpr const char* kDefaultUpdatePublicKey = "VpHNEDcHulPftbB4Iz8CVpDHp8YCARWPnMdRuFNEuI4=";

// TOLVO_DOWNLOAD_URL trimmed, else kDefaultDownloadSite; one trailing "/" removed.
std::string downloadSite();
// TOLVO_UPDATE_PUBLIC_KEY trimmed, else kDefaultUpdatePublicKey.
std::string updatePublicKey();

// Which addresses the update's requests may use. The product demands HTTPS with the
// system's certificate checks everywhere; tests relax it for plain http to 127.0.0.1 only,
// since their fake back-office cannot hold a trusted certificate.
struct TransportPolicy {
  bool allowLoopbackHTTP = false;
};

// Ok when url may be requested under policy; else `parse "<url>": ...` or
// `insecure address "<url>": HTTPS required`.
base::Status checkAddress(const std::string& url, const TransportPolicy& policy);

// Whether version a is newer than version b: one leading "v" dropped, the first three
// dot-separated parts compared as numbers (missing or non-numeric parts read 0).
bool semverNewerThan(std::string_view a, std::string_view b);

// The text escaped for a URL query value (letters, digits and "-_.~" kept, " " as "+",
// every other byte as %XX).
std::string queryEscape(std::string_view s);

// Verifies the installer against the detached signature beside it (installerPath plus
// ".sig": 64 raw bytes or their base64 text) with the Ed25519 key given as base64 of its
// 32 raw bytes. Errors start with "verify installer: ".
base::Status verifyInstaller(const std::string& installerPath, const std::string& publicKeyBase64);

// The pending-update poll's next wait: 30 s while an update is wanted or was deferred,
// else 120 s.
std::chrono::milliseconds pendingPollInterval(bool deferred, bool wanted);

struct SelfUpdateOptions {
  std::string configDir;     // the configuration folder, home of update-pending.flag
  std::string tempDir;       // where the tolvo-update-* folder is made
  std::string versionBase;   // the version check's address: always the built-in back-office
  std::string officeBase;    // the pending-update poll's back-office (officeBase())
  std::string token;         // its bearer token, sent only when not empty
  std::string deviceId;      // this desktop's id
  std::string downloadSite;  // the installer's site (downloadSite())
  std::string publicKey;     // the release-signing key (updatePublicKey())
  TransportPolicy policy;
  // Waits up to d unless ctx ends first (then true). Empty: ctx.WaitFor(d).
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> wait;

  // The product's values: the environment, the built-in addresses and key, the system's
  // temporary folder and this desktop's id.
  static SelfUpdateOptions FromEnvironment(std::string configDir);
};

class SelfUpdater {
 public:
  // app must outlive the updater and every poll it runs.
  SelfUpdater(core::App& app, SelfUpdateOptions opts);
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // The page's install button: marks the update as wanted and attempts it.
  base::Status SelfUpdate();
  // Fails with "update deferred: <reason> (will retry automatically)" while App is busy;
  // else applies the update and, after its success, clears the wanted mark.
  base::Status attemptSelfUpdate();
  // Downloads, verifies and stages the installer, writes update-pending.flag, runs commit
  // (when given) and asks the window shell to quit. Every failure leaves no temporary folder
  // and no flag behind. "self-update already in progress" while another one runs.
  base::Status applySelfUpdate(const std::function<base::Status()>& commit = {});

  // The task "version.poll": a check after 5 s, then every 30 minutes until lifetime ends.
  void pollForUpdates(const base::Context& lifetime);
  // The task "update.poll": a check after 10 s, then every 30 s or 120 s until lifetime ends.
  void pollForPendingUpdate(const base::Context& lifetime);

  // One version check: on a readable, non-empty `latest`, sends "latestVersion".
  void checkLatestVersion();
  // One pending-update check; true when it deferred the update because App was busy.
  bool checkPendingUpdate();

  // Whether the user asked for the update and it has not reached its commit yet.
  bool selfUpdateWantedLocally() const;

 private:
  bool wait(const base::Context& ctx, std::chrono::milliseconds d) const;
  void setWanted(bool on);
  base::Status fetchSignature(const std::string& url, const std::string& path) const;
  bool fetchPending() const;
  base::Status clearForcedInstall() const;
  std::string pendingURL() const;

  core::App& app_;
  const SelfUpdateOptions opts_;
  mutable std::mutex selfUpdateMu_;  // selfUpdateWantedLocally_
  bool selfUpdateWantedLocally_ = false;
  std::mutex applyMu_;  // held by the one update being applied
};

// Binds "SelfUpdate" (no arguments; null or the failure's text) to the page.
void RegisterSelfUpdateOperation(core::Bindings& bindings, SelfUpdater& updater);

}  // namespace tolvo::app::shell
