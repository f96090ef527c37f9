// The carried runtime, written out and loaded for real, runs a tiny model made by
// scripts/make-onnx-fixture.py at build time.
#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "clipmodel/carried.h"
#include "clipmodel/ort.h"
#include "clipmodel/runtime.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

// The runtime keeps a few bytes of its own until exit; only that library is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::clipmodel {
namespace {

TEST(RealRuntime, ExtractsTheCarriedLibraryAndRunsAModel) {
  ASSERT_FALSE(CarriedRuntime().empty());
  testutil::TempDir dir;
  Runtime rt(RuntimeOptions{.configDir = dir.path(), .block = CarriedRuntime()});
  ASSERT_OK(rt.EnsureRuntimeInitialized());
  ASSERT_OK(rt.EnsureRuntimeInitialized());
  EXPECT_EQ(std::filesystem::file_size(rt.RuntimeLibraryPath()), CarriedRuntime().size());

  // A second Runtime of the same process shares the one environment.
  testutil::TempDir other("other");
  Runtime second(RuntimeOptions{.configDir = other.path(), .block = CarriedRuntime()});
  ASSERT_OK(second.EnsureRuntimeInitialized());

  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(Environment(), TOLVO_TEST_ONNX_MODEL, opts);
  std::array<float, 3> input{1.0f, 2.0f, 3.0f};
  std::array<int64_t, 2> shape{1, 3};
  Ort::Value in = Ort::Value::CreateTensor<float>(CpuMemoryInfo(), input.data(), input.size(), shape.data(),
                                                  shape.size());
  Ort::AllocatorWithDefaultOptions alloc;
  auto inName = session.GetInputNameAllocated(0, alloc);
  auto outName = session.GetOutputNameAllocated(0, alloc);
  const char* inNames[] = {inName.get()};
  const char* outNames[] = {outName.get()};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 3.0f);
  EXPECT_FLOAT_EQ(y[1], 5.0f);
  EXPECT_FLOAT_EQ(y[2], 7.0f);
}

}  // namespace
}  // namespace tolvo::clipmodel
