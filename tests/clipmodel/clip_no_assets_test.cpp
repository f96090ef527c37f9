// A build that carries none of the CLIP assets: every CLIP call fails the same way, and model
// files that an earlier build left in `bin` change only what the file checks say.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clipmodel/clip.h"
#include "clipmodel/clip_assets.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::clipmodel {
namespace {

TEST(NoAssets, EveryCLIPCallIsUnavailable) {
  testutil::TempDir dir;
  const std::string bin = dir / "Tolvo/bin";
  std::filesystem::create_directories(bin);
  for (const char* f : {"clip-vit-b32-vision.onnx", "clip-vit-b32-text.onnx", "libonnxruntime.so.1"}) {
    std::ofstream(bin + "/" + f) << "left by an earlier build";
  }
  const std::string runtimeBytes = "runtime";
  Runtime runtime(RuntimeOptions{.configDir = dir.path(),
                                 .block = std::as_bytes(std::span(runtimeBytes.data(), runtimeBytes.size())),
                                 .init = [](const std::string&) -> base::Status { return {}; }});
  CLIPModel clip(runtime, CarriedCLIP());
  const std::string want = "clipmodel: embedded default vision model unavailable in this build";
  EXPECT_FALSE(clip.DefaultModelsEmbedded());
  EXPECT_EQ(testutil::ErrorText(clip.NewEncoder()), want);
  EXPECT_EQ(testutil::ErrorText(clip.EmbedText("cat")), want);
  EXPECT_EQ(testutil::ErrorText(clip.EnsureTextExtracted()), want);
  EXPECT_TRUE(clip.Available());
  EXPECT_TRUE(clip.TextAvailable());
}

}  // namespace
}  // namespace tolvo::clipmodel
