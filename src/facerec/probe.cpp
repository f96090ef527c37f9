/*
 * Runs one stored face through the embedding pipeline again and packages the comparison as text,
 * JSON and an HTML page. ProbeFaceEmbedding finds the row and its photo, then
 * probeEmbeddingWithCrop repeats detection, crop and embedding. The row's face index is the only
 * link between the stored face and the new detections, so the cosine is meaningful only if
 * detection lists the faces in the same order as at indexing. The log text is formatted once the
 * fields it reads are filled, and the page and the log reuse that stored text.
 */
#include "facerec/probe.h"

#include <cmath>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "imaging/codec.h"

namespace tolvo::facerec {

namespace {

constexpr const char* kNoLandmarkModel = "2d106det is NOT used — alignment uses SCRFD det_10g 5-point landmarks only";
constexpr const char* kReindexNote =
    "Re-index required after pipeline fix; stored embeddings were built with the old box-crop path";

std::string boolText(bool b) { return b ? "true" : "false"; }

// Closes the probe's face database on every way out.
struct FaceDBCloser {
  // A reference to the caller's pointer, which must therefore be declared before the closer:
  // locals are destroyed in reverse order, so Close runs while the database object still exists.
  std::unique_ptr<face::FaceDB>& db;
  ~FaceDBCloser() {
    if (db) (void)db->Close();
  }
};

// The crop the recogniser saw, as JPEG of quality 92 in the output folder. Best-effort: the
// path only when the whole file is in place, so a report never points at a broken crop.
std::string saveAlignedCrop(const imaging::Image& crop, const std::string& outputDir) {
  if (outputDir.empty() || crop.width <= 0 || crop.height <= 0) return "";
  auto jpeg = imaging::EncodeJPEG(crop, 92);
  if (!jpeg) return "";
  const std::string path = base::JoinPath(outputDir, kEmbedProbeAlignedCrop);
  if (!base::WriteFileAtomic(path, *jpeg)) return "";
  return path;
}

}  // namespace

std::string EmbedProbeReport::formatText() const {
  const EmbedDiagnostics& d = Diagnostics;
  std::vector<std::string> lines = {
      "=== Face embedding pipeline probe ===",
      fmt::format("model={} thumb={} source={} face_index={}", ModelID, Thumb, SourceFilename, FaceIndex),
      "2d106det alignment: NO (SCRFD 5-point norm_crop when HasKeypoints=true)",
      fmt::format("align={} usedLandmarks={} hasKeypoints={}", d.AlignMethod, boolText(d.UsedLandmarkAlign),
                  boolText(d.HasKeypoints)),
      fmt::format("rec ONNX: input={} output={} detOutputs={}", base::Quote(d.RecInput), base::Quote(d.RecOutput),
                  d.DetOutputCount),
      fmt::format("preprocess: {} ({})", d.Preprocess, d.ChannelOrder),
      fmt::format("raw L2 norm (before normalize): {:.6f}", d.RawL2Norm),
      fmt::format("L2 norm (after normalize): {:.6f}", d.NormalizedL2Norm),
  };
  if (!d.FirstDims.empty()) {
    std::vector<std::string> dims;
    dims.reserve(d.FirstDims.size());
    // Five decimals are kept, so 0.0123456 is shown as 0.01235.
    for (float v : d.FirstDims) dims.push_back(fmt::format("{:.5f}", double{v}));
    lines.push_back("fresh embed first dims: " + base::JoinStrings(dims, ", "));
  }
  // The cosine is only printed; no threshold turns it into a verdict. A 0.0000 here can also mean
  // that the two embeddings were not comparable, because cosineSim answers 0 for differing
  // lengths.
  lines.push_back(fmt::format(
      "cosine(stored_index, fresh_reembed)={:.4f} (expect ~1.0 after re-index; low today means index used old pipeline)",
      StoredCosineSelf));
  return base::JoinStrings(lines, "\n");
}

base::OrderedJson ToJSON(const EmbedProbeReport& r) {
  // The device, folder and page path go out as empty strings unless the caller has set them, so
  // fill them in before converting.
  base::OrderedJson j = base::OrderedJson::object();
  j["modelId"] = r.ModelID;
  j["deviceId"] = r.DeviceID;
  j["folder"] = r.Folder;
  j["thumb"] = r.Thumb;
  j["sourceFilename"] = r.SourceFilename;
  j["faceIndex"] = r.FaceIndex;
  j["sourcePath"] = r.SourcePath;
  j["storedCosineSelf"] = r.StoredCosineSelf;
  j["uses2d106det"] = r.Uses2d106det;
  j["pipelineNotes"] = r.PipelineNotes;
  j["diagnostics"] = ToJSON(r.Diagnostics);
  j["logText"] = r.LogText;
  j["htmlPath"] = r.HTMLPath;
  j["alignedCropPath"] = r.AlignedCropPath;
  j["pythonCompareCommand"] = r.PythonCompareCommand;
  return j;
}

// Gathers the dot product and both squared norms in one pass, so neither vector has to be
// normalised beforehand. For (3, 4) against (6, 8) the sums are 50, 25 and 100, giving 50 / (5 *
// 10) = 1.
double cosineSim(const std::vector<float>& stored, const std::vector<float>& fresh) {
  if (stored.empty() || stored.size() != fresh.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    const double a = stored[i], b = fresh[i];
    dot += a * b;
    na += a * a;
    nb += b * b;
  }
  // A zero vector has no direction, and dividing by its norm would give NaN instead of a number
  // the report can print.
  if (na <= 0 || nb <= 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

base::Result<ProbeEmbedding> probeEmbeddingWithCrop(const ActiveEngineSource& activeEngine,
                                                    const std::string& sourcePath, int64_t faceIndex) {
  // Calling an empty std::function would throw, so a missing source becomes an ordinary error.
  if (!activeEngine) return base::Fail(kErrEngineUnavailable);
  auto engine = activeEngine();
  if (!engine) return base::Fail(engine.error());
  // The diagnostic calls exist only on BuffaloLDiag, hence the cast. It also yields null for an
  // empty engine pointer, which thus ends here before it is dereferenced below. The raw pointer
  // stays valid because the shared pointer in the result is held until return, even if the cache
  // lets the engine go.
  auto* diagEngine = dynamic_cast<BuffaloLDiag*>(engine->get());
  if (diagEngine == nullptr) return base::Fail("embed probe: active engine is not Buffalo_L");
  auto dets = (*engine)->DetectFaces(sourcePath);
  if (!dets) return base::Fail(dets.error());
  const auto count = static_cast<int64_t>(dets->size());
  // The photo is detected afresh, so the stored index may no longer fit: with two faces found, 0
  // and 1 pass and 2 is refused. This check guards the indexing below.
  if (faceIndex < 0 || faceIndex >= count) {
    return base::Fail(fmt::format("embed probe: face_index {} out of range (detected {})", faceIndex, count));
  }
  // DetectFaces returns detections but no pixels, so the photo is decoded again for the crop and
  // the embedding.
  auto decoded = imaging::DecodeFile(sourcePath);
  if (!decoded) return base::Fail(decoded.error());
  const face::FaceDetection& det = (*dets)[static_cast<size_t>(faceIndex)];
  const int size = diagEngine->CropSize();
  ProbeEmbedding out;
  // The same crop that the engine embeds.
  out.crop = det.HasKeypoints ? normCrop112(decoded->image, size, det.Keypoints)
                              : boxCrop112(decoded->image, {det.Rect[0], det.Rect[1]}, {det.Rect[2], det.Rect[3]},
                                           size);
  // The engine receives the whole image, not out.crop, and makes its own crop. If its way of
  // cropping changes, the choice above must change with it, or the report would show a crop that
  // was not embedded.
  auto emb = diagEngine->EmbedFaceDiag(decoded->image, det, out.diagnostics);
  if (!emb) return base::Fail(emb.error());
  out.embedding = std::move(*emb);
  return out;
}

base::Result<EmbedProbeReport> ProbeFaceEmbedding(const Descriptor& active, const ActiveEngineSource& activeEngine,
                                                  const std::string& albumDir, const std::string& sourceDir,
                                                  const std::string& thumb, const std::string& outputDir) {
  const std::string name = base::TrimSpace(thumb);
  if (name.empty()) return base::Fail("embed probe: thumb filename required");
  // The descriptor and the engine source arrive separately. The caller must pass the descriptor of
  // the family that the source serves, or the cosine would compare embeddings of two different
  // models.
  auto opened = face::OpenFaceDB(albumDir, active.ModelID, active.ClusterMetric, active.ClusterThreshold,
                                 active.ClusterCentroidThreshold);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<face::FaceDB> db = std::move(*opened);
  FaceDBCloser closer{db};
  auto row = db->GetFaceByThumb(name);
  if (!row) return base::Fail(row.error());

  const std::string sourcePath = base::JoinPath(sourceDir, row->SourceFilename);
  // Tested before the engine is asked for, so a moved photo fails without a model being built or
  // run. A failed check and an absent file give the same message.
  if (auto there = base::PathExists(sourcePath); !there || !*there) {
    return base::Fail(
        fmt::format("embed probe: source {} not found at {}", base::Quote(row->SourceFilename), sourcePath));
  }
  EmbedProbeReport r;
  r.ModelID = active.ModelID;
  r.Thumb = row->FaceThumbFilename;
  r.SourceFilename = row->SourceFilename;
  r.FaceIndex = row->FaceIndex;
  r.SourcePath = sourcePath;
  r.Uses2d106det = false;
  r.PipelineNotes = {kNoLandmarkModel, kReindexNote};

  auto fresh = probeEmbeddingWithCrop(activeEngine, sourcePath, r.FaceIndex);
  if (!fresh) return base::Fail(fresh.error());
  r.Diagnostics = std::move(fresh->diagnostics);
  r.StoredCosineSelf = cosineSim(row->Embedding, fresh->embedding);
  r.AlignedCropPath = saveAlignedCrop(fresh->crop, outputDir);
  // Must follow the diagnostics and the cosine, which the text quotes. It is a snapshot: fields
  // changed later do not show up in it.
  r.LogText = r.formatText();
  r.PythonCompareCommand =
      fmt::format("python tools/compare_face_embed.py {} --face-index {}", base::Quote(sourcePath), r.FaceIndex);
  return r;
}

std::string renderEmbedProbeHTML(const EmbedProbeReport& r, const std::string& facesDir) {
  using base::EscapeHTML;
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Face embed probe</title>"
      "<style>body{font-family:system-ui,sans-serif;margin:24px;background:#111;color:#eee}"
      "pre{background:#222;padding:12px;border-radius:8px;overflow:auto}"
      "</style></head><body>";
  // The text carries file names, in which a < or & would otherwise be read as markup; the pre
  // block keeps its line breaks.
  out += "<h1>Face embedding pipeline probe</h1><pre>" + EscapeHTML(r.LogText) + "</pre>";
  out += "<h2>Diagnostics JSON</h2><pre>" + EscapeHTML(base::MarshalIndent(ToJSON(r.Diagnostics))) + "</pre>";
  if (!r.AlignedCropPath.empty()) {
    const std::string path = EscapeHTML(r.AlignedCropPath);
    out += "<p>Aligned crop: <a href=\"" + path + "\">" + path + "</a></p>";
  }
  if (!facesDir.empty()) out += "<p>Stored thumb: " + EscapeHTML(facesDir) + "/" + EscapeHTML(r.Thumb) + "</p>";
  out += "<p>Python compare:<br><code>" + EscapeHTML(r.PythonCompareCommand) + "</code></p>";
  out += "</body></html>";
  return out;
}

base::Status WriteEmbedProbeHTML(const std::string& path, const EmbedProbeReport* report,
                                 const std::string& facesDir) {
  if (report == nullptr) return base::Fail("embed probe: nil report");
  // The page is rendered in full before the write starts, and it does not mention HTMLPath, so the
  // caller can set that field afterwards without the page going stale.
  return base::WriteFileAtomic(path, renderEmbedProbeHTML(*report, facesDir));
}

void LogEmbedProbeReport(const EmbedProbeReport* report) {
  if (report == nullptr) return;
  base::LogPrint(report->LogText);
}

}  // namespace tolvo::facerec
