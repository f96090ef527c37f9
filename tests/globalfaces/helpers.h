// Test helpers of the person store: local persons with chosen centroids and raw reads.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include "sqlite/db.h"

#include "face/facedb.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::globalfaces::testing {

inline face::LocalPersonSummary Local(int64_t id, std::vector<float> centroid, int size = 1) {
  face::LocalPersonSummary lp;
  lp.LocalPersonID = id;
  lp.RepresentativeFaceID = 100 + id;
  lp.RepresentativeThumb = fmt::format("unique/person_{:04d}.jpg", id);
  lp.RepresentativeFilename = fmt::format("IMG_{:04d}.jpg", id);
  lp.Size = size;
  lp.Centroid = std::move(centroid);
  return lp;
}

inline int64_t Count(sqlite::DB& db, const std::string& table) {
  auto n = db.QueryValue<int64_t>("SELECT COUNT(*) FROM " + table);
  return n ? *n : -1;
}

}  // namespace tolvo::globalfaces::testing
