// One-album "/search" over real HTTP on 127.0.0.1 against a store of seeded vectors, for
// scripts/bench-search.sh. The query is embedded by the tiny CLIP model that the build makes
// (its cost is a few microseconds; the figure is the reading, scoring and ranking).
//
//   search_bench WORKDIR [ROWS]
//
// Prints the two SQLite files, the query vector's file (raw little-endian float32), and
// "search_ms: <best of 5 warm runs>" and "score_ms: <best of 5>" for the scoring step alone
// (the cosines of every row and the ranking, over rows already read).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "aisearch/engine.h"
#include "app/search/search.h"
#include "clipmodel/carried.h"
#include "clipmodel/clip_assets.h"
#include "local_app.h"
#include "vectordb/paths.h"
#include "vectordb/store.h"

using namespace tolvo;
using bench::kPhone;

namespace {

constexpr const char* kModel = "clip-vit-b32-quantized-v1";
constexpr size_t kDim = 512;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench WORKDIR [ROWS]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int64_t rows = argc > 2 ? std::stoll(argv[2]) : 100000;
  bench::BenchApp env(work);
  auto& settings = env.settings;
  const std::string& configDir = env.configDir;
  const std::string& basePath = env.basePath;
  auto& deviceMgr = env.deviceMgr;
  auto search = std::make_shared<app::search::AISearch>(app::search::AISearchOptions{
      .settings = &settings,
      .deviceMgr = deviceMgr,
      .app = env.app.get(),
      .runtime = std::make_shared<clipmodel::Runtime>(
          clipmodel::RuntimeOptions{.configDir = configDir, .block = clipmodel::CarriedRuntime()}),
      .clip = clipmodel::CarriedCLIP()});
  app::seams::Install(std::shared_ptr<app::seams::AISearch>(search));
  env.devices.RegisterOrTouch(kPhone, "Bench");

  // The album: rows and a store of seeded vectors under the same file names.
  auto ctx = deviceMgr->Get(kPhone);
  if (!ctx || !*ctx) return 1;
  std::vector<db::ResyncInsert> inserts;
  inserts.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    inserts.push_back({.Filename = fmt::format("IMG_{:07}.jpg", i), .OriginalName = "x.jpg", .SizeBytes = 1000,
                       .Date = 1700000000, .DurationMs = 0, .SHA256 = ""});
  }
  if (!(*ctx)->DB->InsertResyncBatch(inserts)) return 1;
  auto refs = (*ctx)->DB->ListAllFileRefs();
  auto store = vectordb::OpenOrCreate((*ctx)->Path, kModel);
  if (!refs || !store) return 1;
  std::mt19937 rng(42);
  std::normal_distribution<float> gauss;
  std::vector<float> v(kDim);
  for (const auto& r : *refs) {
    for (float& x : v) x = gauss(rng);
    if (!store->SetEmbedding(r.Filename, r.ID, v)) return 1;
  }
  (void)store->Close();

  auto query = search->EmbedQuery("cat");
  if (!query) {
    std::fprintf(stderr, "embed: %s\n", query.error().message().c_str());
    return 1;
  }
  const std::string queryFile = work + "/query.f32";
  std::ofstream(queryFile, std::ios::binary).write(reinterpret_cast<const char*>(query->data()),
                                                   static_cast<std::streamsize>(query->size() * sizeof(float)));

  bench::BenchServer server;
  if (!server.start(env)) return 1;
  const int port = server.port();

  const std::string target = "/search?q=cat&min_score=0&limit=200";
  (void)bench::Get(port, target);  // warm
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (bench::Get(port, target) <= 0) return 1;
    best = std::min(best, bench::Ms(std::chrono::steady_clock::now() - t0));
  }

  // The scoring step alone: cosines of every row read, then the ranking of the top 200.
  auto listed = vectordb::ListEmbeddedForSearch((*ctx)->Path, kModel, *(*ctx)->DB);
  if (!listed) return 1;
  double bestScore = 1e18;
  std::vector<float> scores(listed->size());
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < listed->size(); ++k) scores[k] = aisearch::Cosine(*query, (*listed)[k].Embedding);
    std::vector<size_t> order(scores.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    order.resize(std::min<size_t>(200, order.size()));
    bestScore = std::min(bestScore, bench::Ms(std::chrono::steady_clock::now() - t0));
  }

  server.stop();
  app::seams::Install(std::shared_ptr<app::seams::AISearch>());
  deviceMgr->Close();

  std::printf("media_db: %s\n", (basePath + "/" + kPhone + "/tolvo.db").c_str());
  std::printf("vector_db: %s\n", vectordb::DBPath(basePath + "/" + kPhone, kModel).c_str());
  std::printf("query: %s\n", queryFile.c_str());
  std::printf("search_ms: %.3f\n", best);
  std::printf("score_ms: %.3f\n", bestScore);
  return 0;
}
