// "/folders", "/folder_display_name", "/albums_hierarchy" and "/albums_hierarchy_restore".
// All four take the phone from header or query and give a dropped phone its 410 answer
// before they touch anything.
#include "app/server/routes/albums_routes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "app/albums/folder_stats.h"
#include "app/core/views.h"
#include "app/media/resync_helpers.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/server/phone/protocol.h"
#include "app/server/routes/common.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::routes {

namespace {

// The phone's id for these routes, or "" after answering 400 or 410.
std::string phoneOrAnswer(const devices::Registry& devices, ResponseWriter& w, const Request& r) {
  std::string id = phone::getDeviceId(r);
  if (id.empty()) {
    Error(w, kDeviceIdOrQueryRequired, 400);
    return {};
  }
  if (phone::respondIfDropped(w, devices, id)) return {};
  return id;
}

// The asking phone (its id into id) for a route of one method; null after answering the
// other methods, a missing or dropped phone, or 404 "device not found".
std::shared_ptr<devicectx::Ctx> phoneOfRoute(const AlbumRouteDeps& d, ResponseWriter& w, Request& r,
                                             std::string_view method, std::string& id) {
  // The method is settled first, so a wrong one is answered without looking at the phone. Each
  // failing step writes its own answer, and a null return therefore tells the handler to stop
  // without writing.
  if (!AllowMethods(w, r, {method})) return nullptr;
  id = phoneOrAnswer(d.devices, w, r);
  if (id.empty()) return nullptr;
  auto ctx = phoneContext(*d.deviceMgr, id);
  if (!ctx) Error(w, "device not found", 404);
  return ctx;
}

// ---- "/folders"

// The figures of one entry of the album list.
struct Figures {
  // albumSummary fills this by position from db::AlbumStats. The fields are all int64_t, so a
  // changed order would still compile and send figures under the wrong keys.
  int64_t photos = 0, videos = 0, faces = 0, persons = 0, vectors = 0, sha256 = 0, bytes = 0, dirCount = 0;
};

// One FolderSummary, its optional fields left out when empty.
struct Summary {
  std::string name, displayName, path, sourcePath, managedPath;
  bool sourceMissing = false;
  Figures fig;
  bool driveSynced = false;

