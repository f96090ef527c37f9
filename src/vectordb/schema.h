// The schema of an album's embedding store: one row per stored file name with the file's
// row id, its vector (little-endian float32, no header) and the time it was written.
// Constants and one stateless function; safe from any thread.
#pragma once

#include "base/error.h"
#include "sqlite/db.h"

namespace tolvo::vectordb {

// Run as one batch at every opening that may write; both parts only when missing.
inline constexpr const char* kSchemaDDL =
    "CREATE TABLE IF NOT EXISTS embeddings ("
    "filename TEXT PRIMARY KEY, "
    "file_id INTEGER NOT NULL, "
    "embedding BLOB NOT NULL, "
    "scanned_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_embeddings_file_id ON embeddings(file_id);";

// Runs kSchemaDDL on c; the driver's error is returned unchanged.
base::Status CreateSchema(sqlite::Conn& c);

}  // namespace tolvo::vectordb
