/*
 * Runs the Buffalo_L face models: one finds faces, the other turns a face into a unit-length
 * vector. newBuffaloLEngine validates the pack, prepares the runtime, opens both models and builds
 * the engine. Detection goes through prepareDetBlob, the detector and decodeSCRFDOutputs, which
 * ends in nmsScrfd; the blob's scale leads back to source pixels. Embedding cuts a square by
 * landmarks or by box, converts it with rgbaToRecBlob, runs the recognizer and normalizes the
 * result. The engine shares its two sessions between calls until Close drops them.
 */
#include "facerec/buffalo_l.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "clipmodel/runtime.h"
#include "facepack/facepack.h"
#include "imaging/codec.h"

namespace tolvo::facerec {

namespace {

// Pixels per grid cell for the three detector levels, in the order of the model's outputs. An
// input of 640 gives grids of 80, 40 and 20 cells a side.
constexpr int kStrides[3] = {8, 16, 32};

// v cut toward zero and clamped to [lo, hi] before it becomes an integer, so that a
// coordinate out of range (or not a number) never reaches an undefined conversion.
int64_t ClampToInt(float v, int64_t lo, int64_t hi) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here and
  // becomes lo.
  if (!(v >= static_cast<float>(lo))) return lo;
  if (!(v <= static_cast<float>(hi))) return hi;
  // A large hi can round up when turned into a float, so the integer is clamped once more. 12.9
  // becomes 12.
  return std::clamp(static_cast<int64_t>(std::trunc(v)), lo, hi);
}

std::string JoinIssues(const std::vector<std::string>& issues) {
  std::string out;
  for (const std::string& i : issues) {
    if (!out.empty()) out += "; ";
    out += i;
  }
  return out;
}

}  // namespace

// Float fields go through base::Float32 while the two norms are already doubles.
base::OrderedJson ToJSON(const EmbedDiagnostics& d) {
  base::OrderedJson first = base::OrderedJson::array();
  for (float f : d.FirstDims) first.push_back(base::Float32(f));
  base::OrderedJson j;
  j["usedLandmarkAlign"] = d.UsedLandmarkAlign;
  j["hasKeypoints"] = d.HasKeypoints;
  j["alignMethod"] = d.AlignMethod;
  j["recInput"] = d.RecInput;
  j["recOutput"] = d.RecOutput;
  j["detOutputCount"] = d.DetOutputCount;
  j["channelOrder"] = d.ChannelOrder;
  j["preprocess"] = d.Preprocess;
  j["recMean"] = base::Float32(d.RecMean);
  j["recStd"] = base::Float32(d.RecStd);
  j["rawL2Norm"] = d.RawL2Norm;
  j["normalizedL2Norm"] = d.NormalizedL2Norm;
  j["firstDims"] = d.FirstDims.empty() ? base::OrderedJson() : first;  // null before any embedding
  return j;
}

const Keypoints& ArcFaceTemplate() {
  // Landmark positions in a crop of 112 by 112. Their order must be that of the detector's
  // keypoints, because the fit pairs them by index.
  static const Keypoints t{{{38.2946f, 51.6963f},
                            {73.5318f, 51.5014f},
                            {56.0252f, 71.7366f},
                            {41.5493f, 92.3655f},
                            {70.7299f, 92.2041f}}};
  return t;
}

