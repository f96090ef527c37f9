// The face package's own helpers: the box quality, the embedding BLOB, the crop copy and
// the vector functions that the clustering, the person summaries and the diagnostics share.
// Pure functions (copyFile aside, which touches only its two paths); safe from any thread.
//
// Precision is part of the contract: the gates are compared at their boundaries, so sums run
// in double, stored values are float32, 1/n is taken in double and the floors are 1e-10
// (a usable embedding) and 1e-20 (a vector worth normalising).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "face/clusterreport.h"
#include "face/facedb.h"

namespace tolvo::face {

// An embedding is usable from this squared norm on.
inline constexpr double kMinEmbeddingNorm2 = 1e-10;
// Candidates scored per face in a pass, and tokens per vector.
inline constexpr size_t kMaxClusterCandidates = 512;
inline constexpr size_t kClusterTokens = 12;

// The face's quality from its box JSON ("X", "Y", "W", "H", "ImgW", "ImgH", "detScore"):
// c x sqrt(W x H) x s², with the centre factor c (1 in the image centre down to 0.5 at a
// corner; 1 without the image size) and the detector score s (0.5 when 0 or absent, at most
// 1). 0 for a text that is not such a box, or a box without area.
double qualityFromBbox(std::string_view bboxJSON);

// The stored form of an embedding: little-endian float32 values, no header.
std::string encodeEmbedding(std::span<const float> v);
// One value per whole 4 bytes of a stored embedding.
std::vector<float> decodeEmbedding(std::string_view blob);

// The columns that readFace reads, in its order.
inline constexpr const char* kFaceColumns =
    "id, source_filename, face_thumb_filename, embedding, bbox, face_index, cluster_id, quality_score";
// One face row selected with kFaceColumns; a NULL cluster id stays absent, a NULL quality
// reads as 0.
FaceRecord readFace(const sqlite::Row& r);

// The crop names tried, in order, for a crop text that a user typed (the merge check, the
// nearest faces, the embedding probe): the text, its NormalizeThumbRel form, the same two in
// lower case when that differs, and the two with ".jpg" added when the text does not end in
// it (any case). Each trimmed; empty ones and repeats dropped.
std::vector<std::string> thumbLookupCandidates(std::string_view text);

// The squared norm, summed in double.
double squaredNorm(std::span<const float> v);

// Copies source to target, making target's folder (and parents) first; the failing step's
// error.
base::Status copyFile(const std::string& source, const std::string& target);

// Dot product over the product of the norms, summed in double; -1 for unequal or zero
// lengths and for a zero vector.
double cosineSimilarity(std::span<const float> a, std::span<const float> b);
// Scores ranked higher first, a NaN (a damaged row) below every number, so that a sort
// stays well-defined: whether a goes strictly before b, or nullopt when neither does (the
// caller's tie rule decides).
std::optional<bool> higherFirst(double a, double b);
// Whether a is lower than b, a NaN lowest of all.
bool lowerThan(double a, double b);

// The Euclidean distance, summed in double; 1e9 for unequal lengths.
double euclideanDistance(std::span<const float> a, std::span<const float> b);
// cosineSimilarity with the two squared norms given (squaredNorm of a and of b): the same
// value, for callers that score one vector against many.
double cosineFromNorms(std::span<const float> a, double aNorm2, std::span<const float> b, double bNorm2);
// The pair gate: cosine >= threshold for "cosine", else Euclidean distance < threshold
// (unequal lengths are 1e9 apart).
bool clustersMatch(std::string_view metric, std::span<const float> a, std::span<const float> b, double threshold);
// Higher is nearer: the cosine for "cosine", else minus the distance (-1e9 for unequal lengths).
double clusterAssignScore(std::string_view metric, std::span<const float> emb, std::span<const float> centroid);

// The normalised element-wise mean (float32 sums, times 1/n in double), with the first
// vector's length; empty for no vectors.
std::vector<float> computeCentroid(const std::vector<std::vector<float>>& vectors);
// computeCentroid of the vectors that have the first non-empty vector's length; the others
// (empty or of another length, which computeCentroid would read past) are left out of the
// mean. Empty when every vector is empty.
std::vector<float> centroidOfFirstLength(const std::vector<const std::vector<float>*>& vectors);
// computeCentroid of the members' usable embeddings; empty when none is usable.
std::vector<float> centroidEmbedding(const std::vector<FaceRecord>& members);
// The centroid after one more member: (n x centroid + emb) / (n + 1) in float32, normalised;
// a normalised copy of emb when the lengths differ or n <= 0.
std::vector<float> updatedCentroid(std::span<const float> centroid, int64_t n, std::span<const float> emb);
// Scales v to unit length when its squared norm is above 1e-20.
void normalizeInPlace(std::vector<float>& v);

// A token as the index files it: sign and dimension. Ordered and filed as its text would be.
struct Token {
  int64_t dim = 0;
  bool negative = false;
  std::string text() const;  // "p12", "n3"
  bool operator==(const Token&) const = default;
};
// The signed dimensions of the (at most 12) largest magnitudes, largest first, equal
// magnitudes by dimension; "p" for values >= 0 (negative zero too), "n" below.
std::vector<Token> embeddingTokenKeys(std::span<const float> v);
// The same as texts.
std::vector<std::string> embeddingTokens(std::span<const float> v);

// Cluster positions per token, in filing order; a cluster stays under every token it was
// ever filed under.
class TokenIndex {
 public:
  const std::vector<int32_t>& clustersOf(const Token& t) const;
  // Appends position to the token's list unless the list already ends with it.
  void file(const Token& t, int32_t position);

 private:
  static size_t slot(const Token& t) { return static_cast<size_t>(t.dim) * 2 + (t.negative ? 1 : 0); }
  std::vector<std::vector<int32_t>> lists_;
};
// Files position under every token of centroid.
void addClusterTokens(TokenIndex& index, int32_t position, std::span<const float> centroid);

// A cluster of the cluster report and all its members, in the order of the cluster rows.
struct clusterReportCluster {
  int64_t id = 0;
  std::vector<FaceRecord> members;
};
// How the report finds the look-alike cluster pairs: screened by float32 block scores (the
// few pairs the screen cannot rule out scored again in double, on a few threads for a large
// album), or every pair in double on this thread. Both give the same rows, byte for byte.
enum class clusterPairScan { screened, plain };
// Appends to each row of rows (by cluster id) the look-alike clusters that the centroid gate
// kept apart, pairs in cluster order, then ranks and trims each row's list.
void attachRejectedSimilarClusters(std::vector<ClusterReportRow>& rows, const std::vector<clusterReportCluster>& clusters,
                                   double centroidThreshold, clusterPairScan scan = clusterPairScan::screened);

}  // namespace tolvo::face
