/*
 * Fetches one model file at a time and puts it under its final name only once its digest matches
 * the table. downloadFile turns the link into a direct address, then follows redirects itself so
 * that each new address passes checkAddress before it is requested. The body goes chunk by chunk
 * into a Staging file and the running SHA-256. Staging owns the temporary file, so any early
 * return removes it; finish must come before commit.
 */
#include "app/models/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/files.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "platform/platform.h"

namespace tolvo::app::models {

namespace {

constexpr int kMaxRedirects = 10;

// The address may be requested: HTTPS, or plain http to 127.0.0.1 when the config allows it.
base::Status checkAddress(const DownloadConfig& cfg, const std::string& url) {
  auto parts = httpclient::ParseURL(url);
  if (!parts) return base::Fail(parts.error());
  const std::string scheme = base::ToLowerASCII(parts->scheme);
  if (scheme == "https") return {};
  // The host must be exactly this text; "localhost" is refused even when loopback is allowed.
  if (scheme == "http" && cfg.allowLoopbackHTTP && base::ToLowerASCII(parts->host) == "127.0.0.1") return {};
  return base::Fail(fmt::format("insecure address {}: HTTPS required", base::Quote(url)));
}

// A Location header against the address it came from: absolute, or a path on the same origin.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme = base.find("://");
  // Searching from three past the "://" skips its slashes: with "https" the match is at 5, so the
  // search starts at 8 and finds the first slash of the path.
  const size_t pathStart = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  if (!location.empty() && location[0] == '/') return origin + location;
  return origin + "/" + location;
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xAF gives 10 and 15, so "af". The digits are
    // lower-case because the wanted digest is lower-cased before the comparison.
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The staging file: "<name>.<random>.part" beside the target, made exclusively and never
// through a link; removed on destruction unless committed.
class Staging {
 public:
  ~Staging() {
    // An empty path means create never succeeded, so there is nothing to remove. After a commit
    // the staging name is no longer ours, hence the flag.
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }
  base::Status create(const std::string& target) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Staying in the target's folder keeps the later rename within one directory, where it can
      // replace the old file in a single step.
      std::string path = target + "." + platform::RandomAlnum(10) + ".part";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(path);
        return {};
      }
      // Only a name already taken is worth another random try; errors such as a missing folder or
      // no permission would just repeat.
      if (errno != EEXIST) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    }
    return base::Fail("open " + target + ".part: no free staging name");
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  base::Status finish() {
    // Flushing before the rename means the final name is not given to data the system has yet to
    // write out, and a late write error still surfaces while the old file is in place.
    if (::fsync(fd_.get()) != 0) return base::Fail(fmt::format("sync {}: {}", path_, base::ErrnoText(errno)));
    // release() gives up ownership first, so the descriptor is not closed a second time by fd_.
    if (::close(fd_.release()) != 0) return base::Fail(fmt::format("close {}: {}", path_, base::ErrnoText(errno)));
    return {};
  }
  base::Status commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::Fail(fmt::format("rename {} {}: {}", path_, target, base::ErrnoText(errno)));
    }
    committed_ = true;
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace

DownloadConfig DefaultDownloadConfig() {
  // Placeholders: the maker publishes the files and their digests with a release.
  const std::string link = "https://drive.google.com/file/d/REPLACE_WITH_FILE_ID/view?usp=sharing";
  DownloadConfig c;
  for (const char* name : {"image.onnx", "text_model.onnx_data", "text.onnx", "tokenizer.model", "manifest.json"}) {
    c.siglip2.push_back({name, link, ""});
  }
  for (const char* name : {"det_10g.onnx", "w600k_r50.onnx", "manifest.json"}) c.buffalo.push_back({name, link, ""});
  return c;
}

base::OrderedJson ToJSON(const DownloadModelFilesResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["directory"] = r.Directory;
  // filesSet, not the list's length, chooses between the two forms: a set but empty list gives [],
  // an unset one gives null.
  if (r.filesSet) {
    j["files"] = base::OrderedJson::array();
    for (const auto& f : r.Files) j["files"].push_back(f);
  } else {
    j["files"] = nullptr;
  }
  return j;
}