  // Keys go out in the order they are assigned. The figures are written even when 0, while an
  // empty displayName, sourcePath or managedPath and a false sourceMissing drop their key.
  base::OrderedJson ToJSON() const {
    base::OrderedJson j = base::OrderedJson::object();
    j["name"] = name;
    if (!displayName.empty()) j["displayName"] = displayName;
    j["path"] = path;
    if (!sourcePath.empty()) j["sourcePath"] = sourcePath;
    if (!managedPath.empty()) j["managedPath"] = managedPath;
    if (sourceMissing) j["sourceMissing"] = true;
    j["count"] = fig.photos + fig.videos;
    j["photoCount"] = fig.photos;
    j["videoCount"] = fig.videos;
    j["faceCount"] = fig.faces;
    j["uniqueFaceCount"] = fig.persons;
    j["vectorCount"] = fig.vectors;
    j["sha256Count"] = fig.sha256;
    j["sizeBytes"] = fig.bytes;
    j["totalDirCount"] = fig.dirCount;
    j["driveSynced"] = driveSynced;
    return j;
  }
};

// The camera roll's entry, counted afresh; all zero when the phone's context fails.
Summary cameraRollSummary(devicectx::Manager& mgr, const config::Settings& settings, const std::string& id,
                          const std::string& phoneFolder) {
  Summary s;
  s.name = std::string(media::kDefaultAlbum);
  s.path = phoneFolder;
  if (auto ctx = phoneContext(mgr, id)) {
    // A query that fails counts as 0, so it costs one figure and not the entry. fig.sha256 is not
    // filled here, so sha256Count is 0 for the camera roll.
    s.fig.photos = ctx->DB->CountPhotos().value_or(0);
    s.fig.videos = ctx->DB->CountVideos().value_or(0);
    s.fig.bytes = ctx->DB->TotalSizeBytes().value_or(0);
    albums::FaceCounts faces = albums::countFaceStats(settings, ctx->Path);
    s.fig.faces = faces.faces;
    s.fig.persons = faces.persons;
    s.fig.vectors = albums::countVectorRows(settings, ctx->Path);
    s.fig.dirCount = s.fig.photos + s.fig.videos;
  }
  return s;
}

// One album's entry: its folders and its statistics from the album statistics cache.
Summary albumSummary(devicectx::Manager& mgr, const config::Settings& settings, const std::string& id,
                     const std::string& phoneFolder, const std::string& name, const std::string& displayName) {
  Summary s;
  s.name = name;
  s.displayName = displayName;
  s.path = base::JoinPath(phoneFolder, name);
  // The && keeps the drive from being asked about the default album, which is reported as not
  // synced.
  s.driveSynced = name != media::kDefaultAlbum && seams::drive()->IsDriveFolderSyncCompleted(id, name);
  auto sub = mgr.GetSubfolder(id, name);
  // An album that cannot be opened still gets an entry, with its name, the path under the phone's
  // folder and the sync state, but zero figures and no managedPath.
  if (!sub) return s;
  const auto& album = **sub;
  s.managedPath = album.Path;
  std::string source = seams::albums()->recoverSubfolderSourcePath(id, name, album.SourcePath());
  if (!source.empty()) {
    s.path = source;
    s.sourcePath = source;
  } else {
    s.sourceMissing = seams::albums()->albumSourcePathMissing(album.SourcePath(), album.Path);
  }
  db::AlbumStats st =
      albums::memoryAlbumStats(settings, album.DB, album.Path, source.empty() ? album.Path : source);
  s.fig = Figures{st.PhotoCount, st.VideoCount, st.FaceCount, st.UniqueFaceCount, st.VectorCount,
                  st.SHA256Count, st.TotalSizeBytes, st.SourceFileCount};
  return s;
}

// The albums to list, with their display names: folders on disk that are rows of
// folders.db, in the folders' byte order. None when either listing fails.
std::vector<std::pair<std::string, std::string>> listedAlbums(devicectx::Manager& mgr, const std::string& id,
                                                             const std::string& phoneFolder) {
  auto ctx = phoneContext(mgr, id);
  // Without a context the registry passed is null, and RequestRegistry has only the folder path to
  // go by. The last argument picks the file: false for folders.db, true for semantic_folders.db.
  RequestRegistry reg(ctx ? ctx->AlbumsDB : nullptr, base::JoinPath(phoneFolder, devicectx::kAlbumsDirName), false);
  if (!reg) return {};
  auto rows = reg->ListFolders();
  if (!rows) return {};
  std::set<std::string> names;
  std::map<std::string, std::string> displayNames;
  for (const auto& row : *rows) {
    // Trimmed so that a row " Trip " matches the folder "Trip"; the folder names themselves are
    // compared as they come. When two rows trim to one name, the last with a display name wins.
    std::string name = base::TrimSpace(row.Name);
    names.insert(name);
    if (std::string dn = base::TrimSpace(row.DisplayName); !dn.empty()) displayNames[name] = dn;
  }
  auto folders = mgr.ListSubfolders(id);
  if (!folders) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : *folders) {
    // Going through the folders, not the rows, gives the reply its order: folders A, B, C and rows
    // C, A, D result in A, C.
    if (names.contains(f)) out.emplace_back(f, displayNames.contains(f) ? displayNames[f] : std::string());
  }
  return out;
}

