#include "httpclient/httpclient.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tolvo::httpclient {
namespace {

constexpr long kMaxRedirects = 10;

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// curl_global_init is not safe to race with itself, and requests start on many threads.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Status AddHeaders(HeaderList& list, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return base::Fail("curl: cannot add a header");
    (void)list.release();
    list.reset(grown);
  }
  return {};
}

// What the callbacks of one transfer share; lives on Send's stack for the transfer.
struct Transfer {
  CURL* handle;
  const Request& req;
  const BodySink& sink;
  Response out;
};

// Keeps the status line of the last answer ("HTTP/1.1 204 No Content" gives "204 No
// Content"), so an interim 100 Continue or a followed redirect gives way to the final one.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * n);
  if (t->req.headerSink) {
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    t->req.headerSink(bare);
  }
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    t->out.statusLine = base::TrimSpace(rest);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string_view chunk(data, size * n);
  if (t->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!t->sink(status, chunk)) {
      t->out.stopped = true;
      return 0;
    }
    return chunk.size();
  }
  std::string& body = t->out.body;
  const size_t room = t->req.keepBody - std::min(body.size(), t->req.keepBody);
  body.append(chunk.substr(0, room));
  return chunk.size();
}

int OnProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(userdata);
  return t->req.progress(static_cast<int64_t>(dlnow), static_cast<int64_t>(dltotal)) ? 0 : 1;
}

size_t ReadBody(char* buf, size_t size, size_t n, void* userdata) {
  const auto* t = static_cast<const Transfer*>(userdata);
  const int64_t got = t->req.bodySource(buf, size * n);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

void SetMethodAndBody(CURL* h, Transfer& t) {
  const Request& req = t.req;
  if (req.bodySource) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// The process's one cache of kept-alive connections (with the name lookups and TLS
// sessions that go with them), for the requests that ask to reuse connections. It lives
// until the process ends, since connections in it may be taken up by any later request.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userdata) {
  static_cast<std::mutex*>(userdata)[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* userdata) { static_cast<std::mutex*>(userdata)[data].unlock(); }

CURLSH* ConnectionShare() {
  static CURLSH* share = [] {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, static_cast<void*>(locks));
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return share;
}

void SetLimits(CURL* h, const Request& req) {
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  if (req.lowSpeedLimit > 0 && req.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));
  }
  if (req.reuseConnections) {
    if (CURLSH* share = ConnectionShare(); share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
  }
}

void SetTransportRules(CURL* h, const Request& req) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  SetLimits(h, req);
  // Requests run on worker threads: a timed-out name lookup must not raise SIGALRM.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.bufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.bufferSize));
}

}  // namespace

base::Result<URLParts> ParseURL(const std::string& url) {
  URLHandle u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Fail("curl: cannot parse addresses");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(fmt::format("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  auto part = [&u](CURLUPart which) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &p, 0) == CURLUE_OK && p != nullptr) out = p;
    curl_free(p);
    return out;
  };
  return URLParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
}

base::Result<Response> Send(const Request& req, const BodySink& sink) {
  GlobalInitOnce();
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Fail("curl: cannot make a transfer handle");
  HeaderList headers(nullptr, &curl_slist_free_all);
  if (auto st = AddHeaders(headers, req.headers); !st) return base::Fail(st.error());

  CURL* h = curl.get();
  Transfer t{h, req, sink, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  SetMethodAndBody(h, t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  SetTransportRules(h, req);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.out.status);
  if (rc != CURLE_OK && !t.out.stopped) t.out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return std::move(t.out);
}

}  // namespace tolvo::httpclient
