// Google Drive sign-in per phone: where the Drive services live (set once at start-up),
// each phone's token file, the interactive sign-in with its loopback listener, and the three
// operations the application calls, Connect, GetStatus and Disconnect.
//
// The sign-in is OAuth 2.0 for installed applications: the browser shows Google's consent
// page, which sends the user back to a listener on this machine (127.0.0.1 and ::1, port
// 8766, path "/callback") with a code that is exchanged for a token. The state value and a
// PKCE verifier tie the answer to this sign-in. Secrets (the client secret, tokens, the
// code) never reach a log line, an error text or a crash report.
//
// Configure may run while other calls run: each call works with the settings it started
// with. Every other function may run on any thread; Connect blocks for the whole sign-in,
// and only one sign-in can wait at a time (the port is fixed; a second fails with the
// listener's error).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "drive/token.h"

namespace tolvo::drive {

// The OAuth client configuration's file in the configuration folder. The installation
// supplies it (Google's "installed" client layout); the program carries no client secret.
inline constexpr const char* kClientConfigFileName = "drive_client.json";
// Drive v3's public addresses, the defaults of the settings that name them.
inline constexpr const char* kDefaultAPIBase = config::kDefaultDriveAPIURL;
inline constexpr const char* kDefaultUploadBase = config::kDefaultDriveUploadURL;
// The sign-in's loopback port and path, and the scope that limits the program to the Drive
// files and folders it made itself.
inline constexpr int kCallbackPort = 8766;
inline constexpr const char* kCallbackPath = "/callback";
inline constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
// The listener's task name.
inline constexpr const char* kListenTaskName = "drive.oauthListen";

// Opens an address in the user's browser; the default starts xdg-open detached.
using BrowserOpener = std::function<base::Status(const std::string& url)>;

struct Options {
  // Home of the token files and of the client configuration; "" is the configuration folder.
  std::string configDir;
  // The OAuth client configuration; "" is kClientConfigFileName in configDir.
  std::string clientConfigPath;
  // Drive v3's metadata and upload addresses (one trailing "/" is ignored), from the
  // settings (GetDriveAPIURL, GetDriveUploadURL); "" is the public one.
  std::string apiBase;
  std::string uploadBase;
  // The sign-in's loopback port (tests take a free one).
  int callbackPort = kCallbackPort;
  // Every address must be HTTPS; tests also allow plain http to 127.0.0.1, since their fake
  // Google cannot hold a trusted certificate.
  bool allowLoopbackHTTP = false;
  BrowserOpener openBrowser;  // empty: xdg-open
  // How long a sign-in waits for the browser's answer before it gives up and frees the
  // port; the page stops waiting after the same time.
  std::chrono::milliseconds signInLimit = std::chrono::seconds(120);
};

// Replaces the settings of every later call.
void Configure(Options options);
// The settings in force, with every empty field filled in.
Options CurrentOptions();

// The phone's token file: "drive_token_" + the device id with every code point that is not
// an ASCII letter, digit, "_" or "-" turned into one "_", + ".json" in the configuration
// folder; "drive_token.json" for an empty id.
std::string TokenPathForDevice(const std::string& deviceId);

// A token for the file at tokenPath. Without force, a valid stored token is returned at
// once; otherwise (or with force) the interactive sign-in runs and its token is saved.
// Errors: "parse credentials: ...", "open browser: ...", the listener's, "invalid state
// parameter", "no authorization code in callback", "token exchange: ...", "no token
// received", "save token: ...", or ctx's once it ends (also after Options::signInLimit).
base::Result<Token> AuthBridge(const base::Context& ctx, const std::string& tokenPath, bool force);

// Signs the phone in, interactively, and keeps its token.
base::Status Connect(const base::Context& ctx, const std::string& deviceId);

// "Not Connected" without a usable token; "Connected (<e-mail>)" when Drive names the
// account; "Connected" otherwise. Asks Drive afresh on every call.
std::string GetStatus(const base::Context& ctx, const std::string& deviceId);

// Removes the phone's Drive folder tree (failures there are ignored) and its token file.
// A token file that stays (a removal failure other than its absence) is the error, since
// the phone would still be signed in.
base::Status Disconnect(const base::Context& ctx, const std::string& deviceId);

}  // namespace tolvo::drive
