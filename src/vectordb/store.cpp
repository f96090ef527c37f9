/*
 * Opens, closes, fills and reads the embedding stores, one SQLite file per folder and model.
 * Handles are made by Opener::Open, which opens the pool, runs the schema and counts the file in
 * the Registry; VectorDB::Close undoes this in reverse, pool first and count second. The free
 * functions that read or delete rows open a handle, run their queries through it and close it
 * again. RemoveEmptyFile works under the same registry lock as opening, so its checks and the
 * deletion form one step for this process. Vectors travel as byte strings made by EncodeVector and
 * read back by DecodeVector.
 */
#include "vectordb/store.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sqlite/db.h"
#include "vectordb/paths.h"
#include "vectordb/schema.h"

namespace tolvo::vectordb {

// The open handles of this process per store file. A store file is known by its device and
// inode rather than by its path text, so that two spellings of one folder count as one file.
// Opening, and RemoveEmptyFile's count and deletion, run under the one lock: a handle being
// opened can never meet a file that is being deleted.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: handles may close during exit
    return *r;
  }
  // Held by the caller around Add and IsOpen, which do not lock. Remove takes the mutex itself and
  // the mutex is not recursive, so calling Remove while holding it would deadlock.
  std::mutex& mu() { return mu_; }
  // Under mu().
  void Add(const std::string& key) { ++open_[key]; }
  bool IsOpen(const std::string& key) const { return open_.contains(key); }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    // Two handles on one file give a count of 2: the first Remove leaves 1, the second reaches 0
    // and erases the entry. No entry stays at 0, which is why IsOpen may test for mere presence.
    auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> open_;
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The registry key of the file at path; empty when it cannot be examined.
std::string FileKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  // Device 2049 and inode 77 give "2049:77"; the colon keeps pairs such as 1, 23 and 12, 3 apart.
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// Opens the pool at path and runs the schema; a schema failure closes the pool.
base::Result<std::shared_ptr<sqlite::DB>> OpenPool(const std::string& path) {
  auto pool = sqlite::DB::Open(path, sqlite::Options{.busyTimeoutMs = kBusyTimeoutMs});
  if (!pool) return base::Fail(pool.error());
  // The schema runs at each opening, not just when the file is new, so CreateSchema has to accept
  // a store that already has its tables.
  if (auto st = (*pool)->With([](sqlite::Conn& c) { return CreateSchema(c); }); !st) {
    (void)(*pool)->Close();
    return base::Fail(st.error());
  }
  return std::move(*pool);
}

}  // namespace

// Opens and registers a handle under the registry lock.
struct Opener {
  static base::Result<VectorDB> Open(const std::string& path, const std::string& modelID, bool mustExist) {
    Registry& reg = Registry::Get();
    // Held until the handle is registered, schema run included. Openings of different stores
    // therefore also wait for one another.
    std::lock_guard lock(reg.mu());
    if (mustExist) {
      struct stat st {};
      // Checked first because opening the pool may create the file. Only ENOENT counts as not
      // found; another stat failure goes on to OpenPool, whose error is then returned.
      if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Fail(std::string(kErrNotFound));
    }
    auto pool = OpenPool(path);
    if (!pool) return base::Fail(pool.error());
    // Taken after OpenPool, since a store just being created has no inode before that. Without a
    // key the handle still works but is not counted.
    std::string key = FileKey(path);
    if (!key.empty()) reg.Add(key);
    // The temporary handle is destroyed while the lock is still held. Its move leaves it without a
    // pool, so its destructor does nothing; otherwise Close would call Remove and wait for this
    // same lock forever.
    return VectorDB(modelID, std::move(*pool), std::move(key));
  }
  // The pool of an open handle (the listings read through it).
  static sqlite::DB& PoolOf(VectorDB& store) { return *store.pool_; }
};

VectorDB::VectorDB() = default;

VectorDB::VectorDB(std::string modelID, std::shared_ptr<sqlite::DB> pool, std::string fileKey)
    : modelID_(std::move(modelID)), pool_(std::move(pool)), fileKey_(std::move(fileKey)) {}

VectorDB::VectorDB(VectorDB&& other) noexcept
    : modelID_(std::move(other.modelID_)),
      pool_(std::exchange(other.pool_, nullptr)),
      fileKey_(std::exchange(other.fileKey_, "")) {}

VectorDB& VectorDB::operator=(VectorDB&& other) noexcept {
  // On self-assignment the Close below would throw away the very pool that is to be kept.
  if (this != &other) {
    (void)Close();
    modelID_ = std::move(other.modelID_);
    pool_ = std::exchange(other.pool_, nullptr);
    fileKey_ = std::exchange(other.fileKey_, "");
  }
  return *this;
}

