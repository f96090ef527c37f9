// The resolver: one album's local persons linked to the phone's persons in one transaction.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "globalfaces/globalfaces.h"
#include "globalfaces/nearest_internal.h"

namespace tolvo::globalfaces {

namespace {

// The active persons' centroids as the resolve sees them, ascending id. Read once per
// resolve and kept current as the resolve creates persons and moves centroids, so every
// local person meets exactly the rows a fresh query inside the transaction would return.
// The rows are read as stored, then decoded by the index on its threads.
base::Status loadCentroidsTx(sqlite::Conn& c, centroidIndex& index) {
  std::vector<int64_t> ids;
  std::vector<std::string> blobs;
  auto st = c.Query("SELECT id, centroid FROM global_persons WHERE is_active = 1 AND centroid IS NOT NULL ORDER BY id",
                    [&](const sqlite::Row& r) {
                      ids.push_back(r.Int64(0));
                      blobs.emplace_back(r.BytesView(1));
                    });
  if (!st) return st;
  index.addStored(ids, blobs);
  return {};
}

// One write of the resolve: a person created or moved, or a link.
struct resolveWrite {
  enum kind { kCreate, kSeen, kLink } what;
  size_t row;      // the person's row in the index
  int64_t id = 0;  // its id when the row was loaded (0: created by this resolve)
  const face::LocalPersonSummary* lp = nullptr;
  double confidence = 0;
  std::string blob;  // kSeen: the moved centroid
};

// The resolve's writes, in the order the local persons decide them, each statement
// prepared once per resolve. The deciding thread queues them a block at a time; the thread
// that holds the connection runs them in that order (drain), so every statement runs as it
// would one person at a time, only later. A decision that needs the id of a person whose
// creation is still queued waits for it (createdId). With no deciding thread of its own
// (inline), the queue is run at once by the one thread.
//
// Concurrency: queue, createdId and close on the deciding thread, drain on the connection's,
// at the same time; everything shared is under mu_.
class resolveWrites {
 public:
  resolveWrites(sqlite::Conn& c, const std::string& albumID, size_t loadedRows, ResolveResult& res)
      : c_(c), albumID_(albumID), loadedRows_(loadedRows), res_(res) {}

  base::Status prepare() {
    auto created = c_.Prepare(
        "INSERT INTO global_persons (created_at, updated_at, representative_file_id, representative_face_id, "
        "representative_album_id, representative_local_person_id, source, last_seen_at, centroid) "
        "VALUES (?, ?, ?, ?, ?, ?, 'auto', ?, ?)");
    if (!created) return base::Fail(created.error());
    auto seen = c_.Prepare("UPDATE global_persons SET updated_at = ?, last_seen_at = ?, centroid = ? WHERE id = ?");
    if (!seen) return base::Fail(seen.error());
    auto linked = c_.Prepare(
        "INSERT INTO global_person_album_links (global_person_id, album_id, local_person_id, local_person_size, "
        "confidence, link_source, representative_thumb, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'auto', ?, ?, ?)");
    if (!linked) return base::Fail(linked.error());
    create_.emplace(std::move(*created));
    seen_.emplace(std::move(*seen));
    link_.emplace(std::move(*linked));
    return {};
  }

  void setInline() { inline_ = true; }

  // Hands over the deciding thread's writes; false once the writing has stopped on a failure.
  bool queue(std::vector<resolveWrite>& ws) {
    if (inline_) {
      for (auto& w : ws) queue_.push_back(std::move(w));
      ws.clear();
      return runQueued();
    }
    {
      std::lock_guard lock(mu_);
      if (failed_) return false;
      for (auto& w : ws) queue_.push_back(std::move(w));
    }
    ws.clear();
    changed_.notify_all();
    return true;
  }

  // The id of the person created for row, once its creation has run; none after a failure.
  std::optional<int64_t> createdId(size_t row) {
    const size_t k = row - loadedRows_;
    if (inline_) {
      if (k >= created_.size() && !runQueued()) return std::nullopt;
      return created_[k];
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return failed_ || k < created_.size(); });
    if (k < created_.size()) return created_[k];
    return std::nullopt;
  }

  // No more writes will be queued.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Runs the queued writes until close and an empty queue, or until the first failure,
  // which is returned (and stops the deciding thread's next queue or createdId).
  base::Status drain() {
    if (inline_) return first_;
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return {};
      std::vector<resolveWrite> batch;
      batch.swap(queue_);
      lock.unlock();
      for (const auto& w : batch) {
        if (auto st = run(w); !st) {
          lock.lock();
          failed_ = true;
          lock.unlock();
          changed_.notify_all();
          return st;
        }
      }
      lock.lock();
    }
  }

 private:
  // Inline: runs the queue on this thread, keeping the first failure.
  bool runQueued() {
    if (!first_) return false;
    for (const auto& w : queue_) {
      if (first_ = run(w); !first_) break;
    }
    queue_.clear();
    return first_.has_value();
  }

  int64_t idOf(const resolveWrite& w) {
    if (w.row < loadedRows_) return w.id;
    std::lock_guard lock(mu_);
    return created_[w.row - loadedRows_];
  }

