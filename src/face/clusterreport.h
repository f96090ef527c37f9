// The cluster report of an album's face database: one row per local person (cluster) and
// one per face without a cluster, members ranked by similarity to the representative, and
// for each row the look-alike clusters that the centroid gate kept apart (possible missed
// merges). Returned to the UI as JSON, logged as a text block and written as a dark,
// self-contained HTML page with the crops inlined.
//
// A report is a plain value built by FaceDB::BuildClusterReport under the handle's read lock;
// it holds no reference to the database. On a large album the look-alike search shares the
// cluster pairs out over a few threads of its own, which read only the report's copies of
// the faces and are joined before the build returns. The free functions are safe from any
// thread on distinct reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::face {

struct ClusterReportMember {
  int64_t FaceID = 0;
  std::string ThumbFilename;
  std::string SourceFilename;  // empty for a face without a cluster
  double CosineSimilarity = 0;
  double L2Distance = 0;  // 1e9 for embeddings of unequal length
  bool IsRepresentative = false;
};

struct ClusterReportRejectedPair {
  std::string SourceThumb;
  std::string CandidateThumb;
  double Cosine = 0;
};

// One near pair of clusters seen from the row it is listed under (the source).
struct ClusterReportRejectedCandidate {
  int64_t SourceClusterID = 0;
  int64_t CandidateClusterID = 0;
  int SourceClusterSize = 0;
  int CandidateClusterSize = 0;
  double BestCrossCosine = 0;
  double CentroidCosine = 0;
  double CentroidThreshold = 0;
  int PairsAbove055 = 0;
  int PairsAbove060 = 0;
  int SmallClusterCoverage = 0;
  int SmallClusterSize = 0;
  std::string BestSourceThumb;
  std::string BestCandidateThumb;
  std::vector<ClusterReportRejectedPair> TopPairs;  // at most 5
  std::string FinalReason;
};

struct ClusterReportRow {
  int64_t ClusterID = 0;  // the face id negated for a face without a cluster
  std::string RepresentativeThumb;
  std::string UniqueThumbRel;
  int MemberCount = 0;
  std::vector<ClusterReportMember> Members;
  std::vector<ClusterReportRejectedCandidate> PossibleMissedMerges;  // at most 5
};

struct ClusterReport {
  std::string ModelID;
  std::string ClusterMetric;
  double PairThreshold = 0;
  double CentroidThreshold = 0;
  std::string DeviceID;  // set by the caller
  std::string Folder;    // set by the caller
  int64_t FaceCount = 0;
  int64_t ClusterCount = 0;
  std::vector<ClusterReportRow> Rows;
  std::string LogText;
  std::string HTMLPath;

  // The text block, composed once DeviceID and Folder are set.
  std::string formatText() const;
};

// The record the UI receives (empty lists as null).
base::OrderedJson ToJSON(const ClusterReport& r);

// Writes LogText to the process log as one entry; nothing for no report.
void LogClusterReport(const ClusterReport* report);

// Writes the page to path (0644, replacing the file, never half-written) with the crops read
// from the crop folder, then sets HTMLPath. No report gives "face cluster report: nil
// report"; a write error is returned unchanged and leaves HTMLPath as it was.
base::Status WriteClusterReportHTML(const std::string& path, ClusterReport* report, const std::string& facesDir);

// The page itself.
std::string renderClusterReportHTML(const ClusterReport& r, const std::string& facesDir);

// A crop inlined into a page: "data:image/jpeg;base64," and the file's bytes, the file found
// by ResolveThumbPath; "" when it cannot be read or is empty.
std::string faceThumbDataURL(const std::string& facesDir, const std::string& name);

}  // namespace tolvo::face
