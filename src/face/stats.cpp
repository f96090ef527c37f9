/*
 * Fills a Stats from one read-only SQLite session. ReadStats finds the database file, opens it and
 * runs readCounts inside the handle's With callback. readCounts checks for tables and columns
 * before it queries them, so an older schema ends the count early with zeros and not with an
 * error. UserVisibleClusterCount makes no such checks and leaves them to its caller.
 */
#include "face/stats.h"

#include "base/files.h"
#include "db/db.h"
#include "face/facedb_schema.h"
#include "face/paths.h"

namespace tolvo::face {
namespace {

base::Result<bool> hasTable(sqlite::Conn& c, const char* table) {
  // The table name is a bound value here, compared with the names in sqlite_master, so the count
  // is 0 for an absent table.
  auto n = c.QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", table);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

// Whether a database of any age carries what the person count needs: older files may lack
// the quality and cluster columns or the cluster table, and are then read as "no persons".
base::Result<bool> canCountPersons(sqlite::Conn& c) {
  auto cols = c.TableColumns("face_embeddings");
  if (!cols) return base::Fail(cols.error());
  bool quality = false;
  bool cluster = false;
  for (const auto& name : *cols) {
    quality = quality || name == "quality_score";
    cluster = cluster || name == "cluster_id";
  }
  if (!quality || !cluster) return false;
  return hasTable(c, "face_clusters");
}

// Writes each figure into out as soon as it is known, so a later failure still leaves the face
// count in place.
base::Status readCounts(sqlite::Conn& c, Stats& out) {
  auto faceTable = hasTable(c, "face_embeddings");
  if (!faceTable) return base::Fail(faceTable.error());
  if (!*faceTable) return {};
  auto faces = c.QueryValue<int64_t>("SELECT COUNT(*) FROM face_embeddings");
  if (!faces) return base::Fail(faces.error());
  out.faces = *faces;
  auto countable = canCountPersons(c);
  if (!countable) return base::Fail(countable.error());
  if (!*countable) return {};
  auto visible = UserVisibleClusterCount(c);
  if (!visible) return base::Fail(visible.error());
  out.visibleClusters = *visible;
  return {};
}

}  // namespace

base::Result<int64_t> UserVisibleClusterCount(sqlite::Conn& c) {
  // EXISTS counts a cluster once however many of its faces qualify: three good faces in one
  // cluster add 1, not 3.
  return c.QueryValue<int64_t>(
      "SELECT COUNT(*) FROM face_clusters c WHERE EXISTS (SELECT 1 FROM face_embeddings f "
      "WHERE f.cluster_id = c.id AND COALESCE(f.quality_score, 0) >= ?)",
      kMinPresentableQuality);
}

Stats ReadStats(const std::string& albumDir, const std::string& modelID) {
  Stats out;
  const std::string path = DBPath(albumDir, modelID);
  auto exists = base::PathExists(path);
  if (!exists) {
    out.error = exists.error();
    return out;
  }
  // Tested before the open, so that an album without a face database yields zeros and no error.
  if (!*exists) return out;
  auto handle = db::OpenReadOnlySQLite(path);
  if (!handle) {
    out.error = handle.error();
    return out;
  }
  auto st = (*handle)->With([&](sqlite::Conn& c) { return readCounts(c, out); });
  (void)(*handle)->Close();
  // Only the outcome of the reading is reported; the result of Close is dropped.
  if (!st) out.error = st.error();
  return out;
}

}  // namespace tolvo::face
