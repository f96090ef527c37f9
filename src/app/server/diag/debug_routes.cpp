// The diagnostics routes: the debug log with the tool state ("/debug"), the developer view
// of a phone's camera-roll rows with deletion ("/db"), and the root handler ("/"), which
// answers a browser with a small status page and anything else with the service JSON.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "app/core/views.h"
#include "app/media/resync_helpers.h"
#include "app/remote/device_id.h"
#include "app/server/diag/routes.h"
#include "app/server/phone/protocol.h"
#include "base/json.h"
#include "base/server_port.h"
#include "base/strings.h"
#include "devicectx/devicectx.h"
#include "diag/debuglog.h"
#include "ffmpeg/ffmpeg.h"

namespace tolvo::app::server::diag {

namespace {

std::string StatusPage(const std::string& status, const std::string& savePath) {
  return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="UTF-8">
<meta http-equiv="refresh" content="2">
<title>Tolvo Desktop</title>
<style>
body { font-family: system-ui, -apple-system, sans-serif; background: #1a1a1a; color: #fff; max-width: 500px; margin: 50px auto; padding: 20px; }
h1 { color: #4CAF50; }
.status { color: #8BC34A; }
.port { color: #2196F3; }
.path { background: #333; padding: 12px; border-radius: 8px; margin: 20px 0; word-break: break-all; }
</style>
</head>
<body>
<h1>Tolvo Desktop</h1>
<p class="status">)" +
         base::EscapeHTML(status) + R"(</p>
<p><strong>Files saved to:</strong></p>
<div class="path">)" +
         base::EscapeHTML(savePath) + R"(</div>
<p class="port">Listening on port )" +
         std::to_string(base::kServerPort) + R"(</p>
</body>
</html>
)";
}

// A snapshot value when it is a text, else "".
std::string TextOf(const base::Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole decimal int64: an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseID(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// CameraRollRow: "id", "filename", "original_name", "received_at", "size_bytes".
base::OrderedJson CameraRollRow(const db::BackedUpFile& f) {
  base::OrderedJson row = base::OrderedJson::object();
  row["id"] = f.ID;
  row["filename"] = f.Filename;
  row["original_name"] = f.OriginalName;
  row["received_at"] = f.ReceivedAt;
  row["size_bytes"] = f.SizeBytes;
  return row;
}

class DebugRoutes {
 public:
  explicit DebugRoutes(DebugRouteDeps deps) : deps_(std::move(deps)) {}

  // Every path no other route takes, any method. No Access-Control-Allow-Origin here.
  void handleRoot(ResponseWriter& w, Request& r) {
    if (r.Header("Accept").find("text/html") != std::string::npos) {
      base::Json snapshot = deps_.snapshots.GetStatus(pageDevice(r));
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(StatusPage(TextOf(snapshot, "status"), TextOf(snapshot, "savePath")));
      return;
    }
    w.header().Set("Content-Type", "application/json");
    WriteJSON(w, base::Json{{"service", "Tolvo-Desktop-Server"},
                            {"signalingDeviceId", remote::getSignalingDeviceID()},
                            {"status", "ready"},
                            {"version", 1}});
  }

  // Any method; POST with clear=1 empties the debug log before the answer is built.
  void handleDebug(ResponseWriter& w, Request& r) {
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Content-Type", "application/json");
    if (r.method() == "POST" && r.Query("clear") == "1") tolvo::diag::clearDebugLogs();
    auto ffmpegPath = deps_.tools.FFmpegPath();
    WriteJSON(w, base::Json{{"basePath", deps_.library.GetBasePath()},
                            {"ffmpegErr", ffmpegPath ? std::string("ok") : ffmpegPath.error().message()},
                            {"ffmpegPath", ffmpegPath ? *ffmpegPath : std::string()},
                            {"logs", base::Json(tolvo::diag::getDebugLogs())}});
  }

  // Any method lists the rows; DELETE and POST delete first (deleteAll=1, or one delete=<id>).
  void handleDB(ResponseWriter& w, Request& r) {
    const std::string deviceId = phone::getDeviceId(r);
    if (phone::respondIfDropped(w, deps_.devices, deviceId)) return;
    std::shared_ptr<devicectx::Ctx> ctx = phone(deviceId);
    if (!ctx) {
      Error(w, "device not available", 500);
      return;
    }
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Content-Type", "application/json");
    if (r.method() == "DELETE" || r.method() == "POST") {
      if (r.Query("deleteAll") == "1") {
        if (!deleteAll(w, *ctx, deviceId)) return;
      } else if (std::string id = r.Query("delete"); !id.empty()) {
        if (!deleteOne(w, *ctx, deviceId, id)) return;
      }
    }
    auto rows = ctx->DB->ListAll();
    if (!rows) {
      Error(w, rows.error().message(), 500);
      return;
    }
    base::OrderedJson items = base::OrderedJson::array();
    for (const db::BackedUpFile& f : *rows) items.push_back(CameraRollRow(f));
    base::OrderedJson out = base::OrderedJson::object();
    out["items"] = std::move(items);
    WriteJSON(w, out);
  }

 private:
  // The device of the status page: the request's, else the first registered phone, else none.
  std::string pageDevice(const Request& r) const {
    std::string deviceId = phone::getDeviceId(r);
    if (deviceId.empty()) {
      std::vector<devices::Device> phones = deps_.snapshots.GetDevices();
      if (!phones.empty()) deviceId = phones.front().ID;
    }
    return deviceId;
  }

  // The phone's context; null for a missing or unusable id and when it cannot be had.
  std::shared_ptr<devicectx::Ctx> phone(const std::string& deviceId) const {
    if (!deps_.deviceMgr) return nullptr;
    auto ctx = deps_.deviceMgr->Get(deviceId);
    return ctx ? *ctx : nullptr;
  }

  void removeFiles(const devicectx::Ctx& ctx, const std::string& deviceId, const std::string& fileName) {
    media::removeFileAndThumbAndDrive(
        ctx.Path, ctx.ThumbDir, deviceId, std::string(media::kDefaultAlbum),
        [this](const std::string& id) { deps_.sizes.invalidateStorageSize(id); }, fileName);
  }

  // The rows go first and the files after; a failed file removal is only logged.
  bool deleteAll(ResponseWriter& w, const devicectx::Ctx& ctx, const std::string& deviceId) {
    auto rows = ctx.DB->ListAll();
    if (!rows) {
      Error(w, rows.error().message(), 500);
      return false;
    }
    if (auto deleted = ctx.DB->DeleteAll(); !deleted) {
      Error(w, deleted.error().message(), 500);
      return false;
    }
    for (const db::BackedUpFile& f : *rows) removeFiles(ctx, deviceId, f.Filename);
    deps_.ui.EmitUIRefresh();
    return true;
  }

  // The row goes before its files, so a failed row delete never leaves a row whose files
  // are gone. A missing row is no error.
  bool deleteOne(ResponseWriter& w, const devicectx::Ctx& ctx, const std::string& deviceId, const std::string& text) {
    std::optional<int64_t> id = ParseID(text);
    if (!id) {
      Error(w, "invalid id", 400);
      return false;
    }
    auto row = ctx.DB->GetByID(*id);
    if (!row) {
      Error(w, row.error().message(), 500);
      return false;
    }
    if (auto deleted = ctx.DB->DeleteByID(*id); !deleted) {
      Error(w, deleted.error().message(), 500);
      return false;
    }
    if (*row) removeFiles(ctx, deviceId, (*row)->Filename);
    deps_.ui.EmitUIRefresh();
    return true;
  }

  DebugRouteDeps deps_;
};

}  // namespace

void RegisterDebugRoutes(Router& router, DebugRouteDeps deps) {
  auto routes = std::make_shared<DebugRoutes>(std::move(deps));
  const RouteOptions uiOnly{.uiOnlyStateChange = true};
  router.Handle("/", [routes](ResponseWriter& w, Request& r) { routes->handleRoot(w, r); });
  router.Handle(
      "/debug", [routes](ResponseWriter& w, Request& r) { routes->handleDebug(w, r); }, uiOnly);
  router.Handle(
      "/db", [routes](ResponseWriter& w, Request& r) { routes->handleDB(w, r); }, uiOnly);
}

}  // namespace tolvo::app::server::diag
