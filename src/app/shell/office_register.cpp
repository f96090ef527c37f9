// Registration with the back-office over libcurl: certificate checks on, no redirects, a
// 20 s limit that a shorter context deadline lowers, and the context's cancellation checked
// while the transfer runs. Runs on its own task thread, so no signals (CURLOPT_NOSIGNAL).
#include "app/shell/office_register.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>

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

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One POST of the registration. Holds the buffers curl points into, so it never moves.
class RegisterRequest {
 public:
  RegisterRequest(std::string url, std::string body) : url_(std::move(url)), body_(std::move(body)) {}
  RegisterRequest(const RegisterRequest&) = delete;
  RegisterRequest& operator=(const RegisterRequest&) = delete;

  // Checks the address and sets the request up; the failure of a request that cannot be made.
  base::Status Prepare(const std::string& token) {
    if (auto st = CheckURL(); !st) return st;
    if (!curl_) return base::Fail("curl: cannot make a transfer handle");
    if (auto st = AddHeaders(token); !st) return st;
    CURL* h = curl_.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RegisterRequest::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RegisterRequest::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    return {};
  }

  // Sends it within the time limit and ctx; the error is Go's form, "Post "<url>": <cause>".
  base::Result<Answer> Perform(const base::Context& ctx) {
    if (auto st = ctx.Err(); !st) return Failed(st.error().message());
    CURL* h = curl_.get();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeLimit(ctx).count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &RegisterRequest::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    CURLcode rc = curl_easy_perform(h);
    if (auto st = ctx.Err(); !st) return Failed(st.error().message());
    if (rc != CURLE_OK) return Failed(errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer_.code);
    if (answer_.status.empty() || answer_.status == std::to_string(answer_.code)) {
      answer_.status = fmt::format("{} {}", answer_.code, ReasonPhrase(answer_.code));
    }
    return std::move(answer_);
  }

 private:
  // Go refuses to build a request for an address it cannot parse; so do we.
  base::Status CheckURL() {
    UrlHandle u(curl_url(), &curl_url_cleanup);
    if (!u) return base::Fail("curl: cannot parse addresses");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url_.c_str(), 0);
    if (rc != CURLUE_OK) return base::Fail(fmt::format("parse {}: {}", base::Quote(url_), curl_url_strerror(rc)));
    return {};
  }

  base::Status AddHeaders(const std::string& token) {
    std::vector<std::string> lines{"Content-Type: application/json", "Expect:"};
    if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
    for (const auto& line : lines) {
      curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
      if (grown == nullptr) return base::Fail("curl: cannot add a header");
      (void)headers_.release();
      headers_.reset(grown);
    }
    return {};
  }

  static std::chrono::milliseconds TimeLimit(const base::Context& ctx) {
    auto limit = kRegisterTimeout;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      limit = std::clamp(left, std::chrono::milliseconds(1), limit);
    }
    return limit;
  }

  std::unexpected<base::Error> Failed(std::string_view cause) const {
    return base::Fail(fmt::format("Post {}: {}", base::Quote(url_), cause));
  }

  // Keeps the status line of the last answer ("HTTP/1.1 204 No Content" gives "204 No
  // Content"); an interim 100 Continue is replaced by the final one.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      static_cast<RegisterRequest*>(self)->answer_.status = base::TrimSpace(rest);
    }
    return size * n;
  }

  // Keeps the first kAnswerLimit bytes and reads the rest away.
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    std::string& body = static_cast<RegisterRequest*>(self)->answer_.body;
    size_t take = std::min(size * n, kAnswerLimit - std::min(body.size(), kAnswerLimit));
    body.append(data, take);
    return size * n;
  }

  static int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
  }

  const std::string url_;
  const std::string body_;
  EasyHandle curl_{(GlobalInitOnce(), curl_easy_init()), &curl_easy_cleanup};
  HeaderList headers_{nullptr, &curl_slist_free_all};
  char errbuf_[CURL_ERROR_SIZE] = {};
  Answer answer_;
};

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
  RegisterRequest request(officeBase() + kRegisterPath, registrationBody(reg));
  if (auto st = request.Prepare(officeToken()); !st) {
    base::Logf("backoffice register: request: {}", st.error());
    return;
  }
  auto answer = request.Perform(ctx);
  if (!answer) {
    base::Logf("backoffice register: {}", answer.error());
    diag::addDebugLog("Backoffice register failed: {}", answer.error());
    return;
  }
  LogAnswer(*answer, reg.device_id);
}

}  // namespace tolvo::app::shell
