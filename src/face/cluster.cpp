// The re-cluster of an album: one greedy pass over every usable face, strongest first, each
// face joining the best-scoring cluster whose running centroid passes the model's gate, then
// one transaction that replaces every cluster.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "face/facedb.h"
#include "face/internal.h"

namespace tolvo::face {
namespace {

constexpr int64_t kFaceProgressEvery = 100;
constexpr int64_t kClusterProgressEvery = 50;

struct faceClusterNode {
  int64_t id = 0;
  std::vector<float> emb;
  double quality = 0;
  double norm2 = 0;  // squaredNorm(emb), summed as cosineSimilarity sums it
};

struct aggCluster {
  std::vector<int32_t> members;  // positions in the face list, in joining order
  std::vector<float> centroid;
  double norm2 = 0;  // squaredNorm(centroid)
};

// Where the scorer finds each cluster's centroid: one small entry per cluster, kept beside
// the clusters so that scoring reads the centroids themselves and nothing else of a cluster.
struct CentroidRef {
  const float* data = nullptr;
  size_t size = 0;
  double norm2 = 0;  // squaredNorm of the centroid
};

// clusterAssignScore of one face against many centroids, value for value, but with the
// face's and the centroids' squared norms computed once and eight candidates walked side by
// side: each sum still runs over the dimensions in order, in double, so every score is the
// one clusterAssignScore gives; the eight independent sums only keep the processor busy.
// The candidates lie anywhere among the album's centroids, far more than the caches hold, so
// the next eight are fetched while the current eight are summed.
class Scorer {
 public:
  explicit Scorer(bool cosine) : cosine_(cosine) {}

  void score(const faceClusterNode& f, const std::vector<CentroidRef>& refs, const std::vector<int32_t>& cands,
             std::vector<double>& out) const {
    out.resize(cands.size());
    const size_t n = f.emb.size();
    auto fullBatch = [&](size_t k) {
      if (k + kLanes > cands.size()) return false;
      for (size_t j = 0; j < kLanes; ++j) {
        if (refs[cands[k + j]].size != n) return false;
      }
      return true;
    };
    size_t k = 0;
    while (k < cands.size()) {
      if (!fullBatch(k)) {
        out[k] = one(f, refs[cands[k]]);
        ++k;
        continue;
      }
      const float* c[kLanes];
      for (size_t j = 0; j < kLanes; ++j) c[j] = refs[cands[k + j]].data;
      const float* next[kLanes] = {};
      const bool prefetch = fullBatch(k + kLanes);
      for (size_t j = 0; prefetch && j < kLanes; ++j) next[j] = refs[cands[k + kLanes + j]].data;
      double s[kLanes] = {};
      const float* a = f.emb.data();
      for (size_t i0 = 0; i0 < n; i0 += kFloatsPerLine) {
        if (prefetch) {
          for (size_t j = 0; j < kLanes; ++j) __builtin_prefetch(next[j] + i0);
        }
        const size_t end = std::min(n, i0 + kFloatsPerLine);
        if (cosine_) {
          for (size_t i = i0; i < end; ++i) {
            const double x = a[i];
            for (size_t j = 0; j < kLanes; ++j) s[j] += x * static_cast<double>(c[j][i]);
          }
        } else {
          for (size_t i = i0; i < end; ++i) {
            const double x = a[i];
            for (size_t j = 0; j < kLanes; ++j) {
              const double d = x - static_cast<double>(c[j][i]);
              s[j] += d * d;
            }
          }
        }
      }
      for (size_t j = 0; j < kLanes; ++j) {
        out[k + j] = cosine_ ? cosineOf(f, s[j], refs[cands[k + j]]) : -std::sqrt(s[j]);
      }
      k += kLanes;
    }
  }

 private:
  static constexpr size_t kLanes = 8;
  static constexpr size_t kFloatsPerLine = 16;  // one 64-byte cache line

