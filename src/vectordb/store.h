// An album's embedding store for one search model: the SQLite file DBPath(folder, model)
// with one vector per stored file name, and the operations the re-sync, the upload
// embedding, the search and the statistics run on it.
//
// A VectorDB is one open handle, owned by the caller that opened it and used by one thread
// at a time; Close (or the destructor) releases it. The free functions open and close their
// own handles and may run from any threads at once: SQLite's file locks serialise writers
// (each handle waits up to 5000 ms for a lock). One process-wide registry counts the open
// handles per store file, so that RemoveEmptyFile never deletes a file that another handle
// of this process still writes into (Linux would let it, and those rows would be lost).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tolvo::sqlite {
class DB;
}  // namespace tolvo::sqlite

namespace tolvo::vectordb {

// Open of a store whose file does not exist.
inline constexpr std::string_view kErrNotFound = "vectordb: not found";
// SetEmbedding of an empty vector.
inline constexpr std::string_view kErrEmptyVector = "vectordb: empty embedding vector";

// One search candidate: the album's media row and the stored vector of its file.
struct EmbeddedRow : db::BackedUpFile {
  std::vector<float> Embedding;
};

class VectorDB {
 public:
  // A handle without a pool: Close is a no-op, every query fails as on a closed database.
  VectorDB();
  VectorDB(VectorDB&& other) noexcept;
  VectorDB& operator=(VectorDB&& other) noexcept;
  VectorDB(const VectorDB&) = delete;
  VectorDB& operator=(const VectorDB&) = delete;
  // Closes a handle that is still open.
  ~VectorDB();

  // Closes the pool and releases the file for RemoveEmptyFile; a second Close is a no-op.
  base::Status Close();
  // SELECT COUNT(1) FROM embeddings.
  base::Result<int64_t> Count();
  // The model id given at opening; empty for a store opened by path.
  const std::string& ModelID() const { return modelID_; }
  // Writes or replaces the row of fileName (file id, vector as little-endian float32, the
  // time in Unix seconds). An empty vector is refused with kErrEmptyVector, nothing written.
  base::Status SetEmbedding(const std::string& fileName, int64_t fileID, std::span<const float> vec);
  // Deletes the rows of the names (each trimmed; blank ones skipped) in one transaction;
  // the number of rows really removed.
  base::Result<int64_t> DeleteFilenames(std::span<const std::string> names);

 private:
  friend struct Opener;
  VectorDB(std::string modelID, std::shared_ptr<sqlite::DB> pool, std::string fileKey);

  std::string modelID_;
  std::shared_ptr<sqlite::DB> pool_;
  std::string fileKey_;  // the registry's key of the open file; empty when not registered
};

// True when the store's path can be examined (any failure, missing or other, gives false).
bool Exists(const std::string& folder, const std::string& model);
// The existing store: kErrNotFound when the file is missing (nothing is created); the
// schema is run first.
base::Result<VectorDB> Open(const std::string& folder, const std::string& model);
// The store, its file and schema created when missing.
base::Result<VectorDB> OpenOrCreate(const std::string& folder, const std::string& model);

// The same deletion in every store of the folder ("vector-*.db", whatever the model);
// the first failure ends it and is returned (the rows removed so far are then lost).
base::Result<int64_t> DeleteFilenamesFromAllModels(const std::string& folder, std::span<const std::string> names);

// Of the album's rows (id order) those without a row in the store; every row when there is
// no store, which is then not created.
base::Result<std::vector<db::FileRef>> ListMissingRefs(const std::string& folder, const std::string& model,
                                                       db::DB& album);
// The same over the album's rows already read (ListAllFileRefs of its media database).
base::Result<std::vector<db::FileRef>> ListMissingRefs(const std::string& folder, const std::string& model,
                                                       const std::vector<db::FileRef>& albumRefs);

// The store's rows joined with the album's media rows by file name (store rows without a
// media row skipped); empty without a store, which is then not created.
base::Result<std::vector<EmbeddedRow>> ListEmbeddedForSearch(const std::string& folder, const std::string& model,
                                                             db::DB& album);

// How far the store covers the album for the model: complete when total > 0 and
// embedded >= total (stale rows may make embedded exceed total).
struct IndexStatus {
  int64_t Embedded = 0;
  int64_t Total = 0;
  bool Complete = false;
};
base::Result<IndexStatus> IndexStatusFor(const std::string& folder, const std::string& model, db::DB& album);
// The same with the album's row count already read; a missing store gives {0, total, false}.
base::Result<IndexStatus> IndexStatusFor(const std::string& folder, const std::string& model, int64_t total);

// Deletes the store's file when it holds no rows and no other handle of this process has it
// open, logging "vectordb: removed empty <path>". A missing or unopenable store, a count
// that cannot be read, rows, another open handle or a failed deletion leave the file,
// silently.
void RemoveEmptyFile(const std::string& folder, const std::string& model);

// The vector as consecutive little-endian float32 values.
std::string EncodeVector(std::span<const float> vec);
// floor(n / 4) values from n bytes; 1 to 3 trailing bytes are ignored.
std::vector<float> DecodeVector(std::string_view blob);

}  // namespace tolvo::vectordb
