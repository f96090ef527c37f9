// Face re-cluster timing on one synthetic album: 5,000 random unit identities with 20 noisy
// members each (member-to-identity cosine about 0.7, random qualities), 512 values per face,
// in a real face database. Driven by scripts/bench-face-cluster.sh, which sets the pass
// against the floor below and against numpy.
//
//   face_cluster_bench generate ALBUM_DIR [IDENTITIES] [MEMBERS]
//       writes the faces into the album's face database (the Buffalo_L model id)
//   face_cluster_bench run ALBUM_DIR VECTORS_FILE
//       times ReclusterAllWithProgress with the Buffalo_L gate (cosine, 0.36, 0.35), read to
//       commit and its in-memory part (from its first report to the report that starts the
//       writing); then the floor on the same vectors in the same order (strongest first);
//       writes those vectors as raw float32 rows to VECTORS_FILE for numpy
//   face_cluster_bench report ALBUM_DIR
//       re-clusters, then times BuildClusterReport and the report's page (crops not on disk);
//       prints a digest of the report's record and text
//
// The floor is a plain loop without token index or database: each face is scored against
// at most 512 running centroids (the most recent clusters, the pass's cap) with the same
// double-accumulated cosine and the same centroid update as the pass, once one candidate at
// a time and once eight candidates side by side as the pass scores them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "face/clusterreport.h"
#include "face/facedb.h"
#include "face/facedb_schema.h"
#include "face/paths.h"
#include "sqlite/db.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kModel = "insightface-buffalo-l-v1";
constexpr size_t kDim = 512;
constexpr size_t kCap = 512;
constexpr double kPair = 0.36;
constexpr double kCentroid = 0.35;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double norm2(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

void normalize(std::vector<float>& v) {
  const double n2 = norm2(v);
  if (n2 <= 1e-20) return;
  const double inv = 1 / std::sqrt(n2);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) * inv);
}

std::string blobOf(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());  // x86-64 is little-endian, as the stored form
  return out;
}