VectorDB::~VectorDB() { (void)Close(); }

base::Status VectorDB::Close() {
  if (!pool_) return {};
  // A failed close is reported to the caller, but the pool is still dropped and the file released.
  base::Status st = pool_->Close();
  pool_.reset();  // every connection is closed before the file is released
  // The key is emptied as it is handed over, so this handle cannot lower the count twice.
  if (!fileKey_.empty()) Registry::Get().Remove(std::exchange(fileKey_, ""));
  return st;
}

base::Result<int64_t> VectorDB::Count() {
  if (!pool_) return base::Fail(sqlite::kErrDBClosed);
  return pool_->QueryValue<int64_t>("SELECT COUNT(1) FROM embeddings");
}

base::Status VectorDB::SetEmbedding(const std::string& fileName, int64_t fileID, std::span<const float> vec) {
  // Tested before the pool, so an empty vector gets kErrEmptyVector even on a closed handle.
  if (vec.empty()) return base::Fail(std::string(kErrEmptyVector));
  if (!pool_) return base::Fail(sqlite::kErrDBClosed);
  const std::string blob = EncodeVector(vec);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // SQLite accepts ON CONFLICT(filename) only with a primary key or unique index on that column,
  // so the schema must keep one. Writing a name again updates its row, and Count stays the same.
  auto r = pool_->Exec(
      "INSERT INTO embeddings (filename, file_id, embedding, scanned_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(filename) DO UPDATE SET file_id=excluded.file_id, embedding=excluded.embedding, "
      "scanned_at=excluded.scanned_at",
      fileName, fileID, sqlite::Blob(blob), now);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<int64_t> VectorDB::DeleteFilenames(std::span<const std::string> names) {
  if (!pool_) return base::Fail(sqlite::kErrDBClosed);
  return pool_->With([&](sqlite::Conn& c) -> base::Result<int64_t> {
    auto tx = c.Begin();
    if (!tx) return base::Fail(tx.error());
    // Prepared once and run for each name. Being declared after the transaction, the statement is
    // destroyed before it on every return.
    auto stmt = c.Prepare("DELETE FROM embeddings WHERE filename = ?");
    if (!stmt) return base::Fail(stmt.error());  // the transaction rolls back
    int64_t total = 0;
    for (const std::string& raw : names) {
      const std::string name = base::TrimSpace(raw);
      if (name.empty()) continue;
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      stmt->Reset();
      if (auto st = stmt->Bind(name); !st) return base::Fail(st.error());
      auto step = stmt->Step();
      if (!step) return base::Fail(step.error());
      // A name without a row adds 0, and so does the second mention of a name listed twice.
      total += c.Changes();
    }
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return total;
  });
}

bool Exists(const std::string& folder, const std::string& model) {
  struct stat st {};
  return ::stat(DBPath(folder, model).c_str(), &st) == 0;
}

base::Result<VectorDB> Open(const std::string& folder, const std::string& model) {
  return Opener::Open(DBPath(folder, model), model, true);
}

base::Result<VectorDB> OpenOrCreate(const std::string& folder, const std::string& model) {
  return Opener::Open(DBPath(folder, model), model, false);
}

namespace {

// The names of the folder's entries that match "vector-*.db", sorted. The folder is read
// directly rather than through a glob of folder + pattern, so that an album folder whose
// name holds "[", "*" or "?" still finds its stores. A missing folder has none.
base::Result<std::vector<std::string>> StoreFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // ENOTDIR is treated like a missing folder: no stores, no error.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return base::Fail(base::PathError("open", folder, errno));
  }
  while (const dirent* e = ::readdir(dir)) {
    // The pattern must match to the end of the name, so SQLite's side files such as
    // "vector-x.db-wal" are not taken for stores.
    if (::fnmatch("vector-*.db", e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // The order in which readdir returns entries is unspecified; sorting makes the stores be handled
  // in the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<int64_t> DeleteFilenamesFromAllModels(const std::string& folder, std::span<const std::string> names) {
  auto files = StoreFiles(folder);
  if (!files) return base::Fail(files.error());
  int64_t total = 0;
  for (const std::string& file : *files) {
    auto store = Opener::Open(base::JoinPath(folder, file), "", false);
    if (!store) return base::Fail(store.error());
    // Each store has its own transaction. If the third store fails, the deletions in the first two
    // remain committed.
    auto n = store->DeleteFilenames(names);
    if (!n) return base::Fail(n.error());
    if (auto st = store->Close(); !st) return base::Fail(st.error());
    total += *n;
  }
  return total;
}

base::Result<std::vector<db::FileRef>> ListMissingRefs(const std::string& folder, const std::string& model,
                                                       db::DB& album) {
  auto refs = album.ListAllFileRefs();
  if (!refs) return base::Fail(refs.error());
  return ListMissingRefs(folder, model, *refs);
}

base::Result<std::vector<db::FileRef>> ListMissingRefs(const std::string& folder, const std::string& model,
                                                       const std::vector<db::FileRef>& albumRefs) {
  if (!Exists(folder, model)) return albumRefs;
  auto store = Open(folder, model);
  if (!store) return base::Fail(store.error());
  std::unordered_set<std::string> stored;
  // The names are read into a set in one query, so each album row below costs one lookup instead
  // of a query.
  auto st = Opener::PoolOf(*store).Query("SELECT filename FROM embeddings",
                                 [&](const sqlite::Row& r) { stored.insert(r.Text(0)); });
  (void)store->Close();
  if (!st) return base::Fail(st.error());
  std::vector<db::FileRef> missing;
  // Walks the album's rows rather than the set, which keeps their order in the result.
  for (const db::FileRef& ref : albumRefs) {
    if (!stored.contains(ref.Filename)) missing.push_back(ref);
  }
  return missing;
}

base::Result<std::vector<EmbeddedRow>> ListEmbeddedForSearch(const std::string& folder, const std::string& model,
                                                             db::DB& album) {
  std::vector<EmbeddedRow> out;
  if (!Exists(folder, model)) return out;
  auto store = Open(folder, model);
  if (!store) return base::Fail(store.error());
  auto rows = album.ListAllAsMap();
  if (!rows) {
    (void)store->Close();
    return base::Fail(rows.error());
  }
  auto st = Opener::PoolOf(*store).Query("SELECT filename, file_id, embedding FROM embeddings", [&](const sqlite::Row& r) {
    // The join is done here by file name, because the two tables are in different databases.
    auto it = rows->find(r.Text(0));
    if (it == rows->end()) return;
    EmbeddedRow row;
    // Fills just the base part of the row from the media row; Embedding is set next.
    static_cast<db::BackedUpFile&>(row) = it->second;
    row.Embedding = DecodeVector(r.BytesView(2));
    out.push_back(std::move(row));
  });
  (void)store->Close();
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<IndexStatus> IndexStatusFor(const std::string& folder, const std::string& model, db::DB& album) {
  auto refs = album.ListAllFileRefs();
  if (!refs) return base::Fail(refs.error());
  return IndexStatusFor(folder, model, static_cast<int64_t>(refs->size()));
}

base::Result<IndexStatus> IndexStatusFor(const std::string& folder, const std::string& model, int64_t total) {
  if (!Exists(folder, model)) return IndexStatus{0, total, false};
  auto store = Open(folder, model);
  if (!store) return base::Fail(store.error());
  auto count = store->Count();
  (void)store->Close();
  if (!count) return base::Fail(count.error());
  // With total 10, 10 or 12 stored rows are complete and 9 are not. An empty album is never
  // complete, even though 0 >= 0.
  return IndexStatus{*count, total, total > 0 && *count >= total};
}

void RemoveEmptyFile(const std::string& folder, const std::string& model) {
  const std::string path = DBPath(folder, model);
  Registry& reg = Registry::Get();
  std::lock_guard lock(reg.mu());
  const std::string key = FileKey(path);
  // A missing file ends here, before OpenPool could create it.
  if (key.empty() || reg.IsOpen(key)) return;
  // This pool is not registered: the lock held here already keeps Opener::Open out until the
  // function returns.
  auto pool = OpenPool(path);
  if (!pool) return;
  auto count = (*pool)->QueryValue<int64_t>("SELECT COUNT(1) FROM embeddings");
  (void)(*pool)->Close();
  // The pool is let go before the unlink, so the file is not deleted under its own connection.
  pool->reset();
  if (!count || *count != 0) return;
  if (::unlink(path.c_str()) != 0) return;
  base::Logf("vectordb: removed empty {}", path);
}

std::string EncodeVector(std::span<const float> vec) {
  std::string out;
  out.reserve(vec.size() * 4);
  for (float v : vec) {
    // Shifting the bits, rather than copying memory, gives the same bytes on any host. 1.0f has
    // the bits 0x3F800000 and is stored as 00 00 80 3F.
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

std::vector<float> DecodeVector(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen to
    // 0xFFFFFF80 and overwrite the higher bytes.
    for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<unsigned char>(blob[i * 4 + b])} << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace tolvo::vectordb