  double cosineOf(const faceClusterNode& f, double dot, const CentroidRef& c) const {
    if (f.emb.empty() || f.norm2 <= 0 || c.norm2 <= 0) return -1;
    return dot / (std::sqrt(f.norm2) * std::sqrt(c.norm2));
  }

  double one(const faceClusterNode& f, const CentroidRef& c) const {
    return clusterAssignScore(cosine_ ? "cosine" : "l2", f.emb, std::span<const float>(c.data, c.size));
  }

  bool cosine_;
};

// The whole pass in memory: which faces form which clusters, in founding order.
class Pass {
 public:
  Pass(const std::string& metric, double pair, double centroid)
      : cosine_(metric == "cosine"), pair_(pair), centroid_(centroid), scorer_(cosine_) {}

  bool passes(double score) const {
    if (cosine_) return score >= pair_ && (centroid_ <= 0 || score >= centroid_);
    return -score < pair_;
  }

  void place(const std::vector<faceClusterNode>& faces, int32_t pos) {
    const faceClusterNode& f = faces[pos];
    collect(f);
    int32_t winner = -1;
    double best = 0;
    if (!cands_.empty()) {
      scorer_.score(f, refs_, cands_, scores_);
      for (size_t k = 0; k < cands_.size(); ++k) {
        if (!passes(scores_[k])) continue;
        if (winner < 0 || scores_[k] > best) {
          winner = cands_[k];
          best = scores_[k];
        }
      }
    }
    if (winner < 0) {
      aggCluster c;
      c.members = {pos};
      c.centroid = f.emb;
      c.norm2 = f.norm2;
      const auto at = static_cast<int32_t>(clusters_.size());
      clusters_.push_back(std::move(c));
      refs_.push_back(refOf(clusters_.back()));
      seen_.push_back(0);
      addClusterTokens(index_, at, clusters_.back().centroid);
      return;
    }
    aggCluster& c = clusters_[winner];
    c.centroid = updatedCentroid(c.centroid, static_cast<int64_t>(c.members.size()), f.emb);
    c.norm2 = squaredNorm(c.centroid);
    c.members.push_back(pos);
    refs_[winner] = refOf(c);
    addClusterTokens(index_, winner, c.centroid);
  }

  const std::vector<aggCluster>& clusters() const { return clusters_; }

 private:
  // The clusters filed under the face's tokens, token by token in filing order, each once,
  // at most kMaxClusterCandidates.
  void collect(const faceClusterNode& f) {
    cands_.clear();
    ++stamp_;
    for (const Token& t : embeddingTokenKeys(f.emb)) {
      for (int32_t c : index_.clustersOf(t)) {
        if (seen_[c] == stamp_) continue;
        seen_[c] = stamp_;
        cands_.push_back(c);
        if (cands_.size() >= kMaxClusterCandidates) return;
      }
    }
  }

  static CentroidRef refOf(const aggCluster& c) { return {c.centroid.data(), c.centroid.size(), c.norm2}; }

