// What a re-cluster of an album's faces reports and how a stopped one ends. The pass itself
// is FaceDB::ReclusterAllWithProgress ("face/facedb.h").
// Plain values and one constant; safe from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tolvo::face {

// The end of a pass whose stop function answered true; callers compare it by identity.
// Nothing of such a pass is written.
inline constexpr base::ErrorId kErrFaceClusteringCanceled{"face clustering canceled"};

// One progress report of a pass. While clustering, done and total count faces; once writing
// is set, they count clusters.
struct ReclusterProgress {
  int64_t totalFaces = 0;
  int64_t clusters = 0;  // clusters so far
  int64_t done = 0;
  int64_t total = 0;
  int64_t processed = 0;  // faces placed
  bool writing = false;
};

}  // namespace tolvo::face