  base::Status run(const resolveWrite& w) {
    switch (w.what) {
      case resolveWrite::kCreate: {
        std::string now = nowText();
        std::string blob = encodeCentroid(w.lp->Centroid);
        if (auto st = step(*create_, now, now, w.lp->RepresentativeFilename, w.lp->RepresentativeFaceID, albumID_,
                           w.lp->LocalPersonID, now, sqlite::Blob(std::string_view(blob)));
            !st) {
          return st;
        }
        {
          std::lock_guard lock(mu_);
          created_.push_back(c_.LastInsertRowId());
        }
        changed_.notify_all();
        ++res_.Created;
        return {};
      }
      case resolveWrite::kSeen: {
        std::string updated = nowText();
        std::string seen = nowText();
        return step(*seen_, updated, seen, sqlite::Blob(std::string_view(w.blob)), idOf(w));
      }
      case resolveWrite::kLink: {
        std::string now = nowText();
        if (auto st = step(*link_, idOf(w), albumID_, w.lp->LocalPersonID, w.lp->Size, w.confidence,
                           w.lp->RepresentativeThumb, now, now);
            !st) {
          return st;
        }
        ++res_.Linked;
        return {};
      }
    }
    return {};
  }

  // Binds, steps to the end and rewinds, so the statement holds no lock or row between runs.
  template <typename... T>
  static base::Status step(sqlite::Stmt& st, const T&... args) {
    if (auto b = st.Bind(args...); !b) return b;
    auto r = st.Step();
    st.Reset();
    if (!r) return base::Fail(r.error());
    return {};
  }

  sqlite::Conn& c_;
  const std::string& albumID_;
  const size_t loadedRows_;  // rows of the index before the first person created
  ResolveResult& res_;       // counts, by the connection's thread
  std::optional<sqlite::Stmt> create_;
  std::optional<sqlite::Stmt> seen_;
  std::optional<sqlite::Stmt> link_;
  bool inline_ = false;
  base::Status first_;  // inline: the first failure

  std::mutex mu_;
  std::condition_variable changed_;  // writes queued, a person created, a failure, the close
  std::vector<resolveWrite> queue_;
  std::vector<int64_t> created_;  // the ids of the persons created, in row order
  bool failed_ = false;
  bool closed_ = false;
};

// The id of a row created by this resolve until the decisions learn it.
constexpr int64_t kQueuedID = std::numeric_limits<int64_t>::max();

// Matches the local persons in blocks, each scored at once against the centroids as they
// stand at its start (the index accounts for what changes within a block), and queues each
// block's writes. Rows from loaded on are the persons it creates. Stops when the writing has
// failed.
void decideAll(centroidIndex& index, resolveWrites& writes, const std::vector<const face::LocalPersonSummary*>& todo,
               size_t loaded) {
  constexpr size_t kBlock = 128;
  std::vector<const std::vector<float>*> queries;
  std::vector<resolveWrite> out;
  for (size_t start = 0; start < todo.size(); start += kBlock) {
    const size_t end = std::min(todo.size(), start + kBlock);
    queries.clear();
    for (size_t i = start; i < end; ++i) queries.push_back(&todo[i]->Centroid);
    index.prepare(queries);
    for (size_t i = start; i < end; ++i) {
      const auto& lp = *todo[i];
      nearestMatch best = index.nearest(i - start);
      // The nearest row was created in this resolve and its id, which decides whether it may
      // link, is not known yet: it is once its creation has run.
      if (best.matched && best.row >= loaded && index.id(best.row) == kQueuedID) {
        if (!writes.queue(out)) return;
        auto id = writes.createdId(best.row);
        if (!id) return;
        index.setId(best.row, *id);
        best.matched = *id > 0;
      }
      size_t row = best.row;
      double confidence = 1;
      if (best.matched) {
        confidence = best.cosine;
        std::vector<float> next = averageCentroids(index.centroid(row), lp.Centroid);
        out.push_back({resolveWrite::kSeen, row, row < loaded ? index.id(row) : 0, nullptr, 0, encodeCentroid(next)});
        index.update(row, std::move(next));
      } else {
        index.add(kQueuedID, lp.Centroid);
        row = index.size() - 1;
        out.push_back({resolveWrite::kCreate, row, 0, &lp});
      }
      out.push_back({resolveWrite::kLink, row, row < loaded ? index.id(row) : 0, &lp, confidence});
    }
    if (!writes.queue(out)) return;
  }
}

}  // namespace

ResolveResult DB::ResolveAlbum(const std::string& albumID, const std::vector<face::LocalPersonSummary>& persons) {
  ResolveResult res;
  res.AlbumID = albumID;
  auto st = sql_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        if (auto r = c.Exec("DELETE FROM global_person_album_links WHERE album_id = ?", albumID); !r) {
          return base::Fail(r.error());
        }
        centroidIndex index;
        if (auto s = loadCentroidsTx(c, index); !s) return s;
        resolveWrites writes(c, albumID, index.size(), res);
        if (auto s = writes.prepare(); !s) return s;
        std::vector<const face::LocalPersonSummary*> todo;
        for (const auto& lp : persons) {
          if (!lp.Centroid.empty()) todo.push_back(&lp);
        }
        // The decisions (and the block scores) run on a thread of their own while this one,
        // which holds the connection, runs their writes; without that thread, one after the
        // other here.
        std::exception_ptr thrown;
        const size_t loaded = index.size();
        auto decide = [&] {
          try {
            decideAll(index, writes, todo, loaded);
          } catch (...) {
            thrown = std::current_exception();
          }
          writes.close();
        };
        std::thread decider;
        try {
          decider = std::thread(decide);
        } catch (const std::system_error&) {
          writes.setInline();
          decide();
        }
        base::Status written = writes.drain();
        if (decider.joinable()) decider.join();
        if (thrown) std::rethrow_exception(thrown);
        return written;
      },
      sqlite::TxMode::kImmediate);
  if (!st) res.error = st.error();
  return res;
}

}  // namespace tolvo::globalfaces
