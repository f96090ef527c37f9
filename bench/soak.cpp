// The soak driver: N phones (default 24) against the real server for M minutes (default 10),
// each uploading new photos, repeating uploads it already made, listing its backups and
// fetching its thumbnails, with uploads hung up half-way mixed in. The server is this same
// program started as a child ("soak serve"), with the whole route table, so that its open
// file descriptors and resident memory are its own. At the end it checks that every row's
// hash equals its file's SHA-256 and that no staged upload is left, and compares the
// server's descriptors and memory with their level after the first minute (at most 10 %
// more). SQLite's page caches are the one part of the memory that keeps growing in such a
// run, by design: each connection's cache fills up to its fixed cap as the phones' databases
// grow. The server reports their size, and the resident memory at the end less what they
// grew by since the first minute is what is held to the 10 %; both figures are printed.
// Not a test: run it by hand or through scripts/soak.sh; it prints its figures and exits 1
// when a check fails.
//
//   soak [--phones N] [--minutes M] [--pace MS] [--work DIR]
//
// --pace is each phone's pause between two requests (default 100 ms); --work the folder of
// the run's configuration and library (default build/soak, emptied first).
//   soak serve CONFIG_DIR LIBRARY_DIR PORT_FILE
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/media/upload_integrity.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/phone/phone_client.h"
#include "app/server/request_log.h"
#include "app/server/server.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/codec.h"
#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tolvo;
using app::server::testing::Client;
using app::server::testing::Multipart;
using app::server::testing::PhoneClient;
using app::server::testing::PhoneFile;
using app::server::testing::Sha256Hex;
using app::server::testing::UploadForm;

namespace {

// ---- the server

int64_t SelfRssKiB() {
  std::string status = testutil::ReadAll("/proc/self/status");
  size_t p = status.find("VmRSS:");
  return p == std::string::npos ? 0 : std::atoll(status.c_str() + p + 6);
}

// The allocator's arenas, counted in malloc_info's report.
int ArenaCount() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return 0;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  const std::string_view report(buf, len), mark = "<heap nr=";
  for (size_t at = report.find(mark); at != std::string_view::npos; at = report.find(mark, at + mark.size())) ++n;
  std::free(buf);
  return n;
}

// SQLite's page caches: with no page-cache buffer configured, all of them come from the heap
// and are counted as the buffer's overflow.
int64_t PageCachesKiB() {
  sqlite3_int64 now = 0, high = 0;
  ::sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &now, &high, 0);
  return now / 1024;
}

std::string MemoryLine() {
  const struct mallinfo2 mi = ::mallinfo2();
  const int64_t sqliteAll = ::sqlite3_memory_used();
  return fmt::format(
      "RSS {} KiB; sqlite {} KiB (page caches {} KiB); heap in use outside sqlite {} KiB, free in the "
      "allocator {} KiB in {} arenas, mapped blocks {} KiB",
      SelfRssKiB(), sqliteAll / 1024, PageCachesKiB(), (static_cast<int64_t>(mi.uordblks + mi.hblkhd) - sqliteAll) / 1024,
      mi.fordblks / 1024, ArenaCount(), mi.hblkhd / 1024);
}

int Serve(const std::string& configDir, const std::string& library, const std::string& portFile) {
  platform::KeepHeapBounded();  // as the program's main does
  (void)base::SetLogFile(configDir + "/tolvo.log", true);
  config::Settings settings(configDir);
  devices::Registry devices(configDir);
  const ffmpeg::Tools tools;
  auto deviceMgr = std::make_shared<devicectx::Manager>(library);
  auto app = app::core::NewApp(library, configDir, settings, devices, tools, nullptr, deviceMgr);
  app::core::DeviceStatusBook status(*app);
  status.loadSafeStatus();
  app::server::bootstrap::RouteTableDeps deps{*app, status, settings, devices, tools, deviceMgr,
                                               std::make_shared<app::server::NetworkLog>(),
                                               std::make_shared<app::server::diag::UdpSniffer>()};
  app::server::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.uiOrigins = {"tolvo://app"};
  auto server = app::server::Server::Listen(options, app::server::bootstrap::buildServerHandler(deps));
  if (!server) {
    std::fprintf(stderr, "soak serve: %s\n", server.error().what());
    return 1;
  }
  if (!base::WriteFileAtomic(portFile, std::to_string((*server)->port()))) return 1;
  // Where the memory goes, every 30 s: the RSS beside SQLite's page caches and its other
  // memory, the heap in use, and what the allocator holds free (in how many arenas), so that
  // a growing RSS can be told from a leak. The page caches' size, every second, for the
  // driver's readings.
  std::thread([memory = configDir + "/memory.txt", caches = configDir + "/page-caches"] {
    for (int second = 1;; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)base::WriteFileAtomic(caches, std::to_string(PageCachesKiB()));
      if (second % 30 == 0) std::ofstream(memory, std::ios::app) << fmt::format("{:5} s: {}\n", second, MemoryLine());
    }
  }).detach();
  return (*server)->Serve() ? 0 : 1;
}