// Fits the image into a square without changing its proportions, placed at the top left. An image
// of 1280 by 960 with size 640 has ratio 0.75, becomes 640 by 480 and gets scale 0.5; rows 480 to
// 639 stay black.
std::optional<DetBlob> prepareDetBlob(const imaging::Image& img, int size, float mean, float scale) {
  if (img.empty() || size < 1) return std::nullopt;
  const double ratio = static_cast<double>(img.height) / static_cast<double>(img.width);
  int rw = 0, rh = 0;
  if (ratio > 1) {
    rh = size;
    rw = static_cast<int>(static_cast<double>(size) / ratio);
  } else {
    rw = size;
    rh = static_cast<int>(static_cast<double>(size) * ratio);
  }
  // A very narrow image can shrink to nothing: 2000 by 1 at size 640 gives a height of 0.32, cut
  // to 0.
  if (rw < 1 || rh < 1) return std::nullopt;
  DetBlob blob;
  blob.inputWidth = size;
  blob.inputHeight = size;
  // Taken from the rounded height, and used by the decoder as the single factor for both axes.
  blob.scale = static_cast<float>(rh) / static_cast<float>(img.height);
  if (!(blob.scale > 0)) return std::nullopt;
  const imaging::Image resized = imaging::ScaleCatmullRom(img, rw, rh);
  const size_t plane = static_cast<size_t>(size) * size;
  blob.values.resize(3 * plane);
  // The padding must hold what a black pixel becomes after normalization, not 0: with mean 127.5
  // and scale 128 that is about -0.996.
  const float black = (0.0f - mean) / scale;
  std::fill(blob.values.begin(), blob.values.end(), black);
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      const uint8_t* p = resized.at(x, y);
      const size_t i = static_cast<size_t>(y) * size + x;
      // The model wants whole colour planes one after another, while the image stores the channels
      // of a pixel together.
      for (int c = 0; c < 3; ++c) blob.values[c * plane + i] = (static_cast<float>(p[c]) - mean) / scale;
    }
  }
  return blob;
}

