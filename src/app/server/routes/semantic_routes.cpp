// "/memory_folders": the listing of the phone's tree and its actions. Names and ids are
// compared exactly (letter case counts) after trimming. No action may make a folder its
// own ancestor: the listing would survive it, but the phone's tree view would not.
#include "app/server/routes/semantic_routes.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "app/server/phone/protocol.h"
#include "app/server/routes/common.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "devicectx/devicectx.h"

namespace tolvo::app::server::routes {

namespace {

using base::TrimSpace;

constexpr std::string_view kInternalError = "Internal server error";
constexpr std::string_view kCycleRefused = "parentId cannot be a descendant of folderId";
constexpr std::string_view kVirtualNamePrefix = "__semantic__";

// The body of a POST, every text trimmed and the action lower-cased.
struct MemoryFolderAction {
  std::string action, title, id, parentId, folderId, albumName;
};

// Returns nullopt both for a body that cannot be read as JSON and for fields the decoder rejects.
// The decoder's status is read once, after the six fields, so a failure in any of them discards
// the whole action.
std::optional<MemoryFolderAction> decodeAction(Request& r) {
  auto body = readJSONBody(r);
  if (!body) return std::nullopt;
  MemoryFolderAction a;
  base::ObjectDecoder dec(*body, "main.MemoryFolderAction");
  dec.Field("action", a.action);
  dec.Field("title", a.title);
  dec.Field("id", a.id);
  dec.Field("parentId", a.parentId);
  dec.Field("folderId", a.folderId);
  dec.Field("albumName", a.albumName);
  if (!dec.status()) return std::nullopt;
  // The lookups trim only the stored side of a comparison, so the request's side has to be trimmed
  // here: " Trip " must become "Trip" to match a row. Only the action is then lower-cased, which
  // makes "Add_Album" run as add_album while names and ids keep their case.
  for (std::string* s : {&a.action, &a.title, &a.id, &a.parentId, &a.folderId, &a.albumName}) *s = TrimSpace(*s);
  a.action = base::ToLowerASCII(a.action);
  return a;
}

// An answer other than the listing.
struct Refusal {
  int status;
  std::string text;
};
// nullopt: the action is done (or had nothing to do) and the listing is the answer.
using Outcome = std::optional<Refusal>;

// The client gets this fixed text only; where a cause is recorded, the caller logs it first.
Outcome internalError() { return Refusal{500, std::string(kInternalError)}; }
Outcome badRequest(std::string_view text) { return Refusal{400, std::string(text)}; }

// The two registries of one request: the phone's tree, and the desktop's when available.
struct Trees {
  albumsdb::DB& semantic;
  // May be null. Only resolveAlbum reads it, for an album that the phone's tree does not have yet,
  // so the other actions work without it.
  albumsdb::DB* desktop;
};

// ---- the listing

base::OrderedJson folderItem(const albumsdb::Folder& row, const std::string& id, const std::string& parentId,
                             size_t sortOrder) {
  // The title falls back to the row's name when the display name is blank, and createdBy is left
  // out, not sent empty, when the row has no creator.
  base::OrderedJson j = base::OrderedJson::object();
  std::string title = TrimSpace(row.DisplayName);
  if (title.empty()) title = TrimSpace(row.Name);
  j["id"] = id;
  j["title"] = title;
  j["parentId"] = parentId;
  if (std::string by = TrimSpace(row.CreatedBy); !by.empty()) j["createdBy"] = by;
  j["sortOrder"] = static_cast<int64_t>(sortOrder);
  j["updatedAt"] = row.UpdatedAt;
  return j;
}

// An album row, as opposed to a phone virtual folder.
bool isAlbumRow(const albumsdb::Folder& row) {
  // Albums and the phone's own folders share one table. A row counts as an album only if it has a
  // name and neither its path nor its name carries the virtual mark; createFolder builds both from
  // the folder's id.
  std::string name = TrimSpace(row.Name);
  return !name.empty() && !albumsdb::IsVirtualPath(row.FullPath) && !base::HasPrefix(name, kVirtualNamePrefix);
}

// Reads rows and links completely and builds the answer in memory before writing, so a failed read
// can still be answered with a clean 500. The two reads are separate calls, and another request
// may change the tree between them.
void writeListing(albumsdb::DB& semantic, ResponseWriter& w) {
  auto rows = semantic.ListFolders();
  if (!rows) {
    Error(w, kInternalError, 500);
    return;
  }
  auto links = semantic.ListFolderMembers();
  if (!links) {
    Error(w, kInternalError, 500);
    return;
  }
  // With several parents stored, the last link read names the one shown.
  std::map<std::string, std::string> parentOf;
  for (const auto& l : *links) parentOf[TrimSpace(l.SubFolderID)] = TrimSpace(l.FolderID);
  base::OrderedJson folders = base::OrderedJson::array();
  base::OrderedJson items = base::OrderedJson::array();
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    std::string id = TrimSpace(row.ID);
    // The index still advances past a row without an id, so sortOrder rises but may have gaps: ids
    // "a", "", "b" give 0 and 2.
    if (id.empty()) continue;
    auto parent = parentOf.find(id);
    // A row without a parent link gets an empty parentId, which puts it at the top level.
    folders.push_back(folderItem(row, id, parent == parentOf.end() ? std::string() : parent->second, i));
  }
  for (const auto& row : *rows) {
    // Albums appear twice in the answer: above as a folder with its parentId, and here as an item.
    // The item's folderId is the album's own row id, not the folder that holds it.
    if (!isAlbumRow(row)) continue;
    base::OrderedJson j = base::OrderedJson::object();
    j["folderId"] = TrimSpace(row.ID);
    j["albumName"] = TrimSpace(row.Name);
    j["addedAt"] = row.UpdatedAt;
    items.push_back(std::move(j));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["folders"] = std::move(folders);
  out["items"] = std::move(items);
  WriteJSON(w, out);
}

// ---- lookups

// Whether a row with this id exists; the listing's error otherwise.
base::Result<bool> hasRow(albumsdb::DB& db, const std::string& id) {
  // Expects id already trimmed, since only the stored ids are trimmed here.
  auto rows = db.ListFolders();
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (TrimSpace(row.ID) == id) return true;
  }
  return false;
}

// The id of the row whose trimmed name is name; "" when none.
base::Result<std::string> rowIdByName(albumsdb::DB& db, const std::string& name) {
  // When several rows share the name, the first in the listing's order wins.
  auto rows = db.ListFolders();
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (TrimSpace(row.Name) == name) return TrimSpace(row.ID);
  }
  return std::string();
}

