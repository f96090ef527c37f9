// Folder scan timing, for scripts/bench-album-scan.sh.
//
//   album_scan_bench generate DIR   writes 10,000 small media files in 100 folders (ten top
//                                   folders, each with eight sub-folders, one of them nested
//                                   one deeper) plus a hidden folder of ten files per top folder
//   album_scan_bench walk DIR       the tree walk of the scan (collectAlbumScanSources), best
//                                   of 3: prints its seconds and the number of proposals
//   album_scan_bench scan DIR LIB   a whole scan of DIR for a phone without albums in the
//                                   library LIB with a recording window: prints the seconds
//                                   from "albumScanStart" to the last "albumScanProgress"
//                                   (walk, reviews, albums added); the re-syncs are not run
//
// Every folder has its own name and its own byte total, so no proposal finds a candidate
// and the scan never waits for a decision.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/albums/management.h"
#include "app/albums/scan.h"
#include "app/core/app.h"
#include "app/core/shell_context.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void writeFolder(const fs::path& dir, int index, int files) {
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    std::ofstream out(dir / fmt::format("IMG_{:04d}.jpg", i), std::ios::binary);
    out << std::string(static_cast<size_t>(256 + index * 7 + i % 13), static_cast<char>('a' + i % 26));
  }
}

int generate(const fs::path& root) {
  int index = 0;
  for (int t = 0; t < 10; ++t) {
    const fs::path top = root / fmt::format("F{:03d}", index);
    writeFolder(top, index++, 100);
    for (int s = 0; s < 8; ++s) {
      const fs::path sub = top / fmt::format("F{:03d}", index);
      writeFolder(sub, index++, 100);
      if (s == 0) {
        const fs::path nested = sub / fmt::format("F{:03d}", index);
        writeFolder(nested, index++, 100);
      }
    }
    writeFolder(top / ".hidden", 500 + t, 10);
  }
  std::printf("%d folders\n", index);
  return 0;
}

int walk(const std::string& root) {
  double best = 1e9;
  size_t proposals = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto nodes = tolvo::app::albums::collectAlbumScanSources(root, nullptr);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!nodes) {
      std::fprintf(stderr, "walk: %s\n", nodes.error().message().c_str());
      return 1;
    }
    proposals = nodes->size();
    best = std::min(best, s);
  }
  std::printf("%.6f %zu\n", best, proposals);
  return 0;
}

// A window that notes when the scan's first and last proposal events arrive, and stops the
// scan once every proposal is handled so that the re-syncs do not run.
class RecordingShell : public tolvo::app::core::ShellContext {
 public:
  tolvo::base::Context Lifetime() const override { return tolvo::base::Context::Background(); }
  void RunOnUIThread(std::function<void()> fn) override { fn(); }
  void EmitEvent(const std::string& name, const std::optional<std::string>& payload) override {
    const auto now = Clock::now();
    if (name == "albumScanStart") start_ = now;
    if (name != "albumScanProgress" || !payload) return;
    last_ = now;
    const auto p = tolvo::base::Json::parse(*payload);
    if (p["done"] == p["total"]) tolvo::app::seams::albums()->StopAlbumScan();
  }
  void ShowWindow() override {}
  void UnminimiseWindow() override {}
  void Quit() override {}
  tolvo::base::Result<std::string> PickFolder(const tolvo::app::core::FolderDialogOptions&) override {
    return std::string();
  }
  double seconds() const { return std::chrono::duration<double>(last_ - start_).count(); }

 private:
  Clock::time_point start_, last_;
};

int scan(const std::string& root, const std::string& library) {
  using namespace tolvo;
  const std::string configDir = library + "/config";
  const std::string basePath = library + "/base";
  fs::create_directories(basePath);
  (void)base::SetLogFile(library + "/scan.log", true);
  config::Settings settings(configDir);
  devices::Registry registry(configDir);
  ffmpeg::Tools tools;
  auto deviceMgr = std::make_shared<devicectx::Manager>(basePath);
  auto app = app::core::NewApp(basePath, configDir, settings, registry, tools, nullptr, deviceMgr);
  auto shell = std::make_shared<RecordingShell>();
  app->events().Attach(shell);
  auto manager = app::albums::InstallAlbumManagement(*app, [](const std::string&) { return base::Status(); });
  if (auto st = manager->StartAlbumScan("bench", root); !st) {
    std::fprintf(stderr, "scan: %s\n", st.error().message().c_str());
    return 1;
  }
  while (app->albumScan().running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the task's last events
  const auto s = app->albumScan().snapshot();
  std::printf("%.6f %lld %lld\n", shell->seconds(), static_cast<long long>(s.done),
              static_cast<long long>(s.foundCount));
  app::seams::Install(std::shared_ptr<app::seams::AlbumManagement>());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc == 3) return generate(argv[2]);
  if (cmd == "walk" && argc == 3) return walk(argv[2]);
  if (cmd == "scan" && argc == 4) return scan(argv[2], argv[3]);
  std::fprintf(stderr, "usage: album_scan_bench generate DIR | walk DIR | scan DIR LIBRARY\n");
  return 2;
}
