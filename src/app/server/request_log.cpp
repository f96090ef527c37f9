/*
 * Records requests once their handler has returned: networkLogMiddleware puts a responseRecorder
 * between the handler and the real writer, then files status and text with NetworkLog. The
 * recorder forwards each call as it comes, so what it keeps is a side copy. Readers of the log
 * take the lock shared and get a copy; adding and clearing take it exclusively.
 */
#include "app/server/request_log.h"

#include <chrono>
#include <mutex>

#include "base/timefmt.h"

namespace tolvo::app::server {

namespace {

// Passes everything through and keeps the status and the first
// kKeptBytes of the body.
class responseRecorder : public ResponseWriter {
 public:
  explicit responseRecorder(ResponseWriter& inner) : inner_(inner) {}

  Headers& header() override { return inner_.header(); }
  bool Write(std::string_view data) override {
    if (kept_.size() < NetworkLog::kKeptBytes) {
      size_t room = NetworkLog::kKeptBytes - kept_.size();
      kept_.append(data.substr(0, room));
      // With 480 bytes kept, a write of 30 has room for 20 and marks the text as cut; a write that
      // ends exactly at 500 does not.
      if (data.size() > room) truncated_ = true;
    } else if (!data.empty()) {
      truncated_ = true;
    }
    return inner_.Write(data);
  }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  void Flush() override { inner_.Flush(); }

  int status() const { return status_; }
  std::string result() const { return networkResultText(kept_, truncated_); }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  std::string kept_;
  bool truncated_ = false;
};

}  // namespace

void NetworkLog::addNetworkLog(std::string method, std::string url, int code, std::string result) {
  // Built before the lock is taken, so formatting the time holds up no reader.
  networkEntry e{base::LocalMillisStamp(std::chrono::system_clock::now()), std::move(method), std::move(url), code, std::move(result)};
  std::unique_lock lock(mu_);
  entries_.push_back(std::move(e));
  if (entries_.size() > kCapacity) entries_.erase(entries_.begin(), entries_.end() - kCapacity);
}

std::vector<networkEntry> NetworkLog::getNetworkLogs() const {
  std::shared_lock lock(mu_);
  return entries_;
}

void NetworkLog::clearNetworkLogs() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

bool isBinaryBody(std::string_view body) {
  if (body.empty()) return false;
  size_t control = 0;
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  // Integer division: of 7 bytes, 1 control byte is still text and 2 are binary; below 4 bytes a
  // single one is enough.
  return control > body.size() / 4;
}

std::string networkResultText(std::string_view kept, bool truncated) {
  if (isBinaryBody(kept)) return "(binary)";
  std::string out(kept);
  if (truncated) out += "...";
  return out;
}

Handler networkLogMiddleware(std::shared_ptr<NetworkLog> log, Handler next) {
  return [log = std::move(log), next = std::move(next)](ResponseWriter& w, Request& r) {
    responseRecorder rec(w);
    next(rec, r);
    std::string scheme = "http";  // the server speaks no TLS
    log->addNetworkLog(r.method(), scheme + "://" + r.host() + r.requestURI(), rec.status(), rec.result());
  };
}

}  // namespace tolvo::app::server