// The album's id in the phone's tree; an album known only to folders.db is copied in first.
base::Result<std::string> resolveAlbum(const Trees& t, const std::string& name) {
  // The phone's own tree is searched first, so an album it already has keeps its row there and
  // folders.db is not needed at all.
  if (name.empty()) return base::Fail("album name required");
  auto known = rowIdByName(t.semantic, name);
  if (!known) return known;
  if (!known->empty()) return known;
  if (t.desktop == nullptr) return base::Fail("folders.db unavailable");
  auto rows = t.desktop->ListFolders();
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (TrimSpace(row.Name) != name) continue;
    // The copy goes in without a parent; addAlbum links it afterwards in a separate call. If that
    // later step is refused or fails, the album stays in the phone's tree at the top level.
    if (auto st = t.semantic.UpsertFolderWithID(row.ID, row.Name, row.FullPath, row.DisplayName, "", row.SizeBytes,
                                                row.MediaInfo);
        !st) {
      return base::Fail(st.error());
    }
    return TrimSpace(row.ID);
  }
  return base::Fail("album not found");
}

// A refusal when placing child under parent would make child its own ancestor.
Outcome refuseCycle(albumsdb::DB& db, const std::string& child, const std::string& parent, std::string_view logPrefix) {
  // Walks up from the intended parent and refuses if it meets the child. With A holding B and B
  // holding C, placing A under C visits C, B, A and is refused, while placing C under A visits
  // only A and passes. An empty parent means the top level, where no cycle can arise. Callers must
  // run this before they write the link.
  if (parent.empty()) return std::nullopt;
  auto links = db.ListFolderMembers();
  if (!links) {
    base::Logf("{}: {}", logPrefix, links.error().message());
    return internalError();
  }
  if (isSelfOrAncestor(*links, child, parent)) return badRequest(kCycleRefused);
  return std::nullopt;
}

// ---- the actions

Outcome createFolder(const Trees& t, const MemoryFolderAction& a) {
  if (a.title.empty() || a.id.empty()) return badRequest("title and id required");
  // A folder named as its own parent is created at the top level, whereas setParent answers the
  // same input with 400.
  std::string parent = a.parentId == a.id ? std::string() : a.parentId;
  // Needed even for a create: the id comes from the phone and may belong to a stored row that
  // already has folders below it, one of which could be the given parent.
  if (auto refused = refuseCycle(t.semantic, a.id, parent, "semantic create folder error")) return refused;
  // The "mobile" creator is what deleteFolder later requires before it removes a folder, and the
  // virtual name keeps the row out of the listing's items.
  if (auto st = t.semantic.UpsertFolderWithIDCreatedBy(a.id, albumsdb::BuildSemanticVirtualName(a.id),
                                                       albumsdb::BuildSemanticVirtualPath(a.id), a.title, parent,
                                                       "mobile", 0, "");
      !st) {
    base::Logf("semantic create folder error: {}", st.error().message());
    return internalError();
  }
  return std::nullopt;
}

