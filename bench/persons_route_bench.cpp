// The paged persons route, "/api/faces/global/clusters", over real HTTP on 127.0.0.1 against
// a phone's person store of seeded persons, for scripts/bench-persons-route.sh.
//
//   persons_route_bench WORKDIR [PERSONS] [REQUESTS]
//
// The store: PERSONS persons (default 10,000), each linked in album "default" and every
// other one in album "trip" too, 200 manual merges, a name on every 25th. Then REQUESTS
// (default 100) requests of "?limit=100&offset=5000", each on a new connection, after one
// warm-up. Prints "store_db: <path>", "median_ms:", "worst_ms:" and "answer_bytes:".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/faces/persons.h"
#include "globalfaces/globalfaces.h"
#include "local_app.h"
#include "sqlite/db.h"

using namespace tolvo;
using bench::kPhone;

namespace {

// Writes the bulk rows through a second connection to the store's file, in one transaction, then
// goes through the store's own calls for merges and names. The link rows take the loop counter as
// the person id and no insert reads an id back, so the store must start empty and number its
// persons from 1.
base::Status fillStore(const std::string& phoneDir, int persons) {
  auto opened = globalfaces::DB::Open(phoneDir);
  if (!opened) return base::Fail(opened.error());
  auto& store = **opened;
  auto sql = sqlite::DB::Open(store.paths().DBPath);
  if (!sql) return base::Fail(sql.error());
  auto st = (*sql)->InTx([&](sqlite::Conn& c) -> base::Status {
    const std::string t = "2026-01-01T00:00:00Z";
    for (int i = 1; i <= persons; ++i) {
      auto r = c.Exec(
          "INSERT INTO global_persons (created_at, updated_at, representative_file_id, representative_face_id, "
          "representative_album_id, representative_local_person_id, source) VALUES (?, ?, ?, ?, 'default', ?, 'auto')",
          t, t, fmt::format("IMG_{:05}.jpg", i), i, i);
      if (!r) return base::Fail(r.error());
      // Local sizes cycle through 2 to 6: person 7 gets 2 + 7 % 5 = 4.
      r = c.Exec(
          "INSERT INTO global_person_album_links (global_person_id, album_id, local_person_id, local_person_size, "
          "confidence, link_source, representative_thumb, created_at, updated_at) "
          "VALUES (?, 'default', ?, ?, 0.9, 'auto', ?, ?, ?)",
          i, i, 2 + i % 5, fmt::format("unique/person_{:05}.jpg", i), t, t);
      if (!r) return base::Fail(r.error());
      if (i % 2 == 0) {
        r = c.Exec(
            "INSERT INTO global_person_album_links (global_person_id, album_id, local_person_id, local_person_size, "
            "confidence, link_source, representative_thumb, created_at, updated_at) "
            "VALUES (?, 'trip', ?, 2, 0.8, 'auto', ?, ?, ?)",
            i, i, fmt::format("unique/person_{:05}.jpg", i), t, t);
        if (!r) return base::Fail(r.error());
      }
    }
    return {};
  });
  (void)(*sql)->Close();
  // Checked only after the raw connection is closed, so a failed fill closes it too.
  if (!st) return st;
  for (int k = 0; k < 200; ++k) {
    // The modulo wraps ids into 1 to persons, which must be above zero. For 10,000 persons, k = 3
    // pairs 112 with 123.
    const int64_t a = 1 + k * 37 % persons, b = 1 + (k * 37 + 11) % persons;
    if (auto s = store.AddManualMerge(a, b); !s) return s;
  }
  for (int i = 25; i <= persons; i += 25) {
    if (auto s = store.SetDisplayName(i, fmt::format("Person {}", i)); !s) return s;
  }
  return store.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: persons_route_bench WORKDIR [PERSONS] [REQUESTS]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int persons = argc > 2 ? std::stoi(argv[2]) : 10000;
  const int requests = argc > 3 ? std::stoi(argv[3]) : 100;
  // Empties WORKDIR, so ids start at 1 on each run.
  bench::BenchApp env(work);
  app::seams::Install(std::make_shared<app::faces::GlobalPersons>(*env.app));
  // The same id that Get sends in its device header.
  env.devices.RegisterOrTouch(kPhone, "Bench");
  auto ctx = env.deviceMgr->Get(kPhone);
  if (!ctx || !*ctx) return 1;
  const std::string phoneDir = (*ctx)->Path;
  // Filled before the server starts, so no request meets a half-written store.
  if (auto st = fillStore(phoneDir, persons); !st) {
    std::fprintf(stderr, "store: %s\n", st.error().message().c_str());
    return 1;
  }

  // Declared after env, so an early return destroys it first and joins its thread while the App
  // still exists.
  bench::BenchServer server;
  if (!server.start(env)) return 1;
  const int port = server.port();

  // With the default 10,000 persons this page lies halfway in; a store of 5,000 or fewer has
  // nothing at that offset.
  const std::string target = "/api/faces/global/clusters?limit=100&offset=5000";
  // The count covers headers as well as the body.
  const long bytes = bench::Get(port, target);  // warm
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    // The timed span runs from opening the socket until the server closes it.
    const auto t0 = std::chrono::steady_clock::now();
    if (bench::Get(port, target) <= 0) return 1;
    times.push_back(bench::Ms(std::chrono::steady_clock::now() - t0));
  }
  std::sort(times.begin(), times.end());

  // Joins the serving thread first, so no request is running when the persons seam is cleared and
  // the device manager closed.
  server.stop();
  app::seams::Install(std::shared_ptr<app::seams::GlobalPersons>());
  env.deviceMgr->Close();

  std::printf("store_db: %s\n", globalfaces::Layout(phoneDir).DBPath.c_str());
  std::printf("answer_bytes: %ld\n", bytes);
  // For an even count this is the upper middle value: of 100 times, the 51st smallest.
  std::printf("median_ms: %.3f\n", times.empty() ? 0.0 : times[times.size() / 2]);
  std::printf("worst_ms: %.3f\n", times.empty() ? 0.0 : times.back());
  return 0;
}
