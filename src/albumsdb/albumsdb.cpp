// Opening the registry and the operations that address albums by name or full path (the
// album management side); the id-keyed operations of the phone live in semantic.cpp.
#include "albumsdb/albumsdb.h"

#include <set>

#include "albumsdb/rows.h"
#include "base/strings.h"

namespace tolvo::albumsdb {

using base::TrimSpace;
using internal::NowUnix;

namespace {

// UpsertFolder's arguments after trimming and defaulting.
struct UpsertArgs {
  // An empty name after trimming means there is nothing to write, and the upserts return or skip
  // the row on it.
  std::string name;
  std::string fullPath;  // the identity; the name when none is given
  std::string displayName;
  std::string parentName;
  int64_t sizeBytes = 0;
  std::string mediaInfo;
};

UpsertArgs MakeUpsertArgs(std::string_view name, std::string_view fullPath, std::string_view displayName,
                          std::string_view parentName, int64_t sizeBytes, std::string_view mediaInfo) {
  UpsertArgs a{TrimSpace(name), TrimSpace(fullPath), TrimSpace(displayName),
               TrimSpace(parentName), sizeBytes, TrimSpace(mediaInfo)};
  // With the name "Trip" and nothing else given, the path and the display name both become "Trip".
  // The parent name gets no default, as an empty one stands for top level.
  if (a.fullPath.empty()) a.fullPath = a.name;
  if (a.displayName.empty()) a.displayName = a.name;
  return a;
}

// Writes the row identified by the full path (a new id when there is none) and returns its id.
base::Result<std::string> UpsertByFullPath(sqlite::Conn& c, const UpsertArgs& a, const RandomSource& random,
                                           int64_t now) {
  // Stays empty when the path is unknown, which is what tells a new row from a known one below.
  // For a known row created_at is read back too, so that the write passes on the old time and not
  // now.
  std::optional<std::string> id;
  int64_t createdAt = now;
  auto st = c.QueryRow("SELECT id, created_at FROM folders WHERE full_path = ? LIMIT 1", a.fullPath,
                       [&](const sqlite::Row& r) {
                         id = r.Text(0);
                         createdAt = r.Int64(1);
                       });
  // No matching row is the normal case of a new album; any other error ends the upsert.
  if (!st && !st.error().Is(sqlite::kErrNoRows)) return base::Fail(st.error());
  if (!id) {
    // The check for a free id and the insert that follows run in the caller's immediate
    // transaction, so no other writer can take the id in between.
    auto made = internal::NewFolderID(c, random);
    if (!made) return base::FailWrap("generate folder id: ", made.error());
    id = std::move(*made);
  }
  internal::RowWrite w{*id, a.name, a.fullPath, a.displayName, "desktop", a.displayName,
                       a.sizeBytes, a.mediaInfo, createdAt, now};
  if (auto up = internal::UpsertRow(c, w); !up) return base::Fail(up.error());
  return *id;
}

// Links the newest active album called parentName above id, unless that is id itself.
base::Status LinkParentByName(sqlite::Conn& c, const std::string& id, const std::string& parentName,
                              int64_t now) {
  auto parent = internal::LookupFolderIDByName(c, parentName);
  if (!parent) return base::Fail(parent.error());
  // An unknown parent is not an error: the album just gets no link. The test against id matters
  // when name and parent name are equal, say both "Trip": the lookup may then find the very row
  // just written, which would become its own parent.
  if (!*parent || **parent == id) return {};
  return internal::InsertLink(c, **parent, id, now);
}

// Makes the album called parentName the only parent of id (top level when none).
base::Status SetParentByName(sqlite::Conn& c, const std::string& id, const std::string& parentName, int64_t now) {
  // The old links go first, even when the new parent turns out to be unknown. Without this step a
  // changed parent would be added beside the old one.
  if (auto st = internal::RemoveChildLinks(c, id); !st) return st;
  return LinkParentByName(c, id, parentName, now);
}

// Expects to run inside the caller's transaction, so that MoveFolder can use it from within its
// own. The row is written first because the link needs its id.
base::Status UpsertFolderTx(sqlite::Conn& c, const UpsertArgs& a, const RandomSource& random, int64_t now) {
  auto id = UpsertByFullPath(c, a, random, now);
  if (!id) return base::Fail(id.error());
  return SetParentByName(c, *id, a.parentName, now);
}

// Drops the statement's result, so one that matches no row counts as success.
base::Status ExecStatus(const base::Result<sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

DB::DB(Key, std::shared_ptr<sqlite::DB> db, RandomSource random) : db_(std::move(db)), random_(std::move(random)) {}

DB::~DB() { (void)Close(); }

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, RandomSource random) {
  // A connection that finds the file locked waits up to 5000 ms for it before the call fails.
  auto db = sqlite::DB::Open(path, sqlite::Options{.wal = true, .busyTimeoutMs = 5000});
  if (!db) return base::Fail(db.error());
  // Runs before a DB object exists, so the failure path has to close the file itself.
  if (auto st = internal::Migrate(**db); !st) {
    (void)(*db)->Close();
    return base::Fail(st.error());
  }
  // An empty std::function would throw when called, so the default goes in before the DB is made.
  if (!random) random = internal::SystemRandom;
  return std::make_shared<DB>(Key(), std::move(*db), std::move(random));
}

base::Result<std::shared_ptr<DB>> DB::New(const std::string& albumsDir, RandomSource random) {
  return Open(albumsDir + "/" + kFoldersFileName, std::move(random));
}

base::Result<std::shared_ptr<DB>> DB::NewSemantic(const std::string& albumsDir, RandomSource random) {
  return Open(albumsDir + "/" + kSemanticFoldersFileName, std::move(random));
}

base::Status DB::Close() { return db_->Close(); }

base::Status DB::UpsertFolder(std::string_view name, std::string_view fullPath, std::string_view displayName,
                              std::string_view parentName, int64_t sizeBytes, std::string_view mediaInfo) {
  UpsertArgs a = MakeUpsertArgs(name, fullPath, displayName, parentName, sizeBytes, mediaInfo);
  if (a.name.empty()) return {};
  // Read once, before any wait for the write lock, so the row and its parent link bear the same
  // time.
  int64_t now = NowUnix();
  // An immediate transaction takes the write lock at its start. The path lookup and the write that
  // depends on it therefore see no other writer in between.
  return db_->InTx([&](sqlite::Conn& c) { return UpsertFolderTx(c, a, random_, now); }, sqlite::TxMode::kImmediate);
}

base::Status DB::UpsertFolderPreservingParent(std::string_view name, std::string_view fullPath,
                                              std::string_view displayName, std::string_view parentName,
                                              int64_t sizeBytes, std::string_view mediaInfo) {
  UpsertArgs a = MakeUpsertArgs(name, fullPath, displayName, parentName, sizeBytes, mediaInfo);
  if (a.name.empty()) return {};
  int64_t now = NowUnix();
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        auto id = UpsertByFullPath(c, a, random_, now);
        if (!id) return base::Fail(id.error());
        // One link is enough to know that the album has a parent. Only folder_members is asked, so
        // a link counts even if its parent's row is gone. The album's own row has been written by
        // then in either case.
        auto parent = internal::FirstText(c, "SELECT folder_id FROM folder_members WHERE sub_folder_id = ? LIMIT 1", *id);
        if (!parent) return base::Fail(parent.error());
        if (*parent && !TrimSpace(**parent).empty()) return {};  // the phone's choice stays
        return SetParentByName(c, *id, a.parentName, now);
      },
      sqlite::TxMode::kImmediate);
}