// ---- the server's resources, read from /proc

struct Resources {
  int64_t fds = 0;
  int64_t rssKiB = 0;
  int64_t pageCachesKiB = 0;  // as the server last wrote it
};

Resources Measure(pid_t pid, const std::string& pageCachesFile) {
  Resources r;
  r.pageCachesKiB = std::atoll(testutil::ReadAll(pageCachesFile).c_str());
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) ++r.fds;
  std::string status = testutil::ReadAll(fmt::format("/proc/{}/status", pid));
  if (size_t p = status.find("VmRSS:"); p != std::string::npos) r.rssKiB = std::atoll(status.c_str() + p + 6);
  return r;
}

// ---- the phones

struct Counts {
  std::atomic<int64_t> uploads{0}, duplicates{0}, hangups{0}, lists{0}, thumbnails{0}, health{0}, failures{0};
};

std::string Photo(std::mt19937& rng, int w, int h) {
  imaging::Image img(w, h);
  const uint8_t r = static_cast<uint8_t>(rng()), g = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r, img.pix[i + 1] = g, img.pix[i + 2] = static_cast<uint8_t>(i / 4 % w), img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 85).value_or("");
}

class Phone {
 public:
  Phone(int port, int index, Counts& counts, std::mutex& logMu)
      : client_(port, fmt::format("soak-phone-{:02}", index), "Soak " + std::to_string(index)),
        port_(port), rng_(static_cast<uint32_t>(index) * 7919u + 1), counts_(counts), logMu_(logMu) {}

  // One step after the other until the time is up, pace apart (a phone between requests).
  void Run(std::chrono::steady_clock::time_point until, std::chrono::milliseconds pace) {
    while (std::chrono::steady_clock::now() < until) {
      Step();
      std::this_thread::sleep_for(pace);
    }
  }

 private:
  struct Stored {
    PhoneFile file;
    std::string name;
  };

  void Fail(std::string_view what, const Client::Response& r) {
    counts_.failures++;
    std::lock_guard lock(logMu_);
    std::fprintf(stderr, "soak: %s %s: %d %.200s\n", client_.id().c_str(), std::string(what).c_str(), r.status,
                 r.body.c_str());
  }

  void Step() {
    const uint32_t dice = rng_() % 20;
    if (dice == 0) return Health();
    if (dice <= 2) return HangUp();
    if (dice <= 5 && !stored_.empty()) return RepeatUpload();
    if (dice <= 9) return List();
    if (dice <= 13 && !stored_.empty()) return Thumbnail();
    Upload();
  }

  void Health() {
    auto r = client_.Get("/health");
    if (r.status != 200) return Fail("health", r);
    counts_.health++;
  }

  void Upload() {
    PhoneFile f{.fileName = fmt::format("IMG_{:05}.jpg", next_), .data = Photo(rng_, 160 + rng_() % 480, 120 + rng_() % 360),
                .mediaId = next_, .dateAdded = 1700000000 + next_};
    ++next_;
    auto r = client_.Upload(f);
    if (r.status != 200) return Fail("upload", r);
    auto answer = base::ParseJSON(r.body);
    if (!answer || !(*answer)["filename"].is_string()) return Fail("upload answer", r);
    stored_.push_back({f, (*answer)["filename"].get<std::string>()});
    counts_.uploads++;
  }

  void RepeatUpload() {
    const Stored& s = stored_[rng_() % stored_.size()];
    auto r = client_.Upload(s.file);
    auto answer = base::ParseJSON(r.body);
    if (r.status != 200 || !answer || !(*answer)["duplicate"].is_boolean() || (*answer)["filename"] != s.name) {
      return Fail("repeated upload", r);
    }
    counts_.duplicates++;
  }

