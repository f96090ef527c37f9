// Thumbnail throughput: makes the 400 x 400 thumbnail (and, unless told not to, the 48 x 48
// micro thumbnail from it) of every photo in a folder with N worker threads, the way the
// album scan does, and prints photos per second. Driven by scripts/bench-thumbnails.sh and
// scripts/bench-resync.sh.
//
//   thumbnail_throughput [--no-micro] [--sync] [--limit N] INPUT_DIR OUTPUT_DIR WORKERS
//
// --sync adds an fdatasync of every preview written, the cost previews had when each one was
// synced on its own; without it the previews are written exactly as the product writes them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "thumbnail/thumbnail.h"

namespace {

namespace fs = std::filesystem;
using tolvo::thumbnail::Generate;
using tolvo::thumbnail::GenerateTinyFromExistingThumb;
using tolvo::thumbnail::TinyDirAdjacent;

struct Options {
  std::string input;
  std::string output;
  int workers = 0;
  bool micro = true;
  bool sync = false;
  size_t limit = 0;  // 0: every photo
};

void usage() {
  std::fprintf(stderr, "usage: thumbnail_throughput [--no-micro] [--sync] [--limit N] INPUT_DIR OUTPUT_DIR WORKERS\n");
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-micro") {
      o.micro = false;
    } else if (a == "--sync") {
      o.sync = true;
    } else if (a == "--limit" && i + 1 < argc) {
      o.limit = std::strtoul(argv[++i], nullptr, 10);
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() != 3) return std::nullopt;
  o.input = positional[0];
  o.output = positional[1];
  o.workers = std::atoi(positional[2].c_str());
  if (o.workers <= 0) return std::nullopt;
  return o;
}

bool isPhoto(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

// The photos of the folder in name order, so every run and every tool sees the same set.
std::vector<std::string> listPhotos(const std::string& dir, size_t limit) {
  std::vector<std::string> photos;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && isPhoto(e.path())) photos.push_back(e.path().string());
  }
  std::sort(photos.begin(), photos.end());
  if (limit > 0 && photos.size() > limit) photos.resize(limit);
  return photos;
}

// Shared between the workers: the next photo to take and the first failure seen.
struct WorkQueue {
  const std::vector<std::string>& photos;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  std::mutex errMu;
  std::string firstError;

  void fail(const std::string& text) {
    failures.fetch_add(1);
    std::lock_guard lock(errMu);
    if (firstError.empty()) firstError = text;
  }
};

// Syncs the file at path to the disk; false when that fails.
bool syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

void runWorker(WorkQueue& q, const std::string& thumb_dir, const std::string& tiny_dir, const Options& o) {
  for (size_t i = q.next.fetch_add(1); i < q.photos.size(); i = q.next.fetch_add(1)) {
    auto thumb = Generate(q.photos[i], thumb_dir);
    if (!thumb) {
      q.fail(fmt::format("{}: {}", q.photos[i], thumb.error()));
      continue;
    }
    if (o.sync && !syncFile(*thumb)) q.fail(fmt::format("{}: sync failed", *thumb));
    if (!o.micro) continue;
    auto tiny = GenerateTinyFromExistingThumb(*thumb, tiny_dir);
    if (!tiny) {
      q.fail(fmt::format("{}: {}", *thumb, tiny.error()));
      continue;
    }
    if (o.sync && !syncFile(*tiny)) q.fail(fmt::format("{}: sync failed", *tiny));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto opts = parseArgs(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  std::vector<std::string> photos;
  try {
    photos = listPhotos(opts->input, opts->limit);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "thumbnail_throughput: %s\n", e.what());
    return 1;
  }
  if (photos.empty()) {
    std::fprintf(stderr, "thumbnail_throughput: no photos in %s\n", opts->input.c_str());
    return 1;
  }
  const std::string thumb_dir = (fs::path(opts->output) / ".thumbnails").string();
  const std::string tiny_dir = TinyDirAdjacent(thumb_dir);

  WorkQueue q{.photos = photos};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < opts->workers; ++w) {
      workers.emplace_back([&] { runWorker(q, thumb_dir, tiny_dir, *opts); });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (q.failures > 0) {
    std::fprintf(stderr, "thumbnail_throughput: %zu of %zu photos failed; first: %s\n", q.failures.load(),
                 photos.size(), q.firstError.c_str());
    return 1;
  }
  fmt::print("mode: {}{}\n", opts->micro ? "thumbnail+micro" : "thumbnail", opts->sync ? "+sync" : "");
  fmt::print("workers: {}\n", opts->workers);
  fmt::print("photos: {}\n", photos.size());
  fmt::print("seconds: {:.3f}\n", seconds);
  fmt::print("photos/s: {:.2f}\n", photos.size() / seconds);
  return 0;
}