  bool cosine_;
  double pair_;
  double centroid_;
  Scorer scorer_;
  std::vector<aggCluster> clusters_;
  std::vector<CentroidRef> refs_;  // per cluster, updated with its centroid
  TokenIndex index_;
  std::vector<uint32_t> seen_;  // per cluster: the stamp of the last face that collected it
  uint32_t stamp_ = 0;
  std::vector<int32_t> cands_;
  std::vector<double> scores_;
};

}  // namespace

base::Status FaceDB::ReclusterAll() { return ReclusterAllWithProgress(nullptr, nullptr); }

base::Status FaceDB::ReclusterAllWithProgress(const std::function<void(const ReclusterProgress&)>& progress,
                                              const std::function<bool()>& stop) {
  auto report = [&](const ReclusterProgress& p) {
    if (progress) progress(p);
  };
  auto stopped = [&] { return stop && stop(); };

  std::unique_lock lock(mu_);
  std::vector<faceClusterNode> faces;
  auto read = sql_->Query("SELECT id, embedding, quality_score FROM face_embeddings ORDER BY id",
                          [&](const sqlite::Row& r) {
                            faceClusterNode f;
                            f.id = r.Int64(0);
                            f.emb = decodeEmbedding(r.BytesView(1));
                            f.quality = r.Double(2);
                            f.norm2 = squaredNorm(f.emb);
                            if (f.norm2 < kMinEmbeddingNorm2) return;
                            faces.push_back(std::move(f));
                          });
  if (!read) return base::Fail(read.error());
  if (faces.empty()) {
    (void)sql_->Exec("DELETE FROM face_clusters");
    return {};
  }
  std::stable_sort(faces.begin(), faces.end(),
                   [](const faceClusterNode& a, const faceClusterNode& b) { return a.quality > b.quality; });

  const auto total = static_cast<int64_t>(faces.size());
  report({total, 0, 0, total, 0, false});
  Pass pass(clusterMetric_, clusterThreshold_, clusterCentroidThreshold_);
  for (int64_t i = 0; i < total; ++i) {
    if (stopped()) return base::Fail(kErrFaceClusteringCanceled);
    pass.place(faces, static_cast<int32_t>(i));
    const int64_t processed = i + 1;
    if (processed % kFaceProgressEvery == 0) {
      report({total, static_cast<int64_t>(pass.clusters().size()), processed, total, processed, false});
    }
  }
  if (stopped()) return base::Fail(kErrFaceClusteringCanceled);

  const std::vector<aggCluster>& clusters = pass.clusters();
  const auto count = static_cast<int64_t>(clusters.size());
  report({total, count, 0, count, total, true});
  return sql_->With([&](sqlite::Conn& c) -> base::Status {
    auto tx = c.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    for (const char* wipe : {"DELETE FROM face_clusters", "UPDATE face_embeddings SET cluster_id = NULL"}) {
      if (auto r = c.Exec(wipe); !r) return base::Fail(r.error());
    }
    auto insert = c.Prepare("INSERT INTO face_clusters (representative_face_id, appearance_count) VALUES (?, ?)");
    if (!insert) return base::Fail(insert.error());
    auto assign = c.Prepare("UPDATE face_embeddings SET cluster_id = ? WHERE id = ?");
    if (!assign) return base::Fail(assign.error());
    // The members are assigned after the cluster rows, in face id order: the face rows are
    // stored in id order, so the updates walk the table once instead of jumping across it for
    // every cluster (the faces of one person lie anywhere in the album).
    std::vector<std::pair<int64_t, int64_t>> assignments;  // (face id, cluster id)
    assignments.reserve(faces.size());
    for (int64_t k = 0; k < count; ++k) {
      if (stopped()) return base::Fail(kErrFaceClusteringCanceled);  // the transaction rolls back
      const aggCluster& cl = clusters[k];
      // Faces arrive strongest first, so the founder is the best member; a later member
      // replaces it only with a strictly higher quality.
      int32_t rep = cl.members.front();
      for (int32_t m : cl.members) {
        if (faces[m].quality > faces[rep].quality) rep = m;
      }
      if (auto b = insert->Bind(faces[rep].id, static_cast<int64_t>(cl.members.size())); !b) return b;
      if (auto s = insert->Step(); !s) return base::Fail(s.error());
      insert->Reset();
      const int64_t clusterID = c.LastInsertRowId();
      for (int32_t m : cl.members) assignments.emplace_back(faces[m].id, clusterID);
      const int64_t written = k + 1;
      if (written % kClusterProgressEvery == 0 && written != count) {
        report({total, count, written, count, total, true});
      }
    }
    std::sort(assignments.begin(), assignments.end());
    for (const auto& [faceID, clusterID] : assignments) {
      if (auto b = assign->Bind(clusterID, faceID); !b) return b;
      if (auto s = assign->Step(); !s) return base::Fail(s.error());
      assign->Reset();
    }
    report({total, count, count, count, total, true});
    return tx->Commit();
  });
}

}  // namespace tolvo::face
