// Upload throughput: one large upload body through the verified-upload path (staged into an
// album folder while hashed, flushed, then committed into a fresh media database) against
// sha256sum of the same file, which only reads and hashes. Also times a plain copy with the
// same flush, the floor that the disk sets for any staging. Driven by scripts/bench-upload.sh.
//
//   upload_bench [--size-mib N] [--runs N] WORK_DIR
//
// WORK_DIR keeps the random body between runs (body-<N>MiB.bin, made once) and the album
// folders; it must be on the file system that the albums would live on. The body is read
// into the page cache before timing, so every tool reads from memory; the runs take turns
// tool by tool and the best run of each counts.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/media/upload_integrity.h"
#include "db/db.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvo;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kIoBlock = 1 << 20;  // for making the body and the reference copy

struct Options {
  std::string dir;
  size_t sizeMiB = 1024;
  int runs = 3;
};

void usage() { std::fprintf(stderr, "usage: upload_bench [--size-mib N] [--runs N] WORK_DIR\n"); }

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      o.sizeMiB = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::atoi(argv[++i]);
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() != 1 || o.sizeMiB == 0 || o.runs <= 0) return std::nullopt;
  o.dir = positional[0];
  return o;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}

// Owns one descriptor for the length of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ScopedFd openOrDie(const std::string& path, int flags, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) die(fmt::format("open {}: {}", path, std::strerror(errno)));
  return ScopedFd(fd);
}

void writeAllOrDie(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die(fmt::format("write {}: {}", path, std::strerror(errno)));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Random bytes, so neither the file system nor anything else can shortcut the data.
void fillRandom(std::vector<char>& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die(fmt::format("getrandom: {}", std::strerror(errno)));
    got += static_cast<size_t>(r);
  }
}