Outcome renameFolder(const Trees& t, const MemoryFolderAction& a) {
  if (a.folderId.empty() || a.title.empty()) return badRequest("folderId and title required");
  // An unknown folder is not an error here: nothing is changed and the phone gets the current
  // listing, in which the folder is absent. setParent, by contrast, answers 404.
  auto exists = hasRow(t.semantic, a.folderId);
  if (!exists) return internalError();
  if (*exists && !t.semantic.UpdateFolderDisplayNameByID(a.folderId, a.title)) return internalError();
  return std::nullopt;
}

Outcome addAlbum(const Trees& t, const MemoryFolderAction& a) {
  if (a.folderId.empty() || a.albumName.empty()) return badRequest("folderId and albumName required");
  // The album is resolved before the cycle check because that check needs its id, which for an
  // album known only to the desktop means copying the row first.
  auto album = resolveAlbum(t, a.albumName);
  if (!album) return Refusal{404, "album not found"};
  if (auto refused = refuseCycle(t.semantic, *album, a.folderId, "semantic add album error")) return refused;
  if (auto st = t.semantic.EnsureSingleParentByID(*album, a.folderId); !st) {
    base::Logf("semantic add album error: {}", st.error().message());
    return internalError();
  }
  return std::nullopt;
}

Outcome setParent(const Trees& t, const MemoryFolderAction& a) {
  if (a.folderId.empty()) return badRequest("folderId required");
  if (a.folderId == a.parentId) return badRequest("folderId cannot equal parentId");
  // An empty parentId is valid and moves the folder to the top level, so the parent is looked up
  // only when one is given.
  if (!a.parentId.empty()) {
    auto parentExists = hasRow(t.semantic, a.parentId);
    if (!parentExists) return internalError();
    if (!*parentExists) return Refusal{404, "parent folder not found"};
  }
  auto exists = hasRow(t.semantic, a.folderId);
  if (!exists) return internalError();
  if (!*exists) return Refusal{404, "folder not found"};
  // Comes after both lookups, so that a missing parent or folder is reported as 404 and only a
  // real nesting conflict as a cycle.
  if (auto refused = refuseCycle(t.semantic, a.folderId, a.parentId, "semantic set parent error")) return refused;
  if (auto st = t.semantic.EnsureSingleParentByID(a.folderId, a.parentId); !st) {
    base::Logf("semantic set parent error: {}", st.error().message());
    return internalError();
  }
  return std::nullopt;
}

// Removes the link from folderId to the album named albumName, when the tree has that album.
base::Status unlinkAlbum(albumsdb::DB& db, const std::string& folderId, const std::string& albumName) {
  // Only the phone's tree is searched. An album it does not have cannot be linked in it, so that
  // case counts as success and nothing is copied in from folders.db.
  auto album = rowIdByName(db, albumName);
  if (!album) return base::Fail(album.error());
  if (album->empty()) return {};
  return db.RemoveParentEdgeByIDs(folderId, *album);
}

Outcome removeAlbum(const Trees& t, const MemoryFolderAction& a) {
  if (a.folderId.empty() || a.albumName.empty()) return badRequest("folderId and albumName required");
  if (auto st = unlinkAlbum(t.semantic, a.folderId, a.albumName); !st) {
    base::Logf("semantic remove album error: {}", st.error().message());
    return internalError();
  }
  return std::nullopt;
}

Outcome deleteFolder(const Trees& t, const std::string& folderId) {
  if (folderId.empty()) return badRequest("folderId required");
  // The result has two layers: a failed lookup is an error, while a successful lookup without a
  // row means the folder is already gone. The second counts as done, so a repeated delete gets the
  // listing again.
  auto row = t.semantic.GetFolderByID(folderId);
  if (!row) {
    base::Logf("semantic delete folder lookup error: {}", row.error().message());
    return internalError();
  }
  if (!*row) return std::nullopt;
  // Any creator other than "mobile", a blank one included, is refused, which keeps desktop rows
  // out of reach of this action.
  if (TrimSpace((*row)->CreatedBy) != "mobile") {
    return Refusal{403, "folder is desktop-created and cannot be deleted from mobile"};
  }
  if (auto st = t.semantic.DeleteMobileVirtualFolderByID(folderId); !st) {
    base::Logf("semantic delete folder error: {}", st.error().message());
    return internalError();
  }
  return std::nullopt;
}

