// The drive package's own plumbing: the HTTP exchange with Google's services (address
// rules, time limits, the shared connection cache, cancellation), URL and form encoding,
// and the OAuth 2.0 client (configuration file, authorisation address, code exchange and
// refresh). Pure functions or single calls; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "drive/drive.h"
#include "drive/token.h"

namespace tolvo::drive {

// ---- HTTP

// Time limits: token and metadata calls, the account's "about", and an upload's
// connection; an upload aborts when less than kUploadLowSpeedBytes a second move for
// kUploadLowSpeedTime.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kAboutTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kUploadConnectTimeout = std::chrono::seconds(15);
inline constexpr long kUploadLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kUploadLowSpeedTime{60};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  // When set, the body is read from here instead (bodySize bytes).
  std::function<int64_t(char* buf, size_t max)> bodySource;
  int64_t bodySize = 0;
  std::chrono::milliseconds timeout = kCallTimeout;
  bool upload = false;  // the upload limits instead of timeout
};

struct Answer {
  long status = 0;
  std::string body;
};

// Ok when url may be called under options: HTTPS, or plain http to 127.0.0.1 when allowed;
// else `insecure address "<url>": HTTPS required`.
base::Status checkAddress(const std::string& url, const Options& options);

// Sends call and returns the answer, whatever its status. Failures read `<Method> "<url>":
// <cause>` (ctx's error as the cause, with its identity, once ctx ends).
base::Result<Answer> send(const base::Context& ctx, const Options& options, const Call& call);

// A URL query value: letters, digits and "-_.~" kept, " " as "+", every other byte %XX.
std::string queryEscape(std::string_view s);
// "k=v&k=v" with both sides escaped, in the order given.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Base64 with the URL alphabet and no padding.
std::string base64URL(std::string_view bytes);

// ---- OAuth 2.0

// The parts of the client configuration the flow uses.
struct ClientConfig {
  std::string clientId;
  std::string clientSecret;
  std::string authURI;
  std::string tokenURI;
};

// Reads the configuration file (Google's "installed" layout). Errors name the file and
// the missing part, never the secret.
base::Result<ClientConfig> loadClientConfig(const Options& options);

// The consent page's address for one sign-in, with access_type=offline and prompt=consent
// so that the answer always carries a refresh token, and the PKCE challenge (S256).
std::string authCodeURL(const ClientConfig& cfg, const std::string& redirectURI, const std::string& state,
                        const std::string& codeChallenge);
// The S256 challenge of a PKCE verifier.
std::string pkceChallenge(const std::string& verifier);

// The authorisation-code grant and the refresh grant at the token endpoint. A refresh
// answer without a refresh token keeps the one passed in. Errors: the transport's, or
// `oauth2: "<error code>"` (with the description when given), or "oauth2: cannot fetch
// token: <status>"; never a secret.
base::Result<Token> exchangeCode(const base::Context& ctx, const Options& options, const ClientConfig& cfg,
                                 const std::string& code, const std::string& redirectURI,
                                 const std::string& verifier);
base::Result<Token> refreshToken(const base::Context& ctx, const Options& options, const ClientConfig& cfg,
                                 const std::string& refreshToken);

}  // namespace tolvo::drive
