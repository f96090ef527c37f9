// "/__tolvo_dev__/echo-bytes": the phone's developer test of the transport. The body comes
// back byte for byte; the process log tells whether it arrived whole (length, first and last
// bytes, JPEG markers, SHA-256), and a phone that names itself sees it in the receive monitor
// with a small preview.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/core/device_status.h"
#include "app/server/diag/routes.h"
#include "app/server/phone/protocol.h"
#include "base/log.h"
#include "base/strings.h"
#include "diag/debuglog.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::app::server::diag {

namespace {

// Bodies are kept in memory whole, so they are bounded: one byte more is refused.
constexpr size_t kMaxEchoBody = size_t{100} << 20;
// The largest side of the monitor's preview.
constexpr int kEchoThumbSide = 128;
constexpr size_t kMaxThumbJPEG = 512 * 1024;
constexpr int kThumbQuality = 72;

// Reads at most limit bytes of the body.
base::Result<std::string> ReadUpTo(Request& r, size_t limit) {
  std::string body;
  char buf[64 * 1024];
  while (body.size() < limit) {
    auto n = r.body().Read(buf, std::min(sizeof buf, limit - body.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}


const char* Bool(bool b) { return b ? "true" : "false"; }

// The process-log lines that tell whether the body arrived whole.
void LogBody(const Request& r, std::string_view body, bool eoi, const std::string& sha) {
  const int64_t declared = r.contentLength();
  if (declared < 0) {
    base::Logf("[Tolvo dev echo-bytes] read {} bytes (no Content-Length on request)", body.size());
  } else if (declared != static_cast<int64_t>(body.size())) {
    base::Logf("[Tolvo dev echo-bytes] WARNING: Content-Length was {} but read {} bytes (truncated or extra?)",
               declared, body.size());
  } else {
    base::Logf("[Tolvo dev echo-bytes] Content-Length {} matches read size {} (complete body)", declared, body.size());
  }
  if (body.empty()) {
    base::Logf("[Tolvo dev echo-bytes] POST received 0 bytes");
  } else {
    size_t head = std::min<size_t>(body.size(), 64);
    size_t tail = std::min<size_t>(body.size(), 32);
    base::Logf("[Tolvo dev echo-bytes] first {} bytes hex: {}", head, base::HexLower(body.substr(0, head)));
    base::Logf("[Tolvo dev echo-bytes] last {} bytes hex: {}", tail, base::HexLower(body.substr(body.size() - tail)));
  }
  bool soi =
      body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xD8;
  base::Logf("[Tolvo dev echo-bytes] JPEG SOI (FFD8)={} EOI (FFD9 at end)={}", Bool(soi), Bool(eoi));
  base::Logf("[Tolvo dev echo-bytes] SHA256(full body)={}", sha);
}

class DevEchoRoute {
 public:
  explicit DevEchoRoute(core::DeviceStatusBook& status) : status_(status) {}

  void handleDevEchoBytes(ResponseWriter& w, Request& r) {
    if (r.method() != "POST") {
      Error(w, "POST only", 405);
      return;
    }
    auto body = ReadUpTo(r, kMaxEchoBody + 1);
    if (!body) {
      Error(w, body.error().message(), 500);
      return;
    }
    if (body->size() > kMaxEchoBody) {
      Error(w, "body too large", 413);
      return;
    }
    const bool eoi = body->size() >= 2 && static_cast<unsigned char>((*body)[body->size() - 2]) == 0xFF &&
                     static_cast<unsigned char>(body->back()) == 0xD9;
    const std::string sha = SHA256Hex(*body);
    LogBody(r, *body, eoi, sha);
    tolvo::diag::addDebugLog("echo-bytes: {} B complete | JPEG EOI={} | sha256={}", body->size(), Bool(eoi), sha);

    const std::string thumb = thumbDataURLFromImageBytes(*body, kEchoThumbSide);
    if (std::string deviceId = phone::getDeviceId(r); !deviceId.empty()) {
      std::string fileName = r.Header("X-Tolvo-Echo-Filename");
      if (fileName.empty()) fileName = "echo-bytes";
      status_.AddToMonitor(deviceId, r.Header(phone::kDeviceNameHeader), fileName, false, thumb);
    }

    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(body->size()));
    w.WriteHeader(200);
    w.Write(*body);
  }

 private:
  core::DeviceStatusBook& status_;
};

}  // namespace

std::string thumbDataURLFromImageBytes(std::string_view data, int maxSide) {
  if (data.size() <= 9 || maxSide <= 7) return {};
  // DCT scaling keeps the decoded short side at least maxSide, so it is never below the
  // preview's size on either axis.
  imaging::DecodeOptions opts;
  opts.minShortSide = maxSide;
  auto decoded = imaging::Decode(data, opts);
  if (!decoded) return {};
  const int width = decoded->fullWidth;
  const int height = decoded->fullHeight;
  if (width <= 0 || height <= 0 || decoded->image.empty()) return {};
  int newWidth = width;
  int newHeight = height;
  if (width > maxSide || height > maxSide) {
    const double scale = static_cast<double>(maxSide) / std::max(width, height);
    newWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
    newHeight = std::max(1, static_cast<int>(std::lround(height * scale)));
  }
  const imaging::Image& src = decoded->image;
  imaging::Image thumb = src.width == newWidth && src.height == newHeight
                             ? std::move(decoded->image)
                             : imaging::ScaleApproxBiLinear(src, newWidth, newHeight);
  auto jpeg = imaging::EncodeJPEG(thumb, kThumbQuality);
  if (!jpeg || jpeg->size() > kMaxThumbJPEG) return {};
  return "data:image/jpeg;base64," + base::Base64(*jpeg);
}

void RegisterDevEchoRoute(Router& router, core::DeviceStatusBook& status) {
  auto route = std::make_shared<DevEchoRoute>(status);
  router.Handle("/__tolvo_dev__/echo-bytes",
                [route](ResponseWriter& w, Request& r) { route->handleDevEchoBytes(w, r); });
}

}  // namespace tolvo::app::server::diag
