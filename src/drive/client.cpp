/*
 * Talks to the Drive v3 REST interface on behalf of one signed-in user. clientWithTokenRefresh
 * loads the stored token and the client configuration into an AuthorizedClient, which then keeps
 * the token fresh and saved. Each Service method builds a Call and passes it to Authorized, which
 * adds the bearer token, sends it and turns any status outside 2xx into an error; methods that
 * need data then read the JSON answer. Uploads stream the file from disk instead of holding it in
 * memory.
 */
#include "drive/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "drive/internal.h"
#include "platform/platform.h"

namespace tolvo::drive {

struct AuthorizedClient::Parts {
  Options options;
  ClientConfig config;
  std::string path;
  // Guards token and handedOut; the options, config and path are set before the client is built
  // and not changed here afterwards.
  std::mutex mu;
  Token token;
  // Whether a token was handed out yet: the first one is written back to the file too.
  bool handedOut = false;
};

AuthorizedClient::AuthorizedClient(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}
AuthorizedClient::~AuthorizedClient() = default;

const Options& AuthorizedClient::options() const { return p_->options; }

// The lock is held through the refresh and the save, so callers that find the token expired
// together cause one refresh: the later ones wait and then find the new token. A failed refresh
// leaves the old token in place, and the next call tries again.
base::Result<std::string> AuthorizedClient::AccessToken(const base::Context& ctx) {
  std::lock_guard lock(p_->mu);
  const bool valid = tokenValid(p_->token, std::chrono::system_clock::now());
  if (valid && p_->handedOut) return p_->token.accessToken;
  if (!valid) {
    if (p_->token.refreshToken.empty()) return base::Fail("token expired and no refresh token");
    auto fresh = refreshToken(ctx, p_->options, p_->config, p_->token.refreshToken);
    if (!fresh) return base::FailWrap("token refresh failed: ", fresh.error());
    p_->token = std::move(*fresh);
  }
  // Reached after a refresh and on the first hand-out. A failed save is only logged, because the
  // token in memory still works for this process.
  if (auto st = saveToken(p_->path, p_->token); !st) {
    base::Logf("drive: failed to persist refreshed token: {}", st.error().message());
  }
  p_->handedOut = true;
  return p_->token.accessToken;
}

base::Result<std::shared_ptr<AuthorizedClient>> clientWithTokenRefresh(const base::Context& ctx,
                                                                       const std::string& tokenPath) {
  auto parts = std::make_unique<AuthorizedClient::Parts>();
  parts->options = CurrentOptions();
  parts->path = tokenPath;
  // Checked before the configuration, so a user without a usable token file gets "no token" even
  // when the configuration is broken too.
  auto tok = tokenFromFile(tokenPath);
  if (!tok) return base::Fail("no token");
  auto cfg = loadClientConfig(parts->options);
  if (!cfg) return base::Fail(cfg.error());
  parts->config = std::move(*cfg);
  parts->token = std::move(*tok);
  // Refreshing here makes a dead token fail while the client is being made, not at its first
  // request.
  if (!tokenValid(parts->token, std::chrono::system_clock::now())) {
    if (parts->token.refreshToken.empty()) return base::Fail("token expired and no refresh token");
    auto fresh = refreshToken(ctx, parts->options, parts->config, parts->token.refreshToken);
    if (!fresh) return base::FailWrap("token refresh failed: ", fresh.error());
    parts->token = std::move(*fresh);
    if (auto st = saveToken(tokenPath, parts->token); !st) {
      base::Logf("drive: failed to save refreshed token: {}", st.error().message());
    }
  }
  return std::make_shared<AuthorizedClient>(std::move(parts));
}

// ---- Drive v3

namespace {

// Lets the base be configured with or without a final slash, since callers append paths that begin
// with one. Only one slash is removed.
std::string TrimSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

// Drive's own refusal ("googleapi: Error 404: File not found: x."), or its status alone.
base::Error APIError(const Answer& a) {
  auto doc = base::ParseJSON(a.body);
  if (doc && doc->is_object()) {
    auto err = doc->find("error");
    if (err != doc->end() && err->is_object()) {
      auto msg = err->find("message");
      // A missing, non-string or empty message falls through to the bare status below.
      if (msg != err->end() && msg->is_string() && !msg->get<std::string>().empty()) {
        return base::Error(fmt::format("googleapi: Error {}: {}", a.status, msg->get<std::string>()));
      }
    }
  }
  return base::Error(fmt::format("googleapi: got HTTP response code {}", a.status));
}

bool OK(const Answer& a) { return a.status >= 200 && a.status <= 299; }

// The answer of an authorised call, or why there is none.
base::Result<Answer> Authorized(const base::Context& ctx, AuthorizedClient& client, Call call) {
  // The token is fetched before anything is sent, so a failed refresh means no request goes out.
  auto token = client.AccessToken(ctx);
  if (!token) return base::Fail(token.error());
  call.headers.push_back("Authorization: Bearer " + *token);
  auto answer = send(ctx, client.options(), call);
  if (!answer) return base::Fail(answer.error());
  if (!OK(*answer)) return base::Fail(APIError(*answer));
  return answer;
}

// An array or a plain value counts as malformed too, so callers can look up members without
// checking the type again.
base::Result<base::OrderedJson> JSONOf(const Answer& a) {
  auto doc = base::ParseJSON(a.body);
  if (!doc || !doc->is_object()) return base::Fail("googleapi: malformed answer");
  return doc;
}

// A missing member and one of another type both give an empty string, so callers cannot tell the
// two apart.
std::string StringMember(const base::OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Service::Service(std::shared_ptr<AuthorizedClient> client) : client_(std::move(client)) {}

base::Result<std::string> Service::AboutEmail(const base::Context& ctx) {
  Call call;
  // Drive requires the fields parameter on this request.
  call.url = TrimSlash(client_->options().apiBase) + "/about?fields=" + queryEscape("user(emailAddress)");
  call.timeout = kAboutTimeout;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  auto user = doc->find("user");
  // An answer without a user object is a success with an empty address, not an error.
  if (user == doc->end() || !user->is_object()) return std::string();
  return StringMember(*user, "emailAddress");
}

// Fetches a single page; the caller passes nextPageToken back in until it comes back empty. Drive
// returns only what fields names, so nextPageToken and the wanted file members must be listed
// there. Text placed between quotes in q has to go through escapeQueryValue first.
base::Result<FileList> Service::List(const base::Context& ctx, const std::string& q, const std::string& fields,
                                     int pageSize, const std::string& pageToken) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"fields", fields}, {"pageSize", std::to_string(pageSize)}, {"q", q}};
  if (!pageToken.empty()) params.emplace_back("pageToken", pageToken);
  Call call;
  call.url = TrimSlash(client_->options().apiBase) + "/files?" + formEncode(params);
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  FileList out;
  out.nextPageToken = StringMember(*doc, "nextPageToken");
  if (auto files = doc->find("files"); files != doc->end() && files->is_array()) {
    for (const auto& f : *files) {
      if (!f.is_object()) continue;
      out.files.push_back({StringMember(f, "id"), StringMember(f, "name"), StringMember(f, "mimeType"),
                           StringMember(f, "webViewLink")});
    }
  }
  return out;
}

