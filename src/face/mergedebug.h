// The merge check of two face crops of an album: why their clusters were or were not merged
// by the clustering. It replays the clustering's two gates on the two clusters (the pair gate
// on every cross pair of faces, the centroid gate on every face against the centroid of both
// clusters together) and names the deciding reason. Returned to the UI as JSON, logged as a
// text block and written as a dark, self-contained HTML page with the crops inlined.
//
// A report is a plain value built by FaceDB::AnalyzeFaceMerge under the handle's read lock;
// it holds no reference to the database. The free functions are safe from any thread on
// distinct reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::face {

struct MergeDebugMember {
  int64_t FaceID = 0;
  std::string ThumbFilename;
  std::string SourceFilename;
  double CentroidSimilarity = 0;  // cosine to the centroid of both clusters together
  bool CentroidGatePass = false;
  bool IsSelectedAnchor = false;  // its crop is ThumbA or ThumbB
};

struct MergeDebugReport {
  std::string ModelID;
  std::string ClusterMetric;
  double PairThreshold = 0;
  double CentroidThreshold = 0;
  std::string DeviceID;  // set by the caller
  std::string Folder;    // set by the caller
  std::string ThumbA;    // the stored crop names found, not the texts typed
  std::string ThumbB;
  int64_t FaceIDA = 0;
  int64_t FaceIDB = 0;
  std::optional<int64_t> ClusterIDA;  // absent for a face without a cluster
  std::optional<int64_t> ClusterIDB;
  bool SameCluster = false;
  double AnchorPairCosine = 0;
  double BestCrossPairCosine = 0;  // -1 when no cross pair has a cosine above -1
  std::string BestPairThumbA;
  std::string BestPairThumbB;
  // The best pair's cosine ("cosine") or Euclidean distance (any other metric, 1e9 for
  // embeddings of unequal length); 0 without a best pair.
  double PairMetricValue = 0;
  bool PairGatePass = false;
  bool CentroidGatePass = false;
  bool WouldMergeDirect = false;
  std::vector<MergeDebugMember> ClusterAMembers;
  std::vector<MergeDebugMember> ClusterBMembers;  // empty when both faces share a cluster
  std::string FinalReason;
  std::string LogText;
  std::string HTMLPath;

  // The text block (AnalyzeFaceMerge composes it into LogText).
  std::string formatText() const;
};

// The record the UI receives: "clusterIdA" / "clusterIdB" left out for a face without a
// cluster, empty lists as null.
base::OrderedJson ToJSON(const MergeDebugReport& r);

// Writes LogText to the process log as one entry; nothing for no report.
void LogMergeDebugReport(const MergeDebugReport* report);

// Writes the page to path (0644, replacing the file, never half-written) with the crops read
// from the crop folder, then sets HTMLPath. No report gives "face merge debug: nil report";
// a write error is returned unchanged and leaves HTMLPath as it was.
base::Status WriteMergeDebugHTML(const std::string& path, MergeDebugReport* report, const std::string& facesDir);

// The page itself.
std::string renderMergeDebugHTML(const MergeDebugReport& r, const std::string& facesDir);

}  // namespace tolvo::face
