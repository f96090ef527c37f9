// Sending a crash report to the back-office with libcurl. Runs on report threads, so no
// signals (CURLOPT_NOSIGNAL) and one global initialisation before the first transfer.
#include "crashlog/crashlog.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace tolvo::crashlog {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not wanted; it is read and dropped.
size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList ReportHeaders(const std::string& token) {
  HeaderList list(nullptr, &curl_slist_free_all);
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
      list.release();
      list.reset(grown);
    }
  };
  add("Content-Type: application/json");
  // No 100-continue round trip for a large stack trace: the back-office never asks for it.
  add("Expect:");
  if (!token.empty()) add("Authorization: Bearer " + token);
  return list;
}

}  // namespace

void PostReport(const std::string& url, const std::string& token, const base::Json& body,
                std::chrono::milliseconds timeout) {
  GlobalInitOnce();
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return;
  const std::string payload = base::Marshal(body);
  HeaderList headers = ReportHeaders(token);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  // Status and failures are deliberately ignored: a crash report is best effort.
  curl_easy_perform(h);
}

}  // namespace tolvo::crashlog
