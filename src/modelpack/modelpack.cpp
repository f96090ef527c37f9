/*
 * Defines the one SigLIP2 manifest the program accepts and checks pack folders against it.
 * ExpectedManifest is the single source of those values: validateSigLIP2Manifest compares a
 * decoded manifest with it, and SampleManifestJSON prints it. ValidateSigLIP2 hands the required
 * file list, ReadManifest and validateSigLIP2Manifest to the shared folder check in facepack. A
 * field added to Manifest has to be added by hand to the expected values, the reader and the
 * sample, and to the validator if it must match.
 */
#include "modelpack/modelpack.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::modelpack {

const Manifest& ExpectedManifest() {
  // Built once on first use, which C++ makes thread-safe, and const from then on, so callers may
  // keep the reference.
  static const Manifest m{
      .Family = "siglip2",
      .ID = "siglip2-large-patch16-256",
      .DisplayName = "SigLIP2 Large Patch16 256",
      .EmbeddingDim = 1024,
      .ImageSize = 256,
      .ImageMean = {0.5f, 0.5f, 0.5f},
      .ImageStd = {0.5f, 0.5f, 0.5f},
      .ImageInput = "pixel_values",
      .ImageOutput = "pooler_output",
      .TextInput = "input_ids",
      .TextOutput = "pooler_output",
      .TextAttentionMask = "",
      .Tokenizer = "siglip2-sp",
      .ContextLength = 64,
      .ResizeMode = "squash",
  };
  return m;
}

const std::vector<FileStatus>& RequiredSigLIP2Files() {
  // A shared constant template: Present stays false here, so the outcome of a check has to be
  // recorded in a copy.
  static const std::vector<FileStatus> files{
      {.Name = "manifest.json", .Present = false, .Purpose = "Model identity (must match SigLIP2 Large Patch16 256)"},
      {.Name = "image.onnx", .Present = false, .Purpose = "SigLIP2 image encoder — ONNX"},
      {.Name = "text.onnx", .Present = false, .Purpose = "SigLIP2 text encoder — ONNX (matched pair)"},
      {.Name = "tokenizer.model", .Present = false, .Purpose = "SentencePiece tokenizer (Gemma/SigLIP2)"},
  };
  return files;
}

namespace {

constexpr const char* kStructName = "modelpack.Manifest";

// A list of float32 under key: a null or absent member leaves the list as it is (null
// empties it); anything but an array of numbers is the reader's type error.
base::Status DecodeFloats(const base::ObjectDecoder& d, const char* key, std::vector<float>& out) {
  const base::OrderedJson* raw = d.Raw(key);
  if (raw == nullptr) return {};
  if (raw->is_null()) {
    out.clear();
    return {};
  }
  // The type named depends on what was wrong: "imageMean": "x" is reported against []float32,
  // while [0.5, "x"] is reported against float32 because the list itself was fine.
  auto typeError = [&](const base::OrderedJson& v, std::string_view type) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into Go struct field Manifest.{} of type {}",
                                  base::KindOf(v), key, type));
  };
  if (!raw->is_array()) return typeError(*raw, "[]float32");
  // Filled separately and moved into out only at the end, so a bad element halfway leaves the
  // caller's list untouched.
  std::vector<float> values;
  for (const auto& v : *raw) {
    if (!v.is_number()) return typeError(v, "float32");
    values.push_back(v.get<float>());
  }
  out = std::move(values);
  return {};
}

// Examinable, not a folder, more than 0 bytes.
}  // namespace

// Stops at the first failure and returns no partly filled manifest. Values are not judged here: a
// well-typed manifest for another model reads successfully and is turned down only by
// validateSigLIP2Manifest.
base::Result<Manifest> ReadManifest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  Manifest m;
  // The lists sit between the scalar fields; decoding in field order keeps the first type
  // error in the manifest's own order.
  base::ObjectDecoder head(*doc, kStructName);
  head.Field("family", m.Family);
  head.Field("id", m.ID);
  head.Field("displayName", m.DisplayName);
  head.Field("embeddingDim", m.EmbeddingDim);
  head.Field("imageSize", m.ImageSize);
  // Has to come before the lists are decoded. If embeddingDim and imageMean both have a wrong
  // type, this return names embeddingDim; checked later, the error would name imageMean.
  if (auto ok = head.status(); !ok) return base::Fail(ok.error());
  if (auto ok = DecodeFloats(head, "imageMean", m.ImageMean); !ok) return base::Fail(ok.error());
  if (auto ok = DecodeFloats(head, "imageStd", m.ImageStd); !ok) return base::Fail(ok.error());
  // A second decoder over the same document, started only once both lists have passed, so a bad
  // contextLength is reported only when nothing ahead of it failed.
  base::ObjectDecoder tail(*doc, kStructName);
  tail.Field("imageInput", m.ImageInput);
  tail.Field("imageOutput", m.ImageOutput);
  tail.Field("textInput", m.TextInput);
  tail.Field("textOutput", m.TextOutput);
  tail.Field("textAttentionMask", m.TextAttentionMask);
  tail.Field("tokenizer", m.Tokenizer);
  tail.Field("contextLength", m.ContextLength);
  tail.Field("resizeMode", m.ResizeMode);
  if (auto ok = tail.status(); !ok) return base::Fail(ok.error());
  return m;
}

