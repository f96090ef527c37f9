// The request log of the network diagnostics: a ring of the last 100 requests (time,
// method, URL, status, the start of the answer) filled by the middleware that wraps the
// whole route table, so every request that reaches the routes ends with one entry.
//
// NetworkLog is safe from any thread (one reader-writer lock); the middleware holds no lock
// while the handler runs and passes every header, status, byte and flush through.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.h"

namespace tolvo::app::server {

// One entry of the request log.
struct networkEntry {
  std::string Datetime;  // local time the request ended: "2006-01-02 15:04:05.000"
  std::string Method;
  std::string URL;       // "http://" + Host + the target as requested
  int Code = 200;        // the status the handler set, 200 when it set none
  std::string Result;    // "(binary)", or the start of the answer as text
};

// The ring of the last kCapacity requests, oldest first; lost at exit.
class NetworkLog {
 public:
  static constexpr size_t kCapacity = 100;
  // The answer bytes kept per request.
  static constexpr size_t kKeptBytes = 500;

  // Stamps the time, appends, and drops the oldest entries beyond kCapacity.
  void addNetworkLog(std::string method, std::string url, int code, std::string result);
  // A copy of the log, oldest first.
  std::vector<networkEntry> getNetworkLogs() const;
  // Empties the log.
  void clearNetworkLogs();

 private:
  mutable std::shared_mutex mu_;
  std::vector<networkEntry> entries_;
};

// True when more than a quarter (rounded down) of the bytes are control bytes other than
// tab, line feed and carriage return; false for no bytes.
bool isBinaryBody(std::string_view body);

// The entry's Result for the kept answer bytes: "(binary)", else the text, followed by
// "..." when the answer was longer than what was kept.
std::string networkResultText(std::string_view kept, bool truncated);

// Wraps next: runs it with a recorder around the writer, then adds the request's entry.
// An exception from next passes through without an entry.
Handler networkLogMiddleware(std::shared_ptr<NetworkLog> log, Handler next);

}  // namespace tolvo::app::server