void handleFolders(const AlbumRouteDeps& d, ResponseWriter& w, Request& r) {
  if (!AllowMethods(w, r, {"GET"})) return;
  const std::string id = phoneOrAnswer(d.devices, w, r);
  if (id.empty()) return;
  // Placed after phoneOrAnswer, so a dropped phone has had its 410 by now and does not get here.
  d.devices.RegisterOrTouch(id, r.Header(phone::kDeviceNameHeader));
  const std::string phoneFolder = base::JoinPath(d.library.GetBasePath(), id);
  base::OrderedJson list = base::OrderedJson::array();
  // Goes first and does not depend on listedAlbums, so a phone whose albums cannot be listed gets
  // this one entry instead of an error.
  list.push_back(cameraRollSummary(*d.deviceMgr, d.settings, id, phoneFolder).ToJSON());
  for (const auto& [name, displayName] : listedAlbums(*d.deviceMgr, id, phoneFolder)) {
    list.push_back(albumSummary(*d.deviceMgr, d.settings, id, phoneFolder, name, displayName).ToJSON());
  }
  w.header().Set("Access-Control-Allow-Origin", "*");
  base::OrderedJson out = base::OrderedJson::object();
  out["folders"] = std::move(list);
  WriteJSON(w, out);
}

// ---- "/folder_display_name"

void handleFolderDisplayName(const AlbumRouteDeps& d, ResponseWriter& w, Request& r) {
  std::string id;
  auto ctx = phoneOfRoute(d, w, r, "POST", id);
  if (!ctx) return;
  std::string folder, displayName;
  auto body = readJSONBody(r);
  bool decoded = body.has_value();
  // A body that is not JSON and one whose fields do not decode end in the same 400, since both
  // leave decoded false. The decoder's status is asked once, after both fields.
  if (decoded) {
    base::ObjectDecoder dec(*body, "main.DisplayNameRequest");
    dec.Field("folder", folder);
    dec.Field("displayName", displayName);
    decoded = dec.status().has_value();
  }
  if (!decoded) {
    Error(w, "Invalid JSON body", 400);
    return;
  }
  folder = base::TrimSpace(folder);
  displayName = base::TrimSpace(displayName);
  if (folder.empty() || folder == media::kDefaultAlbum) {
    Error(w, "valid non-default folder required", 400);
    return;
  }
  if (displayName.empty()) {
    Error(w, "displayName required", 400);
    return;
  }
  // isSafeName comes first and || stops there, so an unsafe name does not reach GetSubfolder. Both
  // cases get the same 404, which does not tell the phone which test failed.
  if (!isSafeName(folder) || !d.deviceMgr->GetSubfolder(id, folder)) {
    Error(w, "folder not found", 404);
    return;
  }
  // The registry held by the context is preferred, and a failed update there is logged and
  // answered with 500. The file is opened only when the context holds none, and then the reply is
  // ok whatever comes of it.
  if (ctx->SemanticFoldersDB) {
    if (auto st = ctx->SemanticFoldersDB->UpdateFolderDisplayName(folder, displayName); !st) {
      base::Logf("Folder display name update (semantic_folders.db) error: {}", st.error().message());
      Error(w, "Internal server error", 500);
      return;
    }
  } else if (auto db = openRegistryForRequest(base::JoinPath(ctx->Path, devicectx::kAlbumsDirName), true)) {
    // A registry opened only for this request: its outcome is not the phone's concern.
    (void)db->UpdateFolderDisplayName(folder, displayName);
    (void)db->Close();
  }
  writeOK(w);
}

// ---- "/albums_hierarchy" and "/albums_hierarchy_restore"

// One album tree as read from a registry; a tree that no registry gave is null on the wire.
struct Tree {
  // Null and empty differ: null means no registry was read, an empty vector that one was read and
  // had no rows. treeJSON keeps the difference as null against [].
  std::optional<std::vector<albumsdb::Folder>> folders;
  std::optional<std::vector<albumsdb::FolderMember>> members;

  // Members do not count: a tree with links but no folders is empty, and treeOf reads again.
  bool empty() const { return !folders || folders->empty(); }
};

// All or nothing: a returned Tree has both lists set, which the restore handler relies on when it
// dereferences them unchecked.
base::Result<Tree> readTree(albumsdb::DB& db) {
  auto folders = db.ListFolders();
  if (!folders) return base::Fail(folders.error());
  auto members = db.ListFolderMembers();
  if (!members) return base::Fail(members.error());
  return Tree{std::move(*folders), std::move(*members)};
}

