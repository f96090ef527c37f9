// The phone's person store: global persons that join the local persons (album clusters) of
// the phone's albums, one link per (album, local person), the user's manual merges and
// names, the resolver that links one album at a time, and the HTML report.
//
// Ownership: Open hands out a DB that its caller owns and closes; the store keeps nothing in
// memory between calls (merge groups are recomputed from the table by every listing).
// Concurrency: any number of DBs on one phone's file may be open at once, on any threads;
// SQLite's file lock is the only coordination. Each multi-statement change (ResetAll,
// RemoveAlbumLinksForAlbums, one album's resolve) is one transaction. ResolveAlbum decides on
// a thread of its own while the calling thread writes (a batch of decisions at a time, in
// multi-row statements), and it and BuildReport share their vector work (the resolve also
// the decoding of the stored centroids) among worker threads of their own, all ended before
// they return; the database is used only from the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "face/facedb.h"
#include "sqlite/db.h"

namespace tolvo::globalfaces {

// The store's folders and files under the phone folder.
struct Paths {
  std::string Root;        // phone folder + global_faces
  std::string DBPath;      // Root + global_faces.db
  std::string FacesDir;    // Root + faces (made at every opening, never written)
  std::string ThumbsDir;   // Root + thumbnails (made at every opening, never written)
  std::string DebugDir;    // Root + debug
  std::string ReportPath;  // DebugDir + global_face_report.html
};

// The paths of the store; touches nothing on disk.
Paths Layout(const std::string& phoneDir);
// Creates Root, FacesDir, ThumbsDir and DebugDir (mode 0755), stopping at the first failure.
base::Result<Paths> EnsureLayout(const std::string& phoneDir);

// One global_persons row.
struct Person {
  int64_t ID = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> DisplayName;
  std::optional<std::string> RepresentativeFileID;
  std::optional<int64_t> RepresentativeFaceID;
  std::optional<std::string> RepresentativeAlbumID;
  std::optional<int64_t> RepresentativeLocalPersonID;
  std::string Source;
  std::optional<std::string> Notes;
  bool IsActive = false;
  std::optional<std::string> LastSeenAt;
  std::vector<float> Centroid;
};

// One global_person_album_links row.
struct Link {
  int64_t ID = 0;
  int64_t GlobalPersonID = 0;
  std::string AlbumID;
  int64_t LocalPersonID = 0;
  int LocalPersonSize = 0;
  std::optional<double> Confidence;
  std::string LinkSource;
  std::string RepresentativeThumb;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One manual_global_merges row (A < B).
struct ManualMerge {
  int64_t ID = 0;
  int64_t GlobalPersonIDA = 0;
  int64_t GlobalPersonIDB = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One merge group as the listings show it.
struct GlobalCluster {
  int64_t GlobalPersonID = 0;            // the group's root, its smallest id
  std::vector<int64_t> GlobalPersonIDs;  // every member, ascending
  std::string DisplayName;
  std::string BestFaceThumbPath;  // album id + "/" + crop path
  std::vector<std::string> RepresentativeThumbPaths;
  std::string OriginalMediaID;
  int Count = 0;  // faces
  int AlbumCount = 0;
  int LocalPersonCount = 0;  // links
};

// What one album's resolve did. On failure the counts are those reached before it, and
// nothing of the resolve was kept.
struct ResolveResult {
  std::string AlbumID;
  int Linked = 0;
  int Created = 0;
  std::optional<base::Error> error;
};

// The written report.
struct Report {
  std::string HTMLPath;
  int Persons = 0;
  int Links = 0;
};

// The cosine of two persons' merge-group centroids; ok false when there is none to give.
struct Similarity {
  bool ok = false;
  double cosine = 0;
};

// A best cosine of at least this links a local person to the existing person.
inline constexpr double kLinkThreshold = 0.72;
// Pairs from here up to the link threshold are listed in the report as possible merges.
inline constexpr double kPossibleMergeFloor = 0.62;

// The union-find of one listing: person id to parent id. The root of a group is always its
// smallest id.
class mergeGroups {
 public:
  void Add(int64_t id) { parent_.emplace(id, id); }
  int64_t Find(int64_t x);
  void Union(int64_t a, int64_t b);
  std::vector<int64_t> Members(int64_t root);
  // Every root with its sorted members, in one pass over the map.
  std::map<int64_t, std::vector<int64_t>> Groups();