// The body of sizeMiB random MiB; an existing one of the right size is reused.
std::string ensureBody(const Options& o) {
  const std::string path = (fs::path(o.dir) / fmt::format("body-{}MiB.bin", o.sizeMiB)).string();
  std::error_code ec;
  if (fs::file_size(path, ec) == o.sizeMiB * kMiB && !ec) return path;
  std::printf("bench: making %zu MiB of random bytes in %s (once)\n", o.sizeMiB, path.c_str());
  std::fflush(stdout);
  const std::string tmp = path + ".tmp";
  {
    ScopedFd fd = openOrDie(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<char> buf(kIoBlock);
    for (size_t i = 0; i < o.sizeMiB * kMiB / kIoBlock; ++i) {
      fillRandom(buf);
      writeAllOrDie(fd.get(), buf.data(), buf.size(), tmp);
    }
    if (::fsync(fd.get()) != 0) die(fmt::format("sync {}: {}", tmp, std::strerror(errno)));
  }
  fs::rename(tmp, path);
  return path;
}

// Reads the whole file once, so that every timed run reads it from the page cache.
void warmCache(const std::string& path) {
  ScopedFd fd = openOrDie(path, O_RDONLY);
  std::vector<char> buf(kIoBlock);
  while (::read(fd.get(), buf.data(), buf.size()) > 0) {
  }
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// sha256sum of the body as a child process; returns its seconds, and its digest in digest.
double timeSha256sum(const std::string& body, std::string& digest) {
  platform::ProcessOptions opts;
  opts.captureStdout = true;
  const auto t0 = Clock::now();
  auto res = platform::RunProcess({"sha256sum", body}, opts);
  const double secs = secondsSince(t0);
  if (!res) die(fmt::format("sha256sum: {}", res.error()));
  if (res->exitCode != 0) die(fmt::format("sha256sum exited {}: {}", res->exitCode, res->err));
  digest = res->out.substr(0, 64);
  return secs;
}

// A new empty album folder for one run; the previous run's copy goes first, untimed.
std::string freshAlbum(const std::string& dir, std::string_view name) {
  const std::string album = (fs::path(dir) / name).string();
  fs::remove_all(album);
  fs::create_directories(album);
  return album;
}

struct OursTimes {
  double stage = 0;
  double commit = 0;
  double total() const { return stage + commit; }
};

// Our path: open the body, stage it from an FdReader while hashing, then commit it into a
// media database opened (untimed) just before.
OursTimes timeOurs(const std::string& dir, const std::string& body, const std::string& digest, int64_t size) {
  const std::string album = freshAlbum(dir, "album");
  auto opened = db::DB::New(album);
  if (!opened) die(fmt::format("open database: {}", opened.error()));
  std::shared_ptr<db::DB> database = *opened;

  OursTimes t;
  const auto t0 = Clock::now();
  ScopedFd fd = openOrDie(body, O_RDONLY);
  app::media::StagedUpload staged = app::media::stageVerifiedUpload(album, app::media::FdReader(fd.get(), body), digest);
  t.stage = secondsSince(t0);
  if (!staged.status) die(fmt::format("stage: {}", staged.status.error()));
  if (staged.bytes != size) die(fmt::format("stage: wrote {} of {} bytes", staged.bytes, size));

  app::media::UploadRecord rec{album, staged.path, "IMG_0001.jpg", "IMG_0001.jpg", size, 1001, 1700000000, 0, digest};
  const auto t1 = Clock::now();
  auto committed = app::media::commitVerifiedUpload(*database, rec);
  t.commit = secondsSince(t1);
  if (!committed) die(fmt::format("commit: {}", committed.error()));
  if (committed->duplicate) die("commit: a fresh database saw a duplicate");
  (void)database->Close();
  return t;
}

// The disk's floor: the same bytes copied into a fresh file and flushed, with no hashing.
double timeCopy(const std::string& dir, const std::string& body) {
  const std::string album = freshAlbum(dir, "copy");
  const std::string dest = (fs::path(album) / "copy.bin").string();
  std::vector<char> buf(kIoBlock);
  const auto t0 = Clock::now();
  ScopedFd in = openOrDie(body, O_RDONLY);
  ScopedFd out = openOrDie(dest, O_WRONLY | O_CREAT | O_EXCL);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die(fmt::format("read {}: {}", body, std::strerror(errno)));
    if (r == 0) break;
    writeAllOrDie(out.get(), buf.data(), static_cast<size_t>(r), dest);
  }
  if (::fsync(out.get()) != 0) die(fmt::format("sync {}: {}", dest, std::strerror(errno)));
  return secondsSince(t0);
}

void keepBest(std::optional<double>& best, double secs) {
  if (!best || secs < *best) best = secs;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  fs::create_directories(opts->dir);
  const std::string body = ensureBody(*opts);
  const int64_t size = static_cast<int64_t>(opts->sizeMiB * kMiB);
  warmCache(body);

  std::string digest;
  std::optional<double> bestSum, bestOurs, bestCopy;
  OursTimes bestOursParts;
  for (int run = 1; run <= opts->runs; ++run) {
    const double sum = timeSha256sum(body, digest);
    const OursTimes t = timeOurs(opts->dir, body, digest, size);
    const double copy = timeCopy(opts->dir, body);
    std::printf("run %d: sha256sum %.3f s, ours %.3f s (stage %.3f + commit %.3f), copy+fsync %.3f s\n", run, sum,
                t.total(), t.stage, t.commit, copy);
    std::fflush(stdout);
    keepBest(bestSum, sum);
    if (!bestOurs || t.total() < *bestOurs) bestOursParts = t;
    keepBest(bestOurs, t.total());
    keepBest(bestCopy, copy);
  }
  fs::remove_all(fs::path(opts->dir) / "album");
  fs::remove_all(fs::path(opts->dir) / "copy");

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("\nbench: %zu MiB body, best of %d runs, digest %s\n", opts->sizeMiB, opts->runs, digest.c_str());
  std::printf("%-34s %10s %10s\n", "path", "seconds", "MB/s");
  std::printf("%-34s %10.3f %10.1f\n", "sha256sum", *bestSum, mb / *bestSum);
  std::printf("%-34s %10.3f %10.1f\n", "ours: stage + commit", *bestOurs, mb / *bestOurs);
  std::printf("%-34s %10.3f %10s\n", "  of which stage (copy+hash+fsync)", bestOursParts.stage, "");
  std::printf("%-34s %10.3f %10s\n", "  of which commit (rename+row)", bestOursParts.commit, "");
  std::printf("%-34s %10.3f %10.1f\n", "copy + fsync, no hash (disk)", *bestCopy, mb / *bestCopy);
  std::printf("\nratio ours / sha256sum: %.2f (goal: at least 0.90)\n", *bestSum / *bestOurs);
  return 0;
}
