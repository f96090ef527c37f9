/*
 * Holds the constants that describe the Buffalo_L pack and checks a folder against them.
 * ValidateBuffaloL hands the required file list, ReadManifest and validateBuffaloLManifest to
 * CheckPackFolder, which turns failures into issue texts. ExpectedManifest is the common
 * reference: the validator compares with it and SampleManifestJSON prints it, so a changed value
 * reaches both.
 */
#include "facepack/facepack.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::facepack {

const Manifest& ExpectedManifest() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const Manifest m{
      .Family = "buffalo_l",
      .ID = "insightface-buffalo-l-v1",
      .DisplayName = "InsightFace Buffalo_L (SCRFD + ArcFace R50)",
      .EmbeddingDim = 512,
      .CropSize = 112,
      .DetFile = "det_10g.onnx",
      .RecFile = "w600k_r50.onnx",
      .DetInput = "input.1",
      .RecInput = "input.1",
      .RecOutput = "fc1",
      .DetInputSize = 640,
      .DetMean = 127.5f,
      .DetStd = 128.0f,
      .RecMean = 127.5f,
      .RecStd = 127.5f,
      .ClusterMetric = "cosine",
      .ClusterThreshold = 0.43,
      .ClusterCentroidThreshold = 0.38,
  };
  return m;
}

const std::vector<FileStatus>& RequiredBuffaloLFiles() {
  // manifest.json must stay first, because CheckPackFolder reads the manifest from files[0]. The
  // names of the two models must agree with DetFile and RecFile above.
  static const std::vector<FileStatus> files{
      {.Name = "manifest.json", .Present = false, .Purpose = "Model identity (must match Buffalo_L ArcFace R50)"},
      {.Name = "det_10g.onnx", .Present = false, .Purpose = "SCRFD / RetinaFace detector (det_10g)"},
      {.Name = "w600k_r50.onnx", .Present = false, .Purpose = "ArcFace R50 recognition (w600k_r50)"},
  };
  return files;
}

namespace {

void DecodeFloat(base::ObjectDecoder& d, std::string_view key, float& out) {
  // Starts from the present value, so a key that leaves v untouched keeps the field's default. The
  // number is read as a double and narrowed afterwards.
  double v = out;
  d.Field(key, v);
  out = static_cast<float>(v);
}

// A regular file (not a folder) of more than 0 bytes.
}  // namespace

bool PackFilePresent(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a non-empty file counts as present. A path that
  // cannot be examined counts as absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

base::Result<Manifest> ReadManifest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  Manifest m;
  base::ObjectDecoder d(*doc, "facepack.Manifest");
  d.Field("family", m.Family);
  d.Field("id", m.ID);
  d.Field("displayName", m.DisplayName);
  d.Field("embeddingDim", m.EmbeddingDim);
  d.Field("cropSize", m.CropSize);
  d.Field("detFile", m.DetFile);
  d.Field("recFile", m.RecFile);
  d.Field("detInput", m.DetInput);
  d.Field("recInput", m.RecInput);
  d.Field("recOutput", m.RecOutput);
  d.Field("detInputSize", m.DetInputSize);
  DecodeFloat(d, "detMean", m.DetMean);
  DecodeFloat(d, "detStd", m.DetStd);
  DecodeFloat(d, "recMean", m.RecMean);
  DecodeFloat(d, "recStd", m.RecStd);
  d.Field("clusterMetric", m.ClusterMetric);
  d.Field("clusterThreshold", m.ClusterThreshold);
  d.Field("clusterCentroidThreshold", m.ClusterCentroidThreshold);
  // Decoding errors are looked at once, after the last field, so a manifest with a wrong type is
  // not handed on half filled.
  if (auto ok = d.status(); !ok) return base::Fail(ok.error());
  return m;
}

void RequireText(std::vector<std::string>& issues, std::string_view key, const std::string& got,
                 const std::string& expected) {
  // Appends at most one issue, so the order of the calls is the order the user reads.
  if (got != expected) issues.push_back(fmt::format("manifest: \"{}\" must be {}", key, base::Quote(expected)));
}

void RequireNumber(std::vector<std::string>& issues, std::string_view key, int64_t got, int64_t expected) {
  // For an embeddingDim of 256 the issue reads: manifest: "embeddingDim" must be 512.
  if (got != expected) issues.push_back(fmt::format("manifest: \"{}\" must be {}", key, expected));
}

// Compares what identifies the pack and its files. Tensor names, detector input size, means and
// deviations are not compared, so the engine has to cope with what the manifest gives for them.
std::vector<std::string> validateBuffaloLManifest(const Manifest& m) {
  const Manifest& want = ExpectedManifest();
  std::vector<std::string> issues;
  RequireText(issues, "family", m.Family, want.Family);
  RequireText(issues, "id", m.ID, want.ID);
  RequireNumber(issues, "embeddingDim", m.EmbeddingDim, want.EmbeddingDim);
  RequireNumber(issues, "cropSize", m.CropSize, want.CropSize);
  RequireText(issues, "detFile", m.DetFile, want.DetFile);
  RequireText(issues, "recFile", m.RecFile, want.RecFile);
  // An absent or empty metric passes: clustering takes the family's descriptor anyway.
  if (!m.ClusterMetric.empty()) RequireText(issues, "clusterMetric", m.ClusterMetric, want.ClusterMetric);
  return issues;
}

PackStatus ValidateBuffaloL(const std::string& dir) {
  // CheckPackFolder takes the list by value, so its Present flags are set on a copy and the shared
  // static list stays unmarked.
  return CheckPackFolder(dir, RequiredBuffaloLFiles(), "No Buffalo_L model folder chosen yet.", ReadManifest,
                         validateBuffaloLManifest);
}

std::string SampleManifestJSON() {
  // The keys must match those ReadManifest decodes, or the template would not read back as the
  // same manifest.
  const Manifest& m = ExpectedManifest();
  base::OrderedJson j;
  j["family"] = m.Family;
  j["id"] = m.ID;
  j["displayName"] = m.DisplayName;
  j["embeddingDim"] = m.EmbeddingDim;
  j["cropSize"] = m.CropSize;
  j["detFile"] = m.DetFile;
  j["recFile"] = m.RecFile;
  j["detInput"] = m.DetInput;
  j["recInput"] = m.RecInput;
  j["recOutput"] = m.RecOutput;
  j["detInputSize"] = m.DetInputSize;
  // Widened for the JSON number. 127.5 and 128 are exact in float, so no stray digits appear.
  j["detMean"] = static_cast<double>(m.DetMean);
  j["detStd"] = static_cast<double>(m.DetStd);
  j["recMean"] = static_cast<double>(m.RecMean);
  j["recStd"] = static_cast<double>(m.RecStd);
  j["clusterMetric"] = m.ClusterMetric;
  j["clusterThreshold"] = m.ClusterThreshold;
  j["clusterCentroidThreshold"] = m.ClusterCentroidThreshold;
  return base::MarshalIndent(j);
}

}  // namespace tolvo::facepack
