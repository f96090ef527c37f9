// An album's face database for one face model (FaceDB): the stored faces with their crops
// and embeddings, the indexed sources, the local persons (clusters) and the person copies
// in the crop folder's "unique" folder.
//
// Ownership: OpenFaceDB / NewFaceDB hand out a handle that its caller owns and closes; each
// user opens one per use. One handle holds one database of the SQLite layer and a
// readers-writer lock: every method may be called from several threads at once (the workers
// of an indexing run share one handle); methods that write take the lock alone, methods that
// only read share it. Separate handles on one file meet only in SQLite's file locking: every
// handle waits up to 5 s for a lock and begins its write transactions IMMEDIATE, so a
// listing on one handle and a re-cluster committing on another both succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "face/cluster.h"
#include "sqlite/db.h"

namespace tolvo::face {

// The legacy database faces.db and crop folder .faces belong to this model alone.
inline constexpr const char* kLegacyModelID = "insightface-buffalo-sc-mbf-v1";

// One stored face.
struct FaceRecord {
  int64_t ID = 0;
  std::string SourceFilename;
  std::string FaceThumbFilename;  // as stored, "all/" + crop name
  std::vector<float> Embedding;
  std::string Bbox;  // the box JSON as stored
  int FaceIndex = 0;
  std::optional<int64_t> ClusterID;  // absent while unclustered
  double QualityScore = 0;           // NULL reads as 0
};

// One entry of the cluster and face listings for the routes.
struct FaceCluster {
  int64_t ClusterID = 0;
  std::string BestFaceThumbFilename;
  std::string OriginalMediaId;  // a source file name
  int Count = 0;
  std::vector<std::string> SourceFilenames;
};

// A visible local person as the global persons link it across albums.
struct LocalPersonSummary {
  int64_t LocalPersonID = 0;  // the cluster id
  int64_t RepresentativeFaceID = 0;
  std::string RepresentativeThumb;
  std::string RepresentativeFilename;
  int Size = 0;
  std::vector<std::string> SourceFilenames;
  std::vector<float> Centroid;
  std::vector<FaceRecord> Members;
};

// The persons read, and the failure met while stepping through the clusters (the persons
// read before it are kept).
struct LocalPersons {
  std::vector<LocalPersonSummary> persons;
  std::optional<base::Error> error;
};

struct ClusterReport;
struct MergeDebugReport;
struct FaceNearestReport;

struct ClusterCounts {
  int64_t faces = 0;
  int64_t clusters = 0;
};

class FaceDB {
 public:
  class Key {  // FaceDBs are made by the open functions only
    friend class FaceDB;
    Key() = default;
  };
  FaceDB(Key, std::shared_ptr<sqlite::DB> sql, std::string albumDir, std::string modelID, std::string clusterMetric,
         double clusterThreshold, double clusterCentroidThreshold, bool legacyFacesDir);
  FaceDB(const FaceDB&) = delete;
  FaceDB& operator=(const FaceDB&) = delete;
  ~FaceDB();

  // Closes the database; every later call fails with the SQLite layer's closed error.
  base::Status Close();

  // The crop folder in use: .faces in the album folder for the legacy database, else
  // FacesDirPath of the album and model.
  std::string FacesDir() const;
  const std::string& modelID() const { return modelID_; }
  const std::string& clusterMetric() const { return clusterMetric_; }
  double clusterThreshold() const { return clusterThreshold_; }
  double clusterCentroidThreshold() const { return clusterCentroidThreshold_; }

  // Whether the trimmed name was marked indexed; "" is false.
  base::Result<bool> HasIndexedSourceFilename(const std::string& name);
  // Marks the trimmed name indexed now (one row per name, the latest time); "" does nothing.
  base::Status MarkSourceIndexed(const std::string& name);
  // The source file name stored with that crop name ("all/..."), "" when none is stored.
  base::Result<std::string> SourceOfThumb(const std::string& faceThumbFilename);

  // Stores one unclustered face with the quality of its box; the new face id. An embedding of
  // squared norm below 1e-10 stores nothing and gives 0. A crop name already stored fails
  // with SQLite's uniqueness error.
  base::Result<int64_t> Insert(const std::string& sourceFilename, const std::string& faceThumbFilename,
                               const std::vector<float>& embedding, int faceIndex, const std::string& bboxJSON);
  // Removes the faces and the indexed marks of the trimmed names in one transaction (all or
  // nothing), then, after the commit and outside the lock, their crop files; the face rows
  // removed. Clusters stay as they were: the caller re-clusters.
  base::Result<int64_t> DeleteSourceFilenames(const std::vector<std::string>& names);

