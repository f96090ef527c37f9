// One full-resolution request for a large file against the fake Google of
// bench/drive_fake_server.cpp, for scripts/bench-drive-fullres.sh, with its floor in the
// same run: one `curl -T` PUT of the same file into a resumable session of the fake.
//
//   drive_fullres_bench WORKDIR URL ACCESS_TOKEN CLIENT_CONFIG_JSON [MIB]
//
// Makes WORKDIR/config (client file, the phone's token file) and WORKDIR/roll/big.mp4 (MIB
// MiB, default 1024, made once), leaves one request for it on the fake, serves it and
// prints {"seconds", "curlSeconds", "ratio", "rssGrowthMiB"}: the wall times of the served
// request and of curl's PUT, and how far the process's peak resident memory rose above
// what it held before the request.
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "drive/drive.h"
#include "drive/fullres.h"
#include "drive/sync.h"
#include "drive/token.h"
#include "httpclient/httpclient.h"

extern char** environ;

namespace {

constexpr const char* kPhone = "fullres-phone";

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// Runs argv and waits; its exit status.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: drive_fullres_bench WORKDIR URL ACCESS_TOKEN CLIENT_CONFIG_JSON [MIB]\n");
    return 2;
  }
  using namespace tolvo;
  const std::string work = argv[1];
  const std::string url = argv[2];
  const std::string access = argv[3];
  const long mib = argc == 6 ? std::stol(argv[5]) : 1024;
  const std::string configDir = work + "/config";
  const std::string roll = work + "/roll";
  (void)base::MkdirAll(configDir, base::kPrivateDirMode);
  (void)base::MkdirAll(roll);
  std::ofstream(configDir + "/drive_client.json") << argv[4];
  const std::string big = roll + "/big.mp4";
  {
    std::ifstream probe(big, std::ios::binary | std::ios::ate);
    if (!probe || static_cast<long>(probe.tellg()) != mib << 20) {
      std::ofstream out(big, std::ios::binary | std::ios::trunc);
      std::string block(1 << 20, '\0');
      uint32_t x = 2463534242u;
      for (long i = 0; i < mib; ++i) {
        for (auto& c : block) {
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
  }

  drive::Options o;
  o.configDir = configDir;
  o.apiBase = url + "/drive/v3";
  o.uploadBase = url + "/upload/drive/v3";
  o.allowLoopbackHTTP = true;
  drive::Configure(o);
  drive::Token t;
  t.accessToken = access;
  t.tokenType = "Bearer";
  if (auto st = drive::saveToken(drive::TokenPathForDevice(kPhone), t); !st) return Fail(st.error().message());

  const base::Context ctx = base::Context::Background();
  auto sync = drive::NewSyncService(ctx, kPhone);
  if (!sync) return Fail(sync.error().message());
  auto requests = sync->ensureTolvoRequestsFolder(ctx);
  if (!requests) return Fail(requests.error().message());
  auto temp = sync->ensureTolvoTempFullresFolder(ctx);
  if (!temp) return Fail(temp.error().message());
  const std::string requestFile = work + "/request_big.json";
  std::ofstream(requestFile) << drive::encodeFullresRequest({"big.mp4", "bench", "pending", ""});
  if (auto id = sync->service().UploadFile(ctx, "request_big.json", {*requests}, requestFile); !id) {
    return Fail(id.error().message());
  }

  const long rssBefore = StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto pending = sync->listPendingRequests(ctx);
  if (!pending || pending->size() != 1) return Fail("no pending request");
  auto served = sync->processFullresRequest(ctx, roll, (*pending)[0].fileId, (*pending)[0].request);
  if (!served) return Fail(served.error().message());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long peak = StatusKiB("VmHWM");

  // The floor: a session opened the same way, then curl sends the whole file in one PUT.
  httpclient::Request open;
  open.method = "POST";
  open.url = o.uploadBase + "/files?fields=id&uploadType=resumable";
  open.headers = {"Authorization: Bearer " + access, "Content-Type: application/json; charset=UTF-8"};
  open.body = fmt::format(R"({{"name":"curl.mp4","parents":["{}"]}})", *temp);
  std::string location;
  open.headerSink = [&location](std::string_view line) {
    if (line.size() > 10 && strncasecmp(line.data(), "location: ", 10) == 0) location = std::string(line.substr(10));
  };
  auto opened = httpclient::Send(open);
  if (!opened || opened->status != 200 || location.empty()) return Fail("cannot open a session for curl");
  const auto curlStart = std::chrono::steady_clock::now();
  if (Run({"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null", "--upload-file", big, "--header",
           "Authorization: Bearer " + access, location}) != 0) {
    return Fail("curl failed");
  }
  const std::chrono::duration<double> curlTook = std::chrono::steady_clock::now() - curlStart;

  std::cout << fmt::format(R"({{"seconds": {:.3f}, "curlSeconds": {:.3f}, "ratio": {:.3f}, "rssGrowthMiB": {:.1f}}})",
                           took.count(), curlTook.count(), took.count() / curlTook.count(),
                           static_cast<double>(peak - rssBefore) / 1024.0)
            << std::endl;
  return 0;
}