// The tree of the context's registry (null without one); when that has no folders, the
// file in albumsDir is opened and read once more, and a failure there keeps what was read.
base::Result<Tree> treeOf(const std::shared_ptr<albumsdb::DB>& held, const std::string& albumsDir, bool semantic) {
  Tree tree;
  // An error from the held registry ends the call and becomes a 500 in the handler, while one from
  // the file read below is dropped. With no held registry and no file that opens, the tree stays
  // null.
  if (held) {
    auto got = readTree(*held);
    if (!got) return got;
    tree = std::move(*got);
  }
  if (!tree.empty()) return tree;
  if (auto db = openRegistryForRequest(albumsDir, semantic)) {
    auto again = readTree(*db);
    (void)db->Close();
    // Replaces both lists together, so folders and members come from the same registry.
    if (again) tree = std::move(*again);
  }
  return tree;
}

// State is compared by hierarchyCanonicalText but not sent, so two trees can look alike in this
// answer and still count as different for a restore.
base::OrderedJson folderItem(const albumsdb::Folder& f) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["fullPath"] = f.FullPath;
  j["displayName"] = f.DisplayName;
  if (!f.CreatedBy.empty()) j["createdBy"] = f.CreatedBy;
  if (!f.OriginDisplayName.empty()) j["originDisplayName"] = f.OriginDisplayName;
  j["sizeBytes"] = f.SizeBytes;
  j["mediaInfo"] = f.MediaInfo;
  j["createdAt"] = f.CreatedAt;
  j["updatedAt"] = f.UpdatedAt;
  return j;
}

base::OrderedJson memberItem(const albumsdb::FolderMember& m) {
  base::OrderedJson j = base::OrderedJson::object();
  j["folderId"] = m.FolderID;
  j["subFolderId"] = m.SubFolderID;
  j["createdAt"] = m.CreatedAt;
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

base::OrderedJson treeJSON(const Tree& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["folders"] = nullptr;
  j["members"] = nullptr;
  if (t.folders) {
    j["folders"] = base::OrderedJson::array();
    for (const auto& f : *t.folders) j["folders"].push_back(folderItem(f));
  }
  if (t.members) {
    j["members"] = base::OrderedJson::array();
    for (const auto& m : *t.members) j["members"].push_back(memberItem(m));
  }
  return j;
}

void handleAlbumsHierarchy(const AlbumRouteDeps& d, ResponseWriter& w, Request& r) {
  std::string id;
  auto ctx = phoneOfRoute(d, w, r, "GET", id);
  if (!ctx) return;
  // Runs before either tree is read, so the answer shows the registries as this call left them.
  seams::albums()->repairAlbumHierarchyForDevice(id);
  const std::string albumsDir = base::JoinPath(ctx->Path, devicectx::kAlbumsDirName);
  auto desktop = treeOf(ctx->AlbumsDB, albumsDir, false);
  if (!desktop) {
    Error(w, "Internal server error", 500);
    return;
  }
  auto phone = treeOf(ctx->SemanticFoldersDB, albumsDir, true);
  if (!phone) {
    Error(w, "Internal server error", 500);
    return;
  }
  // A phone that has no tree of its own yet is shown the desktop's.
  if (phone->empty()) phone = desktop;
  base::OrderedJson out = base::OrderedJson::object();
  out["folders"] = treeJSON(*desktop);
  out["foldersDbPath"] = base::JoinPath(albumsDir, albumsdb::kFoldersFileName);
  out["semantic"] = treeJSON(*phone);
  out["semanticDbPath"] = base::JoinPath(albumsDir, albumsdb::kSemanticFoldersFileName);
  WriteJSON(w, out);
}

// Overwrites the phone's tree with the desktop's. ReplaceSnapshot is the one write to a registry
// here and comes last: both registries must open, both trees must be read and they must differ
// before it runs.
void handleAlbumsHierarchyRestore(const AlbumRouteDeps& d, ResponseWriter& w, Request& r) {
  std::string id;
  auto ctx = phoneOfRoute(d, w, r, "POST", id);
  if (!ctx) return;
  const std::string albumsDir = base::JoinPath(ctx->Path, devicectx::kAlbumsDirName);
  RequestRegistry desktopDB(ctx->AlbumsDB, albumsDir, false);
  if (!desktopDB) {
    Error(w, "folders.db unavailable", 500);
    return;
  }
  RequestRegistry phoneDB(ctx->SemanticFoldersDB, albumsDir, true);
  if (!phoneDB) {
    Error(w, "semantic_folders.db unavailable", 500);
    return;
  }
  auto desktop = readTree(*desktopDB.get());
  if (!desktop) {
    Error(w, "Internal server error", 500);
    return;
  }
  auto phone = readTree(*phoneDB.get());
  if (!phone) {
    Error(w, "Internal server error", 500);
    return;
  }
  const auto& folders = *desktop->folders;
  const auto& members = *desktop->members;
  const int64_t n = static_cast<int64_t>(folders.size());
  const int64_t m = static_cast<int64_t>(members.size());
  // Compared as canonical text, so row order and surrounding spaces do not cause a write. Times
  // are part of the text, so a differing UpdatedAt alone does lead to a restore.
  if (hierarchyCanonicalText(folders, members) == hierarchyCanonicalText(*phone->folders, *phone->members)) {
    WriteJSON(w, base::Json{{"folders", n}, {"members", m}, {"message", "nothing_to_restore"}, {"ok", true},
                            {"restored", false}});
    return;
  }
  if (auto st = phoneDB->ReplaceSnapshot(folders, members); !st) {
    base::Logf("restore hierarchy error: {}", st.error().message());
    Error(w, "Internal server error", 500);
    return;
  }
  tolvo::diag::addActionLog("Album Hirarchy Restored to origin");
  WriteJSON(w, base::Json{{"folders", n}, {"members", m}, {"ok", true}, {"restored", true}});
}

}  // namespace