 private:
  std::map<int64_t, int64_t> parent_;
};

class DB {
 public:
  class Key {
    friend class DB;
    Key() = default;
  };
  DB(Key, std::shared_ptr<sqlite::DB> sql, Paths paths) : sql_(std::move(sql)), paths_(std::move(paths)) {}

  // EnsureLayout, then opens DBPath and runs the schema batch; a schema failure closes it.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& phoneDir);

  const Paths& paths() const { return paths_; }
  base::Status Close();

  // Empties all four tables in one transaction (ids keep growing afterwards).
  base::Status ResetAll();
  // Removes the albums' links, then every person left without links with its merges and
  // blocked pairs. Blank ids are dropped; none left does nothing.
  base::Status RemoveAlbumLinksForAlbums(const std::vector<std::string>& albumIDs);
  base::Status RemoveAlbumLinks(const std::string& albumID);

  base::Status AddManualMerge(int64_t a, int64_t b);
  base::Result<std::vector<ManualMerge>> ListManualMerges();
  base::Status RemoveManualMerge(int64_t a, int64_t b);

  base::Result<std::vector<GlobalCluster>> ListGlobalClusters();
  base::Result<std::vector<GlobalCluster>> ListVisibleGlobalClusters(int minCount);
  base::Result<std::vector<Link>> LinksForPerson(int64_t id);
  base::Status SetDisplayName(int64_t id, const std::string& name);
  base::Result<Similarity> SimilarityForPersons(int64_t a, int64_t b);

  // Replaces the album's links in one transaction, linking each local person with a
  // centroid to the nearest person (cosine >= kLinkThreshold) or to a new one.
  ResolveResult ResolveAlbum(const std::string& albumID, const std::vector<face::LocalPersonSummary>& persons);
  // Writes the HTML report to paths().ReportPath.
  base::Result<Report> BuildReport();

  // Active persons by id; the centroid is read only when asked for.
  base::Result<std::vector<Person>> listPersons(bool withCentroid = true);
  base::Result<std::vector<Link>> listAllLinks();
  base::Result<std::vector<Link>> linksForPersons(const std::vector<int64_t>& ids);
  base::Result<mergeGroups> manualMergeGroups(const std::vector<Person>& persons);

 private:
  std::shared_ptr<sqlite::DB> sql_;
  Paths paths_;
};

// True when the phone's store file can be examined; creates nothing.
bool Exists(const std::string& phoneDir);

// Vector helpers of the store.
// -1 for an empty vector, different lengths or a squared norm of at most 1e-20.
double cosine(std::span<const float> x, std::span<const float> y);
// The squared norm that cosine sums (float64 over the float32 values, in index order).
double squaredNorm(std::span<const float> v);
// cosine with both squared norms given (as squaredNorm computes them): the same value, the
// norms taken once per vector instead of once per pair.
double cosineWithNorms(std::span<const float> x, double nx, std::span<const float> y, double ny);
// Scales to unit length (float64 norm, float32 factor); a near-zero vector stays.
void normalize(std::vector<float>& v);
// The stored centroid moved halfway towards the new vector, normalised.
std::vector<float> averageCentroids(const std::vector<float>& stored, const std::vector<float>& next);
// The normalised mean centroid of the members that have one (first length wins).
std::vector<float> averagedPersonCentroid(const std::vector<int64_t>& members,
                                          const std::map<int64_t, const Person*>& byID);
// Centroid BLOBs: float32 values little-endian, no header.
std::string encodeCentroid(std::span<const float> v);
std::vector<float> decodeCentroid(std::string_view blob);
// The current time as the store writes it ("2025-03-14T08:05:09Z").
std::string nowText();

}  // namespace tolvo::globalfaces
