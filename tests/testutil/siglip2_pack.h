// Tiny SigLIP2 packs for tests: the model and tokenizer files that
// scripts/make-siglip2-fixture.py writes at build time (TOLVO_TEST_SIGLIP2_FIXTURE, set for
// tests that link tolvo_siglip2_test_fixture) copied into a folder of the test's, with the
// program's own sample manifest beside them.
//
// The models' outputs are known in closed form: the image model gives the channel means
// times W[c][k] = ((7c + 5k) mod 9) - 4, the text model the sum of the rows
// T[id][k] = ((31 id + 17k) mod 13) - 6, both 1024 values.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modelpack/modelpack.h"

namespace tolvo::testutil {

inline std::string SigLIP2FixtureDir() { return TOLVO_TEST_SIGLIP2_FIXTURE; }

// Fills dir with a ready pack; withPad false takes the tokenizer trained without a pad id,
// nanText a text model whose every output value is not a number.
inline void MakeSigLIP2Pack(const std::string& dir, bool withPad = true, bool nanText = false) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path src(SigLIP2FixtureDir());
  const auto copy = fs::copy_options::overwrite_existing;
  fs::copy_file(src / "image.onnx", fs::path(dir) / "image.onnx", copy);
  fs::copy_file(src / (nanText ? "text-nan.onnx" : "text.onnx"), fs::path(dir) / "text.onnx", copy);
  fs::copy_file(src / (withPad ? "tokenizer.model" : "tokenizer-nopad.model"), fs::path(dir) / "tokenizer.model",
                copy);
  std::ofstream(fs::path(dir) / "manifest.json", std::ios::binary) << modelpack::SampleManifestJSON();
}

// The text model's output for the ids, before normalisation.
inline std::vector<float> SigLIP2TextOutput(const std::vector<int64_t>& ids) {
  std::vector<float> out(1024, 0.0f);
  for (int64_t id : ids) {
    for (int k = 0; k < 1024; ++k) out[k] += float(((31 * id + 17 * k) % 13) - 6);
  }
  return out;
}

// The image model's output for per-channel means of the model input, before normalisation.
inline std::vector<float> SigLIP2ImageOutput(const std::vector<double>& means) {
  std::vector<float> out(1024, 0.0f);
  for (int k = 0; k < 1024; ++k) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) sum += means[c] * (((7 * c + 5 * k) % 9) - 4);
    out[k] = float(sum);
  }
  return out;
}

}  // namespace tolvo::testutil