base::Result<std::string> Service::CreateFolder(const base::Context& ctx, const std::string& name,
                                                const std::vector<std::string>& parents) {
  base::OrderedJson meta;
  meta["name"] = name;
  meta["mimeType"] = kFolderMimeType;
  // Without parents Drive puts the folder in the root of the user's My Drive.
  if (!parents.empty()) meta["parents"] = parents;
  Call call;
  call.method = "POST";
  call.url = TrimSlash(client_->options().apiBase) + "/files?fields=id";
  call.headers = {"Content-Type: application/json"};
  call.body = base::Marshal(meta);
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  // Drive permits equal names side by side, so the id, not the name, identifies the new folder.
  return StringMember(*doc, "id");
}

base::Result<std::string> Service::GetWebViewLink(const base::Context& ctx, const std::string& id) {
  Call call;
  call.url = TrimSlash(client_->options().apiBase) + "/files/" + queryEscape(id) + "?fields=webViewLink";
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  return StringMember(*doc, "webViewLink");
}

// Drive deletes the file for good instead of moving it to the trash. Only the status is checked,
// as a successful deletion has no JSON to read.
base::Status Service::Delete(const base::Context& ctx, const std::string& id) {
  Call call;
  call.method = "DELETE";
  call.url = TrimSlash(client_->options().apiBase) + "/files/" + queryEscape(id);
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  return {};
}