int generate(const std::string& album, int identities, int members) {
  std::mt19937_64 rng(20261227);
  std::normal_distribution<float> gauss(0, 1);
  std::uniform_real_distribution<double> quality(0, 64);
  // Noise of norm sqrt(512) x sigma against a unit identity: cosine 1 / sqrt(1 + 512 sigma²) = 0.7.
  const float sigma = static_cast<float>(std::sqrt((1 / 0.49 - 1) / kDim));
  const std::string path = tolvo::face::DBPath(album, kModel);
  std::remove(path.c_str());
  auto db = tolvo::sqlite::DB::Open(path);
  if (!db) {
    fmt::print(stderr, "open {}: {}\n", path, db.error().message());
    return 1;
  }
  auto st = (*db)->InTx([&](tolvo::sqlite::Conn& c) -> tolvo::base::Status {
    if (auto s = tolvo::face::CreateSchema(c); !s) return s;
    auto ins = c.Prepare(
        "INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding, bbox, face_index, "
        "quality_score) VALUES (?, ?, ?, '{}', 0, ?)");
    if (!ins) return tolvo::base::Fail(ins.error());
    std::vector<std::vector<float>> ids(identities, std::vector<float>(kDim));
    for (auto& id : ids) {
      for (float& x : id) x = gauss(rng);
      normalize(id);
    }
    // Members arrive shuffled, as photos of many people do.
    std::vector<int> order;
    for (int i = 0; i < identities; ++i) {
      for (int m = 0; m < members; ++m) order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<float> v(kDim);
    for (size_t n = 0; n < order.size(); ++n) {
      const auto& id = ids[order[n]];
      for (size_t d = 0; d < kDim; ++d) v[d] = id[d] + sigma * gauss(rng);
      const std::string blob = blobOf(v);
      const std::string src = fmt::format("IMG_{:06d}.jpg", n);
      const std::string crop = fmt::format("all/IMG_{:06d}_face_0.jpg", n);
      if (auto b = ins->Bind(src, crop, tolvo::sqlite::Blob(blob), quality(rng)); !b) return b;
      if (auto s = ins->Step(); !s) return tolvo::base::Fail(s.error());
      ins->Reset();
    }
    return {};
  });
  (void)(*db)->Close();
  if (!st) {
    fmt::print(stderr, "generate: {}\n", st.error().message());
    return 1;
  }
  fmt::print("faces={}\n", identities * members);
  return 0;
}

struct Face {
  std::vector<float> emb;
  double quality = 0;
  double norm2 = 0;
};

std::vector<Face> readFaces(const std::string& album) {
  std::vector<Face> out;
  auto db = tolvo::sqlite::DB::Open(tolvo::face::DBPath(album, kModel));
  if (!db) return out;
  (void)(*db)->Query("SELECT embedding, quality_score FROM face_embeddings ORDER BY id",
                     [&](const tolvo::sqlite::Row& r) {
                       auto b = r.BytesView(0);
                       Face f;
                       f.emb.resize(b.size() / 4);
                       std::memcpy(f.emb.data(), b.data(), f.emb.size() * 4);
                       f.quality = r.Double(1);
                       f.norm2 = norm2(f.emb);
                       out.push_back(std::move(f));
                     });
  (void)(*db)->Close();
  std::stable_sort(out.begin(), out.end(), [](const Face& a, const Face& b) { return a.quality > b.quality; });
  return out;
}

struct Cluster {
  std::vector<float> centroid;
  double norm2 = 0;
  int64_t n = 0;
};

bool passes(double s) { return s >= kPair && s >= kCentroid; }

void join(Cluster& c, const Face& f) {
  const auto fn = static_cast<float>(c.n);
  const auto fn1 = static_cast<float>(c.n + 1);
  for (size_t i = 0; i < c.centroid.size(); ++i) c.centroid[i] = (fn * c.centroid[i] + f.emb[i]) / fn1;
  normalize(c.centroid);
  c.norm2 = norm2(c.centroid);
  ++c.n;
}

void found(std::vector<Cluster>& cs, const Face& f) { cs.push_back({f.emb, f.norm2, 1}); }

// One candidate at a time; the cosine sums dot and both norms in one loop, in double.
size_t floorPlain(const std::vector<Face>& faces) {
  std::vector<Cluster> cs;
  for (const Face& f : faces) {
    const size_t first = cs.size() > kCap ? cs.size() - kCap : 0;
    int64_t winner = -1;
    double best = 0;
    for (size_t k = first; k < cs.size(); ++k) {
      double dot = 0, na = 0, nb = 0;
      const float* c = cs[k].centroid.data();
      for (size_t i = 0; i < kDim; ++i) {
        const double x = f.emb[i];
        const double y = c[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
      }
      const double s = (na <= 0 || nb <= 0) ? -1 : dot / (std::sqrt(na) * std::sqrt(nb));
      if (passes(s) && (winner < 0 || s > best)) {
        winner = static_cast<int64_t>(k);
        best = s;
      }
    }
    if (winner < 0) {
      found(cs, f);
    } else {
      join(cs[winner], f);
    }
  }
  return cs.size();
}

// Eight candidates side by side, each sum still in dimension order, the norms computed once.
size_t floorBatched(const std::vector<Face>& faces) {
  std::vector<Cluster> cs;
  constexpr size_t kLanes = 8;
  for (const Face& f : faces) {
    const size_t first = cs.size() > kCap ? cs.size() - kCap : 0;
    int64_t winner = -1;
    double best = 0;
    auto consider = [&](size_t k, double dot) {
      const double s = (f.norm2 <= 0 || cs[k].norm2 <= 0) ? -1 : dot / (std::sqrt(f.norm2) * std::sqrt(cs[k].norm2));
      if (passes(s) && (winner < 0 || s > best)) {
        winner = static_cast<int64_t>(k);
        best = s;
      }
    };
    size_t k = first;
    for (; k + kLanes <= cs.size(); k += kLanes) {
      double s[kLanes] = {};
      const float* c[kLanes];
      for (size_t j = 0; j < kLanes; ++j) c[j] = cs[k + j].centroid.data();
      for (size_t i = 0; i < kDim; ++i) {
        const double x = f.emb[i];
        for (size_t j = 0; j < kLanes; ++j) s[j] += x * static_cast<double>(c[j][i]);
      }
      for (size_t j = 0; j < kLanes; ++j) consider(k + j, s[j]);
    }
    for (; k < cs.size(); ++k) {
      double dot = 0;
      for (size_t i = 0; i < kDim; ++i) dot += static_cast<double>(f.emb[i]) * static_cast<double>(cs[k].centroid[i]);
      consider(k, dot);
    }
    if (winner < 0) {
      found(cs, f);
    } else {
      join(cs[winner], f);
    }
  }
  return cs.size();
}

int run(const std::string& album, const std::string& vectorsFile) {
  auto db = tolvo::face::NewFaceDB(album, kModel, "cosine", kPair, kCentroid);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().message());
    return 1;
  }
  Clock::time_point firstReport{}, writingReport{};
  int64_t clusters = 0;
  const auto start = Clock::now();
  auto st = (*db)->ReclusterAllWithProgress(
      [&](const tolvo::face::ReclusterProgress& p) {
        if (firstReport == Clock::time_point{}) firstReport = Clock::now();
        if (p.writing && writingReport == Clock::time_point{}) {
          writingReport = Clock::now();
          clusters = p.total;
        }
      },
      nullptr);
  const auto end = Clock::now();
  (void)(*db)->Close();
  if (!st) {
    fmt::print(stderr, "recluster: {}\n", st.error().message());
    return 1;
  }
  fmt::print("pass_seconds={:.3f}\n", seconds(start, end));
  fmt::print("pass_read_seconds={:.3f}\n", seconds(start, firstReport));
  fmt::print("pass_memory_seconds={:.3f}\n", seconds(firstReport, writingReport));
  fmt::print("pass_write_seconds={:.3f}\n", seconds(writingReport, end));
  fmt::print("pass_clusters={}\n", clusters);

  const std::vector<Face> faces = readFaces(album);
  auto t0 = Clock::now();
  const size_t plainClusters = floorPlain(faces);
  auto t1 = Clock::now();
  const size_t batchedClusters = floorBatched(faces);
  auto t2 = Clock::now();
  fmt::print("floor_plain_seconds={:.3f}\n", seconds(t0, t1));
  fmt::print("floor_plain_clusters={}\n", plainClusters);
  fmt::print("floor_batched_seconds={:.3f}\n", seconds(t1, t2));
  fmt::print("floor_batched_clusters={}\n", batchedClusters);

  std::ofstream out(vectorsFile, std::ios::binary | std::ios::trunc);
  for (const Face& f : faces) out.write(reinterpret_cast<const char*>(f.emb.data()), f.emb.size() * 4);
  fmt::print("faces={}\n", faces.size());
  return out.good() ? 0 : 1;
}

