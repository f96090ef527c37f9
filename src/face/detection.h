// What every face engine returns for one face, and what album indexing needs of an engine.
//
// FaceDetection is a plain value. An IndexEngine is shared by the indexing workers of a run:
// its implementations must allow every method from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "imaging/image.h"

namespace tolvo::face {

// One detected face, in pixels of the decoded image after its EXIF orientation was applied.
struct FaceDetection {
  // The face box: left, top, right, bottom (right and bottom exclusive).
  std::array<int64_t, 4> Rect{};
  float Score = 0;  // the detector's confidence, 0 to 1
  bool HasKeypoints = false;  // the detector gave five landmarks
  // The five landmarks as (x, y): the eye at the smaller x, the other eye, the nose tip, the
  // mouth corner at the smaller x, the other mouth corner. All zero without landmarks.
  std::array<std::array<float, 2>, 5> Keypoints{};
};

// The engine as album indexing sees it.
class IndexEngine {
 public:
  virtual ~IndexEngine() = default;
  virtual double ClusterCentroidThreshold() const = 0;
  virtual std::string ClusterMetric() const = 0;  // "l2" or "cosine"
  virtual double ClusterThreshold() const = 0;
  // The faces of an image file, decoded with its EXIF orientation, in the engine's order.
  virtual base::Result<std::vector<FaceDetection>> DetectFaces(const std::string& imagePath) = 0;
  // The same detections on that file's image already decoded upright, so that indexing
  // decodes each file once for detection, crops and embeddings. imagePath only names the
  // file the image came from; the engine does not read it.
  virtual base::Result<std::vector<FaceDetection>> DetectFacesInImage(const std::string& imagePath,
                                                                      const imaging::Image& img) = 0;
  // The embedding of that face of that decoded image.
  virtual base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const FaceDetection& det) = 0;
  virtual std::string ModelID() const = 0;  // names the album's face database
};

}  // namespace tolvo::face
