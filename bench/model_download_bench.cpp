// A model-file download of 1 GiB over loopback from a local server, against the floor
// `curl -s -o FILE URL && sha256sum FILE` on the same server in the same run. Prints both
// times, their ratio, and the program's peak resident memory before and after its own
// download (the body streams to disk while it is hashed, so the peak should not move).
//
//   model_download_bench [MiB]   (default 1024)
#include <sys/resource.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/models/download.h"

namespace {

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::app::models;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t total = mib << 20;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);

  // The expected digest, computed once up front.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (size_t i = 0; i < mib; ++i) EVP_DigestUpdate(md, block.data(), block.size());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  std::string sha;
  for (unsigned i = 0; i < n; ++i) sha += fmt::format("{:02x}", d[i]);

  httplib::Server server;
  server.Get("/model.onnx", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      const size_t at = offset % block.size();
      const size_t len = std::min(block.size() - at, total - offset);
      return sink.write(block.data() + at, len);
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/model.onnx";

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tolvo-model-download-bench";
  std::filesystem::create_directories(dir);

  DownloadConfig cfg;
  cfg.allowLoopbackHTTP = true;
  const long rssBefore = peakRSSKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto st = downloadFile(cfg, DownloadEntry{"model.onnx", url, sha}, dir.string());
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rssAfter = peakRSSKiB();
  if (!st) {
    std::fprintf(stderr, "download failed: %s\n", st.error().message().c_str());
    return 1;
  }

  const std::string floorFile = (dir / "floor.bin").string();
  const std::string cmd = "curl -s -o '" + floorFile + "' '" + url + "' && sha256sum '" + floorFile + "' >/dev/null";
  t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  server.stop();
  serve.join();
  std::filesystem::remove_all(dir);
  if (rc != 0) {
    std::fprintf(stderr, "floor command failed\n");
    return 1;
  }
  std::printf("size %zu MiB\nours  %.3f s\nfloor %.3f s (curl + sha256sum)\nratio %.2f\n", mib, ours, floor,
              ours / floor);
  std::printf("peak RSS before %ld KiB, after %ld KiB\n", rssBefore, rssAfter);
  return 0;
}
