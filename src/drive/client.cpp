#include "drive/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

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
  std::mutex mu;
  Token token;
  // Whether a token was handed out yet: the first one is written back to the file too.
  bool handedOut = false;
  uint64_t generation = 0;  // the token file's sign-in generation when the client was made
};

namespace {

struct Generations {
  std::mutex mu;
  std::map<std::string, uint64_t> byPath;
};
Generations& Gens() {
  static Generations g;
  return g;
}

}  // namespace

uint64_t signInGeneration(const std::string& tokenPath) {
  auto& g = Gens();
  std::lock_guard lock(g.mu);
  return g.byPath[tokenPath];
}

void raiseSignInGeneration(const std::string& tokenPath) {
  auto& g = Gens();
  std::lock_guard lock(g.mu);
  ++g.byPath[tokenPath];
}

base::Status saveTokenIfCurrent(const std::string& tokenPath, uint64_t generation, const Token& token) {
  auto& g = Gens();
  std::lock_guard lock(g.mu);
  if (g.byPath[tokenPath] != generation) return {};
  return saveToken(tokenPath, token);
}

base::Status removeTokenFile(const std::string& tokenPath) {
  auto& g = Gens();
  std::lock_guard lock(g.mu);
  ++g.byPath[tokenPath];
  if (::unlink(tokenPath.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", tokenPath, errno));
  return {};
}

AuthorizedClient::AuthorizedClient(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}
AuthorizedClient::~AuthorizedClient() = default;

const Options& AuthorizedClient::options() const { return p_->options; }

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
  if (auto st = saveTokenIfCurrent(p_->path, p_->generation, p_->token); !st) {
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
  // Taken before the file is read, so a sign-out after the read makes this client stale.
  parts->generation = signInGeneration(tokenPath);
  auto tok = tokenFromFile(tokenPath);
  if (!tok) return base::Fail("no token");
  auto cfg = loadClientConfig(parts->options);
  if (!cfg) return base::Fail(cfg.error());
  parts->config = std::move(*cfg);
  parts->token = std::move(*tok);
  if (!tokenValid(parts->token, std::chrono::system_clock::now())) {
    if (parts->token.refreshToken.empty()) return base::Fail("token expired and no refresh token");
    auto fresh = refreshToken(ctx, parts->options, parts->config, parts->token.refreshToken);
    if (!fresh) return base::FailWrap("token refresh failed: ", fresh.error());
    parts->token = std::move(*fresh);
    if (auto st = saveTokenIfCurrent(tokenPath, parts->generation, parts->token); !st) {
      base::Logf("drive: failed to save refreshed token: {}", st.error().message());
    }
  }
  return std::make_shared<AuthorizedClient>(std::move(parts));
}

// ---- Drive v3

namespace {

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
  auto token = client.AccessToken(ctx);
  if (!token) return base::Fail(token.error());
  call.headers.push_back("Authorization: Bearer " + *token);
  auto answer = send(ctx, client.options(), call);
  if (!answer) return base::Fail(answer.error());
  if (!OK(*answer)) return base::Fail(APIError(*answer));
  return answer;
}

base::Result<base::OrderedJson> JSONOf(const Answer& a) {
  auto doc = base::ParseJSON(a.body);
  if (!doc || !doc->is_object()) return base::Fail("googleapi: malformed answer");
  return doc;
}

std::string StringMember(const base::OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Service::Service(std::shared_ptr<AuthorizedClient> client) : client_(std::move(client)) {}

base::Result<std::string> Service::AboutEmail(const base::Context& ctx) {
  Call call;
  call.url = TrimSlash(client_->options().apiBase) + "/about?fields=" + queryEscape("user(emailAddress)");
  call.timeout = kAboutTimeout;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  auto user = doc->find("user");
  if (user == doc->end() || !user->is_object()) return std::string();
  return StringMember(*user, "emailAddress");
}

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
                           StringMember(f, "webViewLink"), StringMember(f, "createdTime")});
    }
  }
  return out;
}