  // Sends the head and part of a new upload's body, then goes away.
  void HangUp() {
    PhoneFile f{.fileName = "CUT.jpg", .data = Photo(rng_, 640, 480), .mediaId = 900000 + next_};
    const Multipart form = UploadForm(f);
    const std::string body = form.Body();
    Client c(port_);
    if (!c.connected()) return Fail("hang-up connect", {});
    c.Send(client_.UploadHead(form, body.size()));
    c.Send(std::string_view(body).substr(0, body.size() / 2));
    c.Close();
    counts_.hangups++;
  }

  void List() {
    auto r = client_.Get("/sync?limit=50");
    auto answer = base::ParseJSON(r.body);
    if (r.status != 200 || !answer || !(*answer)["items"].is_array()) return Fail("sync", r);
    counts_.lists++;
  }

  void Thumbnail() {
    const Stored& s = stored_[rng_() % stored_.size()];
    auto r = client_.Get(fmt::format("/thumbnail/{}/{}{}", client_.id(), s.name, rng_() % 2 ? "?micro=1" : ""));
    if (r.status != 200 || r.body.size() < 100) return Fail("thumbnail", r);
    counts_.thumbnails++;
  }

  PhoneClient client_;
  int port_;
  std::mt19937 rng_;
  Counts& counts_;
  std::mutex& logMu_;
  int64_t next_ = 1;
  std::vector<Stored> stored_;
};

// ---- the checks at the end

struct Audit {
  int64_t rows = 0, mismatches = 0, staged = 0;
};

Audit Check(const std::string& library) {
  Audit a;
  std::error_code ec;
  for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) continue;
    const std::string dir = it->path().string();
    for (fs::directory_iterator f(dir, ec), fend; !ec && f != fend; f.increment(ec)) {
      if (f->path().filename().string().starts_with(app::media::kUploadStagePrefix)) {
        a.staged++;
        std::fprintf(stderr, "soak: staged file left: %s\n", f->path().c_str());
      }
    }
    auto db = db::DB::New(dir);
    if (!db) {
      std::fprintf(stderr, "soak: open %s: %s\n", dir.c_str(), db.error().what());
      a.mismatches++;
      continue;
    }
    const auto rows = (*db)->ListAll();
    if (!rows) {
      a.mismatches++;
      continue;
    }
    for (const auto& row : *rows) {
      a.rows++;
      auto sha = app::media::fileSHA256(dir + "/" + row.Filename);
      auto stored = (*db)->SHA256(row.Filename);
      if (!sha || !stored || *sha != *stored) {
        a.mismatches++;
        std::fprintf(stderr, "soak: hash of %s/%s does not match its row\n", dir.c_str(), row.Filename.c_str());
      }
    }
    (void)(*db)->Close();
  }
  return a;
}

bool Within10Percent(int64_t now, int64_t base) { return now <= base + base / 10; }

