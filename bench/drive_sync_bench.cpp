// One Camera Roll thumbnail sync of 10,000 local thumbnails against the fake Google of
// bench/drive_fake_server.cpp, for scripts/bench-drive-sync.sh.
//
//   drive_sync_bench WORKDIR URL ACCESS_TOKEN CLIENT_CONFIG_JSON
//
// Makes WORKDIR/config (client file, the phone's token file) and WORKDIR/thumbs (the
// thumbnails 00000 to 09999, a few hundred bytes of JPEG-like data each, made once), runs
// the sync and prints {"seconds": wall time of the sync}.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "drive/drive.h"
#include "drive/sync.h"
#include "drive/token.h"

namespace {

constexpr int kLocal = 10000;
constexpr const char* kPhone = "bench-phone";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: drive_sync_bench WORKDIR URL ACCESS_TOKEN CLIENT_CONFIG_JSON\n");
    return 2;
  }
  using namespace tolvo;
  const std::string work = argv[1];
  const std::string url = argv[2];
  const std::string configDir = work + "/config";
  const std::string thumbs = work + "/thumbs";
  (void)base::MkdirAll(configDir, base::kPrivateDirMode);
  (void)base::MkdirAll(thumbs);
  std::ofstream(configDir + "/drive_client.json") << argv[4];
  const std::string body = std::string("\xFF\xD8\xFF\xE0") + std::string(400, 'j');
  for (int i = 0; i < kLocal; ++i) {
    const std::string path = fmt::format("{}/{:05}.jpg.thumb", thumbs, i);
    if (!base::FileExists(path)) std::ofstream(path, std::ios::binary) << body;
  }

  drive::Options o;
  o.configDir = configDir;
  o.apiBase = url + "/drive/v3";
  o.uploadBase = url + "/upload/drive/v3";
  o.allowLoopbackHTTP = true;
  drive::Configure(o);
  drive::Token t;
  t.accessToken = argv[3];
  t.tokenType = "Bearer";
  if (auto st = drive::saveToken(drive::TokenPathForDevice(kPhone), t); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  auto sync = drive::NewSyncService(base::Context::Background(), kPhone);
  if (!sync) {
    std::fprintf(stderr, "%s\n", sync.error().message().c_str());
    return 1;
  }
  if (auto st = sync->SyncDriveThumbnails(base::Context::Background(), thumbs, {}); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << fmt::format("{{\"seconds\": {:.6f}}}", took.count()) << std::endl;
  return 0;
}