std::string directDownloadURL(const std::string& endpoint, const std::string& link) {
  const size_t d = link.find("/d/");
  if (d != std::string::npos) {
    const size_t idStart = d + 3;
    const size_t slash = link.find('/', idStart);
    // The id must be non-empty and closed by a slash: "/d/abc/view" yields "abc", while "/d//view"
    // and "/d/abc" leave the link unchanged.
    if (slash != std::string::npos && slash > idStart) {
      return endpoint + "/download?id=" + link.substr(idStart, slash - idStart) +
             "&export=download&authuser=0&confirm=t";
    }
  }
  return link;
}

base::Status downloadFile(const DownloadConfig& cfg, const DownloadEntry& entry, const std::string& dir) {
  // Trimming and lower-casing let a table digest with capitals or stray spaces still match the
  // output of hex().
  const std::string want = base::ToLowerASCII(base::TrimSpace(entry.sha256));
  if (want.empty()) return base::Fail("no checksum configured");
  const std::string target = base::JoinPath(dir, entry.name);

  Staging staging;
  if (auto st = staging.create(target); !st) return st;
  // One digest and one staging file serve all hops. That works because the body callback writes
  // and hashes nothing unless the status is 200.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: cannot start digest");

  std::string url = directDownloadURL(cfg.endpoint, entry.link);
  for (int hop = 0;; ++hop) {
    if (auto st = checkAddress(cfg, url); !st) return base::FailWrap("request: ", st.error());
    httpclient::Request req;
    req.url = url;
    req.timeout = cfg.timeout;
    req.connectTimeout = cfg.connectTimeout;
    req.httpsOnly = !cfg.allowLoopbackHTTP;
    std::string contentType, location;
    req.headerSink = [&](std::string_view line) {
      // A status line starts a new set of headers, so values from an earlier response must not
      // leak into the decision about this one.
      if (line.starts_with("HTTP/")) {
        contentType.clear();
        location.clear();
        return;
      }
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
      if (name == "content-type") contentType = base::TrimSpace(line.substr(colon + 1));
      if (name == "location") location = base::TrimSpace(line.substr(colon + 1));
    };
    std::optional<base::Error> refused;
    std::optional<base::Error> writeErr;
    auto out = httpclient::Send(req, [&](long status, std::string_view chunk) {
      if (status != 200) return false;  // a redirect's or an error's body is not the file
      if (base::ToLowerASCII(contentType).find("text/html") != std::string::npos) {
        refused = base::Error("Google Drive returned a web page instead of the file");
        return false;
      }
      // The chunk is written before it is hashed, and a failed write is kept in writeErr so that
      // its own message is returned after Send.
      if (auto st = base::WriteAll(staging.fd(), staging.path(), chunk); !st) {
        writeErr = st.error();
        return false;
      }
      EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
      return true;
    });
    if (!out) return base::FailWrap("request: ", out.error());
    if (writeErr) return base::Fail(*writeErr);
    if (out->status >= 300 && out->status < 400 && !location.empty()) {
      // hop counts from 0, so ten redirects are followed and the eleventh request may still
      // deliver the file; only a further redirect from it is refused.
      if (hop >= kMaxRedirects) return base::Fail("stopped after 10 redirects");
      url = resolveLocation(url, location);
      continue;
    }
    // Status 0 is let through here so that the transfer's own error text is reported next, or "no
    // answer" when there is none.
    if (out->status != 200 && out->status != 0) return base::Fail(fmt::format("HTTP {}", out->status));
    if (!out->error.empty()) return base::Fail(out->error);
    if (out->status != 200) return base::Fail("no answer");
    // The content type is tested again because a 200 answer with an empty body may never reach the
    // chunk callback.
    if (refused || base::ToLowerASCII(contentType).find("text/html") != std::string::npos) {
      return base::Fail("Google Drive returned a web page instead of the file");
    }
    break;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return base::Fail("sha256: cannot finish digest");
  if (auto st = staging.finish(); !st) return st;
  // A mismatch returns before commit, so the staging file is removed and an existing target stays
  // untouched.
  if (hex(digest, len) != want) return base::Fail("sha256 mismatch");
  return staging.commit(target);
}

}  // namespace tolvo::app::models
