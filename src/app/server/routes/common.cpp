#include "app/server/routes/common.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::server::routes {

namespace {

// Bytes read from disk per write to the answer.
constexpr size_t kCopyChunk = 64 << 10;
// A JSON body larger than this is not one the phone or the page sends.
constexpr size_t kMaxJSONBody = 8 << 20;

[[noreturn]] void abortDownload(const std::string& path, std::string_view cause) {
  base::Logf("file download aborted: {}: {}", path, cause);
  throw AbortHandler();
}

}  // namespace

std::shared_ptr<devicectx::Ctx> phoneContext(devicectx::Manager& mgr, const std::string& deviceId) {
  auto ctx = mgr.Get(deviceId);
  if (!ctx) return nullptr;
  return *ctx;
}

bool isSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::shared_ptr<albumsdb::DB> openRegistryForRequest(const std::string& albumsDir, bool semantic) {
  auto db = semantic ? albumsdb::DB::NewSemantic(albumsDir) : albumsdb::DB::New(albumsDir);
  if (!db) return nullptr;
  return *db;
}

RequestRegistry::RequestRegistry(std::shared_ptr<albumsdb::DB> held, const std::string& albumsDir, bool semantic)
    : db_(std::move(held)) {
  if (db_) return;
  db_ = openRegistryForRequest(albumsDir, semantic);
  opened_ = db_ != nullptr;
}

RequestRegistry::~RequestRegistry() {
  if (opened_) (void)db_->Close();
}

base::Result<base::OrderedJson> readJSONBody(Request& r) {
  auto body = r.ReadAll(kMaxJSONBody);
  if (!body) return base::Fail(body.error());
  return base::ParseJSON(*body);
}

void writeOK(ResponseWriter& w) { WriteJSON(w, base::Json{{"ok", true}}); }

namespace {

// Streams the regular file at path unless refuse says its open file is not to be served;
// both cases of refusal are answered 404 "Not found".
template <typename Refuse>
void serveFileUnless(ResponseWriter& w, const std::string& path, std::string_view contentType, Refuse refuse) {
  // O_NONBLOCK keeps a FIFO under a media name from holding the request; regular files
  // ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Error(w, "Not found", 404);
    return;
  }
  base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || refuse(fd, static_cast<int64_t>(st.st_size))) {
    Error(w, "Not found", 404);
    return;
  }
  w.header().Set("Content-Type", contentType);
  w.WriteHeader(200);
  std::vector<char> buf(kCopyChunk);
  int64_t sent = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      abortDownload(path, base::ErrnoText(errno));
    }
    if (n == 0) break;
    sent += n;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;  // the client left
  }
  if (sent < static_cast<int64_t>(st.st_size)) {
    abortDownload(path, fmt::format("file ended after {} of {} bytes", sent, static_cast<int64_t>(st.st_size)));
  }
}

}  // namespace

void serveFile(ResponseWriter& w, const std::string& path, std::string_view contentType) {
  serveFileUnless(w, path, contentType, [](int, int64_t) { return false; });
}

void servePreview(ResponseWriter& w, const std::string& path, std::string_view contentType,
                  thumbnail::PreviewKind kind) {
  serveFileUnless(w, path, contentType,
                  [kind](int fd, int64_t size) { return thumbnail::PreviewCutOff(fd, size, kind); });
}

}  // namespace tolvo::app::server::routes