// Runs every check without stopping early, so the user sees all mismatches at once; an empty
// result means the manifest fits. DisplayName is not compared, so a pack may call itself anything.
std::vector<std::string> validateSigLIP2Manifest(const Manifest& m) {
  const Manifest& want = ExpectedManifest();
  std::vector<std::string> issues;
  facepack::RequireText(issues, "family", m.Family, want.Family);
  facepack::RequireText(issues, "id", m.ID, want.ID);
  facepack::RequireNumber(issues, "embeddingDim", m.EmbeddingDim, want.EmbeddingDim);
  facepack::RequireNumber(issues, "imageSize", m.ImageSize, want.ImageSize);
  // Only the count: packs are free to ship their own normalisation values.
  if (m.ImageMean.size() != 3 || m.ImageStd.size() != 3) {
    issues.push_back("manifest: \"imageMean\" and \"imageStd\" must each have 3 values");
  }
  // One issue covers the pair: a correct input name with a wrong output name gives a single text
  // that states both expected names. The text tensor names below work the same way.
  if (m.ImageInput != want.ImageInput || m.ImageOutput != want.ImageOutput) {
    issues.push_back("manifest: image tensor names must be \"pixel_values\" / \"pooler_output\"");
  }
  if (m.TextInput != want.TextInput || m.TextOutput != want.TextOutput) {
    issues.push_back("manifest: text tensor names must be \"input_ids\" / \"pooler_output\"");
  }
  if (!m.TextAttentionMask.empty() && m.TextAttentionMask != "attention_mask") {
    issues.push_back("manifest: \"textAttentionMask\" must be \"\" (input_ids-only ONNX export)");
  }
  facepack::RequireText(issues, "tokenizer", m.Tokenizer, want.Tokenizer);
  facepack::RequireNumber(issues, "contextLength", m.ContextLength, want.ContextLength);
  facepack::RequireText(issues, "resizeMode", m.ResizeMode, want.ResizeMode);
  return issues;
}

// Supplies only what is particular to SigLIP2. The reader and the validator go in as functions, so
// their signatures must keep fitting what CheckPackFolder expects.
PackStatus ValidateSigLIP2(const std::string& dir) {
  return facepack::CheckPackFolder(dir, RequiredSigLIP2Files(), "No SigLIP2 model folder chosen yet.", ReadManifest,
                                   validateSigLIP2Manifest);
}

std::string SampleManifestJSON() {
  const Manifest& m = ExpectedManifest();
  auto floats = [](const std::vector<float>& v) {
    // Starts as an explicit array, since a default-constructed value would be null and an empty
    // list would then print as null instead of [].
    base::OrderedJson a = base::OrderedJson::array();
    for (float f : v) a.push_back(base::Float32(f));
    return a;
  };
  // OrderedJson keeps keys in the order they are inserted, so the order of these assignments is
  // the order of the output. The key spellings must match those in ReadManifest, or a pack maker
  // who copies the sample would get fields that read as empty or zero.
  base::OrderedJson j;
  j["family"] = m.Family;
  j["id"] = m.ID;
  j["displayName"] = m.DisplayName;
  j["embeddingDim"] = m.EmbeddingDim;
  j["imageSize"] = m.ImageSize;
  j["imageMean"] = floats(m.ImageMean);
  j["imageStd"] = floats(m.ImageStd);
  j["imageInput"] = m.ImageInput;
  j["imageOutput"] = m.ImageOutput;
  j["textInput"] = m.TextInput;
  j["textOutput"] = m.TextOutput;
  j["textAttentionMask"] = m.TextAttentionMask;
  j["tokenizer"] = m.Tokenizer;
  j["contextLength"] = m.ContextLength;
  j["resizeMode"] = m.ResizeMode;
  return base::MarshalIndent(j);
}

}  // namespace tolvo::modelpack