// The cluster report of the re-clustered album: its build alone, then its page.
int report(const std::string& album) {
  auto db = tolvo::face::NewFaceDB(album, kModel, "cosine", kPair, kCentroid);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().message());
    return 1;
  }
  if (auto st = (*db)->ReclusterAll(); !st) {
    fmt::print(stderr, "recluster: {}\n", st.error().message());
    return 1;
  }
  const auto t0 = Clock::now();
  auto r = (*db)->BuildClusterReport();
  const auto t1 = Clock::now();
  if (!r) {
    fmt::print(stderr, "report: {}\n", r.error().message());
    return 1;
  }
  const std::string page = tolvo::face::renderClusterReportHTML(*r, (*db)->FacesDir());
  const auto t2 = Clock::now();
  (void)(*db)->Close();
  size_t merges = 0;
  for (const auto& row : r->Rows) merges += row.PossibleMissedMerges.size();
  // A digest of the report's record and text, to compare the report of two builds.
  uint64_t digest = 14695981039346656037ull;
  for (unsigned char ch : tolvo::face::ToJSON(*r).dump() + r->formatText()) digest = (digest ^ ch) * 1099511628211ull;
  fmt::print("report_faces={}\nreport_rows={}\nreport_missed_merges={}\nreport_digest={:016x}\n", r->FaceCount,
             r->Rows.size(), merges, digest);
  fmt::print("report_build_seconds={:.3f}\nreport_page_seconds={:.3f}\n", seconds(t0, t1), seconds(t1, t2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc >= 3) {
    return generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 5000, argc > 4 ? std::atoi(argv[4]) : 20);
  }
  if (cmd == "run" && argc >= 4) return run(argv[2], argv[3]);
  if (cmd == "report" && argc >= 3) return report(argv[2]);
  fmt::print(stderr,
             "usage: face_cluster_bench generate ALBUM_DIR [IDENTITIES] [MEMBERS] | run ALBUM_DIR VECTORS_FILE | report "
             "ALBUM_DIR\n");
  return 2;
}