// Expects the action in lower case, as decodeAction leaves it.
Outcome runAction(const Trees& t, const MemoryFolderAction& a) {
  if (a.action == "create") return createFolder(t, a);
  if (a.action == "rename") return renameFolder(t, a);
  if (a.action == "add_album") return addAlbum(t, a);
  if (a.action == "set_parent") return setParent(t, a);
  if (a.action == "remove_album") return removeAlbum(t, a);
  if (a.action == "delete_folder") return deleteFolder(t, a.folderId);
  return badRequest("unsupported action");
}

// DELETE: takes an album out of a folder (albumName given) or deletes the folder.
Outcome runDelete(const Trees& t, const Request& r) {
  std::string folderId = TrimSpace(r.Query("folderId"));
  std::string albumName = TrimSpace(r.Query("albumName"));
  if (folderId.empty()) return badRequest("folderId required");
  // A blank albumName is the same as none after trimming, so such a request targets the folder
  // itself.
  if (albumName.empty()) return deleteFolder(t, folderId);
  (void)unlinkAlbum(t.semantic, folderId, albumName);
  return std::nullopt;
}

// The listing is read afresh after the action, so it shows the change just made along with those
// of requests that ran meanwhile.
void answer(const Trees& t, const Outcome& outcome, ResponseWriter& w) {
  if (outcome) {
    Error(w, outcome->text, outcome->status);
    return;
  }
  writeListing(t.semantic, w);
}

void handleMemoryFolders(const SemanticRouteDeps& d, ResponseWriter& w, Request& r) {
  const std::string id = phone::getDeviceId(r);
  if (id.empty()) {
    Error(w, kDeviceIdOrQueryRequired, 400);
    return;
  }
  // Checked before the phone's context is looked up, so that a dropped phone gets its own answer
  // rather than "device not found". The call has already written that answer when it returns true.
  if (phone::respondIfDropped(w, d.devices, id)) return;
  auto ctx = phoneContext(*d.deviceMgr, id);
  if (!ctx) {
    Error(w, "device not found", 404);
    return;
  }
  const std::string albumsDir = base::JoinPath(ctx->Path, devicectx::kAlbumsDirName);
  RequestRegistry semantic(ctx->SemanticFoldersDB, albumsDir, true);
  // The phone's tree is indispensable, while the desktop registry opened next may be missing and
  // is then passed on as null.
  if (!semantic) {
    Error(w, "semantic_folders.db unavailable", 500);
    return;
  }
  RequestRegistry desktop(ctx->AlbumsDB, albumsDir, false);
  // Trees only borrows from the two registries above, which must therefore stay in scope until the
  // answer is written.
  Trees trees{*semantic.get(), desktop.get()};
  if (r.method() == "GET") {
    writeListing(trees.semantic, w);
  } else if (r.method() == "POST") {
    auto action = decodeAction(r);
    if (!action) {
      Error(w, "Invalid JSON body", 400);
      return;
    }
    answer(trees, runAction(trees, *action), w);
  } else if (r.method() == "DELETE") {
    answer(trees, runDelete(trees, r), w);
  } else {
    MethodNotAllowed(w);
  }
}

}  // namespace

bool isSelfOrAncestor(const std::vector<albumsdb::FolderMember>& links, const std::string& ancestor,
                      const std::string& id) {
  // A multimap, because a row may have several stored parents and a cycle through any of them
  // counts; the listing shows just one. The walk goes upwards breadth first from id: with B under
  // A and C under B, asking for A from C visits C, B, A and returns true.
  std::multimap<std::string, std::string> parents;
  for (const auto& l : links) parents.emplace(TrimSpace(l.SubFolderID), TrimSpace(l.FolderID));
  std::set<std::string> seen{id};
  std::deque<std::string> queue{id};
  while (!queue.empty()) {
    std::string cur = std::move(queue.front());
    queue.pop_front();
    // Tested before the parents are followed, so an id equal to ancestor gives true even without
    // links.
    if (cur == ancestor) return true;
    auto [from, to] = parents.equal_range(cur);
    for (auto it = from; it != to; ++it) {
      // Each id is queued only the first time it is met, which ends the walk on links that already
      // form a cycle. Without this, A under B under A would go round forever.
      if (seen.insert(it->second).second) queue.push_back(it->second);
    }
  }
  return false;
}

void RegisterSemanticRoutes(Router& router, SemanticRouteDeps deps) {
  // The handler captures a shared pointer, so its copies use one set of dependencies that lives as
  // long as any of them.
  auto d = std::make_shared<const SemanticRouteDeps>(std::move(deps));
  router.Handle("/memory_folders", [d](ResponseWriter& w, Request& r) { handleMemoryFolders(*d, w, r); });
}

}  // namespace tolvo::app::server::routes
