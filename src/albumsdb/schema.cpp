// The registry schema and its migration, run at every open. Files written by earlier
// versions lack some columns and may hold several rows of one full path (there was no
// unique index then); both are repaired here before the unique index is created.
#include <algorithm>
#include <array>
#include <string>

#include "albumsdb/rows.h"

namespace tolvo::albumsdb::internal {

namespace {

constexpr std::array<const char*, 5> kCreateScript = {
    "CREATE TABLE IF NOT EXISTS folders (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  full_path TEXT NOT NULL,\n"
    "  display_name TEXT NOT NULL,\n"
    "  created_by TEXT NOT NULL DEFAULT 'desktop',\n"
    "  origin_display_name TEXT NOT NULL DEFAULT '',\n"
    "  size_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  media_info TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'active',\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_albums_folders_name ON folders(name)",
    "DROP INDEX IF EXISTS idx_albums_folders_full_path",
    "CREATE TABLE IF NOT EXISTS folder_members (\n"
    "  folder_id TEXT NOT NULL,\n"
    "  sub_folder_id TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (folder_id, sub_folder_id),\n"
    "  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE,\n"
    "  FOREIGN KEY (sub_folder_id) REFERENCES folders(id) ON DELETE CASCADE\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_albums_folder_members_sub ON folder_members(sub_folder_id)",
};

struct AddedColumn {
  const char* name;
  const char* definition;
};

// Columns that older files lack, in the order they were introduced.
constexpr std::array<AddedColumn, 5> kAddedColumns = {{
    {"size_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"media_info", "TEXT NOT NULL DEFAULT ''"},
    {"state", "TEXT NOT NULL DEFAULT 'active'"},
    {"created_by", "TEXT NOT NULL DEFAULT 'desktop'"},
    {"origin_display_name", "TEXT NOT NULL DEFAULT ''"},
}};

constexpr std::array<const char*, 3> kFillBlanks = {
    "UPDATE folders SET origin_display_name = display_name WHERE COALESCE(TRIM(origin_display_name), '') = ''",
    "UPDATE folders SET created_by = 'desktop' WHERE COALESCE(TRIM(created_by), '') = ''",
    "UPDATE folders SET state = 'active' WHERE COALESCE(TRIM(state), '') = ''",
};

// Keeps the newest row (greatest rowid) of every full path and moves the links of the
// others to it; a link that would then point from a folder to itself is dropped.
constexpr std::array<const char*, 9> kDedupByFullPath = {
    "CREATE TEMP TABLE _folders_full_path_canonical AS "
    "SELECT f.full_path AS full_path, f.id AS keep_id FROM folders f "
    "JOIN (SELECT full_path, MAX(rowid) AS keep_rowid FROM folders GROUP BY full_path) n "
    "ON f.rowid = n.keep_rowid",
    "CREATE TEMP TABLE _folders_full_path_dups AS "
    "SELECT f.id AS dup_id, c.keep_id AS keep_id FROM folders f "
    "JOIN _folders_full_path_canonical c ON f.full_path = c.full_path "
    "WHERE f.id <> c.keep_id",
    "CREATE TEMP TABLE _folder_members_remapped AS "
    "SELECT COALESCE(p.keep_id, m.folder_id) AS folder_id, "
    "COALESCE(s.keep_id, m.sub_folder_id) AS sub_folder_id, "
    "MIN(m.created_at) AS created_at, MAX(m.updated_at) AS updated_at "
    "FROM folder_members m "
    "LEFT JOIN _folders_full_path_dups p ON p.dup_id = m.folder_id "
    "LEFT JOIN _folders_full_path_dups s ON s.dup_id = m.sub_folder_id "
    "GROUP BY COALESCE(p.keep_id, m.folder_id), COALESCE(s.keep_id, m.sub_folder_id)",
    "DELETE FROM folder_members",
    "INSERT INTO folder_members (folder_id, sub_folder_id, created_at, updated_at) "
    "SELECT folder_id, sub_folder_id, created_at, updated_at FROM _folder_members_remapped "
    "WHERE folder_id <> sub_folder_id",
    "DROP TABLE _folder_members_remapped",
    "DROP TABLE _folders_full_path_dups",
    "DROP TABLE _folders_full_path_canonical",
    "DELETE FROM folders WHERE rowid NOT IN (SELECT MAX(rowid) FROM folders GROUP BY full_path)",
};

constexpr const char* kUniqueFullPath =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_albums_folders_full_path_unique ON folders(full_path)";

base::Status Run(sqlite::Conn& c, const char* sql) {
  auto r = c.Exec(sql);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status CreateTables(sqlite::Conn& c) {
  for (const char* sql : kCreateScript) {
    if (auto st = Run(c, sql); !st) return st;
  }
  return {};
}

// A failed ALTER leaves the column missing; the opening goes on, as it always has.
void AddMissingColumns(sqlite::Conn& c) {
  auto cols = c.TableColumns("folders");
  if (!cols) return;
  for (const auto& col : kAddedColumns) {
    if (std::find(cols->begin(), cols->end(), col.name) != cols->end()) continue;
    (void)Run(c, (std::string("ALTER TABLE folders ADD COLUMN ") + col.name + " " + col.definition).c_str());
  }
}

void FillBlanks(sqlite::Conn& c) {
  for (const char* sql : kFillBlanks) (void)Run(c, sql);
}

// All or nothing: a failure part-way rolls back, so no link is ever left deleted.
void DedupByFullPath(sqlite::Conn& c) {
  auto tx = c.Begin(sqlite::TxMode::kImmediate);
  if (!tx) return;
  for (const char* sql : kDedupByFullPath) {
    if (!Run(c, sql)) return;
  }
  (void)tx->Commit();
}

}  // namespace

base::Status Migrate(sqlite::DB& db) {
  return db.With([](sqlite::Conn& c) -> base::Status {
    if (auto st = CreateTables(c); !st) return st;
    AddMissingColumns(c);
    FillBlanks(c);
    DedupByFullPath(c);
    return Run(c, kUniqueFullPath);
  });
}

}  // namespace tolvo::albumsdb::internal
