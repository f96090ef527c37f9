// Album face indexing against the bare work on the same photos, for
// scripts/bench-face-index.sh.
//
//   face_index_bench generate ALBUM_DIR COUNT
//       writes COUNT 4000 x 3000 JPEGs (colour gradients with noise) into ALBUM_DIR
//   face_index_bench buffalo_l MODELS_DIR ALBUM_DIR WORKERS...
//       the Buffalo_L engine on the tiny pack in MODELS_DIR (det_10g.onnx, w600k_r50.onnx):
//       the bare work (decode once, detect, embed each face, on this thread), then IndexAlbum
//       into an empty face database once for each worker count given
//   face_index_bench default MODELS_DIR ALBUM_DIR
//       the default engine (the carried cascade, the tiny face_embedding.onnx): bare decode
//       plus detection, then IndexAlbum with one worker
//
// Each line of the output is key=value; seconds are per photo, the pipeline's including its
// re-cluster and person copies. The runtime library is unpacked into MODELS_DIR/config.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clipmodel/carried.h"
#include "clipmodel/runtime.h"
#include "face/index.h"
#include "face/model.h"
#include "facepack/facepack.h"
#include "facerec/buffalo_l.h"
#include "facerec/engine.h"
#include "facerec/mobilefacenet.h"
#include "imaging/codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvo;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int generate(const std::string& album, int count) {
  fs::create_directories(album);
  uint32_t x = 20261227;
  for (int n = 0; n < count; ++n) {
    imaging::Image img(4000, 3000);
    for (int y = 0; y < img.height; ++y) {
      for (int c = 0; c < img.width; ++c) {
        x = x * 1664525u + 1013904223u;
        uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + c) * 4];
        p[0] = static_cast<uint8_t>((c * 200 / img.width + n * 7) % 200 + ((x >> 27) & 31));
        p[1] = static_cast<uint8_t>((y * 180 / img.height) + ((x >> 19) & 31));
        p[2] = static_cast<uint8_t>(((c + y) * 150 / (img.width + img.height)) + ((x >> 11) & 31));
        p[3] = 255;
      }
    }
    auto jpeg = imaging::EncodeJPEG(img, 90);
    if (!jpeg) {
      fmt::print(stderr, "encode: {}\n", jpeg.error().message());
      return 1;
    }
    std::ofstream(fmt::format("{}/IMG_{:04d}.jpg", album, n), std::ios::binary) << *jpeg;
  }
  fmt::print("photos={}\n", count);
  return 0;
}

std::vector<std::string> photos(const std::string& album) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(album)) {
    if (e.is_regular_file() && e.path().extension() == ".jpg") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Decode once, detect on the decoded image, embed each face: the floor the pipeline stands on.
bool bare(facerec::Engine& engine, const std::vector<std::string>& files, bool embed, int64_t& faces,
          double& perPhoto) {
  faces = 0;
  const auto start = Clock::now();
  for (const std::string& f : files) {
    auto decoded = imaging::DecodeFile(f);
    if (!decoded) {
      fmt::print(stderr, "decode {}: {}\n", f, decoded.error().message());
      return false;
    }
    auto dets = engine.DetectFacesInImage(decoded->image);
    if (!dets) {
      fmt::print(stderr, "detect {}: {}\n", f, dets.error().message());
      return false;
    }
    faces += static_cast<int64_t>(dets->size());
    if (!embed) continue;
    for (const face::FaceDetection& d : *dets) {
      if (auto e = engine.EmbedFace(decoded->image, d); !e) {
        fmt::print(stderr, "embed {}: {}\n", f, e.error().message());
        return false;
      }
    }
  }
  perPhoto = seconds(start, Clock::now()) / static_cast<double>(files.size());
  return true;
}

bool pipeline(const std::shared_ptr<facerec::Engine>& engine, const std::string& album, int workers,
              double& perPhoto) {
  auto idx = facerec::IndexAdapter(engine);
  if (auto st = face::ClearFaceIndex(album, idx->ModelID()); !st) {
    fmt::print(stderr, "clear: {}\n", st.error().message());
    return false;
  }
  const size_t n = photos(album).size();
  const auto start = Clock::now();
  auto st = face::IndexAlbum(album, album, "", {}, idx, {}, workers);
  perPhoto = seconds(start, Clock::now()) / static_cast<double>(n);
  if (!st) {
    fmt::print(stderr, "index: {}\n", st.error().message());
    return false;
  }
  return true;
}

clipmodel::Runtime& runtime(const std::string& modelsDir) {
  static clipmodel::Runtime rt(
      clipmodel::RuntimeOptions{.configDir = modelsDir + "/config", .block = clipmodel::CarriedRuntime()});
  return rt;
}

int buffaloL(const std::string& modelsDir, const std::string& album, const std::vector<int>& workers) {
  const std::string pack = modelsDir + "/pack";
  fs::create_directories(pack);
  std::ofstream(pack + "/manifest.json") << facepack::SampleManifestJSON();
  for (const char* m : {"det_10g.onnx", "w600k_r50.onnx"}) {
    fs::copy_file(modelsDir + "/" + m, pack + "/" + m, fs::copy_options::overwrite_existing);
  }
  auto engine = facerec::newBuffaloLEngine(runtime(modelsDir), pack);
  if (!engine) {
    fmt::print(stderr, "engine: {}\n", engine.error().message());
    return 1;
  }
  const std::vector<std::string> files = photos(album);
  int64_t faces = 0;
  double b = 0;
  if (!bare(**engine, files, true, faces, b)) return 1;
  fmt::print("buffalo_l_faces={}\nbuffalo_l_bare_seconds={:.4f}\n", faces, b);
  for (int w : workers) {
    double p = 0;
    if (!pipeline(*engine, album, w, p)) return 1;
    fmt::print("buffalo_l_pipeline_{}_seconds={:.4f}\n", w, p);
  }
  return 0;
}

int defaultFamily(const std::string& modelsDir, const std::string& album) {
  const std::string bin = modelsDir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(modelsDir + "/face_embedding.onnx", bin + "/face_embedding.onnx", fs::copy_options::overwrite_existing);
  auto model = std::make_shared<face::DefaultModel>(runtime(modelsDir));
  auto engine = facerec::newMobileFaceNetEngine(model, bin);
  if (!engine) {
    fmt::print(stderr, "engine: {}\n", engine.error().message());
    return 1;
  }
  const std::vector<std::string> files = photos(album);
  int64_t faces = 0;
  double b = 0, p = 0;
  if (!bare(**engine, files, false, faces, b)) return 1;
  fmt::print("default_faces={}\ndefault_bare_seconds={:.4f}\n", faces, b);
  if (!pipeline(*engine, album, 1, p)) return 1;
  fmt::print("default_pipeline_1_seconds={:.4f}\n", p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure reaches the script's pipe when it is known
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "generate") return generate(args[1], std::atoi(args[2].c_str()));
  if (args.size() >= 4 && args[0] == "buffalo_l") {
    std::vector<int> workers;
    for (size_t i = 3; i < args.size(); ++i) workers.push_back(std::atoi(args[i].c_str()));
    return buffaloL(args[1], args[2], workers);
  }
  if (args.size() == 3 && args[0] == "default") return defaultFamily(args[1], args[2]);
  fmt::print(stderr,
             "usage: face_index_bench generate ALBUM COUNT | buffalo_l MODELS ALBUM WORKERS... | "
             "default MODELS ALBUM\n");
  return 2;
}
