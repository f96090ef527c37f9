#include "clipmodel/runtime.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/env_guard.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::clipmodel {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> Bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Spit(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Holds the folder, the fake block and the counters that the init step of each Runtime from Make
// writes to. That step captures the fixture, so a Runtime must not be used beyond the test.
class RuntimeTest : public ::testing::Test {
 protected:
  std::string Bin() const { return dir_ / "Tolvo/bin"; }
  std::string Lib() const { return Bin() + "/libonnxruntime.so.1"; }

  // A Runtime over a fake block whose init step counts its runs and answers `fails` errors
  // before it succeeds.
  std::unique_ptr<Runtime> Make(std::span<const std::byte> block, int fails = 0) {
    failsLeft_ = fails;
    return std::make_unique<Runtime>(RuntimeOptions{
        .configDir = dir_.path(),
        .block = block,
        .init = [this](const std::string& path) -> base::Status {
          ++inits_;
          seenPath_ = path;
          // fetch_sub returns the value before the subtraction. With fails = 1 the first run sees
          // 1 and refuses, the second sees 0 and succeeds; later runs go below zero and succeed
          // too.
          if (failsLeft_.fetch_sub(1) > 0) return base::Fail("init refused");
          return {};
        }});
  }

  testutil::TempDir dir_;
  std::atomic<int> inits_{0};
  std::atomic<int> failsLeft_{0};
  std::string seenPath_;
  // The options take a span over these bytes, so they have to stay alive and unchanged while a
  // Runtime may read them.
  const std::vector<std::byte> block_ = Bytes("fake runtime library");
};

TEST_F(RuntimeTest, WritesTheBlockIntoBinAndInitialisesFromThatFile) {
  auto rt = Make(block_);
  ASSERT_OK(rt->EnsureRuntimeInitialized());
  EXPECT_EQ(Slurp(Lib()), "fake runtime library");
  EXPECT_EQ(rt->RuntimeLibraryPath(), Lib());
  EXPECT_EQ(seenPath_, Lib());
  EXPECT_EQ(fs::status(Bin()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(Lib()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(Lib() + ".tmp"));
}

TEST_F(RuntimeTest, SameSizeFileWithOtherBytesIsLeftInPlace) {
  fs::create_directories(Bin());
  // As long as the block but with other content: size alone decides whether a file is kept.
  std::string other(block_.size(), 'x');
  Spit(Lib(), other);
  auto rt = Make(block_);
  ASSERT_OK(rt->EnsureRuntimeExtracted());
  EXPECT_EQ(Slurp(Lib()), other);
}

TEST_F(RuntimeTest, FileOfAnotherSizeIsReplacedThroughTmp) {
  struct Case {
    const char* name;
    bool leftoverTmp;
  };
  for (const Case& c : {Case{"plain", false}, Case{"over a leftover .tmp", true}}) {
    SCOPED_TRACE(c.name);
    // Clears the library left by the case before, which would already have the right size and not
    // be replaced.
    fs::remove_all(dir_ / "Tolvo");
    fs::create_directories(Bin());
    Spit(Lib(), "short");
    // The 100 bytes are longer than the 20-byte block, so writing over the leftover without
    // truncating it would show in the result.
    if (c.leftoverTmp) Spit(Lib() + ".tmp", std::string(100, 'y'));
    auto rt = Make(block_);
    ASSERT_OK(rt->EnsureRuntimeExtracted());
    EXPECT_EQ(Slurp(Lib()), "fake runtime library");
    EXPECT_FALSE(fs::exists(Lib() + ".tmp"));
  }
}

TEST_F(RuntimeTest, FailedWriteIsKeptWithoutTouchingTheDiskAgain) {
  // A folder where the library should go: the rename onto it fails, even for root.
  fs::create_directories(Lib() + "/occupied");
  auto rt = Make(block_);
  auto first = rt->EnsureRuntimeExtracted();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("write libonnxruntime.so.1: rename ")) << first.error().message();

  // With the obstacle gone a second attempt would succeed and create the folder again, so its
  // absence below proves that the first error was kept.
  fs::remove_all(dir_ / "Tolvo");
  auto again = rt->EnsureRuntimeInitialized();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_FALSE(fs::exists(dir_ / "Tolvo"));
  EXPECT_EQ(rt->RuntimeLibraryPath(), "");
  EXPECT_EQ(inits_, 0);
}

TEST_F(RuntimeTest, BinDirErrors) {
  // A plain file named Tolvo makes it impossible to create Tolvo/bin.
  Spit(dir_ / "Tolvo", "a file where the folder should be");
  auto rt = Make(block_);
  auto bin = rt->binDir();
  ASSERT_FALSE(bin);
  EXPECT_TRUE(bin.error().message().starts_with("MkdirAll " + Bin() + ": ")) << bin.error().message();
  auto extracted = rt->EnsureRuntimeExtracted();
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message(), bin.error().message());

  testutil::EnvGuard env("XDG_CONFIG_HOME", "relative/dir");
  // Without a configDir the folder comes from the user's environment, where a relative
  // XDG_CONFIG_HOME is refused.
  Runtime fromSystem(RuntimeOptions{.block = block_});
  auto sys = fromSystem.binDir();
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().message(), "UserConfigDir: path in $XDG_CONFIG_HOME is relative");
}

TEST_F(RuntimeTest, NoCarriedBlockIsUnavailable) {
  auto rt = Make({});
  for (int i = 0; i < 2; ++i) {
    auto st = rt->EnsureRuntimeInitialized();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "clipmodel: embedded libonnxruntime.so.1 unavailable on this platform");
  }
  // With no block to write, the call fails before init and before any folder is made.
  EXPECT_EQ(inits_, 0);
  EXPECT_FALSE(fs::exists(dir_ / "Tolvo"));
}

TEST_F(RuntimeTest, RacingCallersInitialiseOnce) {
  auto rt = Make(block_);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The threads only count successes; the checks wait until all have been joined.
      if (rt->EnsureRuntimeInitialized()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(inits_, 1);
}

TEST_F(RuntimeTest, FailedInitialisationIsRetried) {
  auto rt = Make(block_, 1);
  auto first = rt->EnsureRuntimeInitialized();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "init refused");
  ASSERT_OK(rt->EnsureRuntimeInitialized());
  ASSERT_OK(rt->EnsureRuntimeInitialized());
  // One refused run and one that succeeded; the third call finds the work done and does not run
  // init again.
  EXPECT_EQ(inits_, 2);
}

TEST_F(RuntimeTest, GarbageLibraryFailsToLoadEachTime) {
  // Declared before rt, which holds only a view of these bytes.
  const auto garbage = Bytes("this is not a shared object");
  // No init is given, so the real loading step runs on the extracted file and fails. The second
  // round shows that this error, too, comes back on a repeated call.
  Runtime rt(RuntimeOptions{.configDir = dir_.path(), .block = garbage});
  for (int i = 0; i < 2; ++i) {
    auto st = rt.EnsureRuntimeInitialized();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("clipmodel: load " + Lib() + ": ")) << st.error().message();
  }
}

}  // namespace
}  // namespace tolvo::clipmodel
