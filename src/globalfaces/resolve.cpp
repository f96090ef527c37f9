// The resolver: one album's local persons linked to the phone's persons in one transaction.
#include <algorithm>
#include <utility>

#include "globalfaces/globalfaces.h"

namespace tolvo::globalfaces {

namespace {

// The active persons' centroids as the resolve sees them, ascending id. Read once per
// resolve and kept current as the resolve creates persons and moves centroids, so every
// local person meets exactly the rows a fresh query inside the transaction would return.
// Each row keeps its squared norm, so a comparison sums only the dot product.
struct cachedCentroid {
  int64_t id = 0;
  std::vector<float> centroid;
  double norm = 0;
};
struct centroidCache {
  std::vector<cachedCentroid> rows;
  void add(int64_t id, std::vector<float> c) {
    double n = squaredNorm(c);
    rows.push_back({id, std::move(c), n});
  }
};

struct bestMatch {
  int64_t id = 0;
  size_t row = 0;  // its place in the cache
  bool matched = false;
  double cosine = -1;
};

base::Status loadCentroidsTx(sqlite::Conn& c, centroidCache& cache) {
  return c.Query("SELECT id, centroid FROM global_persons WHERE is_active = 1 AND centroid IS NOT NULL ORDER BY id",
                 [&](const sqlite::Row& r) { cache.add(r.Int64(0), decodeCentroid(r.BytesView(1))); });
}

// The nearest active person: a strictly greater cosine wins, so among equals the lowest id
// stays, and a centroid of another length (cosine -1) never wins.
bestMatch bestGlobalMatchTx(const centroidCache& cache, const std::vector<float>& vec) {
  bestMatch b;
  const double nx = squaredNorm(vec);
  for (size_t i = 0; i < cache.rows.size(); ++i) {
    const auto& row = cache.rows[i];
    double c = cosineWithNorms(vec, nx, row.centroid, row.norm);
    if (c > b.cosine) {
      b.cosine = c;
      b.id = row.id;
      b.row = i;
    }
  }
  b.matched = b.id > 0 && b.cosine >= kLinkThreshold;
  return b;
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

base::Status updateGlobalSeenTx(sqlite::Conn& c, int64_t id, cachedCentroid& cached, const std::vector<float>& vec) {
  std::vector<float> next = averageCentroids(cached.centroid, vec);
  std::string blob = encodeCentroid(next);
  std::string updated = nowText();
  std::string seen = nowText();
  auto r = c.Exec("UPDATE global_persons SET updated_at = ?, last_seen_at = ?, centroid = ? WHERE id = ?", updated,
                  seen, sqlite::Blob(std::string_view(blob)), id);
  if (!r) return base::Fail(r.error());
  cached.norm = squaredNorm(next);
  cached.centroid = std::move(next);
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
        centroidCache cache;
        if (auto s = loadCentroidsTx(c, cache); !s) return s;
        for (const auto& lp : persons) {
          if (lp.Centroid.empty()) continue;
          bestMatch best = bestGlobalMatchTx(cache, lp.Centroid);
          int64_t personID = 0;
          double confidence = 1;
          if (best.matched) {
            personID = best.id;
            confidence = best.cosine;
            if (auto s = updateGlobalSeenTx(c, personID, cache.rows[best.row], lp.Centroid); !s) return s;
          } else {
            auto id = createGlobalPersonTx(c, albumID, lp);
            if (!id) return base::Fail(id.error());
            personID = *id;
            cache.add(personID, lp.Centroid);
            ++res.Created;
          }
          if (auto s = insertLinkTx(c, personID, albumID, confidence, lp); !s) return s;
          ++res.Linked;
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
  if (!st) res.error = st.error();
  return res;
}

}  // namespace tolvo::globalfaces
