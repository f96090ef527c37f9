// A model pack's manifest.json as the program finds it in the folder the user chose: any
// bytes in the file. Reading it either takes a manifest or reports why not; the check of a
// pack folder holding it (every other pack file present) never fails, always lists the
// pack's files, agrees with the reader on whether the manifest could be read, and calls a
// pack ready exactly when the manifest matches what the engine runs. The same for both
// packs: SigLIP2 for text search and Buffalo_L for faces.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "facepack/facepack.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"
#include "modelpack/modelpack.h"

namespace {

// A pack folder under the scratch folder, its other required files present once per process.
std::string PackDir(const char* name, const std::vector<const char*>& others) {
  std::string dir = tolvo::base::JoinPath(tolvo::fuzz::ScratchDir(), name);
  if (!tolvo::base::MkdirAll(dir)) std::abort();
  for (const char* f : others) {
    if (!tolvo::base::WriteFileAtomic(tolvo::base::JoinPath(dir, f), "x")) std::abort();
  }
  return dir;
}

bool Contains(const std::vector<std::string>& issues, const std::string& issue) {
  for (const auto& i : issues) {
    if (i == issue) return true;
  }
  return false;
}

// What both packs' checks promise, whatever their manifest type.
template <typename Status, typename Read, typename Validate>
void Check(const std::string& dir, size_t fileCount, bool manifestPresent, const Status& st, const Read& read,
           const Validate& validate) {
  if (!st.DirSet || !st.DirExists || st.Dir != dir) std::abort();
  if (st.Files.size() != fileCount) std::abort();
  if (st.Files[0].Present != manifestPresent) std::abort();
  for (size_t i = 1; i < st.Files.size(); ++i) {
    if (!st.Files[i].Present) std::abort();
  }
  if (!manifestPresent) {
    if (st.ManifestValid || st.Ready || !Contains(st.Issues, "Missing or empty: manifest.json")) std::abort();
    return;
  }
  if (!read) {
    if (st.ManifestValid || st.Ready || !Contains(st.Issues, "manifest.json: " + read.error().message())) {
      std::abort();
    }
    return;
  }
  std::vector<std::string> found = validate(*read);
  if (st.ManifestValid != found.empty() || st.Ready != found.empty() || st.Issues != found) std::abort();
  if (st.ManifestValid && (st.ID != read->ID || st.DisplayName != read->DisplayName ||
                           st.EmbeddingDim != read->EmbeddingDim)) {
    std::abort();
  }
  if (!st.ManifestValid && (!st.ID.empty() || !st.DisplayName.empty() || st.EmbeddingDim != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace modelpack = tolvo::modelpack;
  namespace facepack = tolvo::facepack;
  tolvo::fuzz::QuietLog();
  static const std::string siglip = PackDir("siglip2", {"image.onnx", "text.onnx", "tokenizer.model"});
  static const std::string buffalo = PackDir("buffalo_l", {"det_10g.onnx", "w600k_r50.onnx"});
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string siglipManifest = tolvo::base::JoinPath(siglip, "manifest.json");
  if (!tolvo::base::WriteFileAtomic(siglipManifest, bytes)) std::abort();
  Check(siglip, modelpack::RequiredSigLIP2Files().size(), size > 0, modelpack::ValidateSigLIP2(siglip),
        modelpack::ReadManifest(siglipManifest), modelpack::validateSigLIP2Manifest);

  const std::string buffaloManifest = tolvo::base::JoinPath(buffalo, "manifest.json");
  if (!tolvo::base::WriteFileAtomic(buffaloManifest, bytes)) std::abort();
  Check(buffalo, facepack::RequiredBuffaloLFiles().size(), size > 0, facepack::ValidateBuffaloL(buffalo),
        facepack::ReadManifest(buffaloManifest), facepack::validateBuffaloLManifest);
  return 0;
}
