// The resolver: one album's local persons linked to the phone's persons in one transaction.
#include <algorithm>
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
base::Status loadCentroidsTx(sqlite::Conn& c, centroidIndex& index) {
  return c.Query("SELECT id, centroid FROM global_persons WHERE is_active = 1 AND centroid IS NOT NULL ORDER BY id",
                 [&](const sqlite::Row& r) { index.add(r.Int64(0), decodeCentroid(r.BytesView(1))); });
}

// The resolve's writes, in the order the local persons decide them. Each statement is
// prepared once per resolve. A decision queues its writes; they run in that order when the
// queue is flushed, which the resolve does while the next block is scored, and at once
// when a decision needs the id of a person whose creation is still queued. So every
// statement runs as it would one person at a time, only later.
class resolveWrites {
 public:
  // The id of a row added before its person is written.
  static constexpr int64_t kQueuedID = std::numeric_limits<int64_t>::max();

  resolveWrites(sqlite::Conn& c, centroidIndex& index, const std::string& albumID, ResolveResult& res)
      : c_(c), index_(index), albumID_(albumID), res_(res) {}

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

  // A new person for lp, added to the index at once under kQueuedID.
  size_t createGlobalPerson(const face::LocalPersonSummary& lp) {
    index_.add(kQueuedID, lp.Centroid);
    const size_t row = index_.size() - 1;
    queue_.push_back({write::kCreate, row, &lp});
    return row;
  }

  // The row's centroid moved halfway towards vec, in the index at once.
  void updateGlobalSeen(size_t row, const std::vector<float>& vec) {
    std::vector<float> next = averageCentroids(index_.centroid(row), vec);
    queue_.push_back({write::kSeen, row, nullptr, 0, encodeCentroid(next)});
    index_.update(row, std::move(next));
  }

  void insertLink(size_t row, double confidence, const face::LocalPersonSummary& lp) {
    queue_.push_back({write::kLink, row, &lp, confidence});
  }

  // Runs the queued writes in order; the first failure stops them and is returned.
  base::Status flush() {
    size_t done = 0;
    base::Status st;
    for (; done < queue_.size(); ++done) {
      if (st = run(queue_[done]); !st) break;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
    return st;
  }

 private:
  struct write {
    enum kind { kCreate, kSeen, kLink } what;
    size_t row;
    const face::LocalPersonSummary* lp = nullptr;
    double confidence = 0;
    std::string blob;  // kSeen: the moved centroid
  };

  base::Status run(const write& w) {
    switch (w.what) {
      case write::kCreate: {
        std::string now = nowText();
        std::string blob = encodeCentroid(w.lp->Centroid);
        if (auto st = step(*create_, now, now, w.lp->RepresentativeFilename, w.lp->RepresentativeFaceID, albumID_,
                           w.lp->LocalPersonID, now, sqlite::Blob(std::string_view(blob)));
            !st) {
          return st;
        }
        index_.setId(w.row, c_.LastInsertRowId());
        ++res_.Created;
        return {};
      }
      case write::kSeen: {
        std::string updated = nowText();
        std::string seen = nowText();
        return step(*seen_, updated, seen, sqlite::Blob(std::string_view(w.blob)), index_.id(w.row));
      }
      case write::kLink: {
        std::string now = nowText();
        if (auto st = step(*link_, index_.id(w.row), albumID_, w.lp->LocalPersonID, w.lp->Size, w.confidence,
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
  centroidIndex& index_;
  const std::string& albumID_;
  ResolveResult& res_;
  std::optional<sqlite::Stmt> create_;
  std::optional<sqlite::Stmt> seen_;
  std::optional<sqlite::Stmt> link_;
  std::vector<write> queue_;
};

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
        resolveWrites writes(c, index, albumID, res);
        if (auto s = writes.prepare(); !s) return s;
        // Local persons are matched in blocks, each scored at once against the centroids as
        // they stand at its start; the index accounts for what changes within a block. The
        // writes of one block run while the next is scored.
        std::vector<const face::LocalPersonSummary*> todo;
        for (const auto& lp : persons) {
          if (!lp.Centroid.empty()) todo.push_back(&lp);
        }
        constexpr size_t kBlock = 128;
        std::vector<const std::vector<float>*> queries;
        base::Status written;
        const std::function<void()> flush = [&] { written = writes.flush(); };
        for (size_t start = 0; start < todo.size(); start += kBlock) {
          const size_t end = std::min(todo.size(), start + kBlock);
          queries.clear();
          for (size_t i = start; i < end; ++i) queries.push_back(&todo[i]->Centroid);
          index.prepare(queries, flush);
          if (!written) return written;
          for (size_t i = start; i < end; ++i) {
            const auto& lp = *todo[i];
            nearestMatch best = index.nearest(i - start);
            // The nearest row was created in this resolve and is still queued: its id, which
            // decides whether it may link, is known once it is written.
            if (best.matched && index.id(best.row) == resolveWrites::kQueuedID) {
              if (auto s = writes.flush(); !s) return s;
              best.matched = index.id(best.row) > 0;
            }
            size_t row = best.row;
            double confidence = 1;
            if (best.matched) {
              confidence = best.cosine;
              writes.updateGlobalSeen(row, lp.Centroid);
            } else {
              row = writes.createGlobalPerson(lp);
            }
            writes.insertLink(row, confidence, lp);
          }
        }
        if (auto s = writes.flush(); !s) return s;
        return {};
      },
      sqlite::TxMode::kImmediate);
  if (!st) res.error = st.error();
  return res;
}

}  // namespace tolvo::globalfaces
