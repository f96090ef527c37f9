// The operations that address folders by id: how the phone edits its own view of the album
// tree in `semantic_folders.db` (virtual folders of its own, albums put into them), and the
// wholesale restore of that tree from `folders.db`.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "albumsdb/albumsdb.h"
#include "albumsdb/rows.h"
#include "base/strings.h"

namespace tolvo::albumsdb {

using base::TrimSpace;
using internal::NowUnix;

namespace {

// Drops the details of the result, so an UPDATE or DELETE that matches no row counts as success.
base::Status ExecStatus(const base::Result<sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// Makes parent the only parent of child; an empty parent or a link to itself leaves child
// at the top level.
base::Status SetParentByID(sqlite::Conn& c, const std::string& child, const std::string& parent, int64_t now) {
  // The old links go first, so a child under A and B that is given P ends up under P alone. A
  // failure after this step would leave the child without a parent, which is why callers run this
  // inside a transaction.
  if (auto st = internal::RemoveChildLinks(c, child); !st) return st;
  if (parent.empty() || parent == child) return {};
  return internal::InsertLink(c, parent, child, now);
}

// What the subtree delete reads of the whole tree at once.
struct Tree {
  // Filled from the folders table alone, so an id that appears just in links has no entry here.
  std::unordered_map<std::string, bool> isVirtual;  // every row's id
  std::vector<std::pair<std::string, std::string>> links;  // (parent, child), by parent then child
  std::unordered_map<std::string, std::vector<std::string>> children;

  bool Virtual(const std::string& id) const {
    // An id without a row counts as not virtual, so a link to a missing folder ends the descent
    // there.
    auto it = isVirtual.find(id);
    return it != isVirtual.end() && it->second;
  }
};

// Takes two queries, so it needs the caller's transaction to see rows and links of the same
// moment.
base::Result<Tree> ReadTree(sqlite::Conn& c) {
  Tree t;
  auto st = c.Query("SELECT id, full_path FROM folders",
                    [&](const sqlite::Row& r) { t.isVirtual[r.Text(0)] = IsVirtualPath(r.Text(1)); });
  if (!st) return base::Fail(st.error());
  st = c.Query("SELECT folder_id, sub_folder_id FROM folder_members ORDER BY folder_id, sub_folder_id",
               [&](const sqlite::Row& r) {
                 t.links.emplace_back(r.Text(0), r.Text(1));
                 // Rows arrive ordered, so each list of children is in id order as well.
                 t.children[r.Text(0)].push_back(r.Text(1));
               });
  if (!st) return base::Fail(st.error());
  return t;
}

// The folder and every virtual folder reachable below it through virtual folders. The tree
// may hold cycles (parents are stored as asked), so each folder is visited once.
std::unordered_set<std::string> CollectVirtualSubtree(const Tree& t, const std::string& root) {
  // The root goes in unchecked; the caller has already made sure that it is virtual.
  std::unordered_set<std::string> seen{root};
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    auto it = t.children.find(id);
    if (it == t.children.end()) continue;
    for (const auto& child : it->second) {
      // A real folder stops the descent, so virtual folders reachable just through it are kept.
      // The insert doubles as the visited test: with A -> B -> A, the second A is already in the
      // set and is not pushed again.
      if (t.Virtual(child) && seen.insert(child).second) stack.push_back(child);
    }
  }
  return seen;
}

// The first parent of id that survives the delete; empty when there is none.
std::string FirstSurvivingParent(const Tree& t, const std::string& id,
                                 const std::unordered_set<std::string>& doomed) {
  // The links are sorted by parent, so the choice is repeatable: with parents "a1" (doomed) and
  // "b2", the result is "b2".
  for (const auto& [parent, child] : t.links) {
    if (child == id && !parent.empty() && !doomed.contains(parent)) return parent;
  }
  return {};
}

// Works from the tree read beforehand, so changing links on the way does not disturb the loops.
// Example: P -> V -> W -> R with V and W virtual, R real and V the root. The doomed set is {V, W},
// the surviving parent is P, R is moved under P, and then V and W are deleted.
base::Status DeleteSubtree(sqlite::Conn& c, const Tree& t, const std::string& root, int64_t now) {
  auto doomed = CollectVirtualSubtree(t, root);
  std::string parent = FirstSurvivingParent(t, root, doomed);
  std::set<std::string> moved;
  for (const auto& id : doomed) {
    auto it = t.children.find(id);
    if (it == t.children.end()) continue;
    for (const auto& child : it->second) {
      // A child shared by two doomed folders is moved once; the set remembers it.
      if (doomed.contains(child) || !moved.insert(child).second) continue;
      if (auto st = SetParentByID(c, child, parent, now); !st) return st;
    }
  }
  for (const auto& id : doomed) {
    // Links go before the row they name, so none is left pointing at a deleted folder even where
    // the foreign keys are not enforced.
    if (auto st = internal::RemoveAllLinks(c, id); !st) return st;
    if (auto st = ExecStatus(c.Exec("DELETE FROM folders WHERE id = ?", id)); !st) return st;
  }
  return {};
}

// The children of the folder id: trimmed, without empty ids and without id itself.
base::Result<std::vector<std::string>> ReadChildren(sqlite::Conn& c, const std::string& id) {
  // Collects the ids before returning, so the caller rewrites links after the query has ended and
  // not while it is still being read.
  std::vector<std::string> out;
  auto st = internal::EachText(c, "SELECT sub_folder_id FROM folder_members WHERE folder_id = ? ORDER BY sub_folder_id",
                               id, [&](std::string child) {
                                 child = TrimSpace(child);
                                 if (!child.empty() && child != id) out.push_back(std::move(child));
                               });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status InsertSnapshotFolder(sqlite::Conn& c, const Folder& f, int64_t now) {
  std::string id = TrimSpace(f.ID);
  std::string name = TrimSpace(f.Name);
  // A record without id or name is skipped and reported as success, so one such record does not
  // stop the restore.
  if (id.empty() || name.empty()) return {};
  std::string fullPath = TrimSpace(f.FullPath);
  // The blanks are filled in a chain, so the order matters: a folder with nothing but the name
  // "Trip" gets "Trip" as full path and display name, and then as origin display name too.
  if (fullPath.empty()) fullPath = name;
  std::string display = TrimSpace(f.DisplayName);
  if (display.empty()) display = name;
  std::string origin = TrimSpace(f.OriginDisplayName);
  if (origin.empty()) origin = display;
  std::string state = TrimSpace(f.State);
  // A state that is present is kept, unlike in UpsertRow, which writes 'active'; a folder marked
  // deleted therefore stays so after a restore.
  if (state.empty()) state = "active";
  // A plain INSERT: a repeated id or full path in the snapshot is an error, not an update. Times
  // of zero or below are replaced by the time of the restore.
  return ExecStatus(c.Exec(
      "INSERT INTO folders (id, name, full_path, display_name, created_by, origin_display_name, "
      "size_bytes, media_info, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, name, fullPath, display, NormalizeCreatedBy(f.CreatedBy), origin, f.SizeBytes, TrimSpace(f.MediaInfo),
      state, f.CreatedAt > 0 ? f.CreatedAt : now, f.UpdatedAt > 0 ? f.UpdatedAt : now));
}

base::Status InsertSnapshotMember(sqlite::Conn& c, const FolderMember& m, int64_t now) {
  std::string parent = TrimSpace(m.FolderID);
  std::string child = TrimSpace(m.SubFolderID);
  // Incomplete links and links to itself are skipped without an error; a pair that appears twice,
  // however, violates the primary key and fails.
  if (parent.empty() || child.empty() || parent == child) return {};
  return ExecStatus(c.Exec(
      "INSERT INTO folder_members (folder_id, sub_folder_id, created_at, updated_at) VALUES (?, ?, ?, ?)", parent,
      child, m.CreatedAt > 0 ? m.CreatedAt : now, m.UpdatedAt > 0 ? m.UpdatedAt : now));
}

}  // namespace

base::Status DB::UpsertFolderWithIDCreatedBy(std::string_view id, std::string_view name, std::string_view fullPath,
                                             std::string_view displayName, std::string_view parentID,
                                             std::string_view createdBy, int64_t sizeBytes,
                                             std::string_view mediaInfo) {
  std::string creator = NormalizeCreatedBy(createdBy);
  // Filled by position, so the values must follow the field order of RowWrite. The empty origin
  // name and the zero creation time are placeholders that are set further down.
  internal::RowWrite w{TrimSpace(id), TrimSpace(name), TrimSpace(fullPath), TrimSpace(displayName), creator, "",
                       sizeBytes, TrimSpace(mediaInfo), 0, NowUnix()};
  // Tested after trimming, so an id or name made of blanks is refused as well.
  if (w.id.empty() || w.name.empty()) return base::Fail(kErrIDAndNameRequired);
  if (w.fullPath.empty()) w.fullPath = w.name;
  if (w.displayName.empty()) w.displayName = w.name;
  // Has to follow the display name's fallback, or a folder without a display name would get a
  // blank origin name.
  w.originDisplayName = w.displayName;
  std::string parent = TrimSpace(parentID);
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        // Stands for a new folder; the query below replaces it when the id already has a row.
        w.createdAt = w.now;
        auto st = c.QueryRow("SELECT created_at FROM folders WHERE id = ?", w.id,
                             [&](const sqlite::Row& r) { w.createdAt = r.Int64(0); });
        if (!st && !st.error().Is(sqlite::kErrNoRows)) return st;
        if (auto up = internal::UpsertRow(c, w); !up) return up;
        // An empty parent is not "leave as it is": it moves an existing folder to the top level.
        return SetParentByID(c, w.id, parent, w.now);
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::UpsertFolderWithID(std::string_view id, std::string_view name, std::string_view fullPath,
                                    std::string_view displayName, std::string_view parentID, int64_t sizeBytes,
                                    std::string_view mediaInfo) {
  // "desktop" applies to new rows and to rows with a blank creator; UpsertRow keeps a creator that
  // is already stored.
  return UpsertFolderWithIDCreatedBy(id, name, fullPath, displayName, parentID, "desktop", sizeBytes, mediaInfo);
}

base::Result<std::optional<Folder>> DB::GetFolderByID(std::string_view id) {
  std::string key = TrimSpace(id);
  if (key.empty()) return std::nullopt;
  std::optional<Folder> out;
  // The state is not filtered, so a folder marked deleted is returned too and the caller has to
  // look at State.
  auto st = db_->QueryRow(std::string("SELECT ") + internal::kFolderColumns + " FROM folders WHERE id = ?", key,
                          [&](const sqlite::Row& r) { out = internal::ReadFolder(r); });
  if (!st) {
    if (st.error().Is(sqlite::kErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  return out;
}

base::Status DB::UpdateFolderDisplayNameByID(std::string_view id, std::string_view displayName) {
  std::string key = TrimSpace(id);
  std::string d = TrimSpace(displayName);
  // A blank name is ignored and reported as success, so it cannot wipe the stored one.
  if (key.empty() || d.empty()) return {};
  return ExecStatus(db_->Exec("UPDATE folders SET display_name = ?, updated_at = ? WHERE id = ?", d, NowUnix(), key));
}

base::Status DB::EnsureSingleParentByID(std::string_view childID, std::string_view parentID) {
  std::string child = TrimSpace(childID);
  std::string parent = TrimSpace(parentID);
  // Just the child is required; a blank parent detaches it from all its parents.
  if (child.empty()) return {};
  int64_t now = NowUnix();
  // Removing the old links and adding the new one are separate statements, hence the transaction.
  return db_->InTx([&](sqlite::Conn& c) { return SetParentByID(c, child, parent, now); }, sqlite::TxMode::kImmediate);
}

base::Status DB::RemoveParentEdgeByIDs(std::string_view parentID, std::string_view childID) {
  std::string parent = TrimSpace(parentID);
  std::string child = TrimSpace(childID);
  if (parent.empty() || child.empty()) return {};
  // Removes this one link; the child keeps its other parents, and a link that does not exist is no
  // error.
  return ExecStatus(
      db_->Exec("DELETE FROM folder_members WHERE folder_id = ? AND sub_folder_id = ?", parent, child));
}

// Removes one folder and lifts its direct children to its parent: P -> F -> A, B becomes P -> A,
// B. DeleteVirtualFolderSubtreeByID, in contrast, takes the virtual folders below along.
base::Status DB::DeleteMobileVirtualFolderByID(std::string_view id) {
  std::string key = TrimSpace(id);
  if (key.empty()) return {};
  int64_t now = NowUnix();
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        std::optional<std::pair<std::string, std::string>> row;  // full path, created by
        auto st = c.QueryRow("SELECT COALESCE(full_path, ''), COALESCE(created_by, 'desktop') FROM folders WHERE id = ?",
                             key, [&](const sqlite::Row& r) { row.emplace(r.Text(0), r.Text(1)); });
        // A folder that is already gone counts as deleted, so the call can be repeated.
        if (!st) return st.error().Is(sqlite::kErrNoRows) ? base::Status{} : st;
        // Both refusals come before the first write, so a refused call changes nothing.
        if (NormalizeCreatedBy(row->second) != "mobile") return base::Fail(kErrNotMobileCreated);
        if (!IsVirtualPath(row->first)) return base::Fail(kErrNotVirtual);

        // A failed parent read counts as no parent: the children then go to the top level.
        std::string parent;
        if (auto p = internal::FirstText(c, "SELECT folder_id FROM folder_members WHERE sub_folder_id = ? LIMIT 1", key);
            p && *p) {
          parent = TrimSpace(**p);
        }
        // With a link to itself the children would be hung under the very folder that is being
        // deleted; they go to the top level instead.
        if (parent == key) parent.clear();
        // Must be read before the links change, as the moves below are made from this list.
        auto children = ReadChildren(c, key);
        if (!children) return base::Fail(children.error());
        if (auto rm = internal::RemoveChildLinks(c, key); !rm) return rm;
        for (const auto& child : *children) {
          if (auto mv = SetParentByID(c, child, parent, now); !mv) return mv;
        }
        // Links out of the folder that the trimmed child ids did not match go with it.
        if (auto rm = internal::RemoveAllLinks(c, key); !rm) return rm;
        return ExecStatus(c.Exec("DELETE FROM folders WHERE id = ?", key));
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::DeleteVirtualFolderSubtreeByID(std::string_view id) {
  std::string key = TrimSpace(id);
  if (key.empty()) return {};
  int64_t now = NowUnix();
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        auto tree = ReadTree(c);
        if (!tree) return base::Fail(tree.error());
        // A real or unknown folder is just taken out of its parents; its row and the links to its
        // own children stay.
        if (!tree->Virtual(key)) return internal::RemoveChildLinks(c, key);
        return DeleteSubtree(c, *tree, key, now);
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::ReplaceSnapshot(const std::vector<Folder>& folders, const std::vector<FolderMember>& members) {
  int64_t now = NowUnix();
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        // Links are deleted before folders, and folders are inserted before links, so that a link
        // does not refer to a folder that is not there. Two empty lists leave both tables empty.
        if (auto st = ExecStatus(c.Exec("DELETE FROM folder_members")); !st) return st;
        if (auto st = ExecStatus(c.Exec("DELETE FROM folders")); !st) return st;
        for (const auto& f : folders) {
          if (auto st = InsertSnapshotFolder(c, f, now); !st) return st;
        }
        for (const auto& m : members) {
          if (auto st = InsertSnapshotMember(c, m, now); !st) return st;
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
}

}  // namespace tolvo::albumsdb
