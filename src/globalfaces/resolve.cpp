// The resolver: one album's local persons linked to the phone's persons in one transaction.
#include <algorithm>
#include <bit>
#include <map>
#include <span>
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
// The rows are read as stored, then decoded by the index on its threads, with room for
// spare persons created afterwards.
base::Status loadCentroidsTx(sqlite::Conn& c, centroidIndex& index, size_t spare) {
  std::vector<int64_t> ids;
  std::vector<std::string> blobs;
  auto st = c.Query("SELECT id, centroid FROM global_persons WHERE is_active = 1 AND centroid IS NOT NULL ORDER BY id",
                    [&](const sqlite::Row& r) {
                      ids.push_back(r.Int64(0));
                      blobs.emplace_back(r.BytesView(1));
                    });
  if (!st) return st;
  index.addStored(ids, blobs, spare);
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

// The resolve's writes, in the order the local persons decide them. The deciding thread
// queues them a block at a time; the thread that holds the connection runs each batch it
// takes (drain). A decision that needs the id of a person whose creation is still queued
// waits for it (createdId). With no deciding thread of its own (inline), the queue is run at
// once by the one thread.
//
// A batch runs as few statements: its creations first, as multi-row INSERTs, then its moved
// centroids, one UPDATE ... FROM (VALUES ...) per chunk with only the last move of each
// person (an earlier one is overwritten within the same transaction), then its links, as
// multi-row INSERTs. Every statement runs in the order the rows were decided, so the new
// persons and the links get the ids they would get one at a time, and the tables end as
// they would. A batch runs under a savepoint: when any of its statements fails, the batch is
// rolled back to it and run again one write at a time in the decided order, so a failed
// resolve reports the error and the counts of the write that failed first, as before.
//
// Concurrency: queue, createdId and close on the deciding thread, drain on the connection's,
// at the same time; everything shared is under mu_.
class resolveWrites {
  enum rowsKind { kCreateRows, kSeenRows, kLinkRows };

 public:
  resolveWrites(sqlite::Conn& c, const std::string& albumID, size_t loadedRows, ResolveResult& res)
      : c_(c), albumID_(albumID), loadedRows_(loadedRows), res_(res) {}

  // Prepares the one-row statements; the multi-row ones are prepared when first needed.
  base::Status prepare() {
    for (int k : {kCreateRows, kSeenRows, kLinkRows}) {
      if (auto st = stmt(k, 1); !st) return base::Fail(st.error());
    }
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
      if (auto st = runBatch(batch); !st) {
        lock.lock();
        failed_ = true;
        lock.unlock();
        changed_.notify_all();
        return st;
      }
      lock.lock();
    }
  }

 private:
  // The most rows of one multi-row statement (8 parameters a row, well under SQLite's limit).
  static constexpr size_t kMaxRows = 64;
  // Batches shorter than this run one write at a time, without a savepoint.
  static constexpr size_t kMinBulk = 4;

  // Inline: runs the queue on this thread, keeping the first failure.
  bool runQueued() {
    if (!first_) return false;
    first_ = runBatch(queue_);
    queue_.clear();
    return first_.has_value();
  }

  base::Status runBatch(const std::vector<resolveWrite>& batch) {
    if (batch.size() < kMinBulk) return runEach(batch);
    if (auto r = c_.Exec("SAVEPOINT resolve_batch"); !r) return base::Fail(r.error());
    const ResolveResult counts = res_;
    std::vector<int64_t> ids;
    base::Status st = runBulk(batch, ids);
    if (st) {
      if (auto r = c_.Exec("RELEASE resolve_batch"); !r) return base::Fail(r.error());
      publish(ids);
      return {};
    }
    // Back to the batch's start, then one write at a time, stopping at the first failure.
    if (auto r = c_.Exec("ROLLBACK TO resolve_batch"); !r) return base::Fail(r.error());
    if (auto r = c_.Exec("RELEASE resolve_batch"); !r) return base::Fail(r.error());
    res_.Linked = counts.Linked;
    res_.Created = counts.Created;
    return runEach(batch);
  }

  base::Status runEach(const std::vector<resolveWrite>& batch) {
    for (const auto& w : batch) {
      if (auto st = run(w); !st) return st;
    }
    return {};
  }

  // The ids of new persons, in row order, for the links and the deciding thread.
  void publish(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    {
      std::lock_guard lock(mu_);
      created_.insert(created_.end(), ids.begin(), ids.end());
    }
    changed_.notify_all();
  }

  // The batch's creations, moves and links as multi-row statements; the new persons' ids in ids.
  base::Status runBulk(const std::vector<resolveWrite>& batch, std::vector<int64_t>& ids) {
    std::vector<const resolveWrite*> creates, seens, links;
    for (const auto& w : batch) {
      switch (w.what) {
        case resolveWrite::kCreate: creates.push_back(&w); break;
        case resolveWrite::kSeen: seens.push_back(&w); break;
        case resolveWrite::kLink: links.push_back(&w); break;
      }
    }
    const std::string now = nowText();
    std::vector<std::string> blobs;
    std::vector<sqlite::Arg> args;
    for (size_t at = 0; at < creates.size();) {
      const size_t n = chunk(creates.size() - at);
      args.clear();
      blobs.clear();
      for (size_t i = at; i < at + n; ++i) blobs.push_back(encodeCentroid(creates[i]->lp->Centroid));
      for (size_t i = at; i < at + n; ++i) {
        const auto& lp = *creates[i]->lp;
        args.insert(args.end(), {std::string_view(now), std::string_view(now),
                                 std::string_view(lp.RepresentativeFilename), lp.RepresentativeFaceID,
                                 std::string_view(albumID_), lp.LocalPersonID, std::string_view(now),
                                 sqlite::Blob(std::string_view(blobs[i - at]))});
      }
      if (auto st = stepArgs(kCreateRows, n, args); !st) return st;
      // AUTOINCREMENT ids of one statement in a write transaction follow each other in the
      // order of its rows.
      const int64_t last = c_.LastInsertRowId();
      for (size_t i = 0; i < n; ++i) ids.push_back(last - static_cast<int64_t>(n - 1 - i));
      res_.Created += static_cast<int>(n);
      at += n;
    }
    auto idOf = [&](const resolveWrite& w) -> int64_t {
      if (w.row < loadedRows_) return w.id;
      const size_t k = w.row - loadedRows_;
      std::lock_guard lock(mu_);
      return k < created_.size() ? created_[k] : ids[k - created_.size()];
    };
    // Only the last move of each person counts.
    std::vector<const resolveWrite*> moves;
    {
      std::map<size_t, size_t> at;  // row -> index in moves
      for (const auto* w : seens) {
        auto [it, fresh] = at.emplace(w->row, moves.size());
        if (fresh) {
          moves.push_back(w);
        } else {
          moves[it->second] = w;
        }
      }
    }
    for (size_t at = 0; at < moves.size();) {
      const size_t n = chunk(moves.size() - at);
      args.clear();
      for (size_t i = at; i < at + n; ++i) {
        args.insert(args.end(), {std::string_view(now), std::string_view(now),
                                 sqlite::Blob(std::string_view(moves[i]->blob)), idOf(*moves[i])});
      }
      if (auto st = stepArgs(kSeenRows, n, args); !st) return st;
      at += n;
    }
    for (size_t at = 0; at < links.size();) {
      const size_t n = chunk(links.size() - at);
      args.clear();
      for (size_t i = at; i < at + n; ++i) {
        const auto& w = *links[i];
        args.insert(args.end(), {idOf(w), std::string_view(albumID_), w.lp->LocalPersonID,
                                 static_cast<int64_t>(w.lp->Size), w.confidence,
                                 std::string_view(w.lp->RepresentativeThumb), std::string_view(now),
                                 std::string_view(now)});
      }
      if (auto st = stepArgs(kLinkRows, n, args); !st) return st;
      res_.Linked += static_cast<int>(n);
      at += n;
    }
    return {};
  }

  // The rows of the next statement: the largest power of two up to kMaxRows that fits, so
  // a few statements of each kind are ever prepared.
  static size_t chunk(size_t left) {
    size_t n = kMaxRows;
    while (n > left) n /= 2;
    return n;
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
        if (auto st = step(kCreateRows, now, now, w.lp->RepresentativeFilename, w.lp->RepresentativeFaceID, albumID_,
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
        return step(kSeenRows, updated, seen, sqlite::Blob(std::string_view(w.blob)), idOf(w));
      }
      case resolveWrite::kLink: {
        std::string now = nowText();
        if (auto st = step(kLinkRows, idOf(w), albumID_, w.lp->LocalPersonID, w.lp->Size, w.confidence,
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

  // The statement of n rows (a power of two up to kMaxRows) of one kind, prepared once per
  // resolve.
  base::Result<sqlite::Stmt*> stmt(int kind, size_t n) {
    auto& slot = stmts_[kind][std::countr_zero(n)];
    if (slot) return &*slot;
    std::string sql;
    auto rows = [&](std::string_view one) {
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) sql += ", ";
        sql += one;
      }
    };
    switch (kind) {
      case kCreateRows:
        sql =
            "INSERT INTO global_persons (created_at, updated_at, representative_file_id, representative_face_id, "
            "representative_album_id, representative_local_person_id, source, last_seen_at, centroid) VALUES ";
        rows("(?, ?, ?, ?, ?, ?, 'auto', ?, ?)");
        break;
      case kSeenRows:
        if (n == 1) {
          sql = "UPDATE global_persons SET updated_at = ?, last_seen_at = ?, centroid = ? WHERE id = ?";
        } else {
          sql =
              "UPDATE global_persons SET updated_at = v.column1, last_seen_at = v.column2, centroid = v.column3 "
              "FROM (VALUES ";
          rows("(?, ?, ?, ?)");
          sql += ") AS v WHERE global_persons.id = v.column4";
        }
        break;
      default:
        sql =
            "INSERT INTO global_person_album_links (global_person_id, album_id, local_person_id, local_person_size, "
            "confidence, link_source, representative_thumb, created_at, updated_at) VALUES ";
        rows("(?, ?, ?, ?, ?, 'auto', ?, ?, ?)");
        break;
    }
    auto prepared = c_.Prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    slot.emplace(std::move(*prepared));
    return &*slot;
  }

  // Binds, steps to the end and rewinds, so the statement holds no lock or row between runs.
  base::Status stepArgs(int kind, size_t n, std::span<const sqlite::Arg> args) {
    auto s = stmt(kind, n);
    if (!s) return base::Fail(s.error());
    if (auto b = (*s)->BindArgs(args); !b) return b;
    auto r = (*s)->Step();
    (*s)->Reset();
    if (!r) return base::Fail(r.error());
    return {};
  }
  template <typename... T>
  base::Status step(int kind, const T&... args) {
    auto a = sqlite::detail::ToArgs(args...);
    return stepArgs(kind, 1, a);
  }

  sqlite::Conn& c_;
  const std::string& albumID_;
  const size_t loadedRows_;  // rows of the index before the first person created
  ResolveResult& res_;       // counts, by the connection's thread
  std::optional<sqlite::Stmt> stmts_[3][7];  // by kind and log2 of the rows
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
        std::vector<const face::LocalPersonSummary*> todo;
        for (const auto& lp : persons) {
          if (!lp.Centroid.empty()) todo.push_back(&lp);
        }
        // Each local person may become a new person.
        centroidIndex index;
        if (auto s = loadCentroidsTx(c, index, todo.size()); !s) return s;
        resolveWrites writes(c, albumID, index.size(), res);
        if (auto s = writes.prepare(); !s) return s;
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
