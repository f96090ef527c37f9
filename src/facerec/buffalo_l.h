// The Buffalo_L engine: a user's pack with the SCRFD detector det_10g.onnx (faces with five
// landmarks) and the ArcFace R50 recogniser w600k_r50.onnx (512 values per aligned 112 x 112
// face, L2-normalised), and the steps of its detection and embedding.
//
// The engine is built by the active-engine cache and by the pack smoke test, and shared by
// their users. Its engine lock serialises DetectFaces, DetectFacesInImage, EmbedFaceDiag and
// Close; EmbedFace takes no engine lock, so face-index workers embed side by side (the
// runtime allows concurrent runs of one session). After Close every call answers
// "facerec: engine unavailable"; a run already under way finishes on the session it holds.
// The free functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "face/onnx.h"
#include "facerec/engine.h"
#include "imaging/image.h"

namespace tolvo::clipmodel {
class Runtime;
}  // namespace tolvo::clipmodel

namespace tolvo::facerec {

// What one embedding reports for the embedding probe.
struct EmbedDiagnostics {
  bool UsedLandmarkAlign = false;
  bool HasKeypoints = false;
  std::string AlignMethod;
  std::string RecInput;
  std::string RecOutput;
  int64_t DetOutputCount = 0;
  std::string ChannelOrder;
  std::string Preprocess;
  float RecMean = 0;
  float RecStd = 0;
  double RawL2Norm = 0;
  double NormalizedL2Norm = 0;
  std::vector<float> FirstDims;
};

inline constexpr std::string_view kAlignNormCrop = "norm_crop (SCRFD 5-point → ArcFace template)";
inline constexpr std::string_view kAlignBoxCrop = "box_crop (fallback — no SCRFD keypoints; embeddings unreliable)";
inline constexpr std::string_view kChannelOrder = "RGB NCHW (matches InsightFace blobFromImage swapRB=True on BGR)";

// Keys usedLandmarkAlign, hasKeypoints, alignMethod, recInput, recOutput, detOutputCount,
// channelOrder, preprocess, recMean, recStd, rawL2Norm, normalizedL2Norm, firstDims; the
// 32-bit values with their own shortest digits.
base::OrderedJson ToJSON(const EmbedDiagnostics& d);

using Keypoints = std::array<std::array<float, 2>, 5>;

// Where the five landmarks lie in a 112 x 112 ArcFace crop, in keypoint order.
const Keypoints& ArcFaceTemplate();

// Builds the engine from a pack folder. Errors: "facerec: Buffalo_L pack not validated: " +
// the check's issues joined by "; " (or "pack invalid"), with that error's identity; the
// manifest's read error; the runtime's extraction error, or "buffalo_l: ort init: <cause>";
// "buffalo_l det io: <cause>" for a detector that does not load; "buffalo_l det: expected
// >=6 outputs, got N"; "buffalo_l det: could not bind det session for <file>"; "buffalo_l
// rec: <cause>" (the detector released). Logs the engine's set-up.
base::Result<std::shared_ptr<Engine>> newBuffaloLEngine(clipmodel::Runtime& runtime, const std::string& packDir);

// The engine's extra operation for the embedding probe: EmbedFace with its diagnostics,
// under the engine lock. Null for an engine of another family.
class BuffaloLDiag {
 public:
  virtual ~BuffaloLDiag() = default;
  // The diagnostics are filled as far as the work got, also on error.
  virtual base::Result<std::vector<float>> EmbedFaceDiag(const imaging::Image& img, const face::FaceDetection& det,
                                                         EmbedDiagnostics& diag) = 0;
  // The side of the square crop that the recogniser sees (the pack's crop size, else 112).
  virtual int CropSize() const = 0;
};

// The detector's input: the image resampled (Catmull-Rom) to fit size x size with its aspect
// kept, at the top-left of a black canvas, planes red, green, blue of (channel - mean) /
// scale. scale is the resized height / image height; detector coordinates divided by it
// return to the image.
struct DetBlob {
  std::vector<float> values;
  int inputWidth = 0;
  int inputHeight = 0;
  float scale = 0;
};

// nullopt, and so no detections, for an empty image or one so narrow or flat that a resized
// side would be below one pixel (which would leave no scale to return by).
std::optional<DetBlob> prepareDetBlob(const imaging::Image& img, int size, float mean, float scale);

// One decoded detection.
using scrfdDet = face::FaceDetection;

// The scores of one stride: with a shape of three or more dimensions whose first is 1, the
// first min(count, second dimension) values; otherwise all.
std::vector<float> scoreFlat(const face::OnnxOutput& scores);

// Decodes the detector's outputs by position (scores, boxes, then keypoints for the strides
// 8, 16, 32): anchors of score 0.5 or more, boxes clamped to the image and divided by the
// scale, keypoints when the model gives them, then nmsScrfd over all strides. Fewer than six
// outputs, or a scale that is not above 0, give none; a stride whose scores or boxes are not
// float32 is skipped.
std::vector<scrfdDet> decodeSCRFDOutputs(const std::vector<face::OnnxOutput>& outputs, int inputWidth,
                                         int inputHeight, int imageWidth, int imageHeight, float scale);

// Highest score first (equal scores keep their order); each survivor drops every later
// candidate whose intersection over union with it is above 0.4.
std::vector<scrfdDet> nmsScrfd(std::vector<scrfdDet> dets);

// Intersection over union of two boxes in single precision; 0 when they do not meet.
float iouScrfd(const std::array<int64_t, 4>& a, const std::array<int64_t, 4>& b);

// The least-squares similarity transform (a, b, c, d, e, f) taking template points to the
// keypoints: crop pixel (x, y) samples the source at (a x + b y + c, d x + e y + f). The
// identity when the template points all coincide.
std::array<float, 6> estimateSimilarityTransform(const Keypoints& templ, const Keypoints& keypoints);

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// One bilinear sample; transparent black outside [0, width - 1] x [0, height - 1].
RGBA sampleBilinearRGBA(const imaging::Image& img, int width, int height, double x, double y);

// A size x size image sampled through the transform.
imaging::Image warpAffineRGBA(const imaging::Image& img, int size, const std::array<float, 6>& t);

// The crop aligned to the ArcFace template scaled to size (below 1: 112).
imaging::Image normCrop112(const imaging::Image& img, int size, const Keypoints& keypoints);

// The fallback crop without landmarks: the box clipped to the image, resampled (Catmull-Rom)
// to size x size (0 or below: 112).
imaging::Image boxCrop112(const imaging::Image& img, std::array<int64_t, 2> min, std::array<int64_t, 2> max,
                          int size);

// The recogniser's input: planes red, green, blue of (channel - mean) / scale.
std::vector<float> rgbaToRecBlob(const imaging::Image& crop, int size, float mean, float scale);

// Divides by the Euclidean norm; an all-zero vector is left as it is.
void l2NormalizeInPlace(std::vector<float>& v);

}  // namespace tolvo::facerec
