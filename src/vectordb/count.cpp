/*
 * Counts stored embeddings by testing that the database file exists, opening it read-only, and
 * running both queries on that one connection.
 */
#include "vectordb/count.h"

#include "base/files.h"
#include "db/db.h"
#include "vectordb/paths.h"

namespace tolvo::vectordb {
namespace {

base::Result<int64_t> countRows(sqlite::Conn& c) {
  // Looking in sqlite_master first matters because selecting from an absent table is an SQLite
  // error, not a zero count.
  auto tables = c.QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='embeddings'");
  if (!tables) return base::Fail(tables.error());
  if (*tables == 0) return 0;
  return c.QueryValue<int64_t>("SELECT COUNT(*) FROM embeddings");
}

}  // namespace

base::Result<int64_t> ReadCount(const std::string& albumDir, const std::string& modelID) {
  const std::string path = DBPath(albumDir, modelID);
  auto exists = base::PathExists(path);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return 0;
  auto handle = db::OpenReadOnlySQLite(path);
  if (!handle) return base::Fail(handle.error());
  // A failed query does not return early here, so the handle is still closed before n carries the
  // error out.
  auto n = (*handle)->With([](sqlite::Conn& c) { return countRows(c); });
  (void)(*handle)->Close();
  return n;
}

}  // namespace tolvo::vectordb
