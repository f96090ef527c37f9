// The schema of an album's face database (one SQLite file per album and face model): the
// faces with their crops and embeddings, the indexed sources and the local persons.
// Constants and one stateless function; safe from any thread.
#pragma once

#include "base/error.h"
#include "sqlite/db.h"

namespace tolvo::face {

// A face is presentable from this quality score on (NULL reads as 0); a cluster is visible
// (a person the user sees) when at least one member is presentable. Every listing, count and
// unique copy uses this one floor.
inline constexpr double kMinPresentableQuality = 8.0;

// The tables, each created only when missing. The cluster's reference to its
// representative face is declared but not enforced (foreign keys stay off).
inline constexpr const char* kTablesDDL =
    "CREATE TABLE IF NOT EXISTS face_embeddings ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_filename TEXT NOT NULL, "
    "face_thumb_filename TEXT NOT NULL UNIQUE, "
    "embedding BLOB NOT NULL, "
    "bbox TEXT, "
    "face_index INTEGER DEFAULT 0, "
    "cluster_id INTEGER, "
    "quality_score REAL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS face_indexed_sources ("
    "source_filename TEXT PRIMARY KEY, "
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS face_clusters ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "representative_face_id INTEGER NOT NULL REFERENCES face_embeddings(id), "
    "appearance_count INTEGER DEFAULT 1);";

// The indexes, each created only when missing. An older face table may lack cluster_id, so
// an open adds the missing columns before it creates these.
inline constexpr const char* kIndexesDDL =
    "CREATE INDEX IF NOT EXISTS idx_face_source ON face_embeddings(source_filename);"
    "CREATE INDEX IF NOT EXISTS idx_face_cluster ON face_embeddings(cluster_id);"
    "CREATE INDEX IF NOT EXISTS idx_cluster_rep ON face_clusters(representative_face_id);";

// Creates the missing tables of kTablesDDL, then the indexes of kIndexesDDL, on c; the
// first failure is returned.
base::Status CreateSchema(sqlite::Conn& c);

}  // namespace tolvo::face