std::vector<float> scoreFlat(const face::OnnxOutput& scores) {
  // A leading batch dimension of 1 means that shape[1] is the number of scores. Other shapes are
  // taken as a flat list. The minimum guards against a shape that promises more values than there
  // are.
  if (scores.shape.size() >= 3 && scores.shape[0] == 1) {
    const size_t n = std::min(scores.values.size(), static_cast<size_t>(std::max<int64_t>(0, scores.shape[1])));
    return {scores.values.begin(), scores.values.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  return scores.values;
}

// Outputs 0 to 2 are scores, 3 to 5 boxes and 6 to 8 optional keypoints, one of each per stride.
// Entry k names the same anchor in all three, with 1, 4 and 10 values. Results are in pixels of
// the source image.
std::vector<scrfdDet> decodeSCRFDOutputs(const std::vector<face::OnnxOutput>& outputs, int inputWidth,
                                         int inputHeight, int imageWidth, int imageHeight, float scale) {
  if (outputs.size() < 6 || !(scale > 0) || !std::isfinite(scale)) return {};
  std::vector<scrfdDet> candidates;
  for (size_t i = 0; i < 3; ++i) {
    const face::OnnxOutput& scoreOut = outputs[i];
    const face::OnnxOutput& boxes = outputs[i + 3];
    if (!scoreOut.isFloat32 || !boxes.isFloat32) continue;
    const face::OnnxOutput* kps = i + 6 < outputs.size() && outputs[i + 6].isFloat32 ? &outputs[i + 6] : nullptr;
    const int stride = kStrides[i];
    const float fs = static_cast<float>(stride);
    const std::vector<float> scores = scoreFlat(scoreOut);
    const int64_t rows = inputHeight / stride, cols = inputWidth / stride;
    // Two anchors per grid cell: stride 8 on a 640 input allows 80 * 80 * 2 = 12800 entries.
    // Surplus scores are ignored.
    const size_t limit = std::min(scores.size(), static_cast<size_t>(std::max<int64_t>(0, rows * cols * 2)));
    for (size_t k = 0; k < limit; ++k) {
      const float score = scores[k];
      // The negated test also drops NaN scores. The size check keeps the four box values of entry
      // k within the array.
      if (!(score >= 0.5f) || boxes.values.size() <= 4 * k + 3) continue;
      // With 80 columns and stride 8, k = 165 is cell 82, so column 2 of row 1, and the anchor
      // lies at (16, 8).
      const int64_t cell = static_cast<int64_t>(k / 2);
      const float cx = static_cast<float>((cell % cols) * stride);
      const float cy = static_cast<float>((cell / cols) * stride);
      const float* d = boxes.values.data() + 4 * k;
      scrfdDet det;
      // The four values are distances from the anchor to left, top, right and bottom, counted in
      // strides. With cx = 16, stride 8, d[0] = 1.5 and scale 0.5 the left edge is (16 - 12) / 0.5
      // = 8. The right and bottom edges are exclusive, so they may equal the image size.
      det.Rect = {ClampToInt((cx - d[0] * fs) / scale, 0, imageWidth - 1),
                  ClampToInt((cy - d[1] * fs) / scale, 0, imageHeight - 1),
                  ClampToInt((cx + d[2] * fs) / scale, 0, imageWidth),
                  ClampToInt((cy + d[3] * fs) / scale, 0, imageHeight)};
      // Clamping can leave a box outside the image without any area; it would crop to nothing.
      if (det.Rect[0] >= det.Rect[2] || det.Rect[1] >= det.Rect[3]) continue;
      det.Score = score;
      // Missing or short keypoints do not discard the face; it is then embedded from its box. The
      // points are not clamped and may lie outside the image.
      if (kps != nullptr && kps->values.size() >= 10 * k + 10) {
        const float* p = kps->values.data() + 10 * k;
        for (int j = 0; j < 5; ++j) {
          det.Keypoints[j] = {(p[2 * j] * fs + cx) / scale, (p[2 * j + 1] * fs + cy) / scale};
        }
        det.HasKeypoints = true;
      }
      candidates.push_back(det);
    }
  }
  // All strides are pooled first, so a face found at two levels is reduced to one.
  return nmsScrfd(std::move(candidates));
}

// Greedy selection: the best remaining box is kept and removes later ones that overlap it by more
// than 0.4. A removed box removes nothing itself. The result is in descending score, and equal
// scores keep their input order.
std::vector<scrfdDet> nmsScrfd(std::vector<scrfdDet> dets) {
  std::stable_sort(dets.begin(), dets.end(), [](const scrfdDet& a, const scrfdDet& b) { return a.Score > b.Score; });
  std::vector<bool> suppressed(dets.size(), false);
  std::vector<scrfdDet> out;
  for (size_t i = 0; i < dets.size(); ++i) {
    if (suppressed[i]) continue;
    out.push_back(dets[i]);
    for (size_t j = i + 1; j < dets.size(); ++j) {
      if (!suppressed[j] && iouScrfd(dets[i].Rect, dets[j].Rect) > 0.4f) suppressed[j] = true;
    }
  }
  return out;
}

// Shared area over combined area. [0,0,10,10] and [5,0,15,10] share 50 of 150, about 0.33, so
// nmsScrfd keeps both. Boxes that only touch give 0.
float iouScrfd(const std::array<int64_t, 4>& a, const std::array<int64_t, 4>& b) {
  const int64_t x1 = std::max(a[0], b[0]), y1 = std::max(a[1], b[1]);
  const int64_t x2 = std::min(a[2], b[2]), y2 = std::min(a[3], b[3]);
  if (x2 <= x1 || y2 <= y1) return 0;
  const int64_t inter = (x2 - x1) * (y2 - y1);
  const int64_t uni = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
  if (uni <= 0) return 0;
  return static_cast<float>(inter) / static_cast<float>(uni);
}

// Least-squares fit of rotation, uniform scale and shift, without shear or mirroring. It maps
// template points to image points, the direction warpAffineRGBA needs, so no inversion follows.
// Keypoints at twice the template plus (10, 20) give {2, 0, 10, 0, 2, 20}.
std::array<float, 6> estimateSimilarityTransform(const Keypoints& templ, const Keypoints& keypoints) {
  double mtx = 0, mty = 0, mpx = 0, mpy = 0;
  for (int i = 0; i < 5; ++i) {
    mtx += templ[i][0];
    mty += templ[i][1];
    mpx += keypoints[i][0];
    mpy += keypoints[i][1];
  }
  mtx /= 5;
  mty /= 5;
  mpx /= 5;
  mpy /= 5;
  double n = 0, dot = 0, cross = 0;
  for (int i = 0; i < 5; ++i) {
    const double tx = templ[i][0] - mtx, ty = templ[i][1] - mty;
    const double px = keypoints[i][0] - mpx, py = keypoints[i][1] - mpy;
    n += tx * tx + ty * ty;
    dot += tx * px + ty * py;
    cross += tx * py - ty * px;
  }
  // n is the spread of the template alone. If its points coincide there is nothing to divide by,
  // and the identity is returned.
  if (n < 1e-10) return {1, 0, 0, 0, 1, 0};
  const double a = dot / n, d = cross / n;
  // The shift is whatever carries the template's mean exactly onto the mean of the keypoints.
  const double c = mpx - (a * mtx - d * mty);
  const double f = mpy - (d * mtx + a * mty);
  return {static_cast<float>(a), static_cast<float>(-d), static_cast<float>(c),
          static_cast<float>(d), static_cast<float>(a), static_cast<float>(f)};
}

RGBA sampleBilinearRGBA(const imaging::Image& img, int width, int height, double x, double y) {
  // Rejects NaN as well as positions outside the image, so the integer casts below only see values
  // in range.
  if (!(x >= 0) || !(y >= 0) || x > width - 1 || y > height - 1) return {};
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  // On the last column or row the neighbour would lie outside; it is clamped, and its weight is 0
  // there anyway.
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const double fx = x - x0, fy = y - y0;
  const uint8_t* p00 = img.at(x0, y0);
  const uint8_t* p10 = img.at(x1, y0);
  const uint8_t* p01 = img.at(x0, y1);
  const uint8_t* p11 = img.at(x1, y1);
  auto mix = [&](int c) {
    const double top = p00[c] * (1 - fx) + p10[c] * fx;
    const double bottom = p01[c] * (1 - fx) + p11[c] * fx;
    // Adding 0.5 before the cut rounds to nearest: halfway between 10 and 11 is 10.5, stored as
    // 11.
    return static_cast<uint8_t>(top * (1 - fy) + bottom * fy + 0.5);
  };
  return {mix(0), mix(1), mix(2), 255};
}

// Walks over the output pixels and looks up where each comes from, so the crop has no holes even
// when the face is enlarged.
imaging::Image warpAffineRGBA(const imaging::Image& img, int size, const std::array<float, 6>& t) {
  imaging::Image out(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double sx = double{t[0]} * x + double{t[1]} * y + double{t[2]};
      const double sy = double{t[3]} * x + double{t[4]} * y + double{t[5]};
      const RGBA s = sampleBilinearRGBA(img, img.width, img.height, sx, sy);
      uint8_t* p = out.at(x, y);
      p[0] = s.r;
      p[1] = s.g;
      p[2] = s.b;
      p[3] = s.a;
    }
  }
  return out;
}

imaging::Image normCrop112(const imaging::Image& img, int size, const Keypoints& keypoints) {
  if (size < 1) size = 112;
  const float k = static_cast<float>(size) / 112.0f;
  // Works on a copy, since the template is shared. For size 224 the factor is 2, and the first
  // point moves to about (76.6, 103.4).
  Keypoints templ = ArcFaceTemplate();
  for (auto& p : templ) {
    p[0] *= k;
    p[1] *= k;
  }
  return warpAffineRGBA(img, size, estimateSimilarityTransform(templ, keypoints));
}

// The fallback without landmarks. The clipped box is stretched to a square, so a box of 100 by 200
// loses its proportions. A box with no area inside the image gives an image that nothing has been
// drawn on.
imaging::Image boxCrop112(const imaging::Image& img, std::array<int64_t, 2> min, std::array<int64_t, 2> max,
                          int size) {
  if (size <= 0) size = 112;
  const int64_t x0 = std::max<int64_t>(min[0], 0), y0 = std::max<int64_t>(min[1], 0);
  const int64_t x1 = std::min<int64_t>(max[0], img.width), y1 = std::min<int64_t>(max[1], img.height);
  if (x0 >= x1 || y0 >= y1) return imaging::Image(size, size);
  const imaging::Image cut = imaging::Crop(img, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                           static_cast<int>(y1 - y0));
  return imaging::ScaleCatmullRom(cut, size, size);
}

// Uses the same plane layout as the detector input. With mean and scale 127.5, bytes 0 and 255
// become -1 and 1. Positions beyond a smaller crop stay 0.
std::vector<float> rgbaToRecBlob(const imaging::Image& crop, int size, float mean, float scale) {
  const size_t plane = static_cast<size_t>(size) * size;
  std::vector<float> out(3 * plane);
  for (int y = 0; y < size && y < crop.height; ++y) {
    for (int x = 0; x < size && x < crop.width; ++x) {
      const uint8_t* p = crop.at(x, y);
      const size_t i = static_cast<size_t>(y) * size + x;
      for (int c = 0; c < 3; ++c) out[c * plane + i] = (static_cast<float>(p[c]) - mean) / scale;
    }
  }
  return out;
}

void l2NormalizeInPlace(std::vector<float>& v) {
  double sum = 0;
  for (float f : v) sum += double{f} * double{f};
  const float r = static_cast<float>(1.0 / std::sqrt(sum));
  // A zero vector gives an infinite factor, and an overflowing or NaN sum gives 0 or NaN. In these
  // cases v is left untouched.
  if (r == 0 || std::isinf(r) || std::isnan(r)) return;
  for (float& f : v) f *= r;
}

namespace {

double L2Norm(const std::vector<float>& v) {
  double sum = 0;
  for (float f : v) sum += double{f} * double{f};
  return std::sqrt(sum);
}

// mu_ serializes detection, EmbedFaceDiag and Close, while EmbedFace runs without it. Apart from
// the sessions and the mutexes the members are const, so they can be read without a lock.
class buffaloLEngine final : public Engine, public BuffaloLDiag {
 public:
  // Shared ownership lets a running call hold its own reference, so a model that Close drops lives
  // until that call ends.
  struct Sessions {
    std::shared_ptr<const face::OnnxModel> det;
    std::shared_ptr<const face::OnnxModel> rec;
  };

  // The detector must not be null. The last two initializers read manifest_ and sessions_, not the
  // parameters, which have been moved from by then.
  buffaloLEngine(facepack::Manifest manifest, std::string packDir, Sessions sessions, std::string detIn,
                 std::string recIn, std::string recOut)
      : manifest_(std::move(manifest)),
        packDir_(std::move(packDir)),
        sessions_(std::move(sessions)),
        detIn_(std::move(detIn)),
        recIn_(std::move(recIn)),
        recOut_(std::move(recOut)),
        detSize_(manifest_.DetInputSize > 0 ? static_cast<int>(manifest_.DetInputSize) : 640),
        detOutputs_(sessions_.det->outputs()) {}

  base::Status Close() override {
    // The locks are taken in the same order as in detection, mu_ before sessionsMu_; reversing
    // them could deadlock. Close waits for a running detection, and later calls return
    // kErrEngineUnavailable.
    std::lock_guard lock(mu_);
    std::lock_guard slock(sessionsMu_);
    sessions_.det.reset();
    sessions_.rec.reset();
    return {};
  }

  facerec::Descriptor Descriptor() const override { return BuffaloLDescriptor(); }

  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& imagePath) override {
    std::lock_guard lock(mu_);
    // Decoding happens under the engine lock too, so a large file delays other detections.
    auto decoded = imaging::DecodeFile(imagePath);
    if (!decoded) return base::Fail(decoded.error());
    return detectInImage(decoded->image);
  }

  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image& img) override {
    std::lock_guard lock(mu_);
    return detectInImage(img);
  }

  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) override {
    // The diagnostics are local and thrown away, so parallel calls do not write to common data.
    EmbedDiagnostics diag;
    return embedFaceDiag(img, det, diag);
  }

  base::Result<std::vector<float>> EmbedFaceDiag(const imaging::Image& img, const face::FaceDetection& det,
                                                 EmbedDiagnostics& diag) override {
    std::lock_guard lock(mu_);
    return embedFaceDiag(img, det, diag);
  }

  int CropSize() const override { return manifest_.CropSize > 0 ? static_cast<int>(manifest_.CropSize) : 112; }

 private:
  Sessions sessions() {
    // Returns copies, so the lock is held only while the pointers are copied and not during a
    // model run.
    std::lock_guard lock(sessionsMu_);
    return sessions_;
  }

  // Runs under the engine lock.
  base::Result<std::vector<face::FaceDetection>> detectInImage(const imaging::Image& img) {
    auto det = sessions().det;
    if (!det) return base::Fail(kErrEngineUnavailable);
    // Guards the division in prepareDetBlob against a manifest with a missing or zero detStd.
    const float std = manifest_.DetStd > 0 ? manifest_.DetStd : 128.0f;
    std::optional<DetBlob> blob = prepareDetBlob(img, detSize_, manifest_.DetMean, std);
    // An image that is empty or too narrow counts as having no faces, not as a failure.
    if (!blob) return std::vector<face::FaceDetection>{};
    // One image, three planes, square input. Passing detOutputs_ asks for the outputs under the
    // model's own list of names, whose positions the decoder relies on.
    auto out = det->Run(detIn_, blob->values, {1, 3, detSize_, detSize_}, detOutputs_);
    if (!out) return base::FailWrap("scrfd run: ", out.error());
    return decodeSCRFDOutputs(*out, blob->inputWidth, blob->inputHeight, img.width, img.height, blob->scale);
  }

  // Fills diag as it goes, so after a failure it still describes the steps taken so far.
  base::Result<std::vector<float>> embedFaceDiag(const imaging::Image& img, const face::FaceDetection& det,
                                                 EmbedDiagnostics& diag) {
    const int crop = CropSize();
    diag.HasKeypoints = det.HasKeypoints;
    diag.RecInput = recIn_;
    diag.RecOutput = recOut_;
    diag.DetOutputCount = static_cast<int64_t>(detOutputs_.size());
    diag.RecMean = manifest_.RecMean;
    diag.RecStd = manifest_.RecStd > 0 ? manifest_.RecStd : 127.5f;
    diag.Preprocess = fmt::format("RGB (pixel-{:.1f})/{:.1f}", diag.RecMean, diag.RecStd);
    diag.ChannelOrder = kChannelOrder;
    imaging::Image face;
    if (det.HasKeypoints) {
      diag.UsedLandmarkAlign = true;
      diag.AlignMethod = kAlignNormCrop;
      face = normCrop112(img, crop, det.Keypoints);
    } else {
      diag.AlignMethod = kAlignBoxCrop;
      face = boxCrop112(img, {det.Rect[0], det.Rect[1]}, {det.Rect[2], det.Rect[3]}, crop);
    }
    // Takes mean and deviation from diag, so the reported values are the ones applied.
    const std::vector<float> input = rgbaToRecBlob(face, crop, diag.RecMean, diag.RecStd);
    // Fetched only after the crop is ready; if Close came first, the call ends here with the
    // unavailable error.
    auto rec = sessions().rec;
    if (!rec) return base::Fail(kErrEngineUnavailable);
    auto out = rec->Run(recIn_, input, {1, 3, crop, crop}, {recOut_});
    if (!out) return base::Fail(out.error());
    if (out->empty() || !(*out)[0].isFloat32) {
      return base::Fail(fmt::format("unexpected rec output type for {}", base::Quote(recOut_)));
    }
    std::vector<float> emb = std::move((*out)[0].values);
    // Must be measured before the normalization, which overwrites emb.
    diag.RawL2Norm = L2Norm(emb);
    l2NormalizeInPlace(emb);
    diag.NormalizedL2Norm = L2Norm(emb);
    diag.FirstDims.assign(emb.begin(), emb.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(emb.size(), 8)));
    return emb;
  }

  std::mutex mu_;  // the engine lock
  const facepack::Manifest manifest_;
  const std::string packDir_;
  std::mutex sessionsMu_;  // guards only the two pointers, so EmbedFace can read them beside Close
  Sessions sessions_;
  const std::string detIn_;
  const std::string recIn_;
  const std::string recOut_;
  // This member and detOutputs_ must stay below manifest_ and sessions_: members are initialized
  // in declaration order, and both read those two.
  const int detSize_;
  const std::vector<std::string> detOutputs_;
};

