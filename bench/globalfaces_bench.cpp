// Person-store timing on a synthetic phone, driven by scripts/bench-globalfaces.sh, which
// sets the times against numpy's matrix products on the same vectors.
//
//   globalfaces_bench run PHONE_DIR VECTORS_DIR [PERSONS]
//       writes a store of PERSONS persons (512 float32 values, seeded) into PHONE_DIR, then
//       times ResolveAlbum of an album of PERSONS local persons (the first half near a stored
//       person, cosine about 0.85, the second half far from all) and BuildReport on the
//       result; writes album.f32, store.f32 (before the resolve) and persons.f32 (after it)
//       as raw float32 rows into VECTORS_DIR
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "face/facedb.h"
#include "globalfaces/globalfaces.h"
#include "sqlite/db.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 512;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<float> randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  for (float& x : v) x = n(rng);
  tolvo::globalfaces::normalize(v);
  return v;
}

// A unit vector at cosine about c from base.
std::vector<float> near(const std::vector<float>& base, double c, std::mt19937& rng) {
  std::vector<float> noise = randomUnit(rng);
  double d = 0;
  for (size_t i = 0; i < kDim; ++i) d += double(noise[i]) * base[i];
  for (size_t i = 0; i < kDim; ++i) noise[i] = static_cast<float>(noise[i] - d * base[i]);
  tolvo::globalfaces::normalize(noise);
  const double s = std::sqrt(1 - c * c);
  std::vector<float> out(kDim);
  for (size_t i = 0; i < kDim; ++i) out[i] = static_cast<float>(c * base[i] + s * noise[i]);
  tolvo::globalfaces::normalize(out);
  return out;
}

void writeRows(const std::string& path, const std::vector<std::vector<float>>& rows) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : rows) out.write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size() * 4));
}

int run(const std::string& phoneDir, const std::string& vectorsDir, size_t persons) {
  std::mt19937 rng(20261227);
  std::vector<std::vector<float>> store(persons), album(persons);
  for (auto& v : store) v = randomUnit(rng);
  for (size_t i = 0; i < persons; ++i) album[i] = i < persons / 2 ? near(store[i], 0.85, rng) : randomUnit(rng);

  auto opened = tolvo::globalfaces::DB::Open(phoneDir);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error());
    return 1;
  }
  auto& db = **opened;
  {
    auto sql = tolvo::sqlite::DB::Open(db.paths().DBPath);
    if (!sql) return 1;
    auto st = (*sql)->InTx([&](tolvo::sqlite::Conn& c) -> tolvo::base::Status {
      for (const auto& v : store) {
        std::string blob = tolvo::globalfaces::encodeCentroid(v);
        auto r = c.Exec("INSERT INTO global_persons (created_at, updated_at, source, centroid) VALUES "
                        "('2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'auto', ?)",
                        tolvo::sqlite::Blob(std::string_view(blob)));
        if (!r) return tolvo::base::Fail(r.error());
      }
      return {};
    });
    (void)(*sql)->Close();
    if (!st) {
      fmt::print(stderr, "store: {}\n", st.error());
      return 1;
    }
  }
  std::vector<tolvo::face::LocalPersonSummary> lps(persons);
  for (size_t i = 0; i < persons; ++i) {
    lps[i].LocalPersonID = static_cast<int64_t>(i + 1);
    lps[i].RepresentativeFaceID = static_cast<int64_t>(i + 1);
    lps[i].RepresentativeThumb = fmt::format("unique/person_{:04d}.jpg", i + 1);
    lps[i].RepresentativeFilename = fmt::format("IMG_{}.jpg", i + 1);
    lps[i].Size = 3;
    lps[i].Centroid = album[i];
  }
  auto t0 = Clock::now();
  auto res = db.ResolveAlbum("bench", lps);
  auto t1 = Clock::now();
  if (res.error) {
    fmt::print(stderr, "resolve: {}\n", *res.error);
    return 1;
  }
  auto rep = db.BuildReport();
  auto t2 = Clock::now();
  if (!rep) {
    fmt::print(stderr, "report: {}\n", rep.error());
    return 1;
  }
  auto after = db.listPersons(true);
  if (!after) return 1;
  std::vector<std::vector<float>> centroids;
  for (const auto& p : *after) centroids.push_back(p.Centroid);
  writeRows(vectorsDir + "/album.f32", album);
  writeRows(vectorsDir + "/store.f32", store);
  writeRows(vectorsDir + "/persons.f32", centroids);
  fmt::print("linked={}\ncreated={}\npersons_after={}\n", res.Linked, res.Created, centroids.size());
  fmt::print("resolve_seconds={:.3f}\nreport_seconds={:.3f}\n", seconds(t0, t1), seconds(t1, t2));
  (void)db.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "run") {
    size_t persons = argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 10000;
    return run(argv[2], argv[3], persons);
  }
  std::fprintf(stderr, "usage: globalfaces_bench run PHONE_DIR VECTORS_DIR [PERSONS]\n");
  return 2;
}
