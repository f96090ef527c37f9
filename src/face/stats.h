// Read-only face figures of an album for one face model, for the library statistics: how
// many faces its face database holds and how many persons the user sees.
// Stateless; every call opens its own read-only handle and closes it. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "sqlite/db.h"

namespace tolvo::face {

// The figures read, with the failure that stopped the reading (none on success).
struct Stats {
  int64_t faces = 0;             // rows of face_embeddings
  int64_t visibleClusters = 0;   // clusters with at least one presentable face
  std::optional<base::Error> error;
};

// The face and visible-cluster counts of DBPath(albumDir, modelID), opened read-only (never
// the legacy faces.db, never creating a file). A missing file or a database without
// face_embeddings gives (0, 0) and no error; a face table without quality_score or
// cluster_id, or no face_clusters table, gives (faces, 0) and no error. A failed query
// returns the faces counted so far, 0 and the error.
Stats ReadStats(const std::string& albumDir, const std::string& modelID);

// The number of visible clusters: rows of face_clusters with at least one member whose
// quality_score (NULL as 0) is at least kMinPresentableQuality. The tables must exist.
base::Result<int64_t> UserVisibleClusterCount(sqlite::Conn& c);

}  // namespace tolvo::face