// The most one connection's page cache holds, in KiB: SQLite's default cache_size, which
// every database of the program keeps (a negative value is a size in KiB, a positive one a
// count of pages).
int64_t PageCacheCapKiB() {
  sqlite3* db = nullptr;
  int64_t size = 0;
  if (::sqlite3_open(":memory:", &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (::sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &stmt, nullptr) == SQLITE_OK && ::sqlite3_step(stmt) == SQLITE_ROW) {
      size = ::sqlite3_column_int64(stmt, 0);
    }
    ::sqlite3_finalize(stmt);
  }
  ::sqlite3_close(db);
  return size < 0 ? -size : size * 4;  // pages of the default 4 KiB
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") return Serve(argv[2], argv[3], argv[4]);

  int phones = 24;
  double minutes = 10;
  int paceMs = 100;
  std::string work = "build/soak";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--phones") phones = std::atoi(argv[i + 1]);
    else if (k == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (k == "--work") work = argv[i + 1];
    else if (k == "--pace") paceMs = std::atoi(argv[i + 1]);
  }
  if (phones < 1 || minutes <= 0 || paceMs < 0) {
    std::fprintf(stderr, "usage: %s [--phones N] [--minutes M] [--pace MS] [--work DIR]\n", argv[0]);
    return 2;
  }
  fs::remove_all(work);
  const std::string config = work + "/config", library = work + "/library", portFile = work + "/port";
  fs::create_directories(config);
  fs::create_directories(library);
  (void)base::SetLogFile(work + "/soak.log", true);

  pid_t server = ::fork();
  if (server == 0) {
    ::execl("/proc/self/exe", argv[0], "serve", config.c_str(), library.c_str(), portFile.c_str(), nullptr);
    std::_Exit(127);
  }
  int port = 0;
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (base::FileExists(portFile)) port = std::atoi(testutil::ReadAll(portFile).c_str());
  }
  if (port == 0) {
    std::fprintf(stderr, "soak: the server did not start\n");
    ::kill(server, SIGKILL);
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  const auto until = start + duration;
  // The reference level: after the first minute, or half-way through a shorter run.
  const auto baselineAt = start + std::min<Clock::duration>(std::chrono::minutes(1), duration / 2);

  Counts counts;
  std::mutex logMu;
  std::vector<std::thread> threads;
  for (int i = 0; i < phones; ++i) {
    threads.emplace_back([&, i] { Phone(port, i, counts, logMu).Run(until, std::chrono::milliseconds(paceMs)); });
  }
  Resources baseline, peak;
  bool haveBaseline = false;
  std::vector<int64_t> rssSeries;
  int seconds = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Resources now = Measure(server, config + "/page-caches");
    peak.fds = std::max(peak.fds, now.fds);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    if (++seconds % 30 == 0) rssSeries.push_back(now.rssKiB);
    if (!haveBaseline && Clock::now() >= baselineAt) {
      baseline = now;
      haveBaseline = true;
    }
  }
  for (auto& t : threads) t.join();
  // The hung-up connections and the last answers settle before the final reading.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Resources end = Measure(server, config + "/page-caches");
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);

  const Audit audit = Check(library);
  // SQLite's page caches grow with the phones' databases up to their fixed cap per
  // connection; that growth is the caches filling, not memory lost. The resident level is
  // held to the first minute's plus what the caches grew by since, with 10 % on top.
  const int64_t cacheGrowth = std::max<int64_t>(0, end.pageCachesKiB - baseline.pageCachesKiB);
  const bool fdsOk = Within10Percent(end.fds, baseline.fds);
  const bool rssOk = Within10Percent(end.rssKiB - cacheGrowth, baseline.rssKiB);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("soak: %d phones, %.1f minutes (%.0f s), %d ms between a phone's requests\n", phones, minutes, secs,
              paceMs);
  std::printf("requests: uploads %lld, repeated uploads %lld, hang-ups %lld, listings %lld, thumbnails %lld, health %lld, failures %lld\n",
              static_cast<long long>(counts.uploads.load()), static_cast<long long>(counts.duplicates.load()),
              static_cast<long long>(counts.hangups.load()), static_cast<long long>(counts.lists.load()),
              static_cast<long long>(counts.thumbnails.load()), static_cast<long long>(counts.health.load()),
              static_cast<long long>(counts.failures.load()));
  std::printf("server fds: after the first minute %lld, peak %lld, at the end %lld (%s)\n",
              static_cast<long long>(baseline.fds), static_cast<long long>(peak.fds), static_cast<long long>(end.fds),
              fdsOk ? "within 10 %" : "MORE THAN 10 % UP");
  std::printf("server RSS: after the first minute %lld KiB, peak %lld KiB, at the end %lld KiB (%+.1f %%)\n",
              static_cast<long long>(baseline.rssKiB), static_cast<long long>(peak.rssKiB),
              static_cast<long long>(end.rssKiB), 100.0 * static_cast<double>(end.rssKiB - baseline.rssKiB) / static_cast<double>(std::max<int64_t>(1, baseline.rssKiB)));
  std::printf("SQLite page caches: after the first minute %lld KiB, at the end %lld KiB (each connection's holds at "
              "most %lld KiB; they fill as the phones' databases grow)\n",
              static_cast<long long>(baseline.pageCachesKiB), static_cast<long long>(end.pageCachesKiB),
              static_cast<long long>(PageCacheCapKiB()));
  std::printf("server RSS at the end less the page caches' growth: %lld KiB against %lld KiB after the first minute (%s)\n",
              static_cast<long long>(end.rssKiB - cacheGrowth), static_cast<long long>(baseline.rssKiB),
              rssOk ? "within 10 %" : "MORE THAN 10 % UP");
  std::printf("rows checked %lld, hash mismatches %lld, staged files left %lld\n", static_cast<long long>(audit.rows),
              static_cast<long long>(audit.mismatches), static_cast<long long>(audit.staged));
  std::printf("server memory (every 30 s):\n%s", testutil::ReadAll(config + "/memory.txt").c_str());
  std::printf("server RSS (every 30 s, KiB):");
  for (int64_t kib : rssSeries) std::printf(" %lld", static_cast<long long>(kib));
  std::printf("\n");
  const bool ok = counts.failures == 0 && audit.mismatches == 0 && audit.staged == 0 && audit.rows > 0 && fdsOk && rssOk;
  std::printf("soak: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
