/*
 * Lets the app use an album's face database through the seam's interface by forwarding each call
 * to the face::FaceDB handle that the adapter owns. FaceIndexing::OpenFaceDB goes through
 * OpenSeamFaceDB, which opens the database and moves the handle into a new adapter owned by the
 * caller. Errors go up unchanged.
 */
#include "app/faces/facedb.h"

#include "app/faces/faces.h"

namespace tolvo::app::faces {

base::Result<seams::FaceDB::Counts> FaceDBAdapter::ClusterStats() {
  auto c = db_->ClusterStats();
  if (!c) return base::Fail(c.error());
  // The counts are copied field by field because the seam has a Counts type of its own.
  return Counts{.faces = c->faces, .clusters = c->clusters};
}

base::Result<int64_t> FaceDBAdapter::UserVisibleClusterCount() { return db_->UserVisibleClusterCount(); }

base::Result<int64_t> FaceDBAdapter::DeleteSourceFilenames(const std::vector<std::string>& names) {
  return db_->DeleteSourceFilenames(names);
}

base::Status FaceDBAdapter::ReclusterAll() { return db_->ReclusterAll(); }

base::Result<int64_t> FaceDBAdapter::SyncUniqueThumbnails() { return db_->SyncUniqueThumbnails(); }

base::Status FaceDBAdapter::Close() { return db_->Close(); }

base::Result<std::unique_ptr<seams::FaceDB>> OpenSeamFaceDB(const std::string& albumDir, const std::string& modelID,
                                                            const std::string& clusterMetric, double pairThreshold,
                                                            double centroidThreshold) {
  auto db = face::OpenFaceDB(albumDir, modelID, clusterMetric, pairThreshold, centroidThreshold);
  // A failed open must return here, before an adapter is made, since the adapter's methods use db_
  // without a null check.
  if (!db) return base::Fail(db.error());
  return std::make_unique<FaceDBAdapter>(std::move(*db));
}

base::Result<std::unique_ptr<seams::FaceDB>> FaceIndexing::OpenFaceDB(const std::string& albumDir,
                                                                      const std::string& modelID,
                                                                      const std::string& clusterMetric,
                                                                      double pairThreshold, double centroidThreshold) {
  return OpenSeamFaceDB(albumDir, modelID, clusterMetric, pairThreshold, centroidThreshold);
}

}  // namespace tolvo::app::faces