namespace {

// The multipart body of a media upload, streamed: the metadata part and the media part's
// head, the file's bytes, then the closing boundary.
struct MultipartSource {
  std::string head;
  std::string tail;
  base::UniqueFd fd;
  int64_t fileSize = 0;
  // These three counters only move forward and nothing resets them, so one source can supply one
  // sending of the body.
  size_t headDone = 0;
  int64_t fileDone = 0;
  size_t tailDone = 0;

  // Each call serves bytes from one part only and may return less than max; 0 marks the end and -1
  // a failure. With a 300-byte head, a 1000-byte file, a 38-byte tail and max 512, the calls
  // return 300, 512, 488, 38 and then 0.
  int64_t Read(char* buf, size_t max) {
    size_t n = 0;
    if (headDone < head.size()) {
      n = std::min(max, head.size() - headDone);
      std::copy_n(head.data() + headDone, n, buf);
      headDone += n;
      return static_cast<int64_t>(n);
    }
    if (fileDone < fileSize) {
      // Capped at the size measured before the upload, so bytes appended to the file meanwhile are
      // not sent beyond the announced length.
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), fileSize - fileDone));
      ssize_t got;
      do {
        got = ::read(fd.get(), buf, want);
      } while (got < 0 && errno == EINTR);
      // A file that shrank or broke under the upload cannot give the announced length.
      if (got <= 0) return -1;
      fileDone += got;
      return got;
    }
    n = std::min(max, tail.size() - tailDone);
    std::copy_n(tail.data() + tailDone, n, buf);
    tailDone += n;
    return static_cast<int64_t>(n);
  }
};

}  // namespace

// Neither signature contains a zero byte, so the literals are compared at full length. An empty or
// short head matches neither and gets the generic type.
std::string sniffMediaType(std::string_view head) {
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  return "application/octet-stream";
}

base::Result<std::string> Service::UploadFile(const base::Context& ctx, const std::string& name,
                                              const std::vector<std::string>& parents, const std::string& localPath) {
  // Shared with the body callback, which keeps the descriptor open for as long as the callback
  // exists.
  auto src = std::make_shared<MultipartSource>();
  src->fd.reset(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src->fd.valid()) return base::Fail(base::PathError("open", localPath, errno));
  struct stat st {};
  if (::fstat(src->fd.get(), &st) != 0) return base::Fail(base::PathError("stat", localPath, errno));
  src->fileSize = st.st_size;
  char sniff[512];
  // pread leaves the file offset at 0, so Read still starts with the first byte; a plain read here
  // would make the stream end short of fileSize. An empty file gives 0 and is sent with the
  // generic type.
  ssize_t got = ::pread(src->fd.get(), sniff, sizeof sniff, 0);
  if (got < 0) return base::Fail(base::PathError("read", localPath, errno));

  base::OrderedJson meta;
  meta["name"] = name;
  if (!parents.empty()) meta["parents"] = parents;
  // The boundary must not occur inside either part. Nothing scans for it; its random length makes
  // a clash very unlikely.
  const std::string boundary = platform::RandomAlnum(30);
  // The blank line after each Content-Type ends that part's headers, and the line break before a
  // boundary belongs to the boundary, not to the data.
  src->head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + base::Marshal(meta) +
              "\r\n--" + boundary + "\r\nContent-Type: " +
              sniffMediaType(std::string_view(sniff, static_cast<size_t>(got))) + "\r\n\r\n";
  src->tail = "\r\n--" + boundary + "--\r\n";

  Call call;
  call.method = "POST";
  call.url = TrimSlash(client_->options().uploadBase) + "/files?fields=id&uploadType=multipart";
  call.headers = {"Content-Type: multipart/related; boundary=" + boundary, "Expect:"};
  // Must equal the sum of what Read delivers, so it is computed once head and tail are final: 300
  // + 38 + 1000 gives 1338.
  call.bodySize = static_cast<int64_t>(src->head.size() + src->tail.size()) + src->fileSize;
  call.bodySource = [src](char* buf, size_t max) { return src->Read(buf, max); };
  call.upload = true;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  return StringMember(*doc, "id");
}

// Prepares text for a quoted string in a Drive search query; the surrounding quotes are left to
// the caller. Backslashes are doubled first, since the other order would also double those added
// before quotes and so end the string early. For a'b\c the first pass gives a'b\\c and the second
// a\'b\\c.
std::string escapeQueryValue(std::string_view s) {
  std::string doubled;
  for (char c : s) {
    if (c == '\\') doubled.push_back('\\');
    doubled.push_back(c);
  }
  std::string out;
  for (char c : doubled) {
    if (c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tolvo::drive
