// The row count of an album's embedding store, read without writing anything, for the
// library statistics. Stateless; each call opens and closes its own read-only handle.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolvo::vectordb {

// The rows of the embeddings table of DBPath(albumDir, modelID), opened read-only. A missing
// file or a store without an embeddings table gives 0 and no error; a failure to examine
// the path or a database failure is returned. The file is never created or changed.
base::Result<int64_t> ReadCount(const std::string& albumDir, const std::string& modelID);

}  // namespace tolvo::vectordb
