// Album re-sync timing: makes an album of small JPEGs, then times a first re-sync (rows,
// dates, hashes, thumbnails and micro thumbnails for every file) and an unchanged second one.
// Driven by scripts/bench-resync.sh, which sets the figures against hashing the same files
// with sha256sum.
//
//   resync_bench generate ALBUM_DIR COUNT   writes COUNT distinct 320 x 240 JPEGs
//   resync_bench run ALBUM_DIR [WORKERS]    two re-syncs of the album; prints their seconds
//   resync_bench workers [WORKERS]          the worker count a run with WORKERS (0: the
//                                           product's own choice) uses
//
// The run writes the album's tolvo.db and preview folders into ALBUM_DIR and sends the
// process log to ALBUM_DIR/../resync.log, so a line per file costs what it costs in the product.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/media/resync_engine.h"
#include "base/log.h"
#include "config/config.h"
#include "db/db.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace {

namespace fs = std::filesystem;
using tolvo::app::media::ResyncHost;
using tolvo::app::media::ResyncResult;

// A desktop without a window, a device manager, Drive or a face index.
class BenchHost : public ResyncHost {
 public:
  explicit BenchHost(const tolvo::config::Settings& settings) : settings_(settings) {}
  tolvo::devicectx::Manager* deviceManager() override { return nullptr; }
  const tolvo::config::Settings& settings() const override { return settings_; }
  const tolvo::ffmpeg::Tools& tools() const override { return tools_; }
  bool driveConnected(const std::string&) override { return false; }
  void emit(std::string_view, const tolvo::base::Json&) override {}
  void emitRefreshUI() override {}
  void invalidateStorageSize(const std::string&) override {}
  bool claimFaceIndex(const std::string&, const std::string&) override { return true; }
  void releaseFaceIndex() override {}
  std::string setFaceIndexCounts(int64_t, int64_t) override { return "indexing"; }
  std::pair<int64_t, int64_t> setFaceIndexPhase(const std::string&) override { return {0, 0}; }
  bool faceIndexStopRequested() override { return false; }

 private:
  const tolvo::config::Settings& settings_;
  const tolvo::ffmpeg::Tools tools_;  // the real sources, as the desktop has them
};

// A photo-like picture that differs for every seed: two gradients and a moving stripe pattern.
tolvo::imaging::Image Picture(int seed) {
  constexpr int kW = 320, kH = 240;
  tolvo::imaging::Image img(kW, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>((x * 255 / kW + seed * 7) & 0xff);
      p[1] = static_cast<uint8_t>((y * 255 / kH + seed * 13) & 0xff);
      p[2] = static_cast<uint8_t>(((x + y + seed) / 8 % 2) * 160 + (seed % 90));
      p[3] = 255;
    }
  }
  return img;
}

int Generate(const std::string& dir, int count) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int i = 0; i < count; ++i) {
    auto data = tolvo::imaging::EncodeJPEG(Picture(i), 85);
    if (!data) {
      std::fprintf(stderr, "resync_bench: encode: %s\n", data.error().message().c_str());
      return 1;
    }
    const std::string path = fmt::format("{}/IMG_{:05}.jpg", dir, i);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data->data(), 1, data->size(), f) != data->size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "resync_bench: write %s failed\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

double TimedRun(const std::string& dir, const std::shared_ptr<tolvo::db::DB>& database,
                const tolvo::config::Settings& settings, ResyncResult& result) {
  BenchHost host(settings);
  const auto start = std::chrono::steady_clock::now();
  result = tolvo::app::media::RunResyncWithOptions(dir, dir + "/.thumbnails", dir, database, "bench-device", "Bench", host,
                                            {}, {}, {});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Run(const std::string& dir, int workers) {
  const std::string parent = fs::path(dir).parent_path().string();
  if (auto st = tolvo::base::SetLogFile(parent + "/resync.log", true); !st) {
    std::fprintf(stderr, "resync_bench: log: %s\n", st.error().message().c_str());
    return 1;
  }
  // Without a worker count the run takes the automatic one, as with no settings file.
  auto settings = workers > 0 ? std::make_unique<tolvo::config::Settings>(parent + "/config")
                              : std::make_unique<tolvo::config::Settings>();
  if (workers > 0) (void)settings->SetThumbnailParallelism(workers);
  auto database = tolvo::db::DB::New(dir);
  if (!database) {
    std::fprintf(stderr, "resync_bench: open: %s\n", database.error().message().c_str());
    return 1;
  }
  ResyncResult first, second;
  const double t1 = TimedRun(dir, *database, *settings, first);
  const double t2 = TimedRun(dir, *database, *settings, second);
  (void)(*database)->Close();
  std::printf("workers=%d\n", tolvo::app::media::resyncThumbnailWorkers(settings->GetThumbnailParallelism()));
  std::printf("first_seconds=%.3f added=%lld thumbnails=%lld\n", t1, static_cast<long long>(first.Added),
              static_cast<long long>(first.ThumbnailsCreated));
  std::printf("second_seconds=%.3f added=%lld thumbnails=%lld\n", t2, static_cast<long long>(second.Added),
              static_cast<long long>(second.ThumbnailsCreated));
  return 0;
}

void Usage() {
  std::fprintf(stderr, "usage: resync_bench generate ALBUM_DIR COUNT | resync_bench run ALBUM_DIR [WORKERS] | "
               "resync_bench workers [WORKERS]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "workers") {
    const int asked = argc >= 3 ? std::atoi(argv[2]) : 0;
    const tolvo::config::Settings settings;
    std::printf("%d\n", tolvo::app::media::resyncThumbnailWorkers(asked > 0 ? asked
                                                                            : settings.GetThumbnailParallelism()));
    return 0;
  }
  if (argc >= 4 && std::string_view(argv[1]) == "generate") return Generate(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::string_view(argv[1]) == "run") return Run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 0);
  Usage();
  return 2;
}