  // One entry per visible cluster, by member count descending, then cluster id.
  base::Result<std::vector<FaceCluster>> ListClustersForAPI();
  // One entry per face row in id order (rows that cannot be read are skipped).
  base::Result<std::vector<FaceCluster>> ListAllFacesForAPI();
  // One summary per visible cluster with a usable centroid, in cluster id order.
  LocalPersons ListLocalPersonsForGlobal();
  // The cluster's distinct non-empty source names, ascending.
  base::Result<std::vector<std::string>> SourceFilenamesForCluster(int64_t clusterID);
  // Face rows and cluster rows.
  base::Result<ClusterCounts> ClusterStats();
  // Clusters with at least one presentable face.
  base::Result<int64_t> UserVisibleClusterCount();

  // Rebuilds the "unique" folder whole: a copy of the best crop per visible cluster and of
  // every presentable unclustered face; the files copied.
  base::Result<int64_t> SyncUniqueThumbnails();

  // Groups every face with a usable embedding into clusters, strongest faces first, and
  // replaces all clusters in one transaction. kErrFaceClusteringCanceled when stop answers
  // true; a stopped or failed pass leaves the clusters of before. progress and stop are
  // called on the calling thread; either may be empty.
  base::Status ReclusterAllWithProgress(const std::function<void(const ReclusterProgress&)>& progress,
                                        const std::function<bool()>& stop);
  // ReclusterAllWithProgress without progress or stop.
  base::Status ReclusterAll();

  // The cluster report (face/clusterreport.h), without DeviceID, Folder and LogText.
  base::Result<ClusterReport> BuildClusterReport();

  // The stored face that a crop text typed by the user names: a stored crop name with or
  // without its "all/" folder and ".jpg", in any letter case; a source file name with
  // "_face_" and the face number; or a fragment of exactly one crop name. Errors begin with
  // "face merge debug: " (not found, with sample names; several matches; a placeholder
  // embedding).
  base::Result<FaceRecord> GetFaceByThumb(const std::string& thumb);
  // The merge check of two typed crop texts (face/mergedebug.h), LogText composed, without
  // DeviceID and Folder. Errors of the crop lookup are returned unchanged.
  base::Result<MergeDebugReport> AnalyzeFaceMerge(const std::string& thumbA, const std::string& thumbB);
  // The count faces nearest to a typed crop text by cosine (face/nearest.h), LogText
  // composed, without DeviceID and Folder; a count below 1 means 20. Errors of the crop
  // lookup are returned unchanged.
  base::Result<FaceNearestReport> NearestFaces(const std::string& thumb, int count);

 private:
  friend base::Result<std::unique_ptr<FaceDB>> NewFaceDB(const std::string&, const std::string&, const std::string&,
                                                         double, double);
  friend base::Result<std::unique_ptr<FaceDB>> openLegacyFaceDB(const std::string&, const std::string&, double,
                                                                double);
  // Opens path as the face database of albumDir for modelID and migrates it.
  static base::Result<std::unique_ptr<FaceDB>> openAt(const std::string& path, const std::string& albumDir,
                                                      const std::string& modelID, const std::string& clusterMetric,
                                                      double pairThreshold, double centroidThreshold, bool legacy);
  base::Status migrate();
  base::Result<bool> hasColumn(sqlite::Conn& c, const std::string& table, const std::string& column);
  std::string facesDirOnDisk() const;
  base::Result<int64_t> syncUniqueThumbnailsLocked();
  std::vector<std::string> distinctSourceFilenamesForClusterLocked(int64_t clusterID);
  base::Result<std::vector<FaceRecord>> clusterMembersLocked(const FaceRecord& face);

  // The crop lookup behind GetFaceByThumb (face/thumblookup.cpp); the caller holds the lock.
  base::Result<FaceRecord> loadFaceByThumbLocked(const std::string& text);
  base::Result<std::string> resolveFaceThumbLocked(const std::string& text);
  std::optional<std::string> resolveBySourceFacePatternLocked(const std::string& text);
  std::vector<std::string> findThumbMatchesLocked(const std::string& text, int limit);
  std::vector<std::string> sampleThumbFilenamesLocked(int limit);

  std::shared_ptr<sqlite::DB> sql_;
  std::shared_mutex mu_;
  std::string albumDir_;
  std::string modelID_;
  std::string clusterMetric_;
  double clusterThreshold_;
  double clusterCentroidThreshold_;
  bool legacyFacesDir_;
};

// Opens the album's face database for the model: the legacy faces.db when the per-model
// file is missing, the model is kLegacyModelID and faces.db exists; otherwise NewFaceDB.
// An empty metric means "l2"; a pair threshold of 0 or less means 0.8.
base::Result<std::unique_ptr<FaceDB>> OpenFaceDB(const std::string& albumDir, const std::string& modelID,
                                                 const std::string& clusterMetric, double pairThreshold,
                                                 double centroidThreshold);
// Opens DBPath(albumDir, modelID), creating it when missing, and brings its schema up to
// date; a failure closes it again.
base::Result<std::unique_ptr<FaceDB>> NewFaceDB(const std::string& albumDir, const std::string& modelID,
                                                const std::string& clusterMetric, double pairThreshold,
                                                double centroidThreshold);

}  // namespace tolvo::face
