// The nearest-person search of one resolve: the active persons' centroids, kept current as
// the resolve creates persons and moves centroids, and the nearest of them for each local
// person in turn.
//
// The search first scores a block of upcoming local persons against every centroid with
// float32 products (or, on a processor with the bfloat16 dot product and a length of a
// multiple of 32, bfloat16 products summed in float32, under a bound of its own) over
// unit-scaled copies (album block x centroid block, so each centroid
// is read from memory once per block, not once per local person). A float32 score lies
// within a known bound of the true cosine, so only the centroids scored within twice that
// bound of the block's best, and near enough to kLinkThreshold, can decide anything; those
// get the exact float64 cosine (cosineWithNorms, as the plain scan sums it), and the
// decision and the confidence are those of the plain scan over every row, bit for bit.
// Centroids changed or added after their block was scored are scored afresh.
//
// Ownership: the index owns its copies of the centroids. Not safe for concurrent use; one
// resolve owns one index. The index keeps worker threads of its own for its block scores and
// the decoding of a large addStored, started by the first such call and stopped when it is
// destroyed; prepare and addStored return once they have finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::globalfaces {

class workerPool;

struct nearestMatch {
  bool matched = false;  // a best cosine of at least kLinkThreshold
  size_t row = 0;        // the best row (meaningful when matched)
  double cosine = -1;    // its exact cosine (meaningful when matched)
};

class centroidIndex {
 public:
  // halfScores false keeps the block scores in float32 even where bfloat16 could be used.
  explicit centroidIndex(bool halfScores = true);
  ~centroidIndex();
  centroidIndex(const centroidIndex&) = delete;
  centroidIndex& operator=(const centroidIndex&) = delete;

  // Rows must come in ascending id order (new persons have larger ids than every row).
  void add(int64_t id, std::vector<float> centroid);
  // The same as add for each (ids[i], decodeCentroid(blobs[i])) in turn, the decoding and
  // the unit-scaled copies shared among the index's threads when there are many rows. Room
  // is made for spare more rows of each length, so that adding them one at a time later
  // moves none of the packed copies.
  void addStored(const std::vector<int64_t>& ids, const std::vector<std::string>& blobs, size_t spare = 0);
  // Replaces a row's centroid.
  void update(size_t row, std::vector<float> centroid);
  // Replaces a row's id (one added before its id was known); the order of ids must stay.
  void setId(size_t row, int64_t id) { rows_[row].id = id; }
  size_t size() const { return rows_.size(); }
  int64_t id(size_t row) const { return rows_[row].id; }
  const std::vector<float>& centroid(size_t row) const { return rows_[row].centroid; }

  // Scores the next queries, in the order they will be asked, against the rows as they are
  // now. The vectors must stay alive and unchanged until they are asked for.
  void prepare(std::span<const std::vector<float>* const> queries);
  // The nearest row for the k-th prepared query, against the rows as they are now: the same
  // answer as exactNearest.
  nearestMatch nearest(size_t k);

  // The plain scan: every row's exact cosine in row order, a strictly greater one winning
  // (so among equals the lowest id stays; a centroid of another length, cosine -1, never wins).
  nearestMatch exactNearest(const std::vector<float>& query) const;

 private:
  struct row {
    int64_t id = 0;
    std::vector<float> centroid;
    double norm = 0;  // squaredNorm
    size_t dim = 0;
    size_t slot = 0;    // place in its dimension's group
    bool live = false;  // finite with a norm above the cosine's floor, so in a group
  };
  // The unit-scaled float32 copies of the live rows of one length, packed.
  struct group {
    bool half = false;  // block scores from the bfloat16 copies
    std::vector<float> data;
    std::vector<uint16_t> halfData;  // data rounded to bfloat16, when half
    std::vector<size_t> rowOf;  // slot -> row
    std::vector<uint8_t> live;  // slot still holds its row's current centroid
    std::vector<uint8_t> stale;  // slot changed since the block was scored
    std::vector<size_t> staleSlots;
    size_t scored = 0;  // slots scored by the current block
  };
  struct candidate {
    size_t slot;
    float score;
  };
  struct query {
    const std::vector<float>* vec = nullptr;
    double norm = 0;
    bool usable = false;  // finite with a norm above the floor
    bool finite = true;
    std::vector<float> unit;
    std::vector<candidate> candidates;  // scored slots near enough to the threshold
  };

  group& groupOf(size_t dim);
  void writeSlot(group& g, size_t dim, size_t slot, std::span<const float> centroid, double norm);
  void place(size_t r);
  void unplace(size_t r);
  void scoreBlock(size_t dim, group& g, const std::vector<size_t>& qs);

  bool halfScores_;
  std::unique_ptr<workerPool> pool_;  // made by the first block scored on several threads
  std::vector<row> rows_;
  std::map<size_t, group> groups_;
  std::vector<query> block_;
};

// The pairs (i < j, ascending) of same-length vectors whose cosine may lie in [lo, hi):
// a superset of those that do, found by float32 scores; the caller takes the exact cosine
// of each. Vectors that are empty, non-finite or of a norm at most the cosine's floor have
// a cosine of -1 (or none) with everything and are never given.
std::vector<std::pair<size_t, size_t>> pairsMaybeInBand(const std::vector<std::span<const float>>& vecs, double lo,
                                                        double hi);

// How far a float32 score of two unit-scaled vectors of dim values can lie from their
// cosine, with room for the exact cosine's own rounding.
double scoreBound(size_t dim);
// The same for a score of the bfloat16 roundings of such vectors summed in float32.
double halfScoreBound(size_t dim);

}  // namespace tolvo::globalfaces