std::vector<base::Status> DB::UpsertFolders(const std::vector<FolderUpsert>& rows, bool preserveParent) {
  // Every status starts as success, and a row with an empty name keeps it. Parents are looked up
  // among the rows written so far, so a new parent has to come before its children in the list; a
  // child placed ahead of it ends at top level.
  std::vector<base::Status> out(rows.size());
  const int64_t now = NowUnix();
  base::Status tx = db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        for (size_t i = 0; i < rows.size(); i++) {
          const FolderUpsert& r = rows[i];
          UpsertArgs a = MakeUpsertArgs(r.name, r.fullPath, r.displayName, r.parentName, r.sizeBytes, r.mediaInfo);
          if (a.name.empty()) continue;
          // Each row in a savepoint of its own, so a failed one is undone alone.
          if (auto sp = c.Exec("SAVEPOINT upsert_row"); !sp) return base::Fail(sp.error());
          // The lambda turns each early return into this row's status, so control always reaches
          // the savepoint handling below.
          base::Status st = [&]() -> base::Status {
            auto id = UpsertByFullPath(c, a, random_, now);
            if (!id) return base::Fail(id.error());
            if (preserveParent) {
              auto parent =
                  internal::FirstText(c, "SELECT folder_id FROM folder_members WHERE sub_folder_id = ? LIMIT 1", *id);
              if (!parent) return base::Fail(parent.error());
              if (*parent && !TrimSpace(**parent).empty()) return {};  // the phone's choice stays
            }
            return SetParentByName(c, *id, a.parentName, now);
          }();
          if (!st) {
            out[i] = st;
            // ROLLBACK TO undoes the row but leaves the savepoint open, so the RELEASE below is
            // needed after a failure as well; otherwise savepoints would pile up. A failing
            // rollback or release gives up the whole batch.
            if (auto rb = c.Exec("ROLLBACK TO upsert_row"); !rb) return base::Fail(rb.error());
          }
          if (auto rel = c.Exec("RELEASE upsert_row"); !rel) return base::Fail(rel.error());
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
  if (!tx) {
    // Nothing was committed, so the rows that had succeeded must report the failure too.
    for (auto& st : out) st = tx;
  }
  return out;
}

base::Status DB::MoveFolder(std::string_view oldName, std::string_view newName, std::string_view fullPath,
                            std::string_view displayName, std::string_view parentName) {
  std::string from = TrimSpace(oldName);
  UpsertArgs a = MakeUpsertArgs(newName, fullPath, displayName, parentName, 0, "");
  // Without an old name this is a plain upsert. Without a new name UpsertFolder returns at once
  // and nothing is written.
  if (from.empty() || a.name.empty()) return UpsertFolder(a.name, a.fullPath, a.displayName, a.parentName, 0, "");
  int64_t now = NowUnix();
  // In the query below the first sort term is 0 for a live row and 1 for a tombstone, so a live
  // album updated at 100 is chosen before a tombstone updated at 900. Among equals the latest
  // update wins, then the highest rowid.
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        // Several rows may bear the old name: the live album goes before a tombstone.
        auto id = internal::FirstText(c,
                                      "SELECT id FROM folders WHERE name = ? "
                                      "ORDER BY (COALESCE(state, 'active') = 'deleted'), updated_at DESC, rowid DESC "
                                      "LIMIT 1",
                                      from);
        if (!id) return base::Fail(id.error());
        // The transaction is already open, so the Tx helper is called here and not UpsertFolder,
        // which would start another.
        if (!*id) return UpsertFolderTx(c, a, random_, now);
        // Moving onto a tombstone revives it. The creator and the origin name are filled in only
        // where they are blank, and size, media info and creation time stay untouched. displayName
        // is bound twice, the second time for the origin name.
        auto up = c.Exec(
            "UPDATE folders SET name = ?, full_path = ?, display_name = ?, state = 'active', updated_at = ?, "
            "created_by = CASE WHEN COALESCE(TRIM(created_by), '') = '' THEN 'desktop' ELSE created_by END, "
            "origin_display_name = CASE WHEN COALESCE(TRIM(origin_display_name), '') = '' "
            "THEN ? ELSE origin_display_name END "
            "WHERE id = ?",
            a.name, a.fullPath, a.displayName, now, a.displayName, **id);
        if (!up) return base::Fail(up.error());
        return SetParentByName(c, **id, a.parentName, now);
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::DeleteFolder(std::string_view name) {
  std::string n = TrimSpace(name);
  if (n.empty()) return {};
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        auto id = internal::LookupFolderIDByName(c, n);
        if (!id) return base::Fail(id.error());
        // No active album of this name: success with nothing changed, and tombstones stay.
        if (!*id) return {};
        if (auto st = internal::RemoveAllLinks(c, **id); !st) return st;
        // Deletes by id, so other rows that share the name remain.
        return ExecStatus(c.Exec("DELETE FROM folders WHERE id = ?", **id));
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::MarkFoldersDeleted(const std::vector<std::string>& names) {
  // An empty list does nothing here, while PurgeDeletedFolders takes it to mean every tombstone.
  if (names.empty()) return {};
  int64_t now = NowUnix();
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        // Every row of a name is tombstoned, so every one of them loses its links: a row
        // left linked would keep its children under a parent nobody can see.
        std::set<std::string> ids;
        for (const auto& raw : names) {
          std::string n = TrimSpace(raw);
          if (n.empty()) continue;
          // Has no test on the state, so a row that is already a tombstone gets a new updated_at.
          auto up = c.Exec("UPDATE folders SET state = 'deleted', updated_at = ? WHERE name = ?", now, n);
          if (!up) return base::Fail(up.error());
          // The ids are gathered in a set, so a name given twice has its links removed once.
          auto st = internal::EachText(c, "SELECT id FROM folders WHERE name = ?", n,
                                       [&](std::string id) { ids.insert(std::move(id)); });
          if (!st) return st;
        }
        for (const auto& id : ids) {
          if (auto st = internal::RemoveAllLinks(c, id); !st) return st;
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::PurgeDeletedFolders(const std::vector<std::string>& names) {
  return db_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        std::set<std::string> ids;
        auto collect = [&](std::string id) { ids.insert(std::move(id)); };
        // Only a truly empty list selects every tombstone. A list holding nothing but blank names
        // skips each of them below and purges nothing.
        if (names.empty()) {
          auto st = c.Query("SELECT id FROM folders WHERE state = 'deleted'",
                            [&](const sqlite::Row& r) { collect(r.Text(0)); });
          if (!st) return st;
        }
        for (const auto& raw : names) {
          std::string n = TrimSpace(raw);
          if (n.empty()) continue;
          auto st = internal::EachText(c, "SELECT id FROM folders WHERE state = 'deleted' AND name = ?", n, collect);
          if (!st) return st;
        }
        // Deleting starts after the queries have finished, so no row is removed from a table still
        // being read.
        for (const auto& id : ids) {
          if (auto st = internal::RemoveAllLinks(c, id); !st) return st;
          if (auto st = ExecStatus(c.Exec("DELETE FROM folders WHERE id = ?", id)); !st) return st;
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::UpdateFolderDisplayName(std::string_view name, std::string_view displayName) {
  std::string n = TrimSpace(name);
  std::string d = TrimSpace(displayName);
  if (n.empty() || d.empty()) return {};
  // A single statement is atomic by itself and needs no InTx. The origin display name is left
  // alone.
  return ExecStatus(db_->Exec("UPDATE folders SET display_name = ?, updated_at = ? WHERE name = ?", d, NowUnix(), n));
}

base::Result<int64_t> DB::CountActive() {
  // COALESCE keeps rows whose state is NULL: NULL <> 'deleted' is not true in SQL, so they would
  // otherwise drop out of the count.
  return db_->QueryValue<int64_t>("SELECT COUNT(*) FROM folders WHERE COALESCE(state, 'active') <> 'deleted'");
}

base::Result<std::vector<Folder>> DB::ListFolders() {
  std::vector<Folder> out;
  // kFolderColumns and ReadFolder have to agree on the columns and their order. Sorting by id as
  // well gives albums of equal name a stable order.
  auto st = db_->Query(std::string("SELECT ") + internal::kFolderColumns +
                           " FROM folders WHERE COALESCE(state, 'active') <> 'deleted' "
                           "ORDER BY name COLLATE NOCASE, id",
                       [&](const sqlite::Row& r) { out.push_back(internal::ReadFolder(r)); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<FolderMember>> DB::ListFolderMembers() {
  std::vector<FolderMember> out;
  // The columns are selected in the order of FolderMember's fields, which the braces below fill by
  // position. There is no join with folders, so links to missing rows are listed too.
  auto st = db_->Query(
      "SELECT folder_id, sub_folder_id, created_at, updated_at FROM folder_members ORDER BY folder_id, sub_folder_id",
      [&](const sqlite::Row& r) { out.push_back({r.Text(0), r.Text(1), r.Int64(2), r.Int64(3)}); });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tolvo::albumsdb