// The detector's input name: the model's first input. The candidates of a model whose input
// list is empty never bind, since a session runs only with the names its model has.
base::Result<std::string> openDetSession(const face::OnnxModel& model, const std::string& file,
                                         const std::vector<std::string>& candidates) {
  if (model.outputs().empty()) return base::Fail("det model has no outputs");
  if (!model.inputs().empty()) return model.inputs().front();
  if (std::string name = face::pickFaceTensorName(model.inputs(), candidates); !name.empty()) return name;
  return base::Fail(fmt::format("could not bind det session for {}", base::BaseName(file)));
}

struct RecBinding {
  std::unique_ptr<face::OnnxModel> model;
  std::string input;
  std::string output;
};

// Binds each tensor by preference: the manifest's name, then the common names, then the model's
// first tensor. An odd name in the manifest therefore does not stop the engine.
base::Result<RecBinding> openRecSession(const std::string& file, const facepack::Manifest& m) {
  auto model = face::OnnxModel::Open(file);
  if (!model) return base::Fail(model.error());
  const auto& ins = (*model)->inputs();
  const auto& outs = (*model)->outputs();
  if (ins.empty() || outs.empty()) return base::Fail(fmt::format("no I/O tensors in {}", base::BaseName(file)));
  RecBinding b;
  b.input = face::pickFaceTensorName(ins, {m.RecInput, "input.1", "data"});
  if (b.input.empty()) b.input = ins.front();
  b.output = face::pickFaceTensorName(outs, {m.RecOutput, "fc1"});
  if (b.output.empty()) b.output = outs.front();
  b.model = std::move(*model);
  return b;
}

}  // namespace

