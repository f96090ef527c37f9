// The resolver: one album's local persons linked to the phone's persons in one transaction.
#include <algorithm>
#include <utility>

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

base::Result<int64_t> createGlobalPersonTx(sqlite::Conn& c, const std::string& albumID,
                                           const face::LocalPersonSummary& lp) {
  std::string now = nowText();
  std::string blob = encodeCentroid(lp.Centroid);
  auto r = c.Exec(
      "INSERT INTO global_persons (created_at, updated_at, representative_file_id, representative_face_id, "
      "representative_album_id, representative_local_person_id, source, last_seen_at, centroid) "
      "VALUES (?, ?, ?, ?, ?, ?, 'auto', ?, ?)",
      now, now, lp.RepresentativeFilename, lp.RepresentativeFaceID, albumID, lp.LocalPersonID, now,
      sqlite::Blob(std::string_view(blob)));
  if (!r) return base::Fail(r.error());
  return r->lastInsertRowid;
}

base::Status updateGlobalSeenTx(sqlite::Conn& c, centroidIndex& index, size_t row, const std::vector<float>& vec) {
  const int64_t id = index.id(row);
  std::vector<float> next = averageCentroids(index.centroid(row), vec);
  std::string blob = encodeCentroid(next);
  std::string updated = nowText();
  std::string seen = nowText();
  auto r = c.Exec("UPDATE global_persons SET updated_at = ?, last_seen_at = ?, centroid = ? WHERE id = ?", updated,
                  seen, sqlite::Blob(std::string_view(blob)), id);
  if (!r) return base::Fail(r.error());
  index.update(row, std::move(next));
  return {};
}

base::Status insertLinkTx(sqlite::Conn& c, int64_t personID, const std::string& albumID, double confidence,
                          const face::LocalPersonSummary& lp) {
  std::string now = nowText();
  auto r = c.Exec(
      "INSERT INTO global_person_album_links (global_person_id, album_id, local_person_id, local_person_size, "
      "confidence, link_source, representative_thumb, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 'auto', ?, ?, ?)",
      personID, albumID, lp.LocalPersonID, lp.Size, confidence, lp.RepresentativeThumb, now, now);
  if (!r) return base::Fail(r.error());
  return {};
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
        // Local persons are matched in blocks, each scored at once against the centroids as
        // they stand at its start; the index accounts for what changes within a block.
        std::vector<const face::LocalPersonSummary*> todo;
        for (const auto& lp : persons) {
          if (!lp.Centroid.empty()) todo.push_back(&lp);
        }
        constexpr size_t kBlock = 128;
        std::vector<const std::vector<float>*> queries;
        for (size_t start = 0; start < todo.size(); start += kBlock) {
          const size_t end = std::min(todo.size(), start + kBlock);
          queries.clear();
          for (size_t i = start; i < end; ++i) queries.push_back(&todo[i]->Centroid);
          index.prepare(queries);
          for (size_t i = start; i < end; ++i) {
            const auto& lp = *todo[i];
            nearestMatch best = index.nearest(i - start);
            int64_t personID = 0;
            double confidence = 1;
            if (best.matched) {
              personID = index.id(best.row);
              confidence = best.cosine;
              if (auto s = updateGlobalSeenTx(c, index, best.row, lp.Centroid); !s) return s;
            } else {
              auto id = createGlobalPersonTx(c, albumID, lp);
              if (!id) return base::Fail(id.error());
              personID = *id;
              index.add(personID, lp.Centroid);
              ++res.Created;
            }
            if (auto s = insertLinkTx(c, personID, albumID, confidence, lp); !s) return s;
            ++res.Linked;
          }
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
  if (!st) res.error = st.error();
  return res;
}

}  // namespace tolvo::globalfaces
