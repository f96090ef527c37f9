// Album import and library move timing against cp -r of the same folder.
//
//   album_import_bench DIR   writes a 1 GiB album folder DIR/export/Bench (a real tolvo.db
//                            naming the 200 files of a small source folder, their .thumb
//                            previews and 16 proxy files of 64 MiB), then prints, best of 3:
//                            ImportTolvoAlbum into a fresh library under DIR, `cp -r` of the
//                            same folder on the same file system, their ratio, and a copying
//                            library move of a library holding that album.
//
// Every run copies to a new destination; DIR is left for the caller to remove.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/albums/management.h"
#include "app/core/app.h"
#include "config/config.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvo;

void writeFile(const fs::path& p, size_t size, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  const std::string chunk(1 << 20, fill);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool generate(const fs::path& album) {
  const fs::path source = album.parent_path() / "Bench-source";
  fs::create_directories(album / ".thumbnails");
  auto database = db::DB::New(album.string());
  if (!database) return false;
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("IMG_{:04d}.jpg", i);
    writeFile(source / name, 4096, 'p');
    writeFile(album / ".thumbnails" / (name + ".thumb"), 8192, 't');
    if (!(*database)->InsertResyncWithSHA256(name, name, 4096, 1700000000 + i, 0, "")) return false;
  }
  (void)(*database)->Close();
  std::ofstream(album / ".source") << source.string();
  for (int i = 0; i < 16; ++i) writeFile(album / ".proxies" / fmt::format("proxy-{:02d}.mp4", i), 64u << 20, 'v');
  return true;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: album_import_bench DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path album = dir / "export" / "Bench";
  if (!generate(album)) {
    std::fprintf(stderr, "cannot write the album\n");
    return 1;
  }
  double bestImport = 1e9, bestCp = 1e9, bestMove = 1e9;
  for (int run = 0; run < 3; ++run) {
    const fs::path root = dir / fmt::format("run{}", run);
    const std::string configDir = (root / "config").string(), basePath = (root / "library").string();
    config::Settings settings(configDir);
    devices::Registry registry(configDir);
    registry.RegisterOrTouch("bench", "bench");
    ffmpeg::Tools tools;
    auto deviceMgr = std::make_shared<devicectx::Manager>(basePath);
    auto app = app::core::NewApp(basePath, configDir, settings, registry, tools, nullptr, deviceMgr);
    auto manager = app::albums::InstallAlbumManagement(*app, [](const std::string&) { return base::Status(); });
    (void)deviceMgr->Get("bench");

    auto start = Clock::now();
    auto imported = manager->importTolvoAlbum("bench", album.string());
    if (!imported) {
      std::fprintf(stderr, "import: %s\n", imported.error().message().c_str());
      return 1;
    }
    bestImport = std::min(bestImport, seconds(start));

    start = Clock::now();
    const std::string cp = fmt::format("cp -r '{}' '{}'", album.string(), (root / "cp-copy").string());
    if (std::system(cp.c_str()) != 0) return 1;
    bestCp = std::min(bestCp, seconds(start));

    start = Clock::now();
    auto moved = manager->MoveDefaultFolderTo((root / "moved").string(), true);
    if (!moved) {
      std::fprintf(stderr, "move: %s\n", moved.error().message().c_str());
      return 1;
    }
    bestMove = std::min(bestMove, seconds(start));
    app::seams::Install(std::shared_ptr<app::seams::AlbumManagement>());
  }
  std::printf("import %.3f s, cp -r %.3f s, ratio %.2f (goal <= 1.2); copying move %.3f s\n", bestImport, bestCp,
              bestImport / bestCp, bestMove);
  return 0;
}