// Order matters: the pack is validated before the runtime is touched, and the runtime is ready
// before a model is opened. Each failure returns at once, with a prefix where the step would
// otherwise be unclear.
base::Result<std::shared_ptr<Engine>> newBuffaloLEngine(clipmodel::Runtime& runtime, const std::string& packDir) {
  const facepack::PackStatus st = facepack::ValidateBuffaloL(packDir);
  if (!st.Ready) {
    const std::string why = st.Issues.empty() ? "pack invalid" : JoinIssues(st.Issues);
    // The sentinel goes along with the text, so the error carries its kind as well as the reasons
    // for the user.
    return base::Fail(base::Error(std::string(kErrBuffaloLNotValidated.text) + ": " + why, &kErrBuffaloLNotValidated));
  }
  // Read a second time because the pack status keeps only the id, display name and dimension.
  auto manifest = facepack::ReadManifest(base::JoinPath(packDir, "manifest.json"));
  if (!manifest) return base::Fail(manifest.error());
  if (auto extracted = runtime.EnsureRuntimeExtracted(); !extracted) return base::Fail(extracted.error());
  if (auto init = runtime.EnsureRuntimeInitialized(); !init) return base::FailWrap("buffalo_l: ort init: ", init.error());

  const std::string detPath = base::JoinPath(packDir, manifest->DetFile);
  auto det = face::OnnxModel::Open(detPath);
  if (!det) return base::FailWrap("buffalo_l det io: ", det.error());
  const size_t detOutputs = (*det)->outputs().size();
  // Scores and boxes for three strides make six outputs, the least the decoder accepts; with
  // keypoints there are nine.
  if (detOutputs < 6) return base::Fail(fmt::format("buffalo_l det: expected >=6 outputs, got {}", detOutputs));
  auto detIn = openDetSession(**det, detPath, {manifest->DetInput, "input.1", "input"});
  if (!detIn) return base::FailWrap("buffalo_l det: ", detIn.error());

  // A failure here lets the detector's session go with *det.
  auto rec = openRecSession(base::JoinPath(packDir, manifest->RecFile), *manifest);
  if (!rec) return base::FailWrap("buffalo_l rec: ", rec.error());

  base::Logf("buffalo_l engine: det outputs={} (kps={}) rec input={} output={} preprocess=RGB (x-{:.1f})/{:.1f}",
             detOutputs, detOutputs >= 9 ? "true" : "false", base::Quote(rec->input), base::Quote(rec->output),
             manifest->RecMean, manifest->RecStd);
  std::string recIn = rec->input, recOut = rec->output;
  return std::make_shared<buffaloLEngine>(
      *manifest, packDir,
      buffaloLEngine::Sessions{.det = std::move(*det), .rec = std::move(rec->model)}, std::move(*detIn),
      std::move(recIn), std::move(recOut));
}

}  // namespace tolvo::facerec
