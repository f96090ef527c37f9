// A phone as the tests play it: multipart forms built the way the phone app sends them and
// requests with the phone's headers, sent over a real socket to the server on 127.0.0.1.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/server/test_server.h"

namespace tolvo::app::server::testing {

// SHA-256 of data as 64 lower-case hex digits.
inline std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A multipart/form-data body, parts in the order they are added.
class Multipart {
 public:
  explicit Multipart(std::string boundary = "tolvoTestBoundary7MA4YWxkTrZu0gW") : boundary_(std::move(boundary)) {}

  Multipart& Field(std::string_view name, std::string_view value) {
    body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary_, name, value);
    return *this;
  }
  Multipart& File(std::string_view name, std::string_view fileName, std::string_view data,
                  std::string_view contentType = "application/octet-stream") {
    body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                         boundary_, name, fileName, contentType);
    body_.append(data);
    body_ += "\r\n";
    return *this;
  }
  // The body with its closing boundary.
  std::string Body() const { return body_ + "--" + boundary_ + "--\r\n"; }
  // The body without its closing boundary (a cut upload).
  const std::string& Unterminated() const { return body_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

// What a phone sends with one file: the fields first, as the phone app sends them.
struct PhoneFile {
  std::string fileName = "IMG_0001.jpg";
  std::string data;
  std::string sha256;  // empty: the data's own hash
  int64_t mediaId = 0;
  int64_t dateAdded = 1700000000;
  int64_t durationMs = 0;
  std::vector<std::pair<std::string, std::string>> extraFields;  // after the standard ones
};

inline Multipart UploadForm(const PhoneFile& s) {
  Multipart m;
  m.Field("sha256", s.sha256.empty() ? Sha256Hex(s.data) : s.sha256);
  if (s.mediaId != 0) m.Field("media_id", std::to_string(s.mediaId));
  m.Field("original_date_added", std::to_string(s.dateAdded));
  m.Field("duration_ms", std::to_string(s.durationMs));
  for (const auto& [k, v] : s.extraFields) m.Field(k, v);
  m.File("file", s.fileName, s.data, "image/jpeg");
  return m;
}

// One phone: its id and model name on every request, one connection per request.
class PhoneClient {
 public:
  PhoneClient(int port, std::string deviceId, std::string model = "Pixel 8")
      : port_(port), id_(std::move(deviceId)), model_(std::move(model)) {}

  const std::string& id() const { return id_; }

  // The phone's own headers (none for an empty id).
  std::string Headers(std::string_view extra = "") const {
    std::string h;
    if (!id_.empty()) h += fmt::format("X-Tolvo-Device-Id: {}\r\n", id_);
    h += fmt::format("X-Tolvo-Device: {}\r\n", model_);
    return h + std::string(extra);
  }

  // A request with the phone's headers and an optional body.
  Client::Response Send(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                        std::string_view body = "", std::string_view contentType = "") const {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, Headers(extraHeaders));
    if (!contentType.empty()) req += fmt::format("Content-Type: {}\r\n", contentType);
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n";
    req.append(body);
    auto r = RoundTrip(port_, req);
    return r.value_or(Client::Response{});
  }

  Client::Response Get(std::string_view target, std::string_view extraHeaders = "") const {
    return Send("GET", target, extraHeaders);
  }
  Client::Response Upload(const Multipart& form, std::string_view query = "", std::string_view extraHeaders = "") const {
    std::string target = "/upload";
    if (!query.empty()) target += "?" + std::string(query);
    return Send("POST", target, extraHeaders, form.Body(), form.ContentType());
  }
  Client::Response Upload(const PhoneFile& file) const { return Upload(UploadForm(file)); }

  // The request text of an upload whose body follows separately (for cut uploads).
  std::string UploadHead(const Multipart& form, size_t contentLength) const {
    return fmt::format(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: {}\r\nContent-Length: {}\r\n\r\n", Headers(),
        form.ContentType(), contentLength);
  }

 private:
  int port_;
  std::string id_;
  std::string model_;
};

}  // namespace tolvo::app::server::testing
