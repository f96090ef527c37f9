/*
 * Fits the process's shared face model and the cascade detector to the engine contract: the
 * builder loads the model and notes whether it is ready, and the engine then forwards detections
 * and crops each face by its box before embedding.
 */
#include "facerec/mobilefacenet.h"

#include "face/crop.h"
#include "face/detector.h"

namespace tolvo::facerec {

namespace {

class mobileFaceNetEngine final : public Engine {
 public:
  mobileFaceNetEngine(std::shared_ptr<face::DefaultModel> model, bool ready) : model_(std::move(model)), ready_(ready) {}

  base::Status Close() override { return {}; }
  facerec::Descriptor Descriptor() const override { return MobileFaceNetDescriptor(); }

  base::Result<std::vector<face::FaceDetection>> DetectFaces(const std::string& imagePath) override {
    return face::DetectFaceDetections(imagePath);
  }

  base::Result<std::vector<face::FaceDetection>> DetectFacesInImage(const imaging::Image& img) override {
    return face::DetectFaceDetectionsInDecoded(img);
  }

  // The box alone steers the crop; the keypoints and the score are not used.
  base::Result<std::vector<float>> EmbedFace(const imaging::Image& img, const face::FaceDetection& det) override {
    // Readiness was sampled once at construction, so an engine built over an unready model refuses
    // each embedding for its whole life while its detections still work; a model that becomes
    // ready later needs a new engine.
    if (!ready_) return base::Fail(kErrEngineUnavailable);
    return model_->EmbedFace(face::CropFace(img, {det.Rect[0], det.Rect[1]}, {det.Rect[2], det.Rect[3]}));
  }

 private:
  const std::shared_ptr<face::DefaultModel> model_;
  const bool ready_;
};

}  // namespace

base::Result<std::shared_ptr<Engine>> newMobileFaceNetEngine(std::shared_ptr<face::DefaultModel> model,
                                                             const std::string& binDir) {
  // The null test must stay first, since the lines below dereference the model.
  if (!model || !face::ModelFileExists(binDir)) return base::Fail(kErrEngineUnavailable);
  if (auto loaded = model->EnsureModel(binDir); !loaded) return base::Fail(loaded.error());
  const bool ready = model->IsModelReady();
  return std::make_shared<mobileFaceNetEngine>(std::move(model), ready);
}

}  // namespace tolvo::facerec