// Gives one text line per folder and per link. Sorting makes folders listed as B, A yield the same
// text as A, B. Duplicates stay, so a tree holding a row twice differs from one holding it once.
std::string hierarchyCanonicalText(const std::vector<albumsdb::Folder>& folders,
                                   const std::vector<albumsdb::FolderMember>& members) {
  using base::TrimSpace;
  std::vector<std::string> rows, links;
  for (const auto& f : folders) {
    rows.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", TrimSpace(f.ID), TrimSpace(f.Name),
                               TrimSpace(f.FullPath), TrimSpace(f.DisplayName), TrimSpace(f.CreatedBy),
                               TrimSpace(f.OriginDisplayName), f.SizeBytes, TrimSpace(f.MediaInfo),
                               TrimSpace(f.State), f.CreatedAt, f.UpdatedAt));
  }
  for (const auto& m : members) {
    links.push_back(fmt::format("{}|{}|{}|{}", TrimSpace(m.FolderID), TrimSpace(m.SubFolderID), m.CreatedAt, m.UpdatedAt));
  }
  std::sort(rows.begin(), rows.end());
  std::sort(links.begin(), links.end());
  return base::JoinStrings(rows, "\n") + "\n--\n" + base::JoinStrings(links, "\n");
}

void RegisterAlbumRoutes(Router& router, AlbumRouteDeps deps) {
  // One const copy shared by the four lambdas, so the struct lives as long as the router keeps any
  // of these handlers.
  auto d = std::make_shared<const AlbumRouteDeps>(std::move(deps));
  router.Handle("/folders", [d](ResponseWriter& w, Request& r) { handleFolders(*d, w, r); });
  router.Handle("/folder_display_name", [d](ResponseWriter& w, Request& r) { handleFolderDisplayName(*d, w, r); });
  router.Handle("/albums_hierarchy", [d](ResponseWriter& w, Request& r) { handleAlbumsHierarchy(*d, w, r); });
  // With this option ServeHTTP refuses a foreign Origin before handleAlbumsHierarchyRestore runs,
  // and so ahead of its method and phone checks.
  router.Handle(
      "/albums_hierarchy_restore", [d](ResponseWriter& w, Request& r) { handleAlbumsHierarchyRestore(*d, w, r); },
      RouteOptions{.uiOnlyStateChange = true});
}

}  // namespace tolvo::app::server::routes
