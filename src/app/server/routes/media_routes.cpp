// "/thumbnail/", "/videoproxy/", "/videotinyproxy/", "/file/", "/favorites" and
// "/delete_orphan". The four file routes name the phone in their path; every name that ends
// up in a file path passes the strict name check first.
#include "app/server/routes/media_routes.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/views.h"
#include "app/core/device_status.h"
#include "app/media/resync_helpers.h"
#include "app/seams/albums.h"
#include "app/server/phone/protocol.h"
#include "app/server/routes/common.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "diag/debuglog.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::server::routes {

namespace {

constexpr std::string_view kFavoritesDefaultFolder = "default";

// A file of a phone as the path of a file route names it.
struct MediaPath {
  std::string deviceId;  // "" when the path names no usable phone
  std::string album;     // "" for the camera roll
  std::string fileName;
};

// What a path with a segment count other than two or three means.
enum class OtherCounts {
  kWholeRestIsName,  // the phone from header or query, the whole rest the file name
  kRefuse,
};

// The media path behind prefix, or nullopt when the path rules refuse it (400).
std::optional<MediaPath> parseMediaPath(const Request& r, std::string_view prefix, OtherCounts other) {
  std::string_view rest = r.path();
  rest.remove_prefix(std::min(rest.size(), prefix.size()));
  if (rest.empty() || rest.find("..") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts = base::Split(rest, "/");
  MediaPath mp;
  if (parts.size() == 2) {
    mp.deviceId = parts[0];
    mp.fileName = parts[1];
  } else if (parts.size() == 3) {
    mp.deviceId = parts[0];
    mp.album = parts[1];
    mp.fileName = parts[2];
  } else if (other == OtherCounts::kWholeRestIsName) {
    mp.deviceId = phone::getDeviceId(r);
    mp.fileName = std::string(rest);
  } else {
    return std::nullopt;
  }
  if (!isSafeName(mp.fileName)) return std::nullopt;
  if (!phone::isUsableDeviceId(mp.deviceId)) mp.deviceId.clear();
  return mp;
}

// The album's context (album named) or nullopt; an unsafe album name finds no album.
std::shared_ptr<devicectx::SubfolderCtx> albumContext(devicectx::Manager& mgr, const MediaPath& mp) {
  if (!isSafeName(mp.album) || mp.deviceId.empty()) return nullptr;
  auto sub = mgr.GetSubfolder(mp.deviceId, mp.album);
  if (!sub) return nullptr;
  return *sub;
}

// The thumbnail folder of the album or camera roll the path names; nullopt when none.
std::optional<std::string> thumbDirOf(devicectx::Manager& mgr, const MediaPath& mp) {
  if (!mp.album.empty()) {
    auto sub = albumContext(mgr, mp);
    if (!sub) return std::nullopt;
    return sub->ThumbDir;
  }
  auto ctx = phoneContext(mgr, mp.deviceId);
  if (!ctx) return std::nullopt;
  return ctx->ThumbDir;
}

void handleThumbnail(const MediaRouteDeps& d, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  auto mp = parseMediaPath(r, "/thumbnail/", OtherCounts::kWholeRestIsName);
  if (!mp) {
    Error(w, "Bad request", 400);
    return;
  }
  if (phone::respondIfDropped(w, d.devices, mp->deviceId)) return;
  if (!mp->deviceId.empty()) d.status.ReportClientActivity(mp->deviceId);
  auto thumbDir = thumbDirOf(*d.deviceMgr, *mp);
  if (!thumbDir) {
    Error(w, "Not found", 404);
    return;
  }
  // No fallback from a missing micro thumbnail to the thumbnail: the phone asks for each.
  std::string dir = r.Query("micro") == "1" ? thumbnail::TinyDirAdjacent(*thumbDir) : *thumbDir;
  servePreview(w, base::JoinPath(dir, mp->fileName + ".thumb"), "image/jpeg", thumbnail::PreviewKind::kImage);
}

enum class ProxySize { k480p, k360p };

void handleProxy(const MediaRouteDeps& d, ProxySize size, std::string_view prefix, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  auto mp = parseMediaPath(r, prefix, OtherCounts::kRefuse);
  if (!mp) {
    Error(w, "Bad request", 400);
    return;
  }
  if (phone::respondIfDropped(w, d.devices, mp->deviceId)) return;
  auto thumbDir = thumbDirOf(*d.deviceMgr, *mp);
  if (!thumbDir) {
    Error(w, "Not found", 404);
    return;
  }
  std::string dir = size == ProxySize::k480p ? thumbnail::VideoProxyDirAdjacent(*thumbDir)
                                             : thumbnail::VideoTinyProxyDirAdjacent(*thumbDir);
  servePreview(w, base::JoinPath(dir, mp->fileName), "video/mp4", thumbnail::PreviewKind::kProxy);
}

// The Content-Type of a stored file: the three other image kinds by extension, everything
// else (videos included) as JPEG, which is what the phone's gallery expects.
std::string_view fileContentType(std::string_view fileName) {
  std::string ext = base::ToLowerASCII(base::Ext(fileName));
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// The folder that holds the named file's media: a memory album's usable source folder, else
// the album's own folder; the phone's folder for the camera roll.
std::optional<std::string> mediaDirOf(devicectx::Manager& mgr, const MediaPath& mp) {
  if (!mp.album.empty()) {
    auto sub = albumContext(mgr, mp);
    if (!sub) return std::nullopt;
    std::string source = seams::albums()->recoverSubfolderSourcePath(mp.deviceId, mp.album, sub->SourcePath());
    return source.empty() ? sub->Path : source;
  }
  auto ctx = phoneContext(mgr, mp.deviceId);
  if (!ctx) return std::nullopt;
  return ctx->Path;
}

void handleFile(const MediaRouteDeps& d, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  auto mp = parseMediaPath(r, "/file/", OtherCounts::kWholeRestIsName);
  if (!mp) {
    Error(w, "Bad request", 400);
    return;
  }
  if (phone::respondIfDropped(w, d.devices, mp->deviceId)) return;
  auto dir = mediaDirOf(*d.deviceMgr, *mp);
  if (!dir) {
    Error(w, "Not found", 404);
    return;
  }
  serveFile(w, base::JoinPath(*dir, mp->fileName), fileContentType(mp->fileName));
}

// A query value read as a leading decimal integer; def when it has none.
int queryInt(const Request& r, std::string_view key, int def) {
  auto n = base::ParseLeadingInt(r.Query(key));
  if (!n) return def;
  return static_cast<int>(std::clamp<int64_t>(*n, INT_MIN, INT_MAX));
}

void listFavorites(db::DB& database, ResponseWriter& w, Request& r) {
  auto rows = database.ListFavorites(queryInt(r, "limit", 100), queryInt(r, "offset", 0));
  if (!rows) {
    base::Logf("Favorites list error: {}", rows.error().message());
    Error(w, "Internal server error", 500);
    return;
  }
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& f : *rows) {
    base::OrderedJson j = base::OrderedJson::object();
    j["folder"] = f.Folder;
    j["filename"] = f.Filename;
    j["added_at"] = f.AddedAt;
    items.push_back(std::move(j));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["items"] = std::move(items);
  WriteJSON(w, out);
}

void addFavorite(db::DB& database, ResponseWriter& w, Request& r) {
  std::string folder, filename;
  auto body = readJSONBody(r);
  bool decoded = body.has_value();
  if (decoded) {
    base::ObjectDecoder dec(*body, "main.FavoriteRequest");
    dec.Field("folder", folder);
    dec.Field("filename", filename);
    decoded = dec.status().has_value();
  }
  if (!decoded) {
    Error(w, "Invalid JSON body", 400);
    return;
  }
  if (filename.empty()) {
    Error(w, "filename required", 400);
    return;
  }
  if (folder.empty()) folder = kFavoritesDefaultFolder;
  if (auto st = database.InsertFavorite(folder, filename); !st) {
    base::Logf("Favorites add error: {}", st.error().message());
    Error(w, "Internal server error", 500);
    return;
  }
  writeOK(w);
}

void deleteFavorite(db::DB& database, ResponseWriter& w, Request& r) {
  std::string folder = r.Query("folder");
  std::string filename = r.Query("filename");
  if (filename.empty()) {
    Error(w, "filename required", 400);
    return;
  }
  if (folder.empty()) folder = kFavoritesDefaultFolder;
  if (auto st = database.DeleteFavorite(folder, filename); !st) {
    base::Logf("Favorites delete error: {}", st.error().message());
    Error(w, "Internal server error", 500);
    return;
  }
  writeOK(w);
}

// Favourites are free (album, file) pairs of the phone's own database; neither name is
// checked against what exists, and neither becomes part of a path.
void handleFavorites(const MediaRouteDeps& d, ResponseWriter& w, Request& r) {
  const std::string id = phone::getDeviceId(r);
  if (phone::respondIfDropped(w, d.devices, id)) return;
  auto ctx = phoneContext(*d.deviceMgr, id);
  if (!ctx) {
    Error(w, "device not found", 404);
    return;
  }
  if (r.method() == "GET") {
    listFavorites(*ctx->DB, w, r);
  } else if (r.method() == "POST") {
    addFavorite(*ctx->DB, w, r);
  } else if (r.method() == "DELETE") {
    deleteFavorite(*ctx->DB, w, r);
  } else {
    MethodNotAllowed(w);
  }
}

// A camera-roll file name the phone may ask to delete: one entry of the phone's folder.
bool isOrphanName(std::string_view name) { return isSafeName(name) && name.find("..") == std::string_view::npos; }

void handleDeleteOrphan(const MediaRouteDeps& d, ResponseWriter& w, Request& r) {
  const std::string id = phone::getDeviceId(r);
  if (phone::respondIfDropped(w, d.devices, id)) return;
  auto ctx = phoneContext(*d.deviceMgr, id);
  if (!ctx) {
    Error(w, "device not available", 500);
    return;
  }
  w.header().Set("Access-Control-Allow-Origin", "*");
  if (!AllowMethods(w, r, {"DELETE", "POST"})) return;
  const std::string filename = r.Query("filename");
  if (!isOrphanName(filename)) {
    tolvo::diag::addDebugLog("HTTP: DELETE /delete_orphan → Bad request (invalid filename) from {}", r.remoteAddr());
    Error(w, "Bad request: invalid filename", 400);
    return;
  }
  tolvo::diag::addDebugLog("HTTP: DELETE /delete_orphan (filename={}) from {}", filename, r.remoteAddr());
  if (auto st = ctx->DB->DeleteByFilename(filename); !st) {
    tolvo::diag::addDebugLog("HTTP: DELETE /delete_orphan → DB delete failed: {}", st.error().message());
    Error(w, st.error().message(), 500);
    return;
  }
  core::FolderSizes& sizes = d.sizes;
  media::removeFileAndThumbAndDrive(
      ctx->Path, ctx->ThumbDir, id, std::string(media::kDefaultAlbum),
      [&sizes](const std::string& deviceId) { sizes.invalidateStorageSize(deviceId); }, filename);
  tolvo::diag::addDebugLog("HTTP: DELETE /delete_orphan → success, removed {} from DB and disk", filename);
  d.ui.EmitUIRefresh();
  writeOK(w);
}

}  // namespace

void RegisterMediaRoutes(Router& router, MediaRouteDeps deps) {
  auto d = std::make_shared<const MediaRouteDeps>(std::move(deps));
  router.Handle("/thumbnail/", [d](ResponseWriter& w, Request& r) { handleThumbnail(*d, w, r); });
  router.Handle("/videoproxy/",
                [d](ResponseWriter& w, Request& r) { handleProxy(*d, ProxySize::k480p, "/videoproxy/", w, r); });
  router.Handle("/videotinyproxy/",
                [d](ResponseWriter& w, Request& r) { handleProxy(*d, ProxySize::k360p, "/videotinyproxy/", w, r); });
  router.Handle("/file/", [d](ResponseWriter& w, Request& r) { handleFile(*d, w, r); });
  router.Handle("/favorites", [d](ResponseWriter& w, Request& r) { handleFavorites(*d, w, r); });
  router.Handle("/delete_orphan", [d](ResponseWriter& w, Request& r) { handleDeleteOrphan(*d, w, r); });
}

}  // namespace tolvo::app::server::routes
