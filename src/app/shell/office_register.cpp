// Registration with the back-office through the HTTP client: certificate checks on, no
// redirects, a 20 s limit that a shorter context deadline lowers, and the context's
// cancellation checked while the transfer runs.
#include "app/shell/office_register.h"

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "albumsdb/albumsdb.h"
#include "app/remote/device_id.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devicectx/layout.h"
#include "devices/devices.h"
#include "diag/debuglog.h"
#include "httpclient/httpclient.h"
#include "platform/platform.h"

namespace tolvo::app::shell {
namespace {

using namespace std::chrono_literals;

// The version this build reports to the back-office.
constexpr const char* kDesktopVersion = "1.8.22";
constexpr std::chrono::milliseconds kRegisterTimeout = 20s;
// Of the answer only this much is read; it only serves the log.
constexpr size_t kAnswerLimit = 4096;

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : base::TrimSpace(v);
}

// ---- the HTTP exchange

// The reason phrase for an answer whose status line has none (HTTP/2).
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Answer {
  long code = 0;
  std::string status;  // "204 No Content": code and reason, as the status line gives them
  std::string body;    // at most kAnswerLimit bytes
};

// The time limit: 20 s, lowered to what is left of ctx's deadline.
std::chrono::milliseconds TimeLimit(const base::Context& ctx) {
  auto limit = kRegisterTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  return limit;
}

// Why a registration got no answer: the request could not be made (unmade: "parse ...",
// "curl: ..."), or it was made and failed, which reads "Post "<url>": <cause>".
struct Failure {
  base::Error err;
  bool unmade = false;
};

// One POST of the registration within the time limit and ctx, whose cancellation is
// checked while the transfer runs.
std::expected<Answer, Failure> PostRegistration(const std::string& url, const std::string& body,
                                                const std::string& token, const base::Context& ctx) {
  auto unmade = [](const base::Error& err) { return std::unexpected(Failure{err, true}); };
  auto failed = [&url](std::string_view cause) {
    return std::unexpected(Failure{base::Error(fmt::format("Post {}: {}", base::Quote(url), cause))});
  };
  // An address that cannot be parsed is refused before any request is built.
  if (auto parsed = httpclient::ParseURL(url); !parsed) return unmade(parsed.error());
  if (auto st = ctx.Err(); !st) return failed(st.error().message());
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/json", "Expect:"};
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  req.body = body;
  req.timeout = TimeLimit(ctx);
  req.keepBody = kAnswerLimit;
  req.progress = [&ctx](int64_t, int64_t) { return !ctx.Done(); };
  auto sent = httpclient::Send(req);
  if (!sent) return unmade(sent.error());
  if (auto st = ctx.Err(); !st) return failed(st.error().message());
  if (!sent->error.empty()) return failed(sent->error);
  Answer a{sent->status, std::move(sent->statusLine), std::move(sent->body)};
  if (a.status.empty() || a.status == std::to_string(a.code)) {
    a.status = fmt::format("{} {}", a.code, ReasonPhrase(a.code));
  }
  return a;
}

void LogAnswer(const Answer& a, const std::string& deviceId) {
  if (a.code == 204) {
    base::Logf("backoffice register: ok ({})", deviceId);
    diag::addDebugLog("Backoffice register ok: {}", deviceId);
    return;
  }
  base::Logf("backoffice register: HTTP {} {}", a.status, base::TrimSpace(a.body));
  diag::addDebugLog("Backoffice register HTTP {}", a.status);
}

// A phone's count of active albums; a registry that is missing has none, and one that
// cannot be opened or counted adds nothing.
int64_t CountPhoneAlbums(const std::string& albumsDir) {
  std::error_code ec;
  if (!std::filesystem::exists(base::JoinPath(albumsDir, albumsdb::kSemanticFoldersFileName), ec)) return 0;
  auto registry = albumsdb::DB::NewSemantic(albumsDir);
  if (!registry) return 0;
  auto n = (*registry)->CountActive();
  (void)(*registry)->Close();
  return n ? *n : 0;
}

}  // namespace

std::string officeBase() {
  std::string base = EnvTrimmed("TOLVO_OFFICE_URL");
  if (base.empty()) base = kBuiltInOfficeURL;
  if (base.ends_with('/')) base.pop_back();
  return base;
}

std::string officeToken() { return EnvTrimmed("TOLVO_OFFICE_SECRET"); }

bool officeRegistrationEnabled() { return EnvTrimmed("TOLVO_OFFICE_REGISTER") != "0"; }

std::string desktopDeviceName(std::string_view hostName) {
  std::string host = base::TrimSpace(hostName).empty() ? "unknown-host" : std::string(hostName);
  return "Tolvo Desktop · " + host;
}

std::string registrationBasePath(const config::Settings& settings) {
  std::string base = settings.GetBasePath();
  if (!base.empty()) return base;
  auto fallback = devicectx::DefaultBasePath();
  return fallback ? *fallback : std::string();
}

int64_t countTotalAlbums(const devices::Registry& devices, const std::string& basePath) {
  if (basePath.empty()) return 0;
  int64_t total = 0;
  for (const auto& phone : devices.List()) {
    // An id that is not one folder name would reach outside the library.
    if (!base::IsSafePathComponent(phone.ID)) continue;
    total += CountPhoneAlbums(base::JoinPath(basePath, phone.ID, devicectx::kAlbumsDirName));
  }
  return total;
}

DesktopRegistration collectRegistration(const RegistrationSources& from) {
  auto host = platform::Hostname();
  return DesktopRegistration{
      .device_id = remote::getSignalingDeviceID(),
      .device_name = desktopDeviceName(host ? *host : std::string()),
      .server_started_at = base::FormatRFC3339UTC(from.now ? from.now() : std::chrono::system_clock::now()),
      .device_count = static_cast<int64_t>(from.devices.List().size()),
      .album_count = countTotalAlbums(from.devices, registrationBasePath(from.settings)),
      .first_backup_at = from.settings.GetFirstBackupAt(),
  };
}

std::string registrationBody(const DesktopRegistration& r) {
  base::OrderedJson j;
  j["device_id"] = r.device_id;
  j["name"] = r.device_id;
  j["device_name"] = r.device_name;
  j["version"] = kDesktopVersion;
  j["server_started_at"] = r.server_started_at;
  j["device_count"] = r.device_count;
  j["album_count"] = r.album_count;
  j["first_backup_at"] = r.first_backup_at;
  return base::Marshal(j);
}

void registerDesktopWithBackoffice(const base::Context& ctx, const RegistrationSources& from) {
  if (!officeRegistrationEnabled()) return;
  const DesktopRegistration reg = collectRegistration(from);
  auto answer = PostRegistration(officeBase() + kRegisterPath, registrationBody(reg), officeToken(), ctx);
  if (!answer && answer.error().unmade) {
    base::Logf("backoffice register: request: {}", answer.error().err);
    return;
  }
  if (!answer) {
    base::Logf("backoffice register: {}", answer.error().err);
    diag::addDebugLog("Backoffice register failed: {}", answer.error().err);
    return;
  }
  LogAnswer(*answer, reg.device_id);
}

}  // namespace tolvo::app::shell