base::Result<std::string> Service::CreateFolder(const base::Context& ctx, const std::string& name,
                                                const std::vector<std::string>& parents) {
  base::OrderedJson meta;
  meta["name"] = name;
  meta["mimeType"] = kFolderMimeType;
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
  size_t headDone = 0;
  int64_t fileDone = 0;
  size_t tailDone = 0;

  int64_t Read(char* buf, size_t max) {
    size_t n = 0;
    if (headDone < head.size()) {
      n = std::min(max, head.size() - headDone);
      std::copy_n(head.data() + headDone, n, buf);
      headDone += n;
      return static_cast<int64_t>(n);
    }
    if (fileDone < fileSize) {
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

std::string sniffMediaType(std::string_view head) {
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  return "application/octet-stream";
}

base::Result<std::string> Service::UploadFile(const base::Context& ctx, const std::string& name,
                                              const std::vector<std::string>& parents, const std::string& localPath) {
  auto src = std::make_shared<MultipartSource>();
  src->fd.reset(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src->fd.valid()) return base::Fail(base::PathError("open", localPath, errno));
  struct stat st {};
  if (::fstat(src->fd.get(), &st) != 0) return base::Fail(base::PathError("stat", localPath, errno));
  src->fileSize = st.st_size;
  char sniff[512];
  ssize_t got = ::pread(src->fd.get(), sniff, sizeof sniff, 0);
  if (got < 0) return base::Fail(base::PathError("read", localPath, errno));

  base::OrderedJson meta;
  meta["name"] = name;
  if (!parents.empty()) meta["parents"] = parents;
  const std::string boundary = platform::RandomAlnum(30);
  src->head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + base::Marshal(meta) +
              "\r\n--" + boundary + "\r\nContent-Type: " +
              sniffMediaType(std::string_view(sniff, static_cast<size_t>(got))) + "\r\n\r\n";
  src->tail = "\r\n--" + boundary + "--\r\n";

  Call call;
  call.method = "POST";
  call.url = TrimSlash(client_->options().uploadBase) + "/files?fields=id&uploadType=multipart";
  call.headers = {"Content-Type: multipart/related; boundary=" + boundary, "Expect:"};
  call.bodySize = static_cast<int64_t>(src->head.size() + src->tail.size()) + src->fileSize;
  call.bodySource = [src](char* buf, size_t max) { return src->Read(buf, max); };
  call.upload = true;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  auto doc = JSONOf(*answer);
  if (!doc) return base::Fail(doc.error());
  return StringMember(*doc, "id");
}

namespace {

// The next byte a resumable session wants after a 308 answer: the end of its Range
// ("bytes=0-<last>") plus one, or 0 when it holds nothing yet.
base::Result<int64_t> ResumeOffset(const Answer& a) {
  if (a.range.empty()) return int64_t{0};
  const size_t dash = a.range.rfind('-');
  if (!a.range.starts_with("bytes=0-") || dash == std::string::npos) {
    return base::Fail("googleapi: malformed upload range: " + a.range);
  }
  int64_t last = 0;
  const std::string digits = a.range.substr(dash + 1);
  if (digits.empty()) return base::Fail("googleapi: malformed upload range: " + a.range);
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail("googleapi: malformed upload range: " + a.range);
    last = last * 10 + (c - '0');
  }
  return last + 1;
}

}  // namespace

base::Result<std::string> Service::UploadFileResumable(const base::Context& ctx, const std::string& name,
                                                       const std::vector<std::string>& parents,
                                                       const std::string& localPath, int64_t chunkSize) {
  base::UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", localPath, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", localPath, errno));
  const int64_t size = st.st_size;
  chunkSize = std::max<int64_t>(kResumableChunkUnit, chunkSize - chunkSize % kResumableChunkUnit);

  base::OrderedJson meta;
  meta["name"] = name;
  if (!parents.empty()) meta["parents"] = parents;
  Call open;
  open.method = "POST";
  open.url = TrimSlash(client_->options().uploadBase) + "/files?fields=id&uploadType=resumable";
  open.headers = {"Content-Type: application/json; charset=UTF-8",
                  "X-Upload-Content-Length: " + std::to_string(size)};
  open.body = base::Marshal(meta);
  auto session = Authorized(ctx, *client_, std::move(open));
  if (!session) return base::Fail(session.error());
  if (session->location.empty()) return base::Fail("googleapi: no upload session address");
  const std::string sessionURL = session->location;

  int64_t offset = 0;
  for (;;) {
    const int64_t len = std::min(chunkSize, size - offset);
    Call put;
    put.method = "PUT";
    put.url = sessionURL;
    put.upload = true;
    put.headers = {"Expect:", "Content-Type: application/octet-stream"};
    if (size == 0) {
      put.headers.push_back("Content-Range: bytes */0");
    } else {
      put.headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", offset, offset + len - 1, size));
    }
    put.bodySize = len;
    auto pos = std::make_shared<int64_t>(offset);
    const int64_t end = offset + len;
    const int file = fd.get();
    put.bodySource = [file, pos, end](char* buf, size_t max) -> int64_t {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), end - *pos));
      if (want == 0) return 0;
      ssize_t got;
      do {
        got = ::pread(file, buf, want, *pos);
      } while (got < 0 && errno == EINTR);
      // A file that shrank or broke under the upload cannot give the announced length.
      if (got <= 0) return -1;
      *pos += got;
      return got;
    };
    auto token = client_->AccessToken(ctx);
    if (!token) return base::Fail(token.error());
    put.headers.push_back("Authorization: Bearer " + *token);
    auto answer = send(ctx, client_->options(), put);
    if (!answer) return base::Fail(answer.error());
    if (answer->status == 308) {
      auto next = ResumeOffset(*answer);
      if (!next) return base::Fail(next.error());
      // A session that goes back or stands still would loop for ever.
      if (*next <= offset || *next > size) return base::Fail("googleapi: upload session made no progress");
      offset = *next;
      continue;
    }
    if (!OK(*answer)) return base::Fail(APIError(*answer));
    auto doc = JSONOf(*answer);
    if (!doc) return base::Fail(doc.error());
    return StringMember(*doc, "id");
  }
}

base::Status Service::UpdateMedia(const base::Context& ctx, const std::string& id, const std::string& content,
                                  const std::string& contentType) {
  Call call;
  call.method = "PATCH";
  call.url = TrimSlash(client_->options().uploadBase) + "/files/" + queryEscape(id) + "?uploadType=media";
  call.headers = {"Content-Type: " + contentType, "Expect:"};
  call.body = content;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<std::string> Service::Download(const base::Context& ctx, const std::string& id, size_t maxBytes) {
  Call call;
  call.url = TrimSlash(client_->options().apiBase) + "/files/" + queryEscape(id) + "?alt=media";
  // One byte more than allowed tells a file that is too large from one that just fits.
  call.keepBody = maxBytes + 1;
  auto answer = Authorized(ctx, *client_, std::move(call));
  if (!answer) return base::Fail(answer.error());
  if (answer->body.size() > maxBytes) return base::Fail(fmt::format("file larger than {} bytes", maxBytes));
  return std::move(answer->body);
}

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
