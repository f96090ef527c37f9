// The SigLIP2 model pack: the four files a pack folder must hold, its manifest.json, the
// manifest values this program can run, and the check of a folder that the desktop shell
// shows before the user may switch to SigLIP2 (and that every SigLIP2 engine build runs).
//
// Pure functions over the files of a folder and constants; nothing is kept between calls,
// so every call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "facepack/facepack.h"

namespace tolvo::modelpack {

// The content of a pack's manifest.json. Missing keys read as empty or zero; unknown keys
// are ignored. The engine takes its tensor names and sizes from ExpectedManifest, not from
// here: the manifest only has to agree with them.
struct Manifest {
  std::string Family;
  std::string ID;
  std::string DisplayName;
  int64_t EmbeddingDim = 0;
  int64_t ImageSize = 0;
  std::vector<float> ImageMean;
  std::vector<float> ImageStd;
  std::string ImageInput;
  std::string ImageOutput;
  std::string TextInput;
  std::string TextOutput;
  std::string TextAttentionMask;
  std::string Tokenizer;
  int64_t ContextLength = 0;
  std::string ResizeMode;
};

// The SigLIP2 Large Patch16 256 export this program runs.
const Manifest& ExpectedManifest();

// A required pack file and the result of a pack check: the shapes every pack kind shares.
using FileStatus = facepack::FileStatus;
using PackStatus = facepack::PackStatus;

// The required files, always in this order: manifest.json, image.onnx, text.onnx,
// tokenizer.model, each with its purpose and not present.
const std::vector<FileStatus>& RequiredSigLIP2Files();

// Reads the whole file and decodes it as a manifest by the strict reader's rules (keys
// matched case-insensitively, a wrong type fails with the reader's text). The read or parse
// error is returned unchanged.
base::Result<Manifest> ReadManifest(const std::string& path);

// The mismatches against ExpectedManifest, one issue each, in the check's fixed order
// (family, id, embeddingDim, imageSize, the two lists' lengths, image tensor names, text
// tensor names, textAttentionMask, tokenizer, contextLength, resizeMode). Exact comparisons.
std::vector<std::string> validateSigLIP2Manifest(const Manifest& m);

// Checks a pack folder: its required files and its manifest. Never fails: every problem
// becomes an issue text for the user, in the order found.
PackStatus ValidateSigLIP2(const std::string& dir);

// ExpectedManifest as two-space-indented JSON, keys in field order; the hint the desktop
// shell shows to pack makers.
std::string SampleManifestJSON();

}  // namespace tolvo::modelpack
