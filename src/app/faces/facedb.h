// The seam's album face database over face::FaceDB: what the re-sync and the statistics ask
// of a face database, answered by the real database of the album.
//
// The adapter owns its face::FaceDB and closes it in Close (or when destroyed). Like the
// handle it wraps, it may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/seams/faces.h"
#include "face/facedb.h"

namespace tolvo::app::faces {

class FaceDBAdapter final : public seams::FaceDB {
 public:
  explicit FaceDBAdapter(std::unique_ptr<face::FaceDB> db) : db_(std::move(db)) {}

  base::Result<Counts> ClusterStats() override;
  base::Result<int64_t> UserVisibleClusterCount() override;
  base::Result<int64_t> DeleteSourceFilenames(const std::vector<std::string>& names) override;
  base::Status ReclusterAll() override;
  base::Result<int64_t> SyncUniqueThumbnails() override;
  base::Status Close() override;

  face::FaceDB& db() { return *db_; }

 private:
  std::unique_ptr<face::FaceDB> db_;
};

// face::OpenFaceDB behind the seam.
base::Result<std::unique_ptr<seams::FaceDB>> OpenSeamFaceDB(const std::string& albumDir, const std::string& modelID,
                                                            const std::string& clusterMetric, double pairThreshold,
                                                            double centroidThreshold);

}  // namespace tolvo::app::faces
