/*
 * Keeps the faces of one album in a SQLite database and their crop pictures in a folder beside it.
 * Opening chooses the database file, then migrate brings its tables up to date before a handle is
 * given out. Inserted faces get a quality score from their box, and the listings use that score to
 * pick each cluster's best face and to leave out clusters without a presentable one. The person
 * listings name copies that SyncUniqueThumbnails makes, so it has to run after the clusters
 * change. Readers hold mu_ shared and writers hold it exclusively, while methods ending in Locked
 * take no lock themselves.
 */
#include "face/facedb.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "face/facedb_schema.h"
#include "face/internal.h"
#include "face/paths.h"
#include "face/stats.h"

namespace tolvo::face {

base::Result<std::unique_ptr<FaceDB>> openLegacyFaceDB(const std::string& albumDir, const std::string& clusterMetric,
                                                       double pairThreshold, double centroidThreshold);

namespace {

// How long a face database waits for another handle's lock before it gives up. A phone
// listing persons while a re-cluster commits must wait for the commit, not fail it.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kLegacyDBName = "faces.db";
constexpr const char* kLegacyFacesDirName = ".faces";

int64_t nowUnix() { return base::UnixSeconds(std::chrono::system_clock::now()); }

// The best presentable face of every visible cluster, with the cluster's member count: the
// presentable member of the highest quality, the lowest id on a tie.
constexpr const char* kBestFacesCTE =
    "WITH ranked AS (SELECT id, cluster_id, source_filename, face_thumb_filename, "
    "ROW_NUMBER() OVER (PARTITION BY cluster_id ORDER BY COALESCE(quality_score, 0) DESC, id ASC) AS rn "
    "FROM face_embeddings WHERE cluster_id IS NOT NULL AND COALESCE(quality_score, 0) >= ?) "
    "SELECT c.id, r.id, r.source_filename, r.face_thumb_filename, COALESCE(c.appearance_count, 0), "
    "(SELECT COUNT(*) FROM face_embeddings m WHERE m.cluster_id = c.id) AS n "
    "FROM face_clusters c JOIN ranked r ON r.cluster_id = c.id AND r.rn = 1 ";

// One row of kBestFacesCTE. members counts every face of the cluster, including those below the
// quality limit, while appearanceCount is the number stored with the cluster, 0 when it is NULL.
struct BestFace {
  int64_t clusterID = 0;
  int64_t faceID = 0;
  std::string source;
  std::string thumb;
  int64_t appearanceCount = 0;
  int64_t members = 0;
};

base::Status scanBestFace(const sqlite::Row& r, BestFace& out) {
  std::optional<std::string> source;
  std::optional<std::string> thumb;
  // The order of the arguments must match the SELECT list of kBestFacesCTE. Source and thumb may
  // be NULL in the table, so they are read as optionals and become empty strings.
  auto st = r.Scan(out.clusterID, out.faceID, source, thumb, out.appearanceCount, out.members);
  out.source = source.value_or("");
  out.thumb = thumb.value_or("");
  return st;
}

// The distinct non-empty source names of every clustered face, per cluster, ascending.
base::Result<std::map<int64_t, std::vector<std::string>>> sourcesByCluster(sqlite::Conn& c) {
  // The query's ORDER BY is what sorts each list; the map only groups the rows by cluster.
  std::map<int64_t, std::vector<std::string>> out;
  auto st = c.Query(
      "SELECT DISTINCT cluster_id, source_filename FROM face_embeddings "
      "WHERE cluster_id IS NOT NULL AND source_filename IS NOT NULL AND source_filename <> '' "
      "ORDER BY cluster_id, source_filename",
      [&](const sqlite::Row& r) { out[r.Int64(0)].push_back(r.Text(1)); });
  if (!st) return base::Fail(st.error());
  return out;
}

// A JSON integer that fits an int64, as the box's pixel fields are stored.
bool boxInt(const base::OrderedJson& v, int64_t& out) {
  // A null counts as present but unset: out keeps the value the caller gave it.
  if (v.is_null()) return true;
  // is_number_integer also holds for unsigned numbers, so those are left to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // A larger number would turn negative in the cast, so it is refused.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

// The column positions follow kFaceColumns, so a change to that list has to be made here too. A
// face in no cluster has NULL in column 6 and keeps ClusterID unset, which is different from a
// cluster with id 0.
FaceRecord readFace(const sqlite::Row& r) {
  FaceRecord f;
  f.ID = r.Int64(0);
  f.SourceFilename = r.Text(1);
  f.FaceThumbFilename = r.Text(2);
  f.Embedding = decodeEmbedding(r.BytesView(3));
  f.Bbox = r.Text(4);
  f.FaceIndex = r.Int(5);
  if (!r.IsNull(6)) f.ClusterID = r.Int64(6);
  f.QualityScore = r.Double(7);
  return f;
}

// ---- stored forms ----

std::string encodeEmbedding(std::span<const float> v) {
  // Each float takes four bytes, lowest byte first whatever the machine's own byte order, so a
  // database file can move between machines. 1.0f has the bits 0x3F800000 and is stored as 00 00
  // 80 3F.
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

std::vector<float> decodeEmbedding(std::string_view blob) {
  // The division drops an incomplete value at the end: a blob of 10 bytes gives two floats.
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // The cast to unsigned char comes first because a plain char may be signed: byte 0x80 would
    // widen to 0xFFFFFF80 and overwrite the higher bytes.
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// Quality is the box's mean side length, sqrt(w * h), times a factor for closeness to the image
// centre, times the squared detector score. A 100 x 100 box in the middle of a 400 x 300 image
// with score 0.9 gets 1 * 100 * 0.81 = 81. In the top left corner its centre is about 180 pixels
// off, out of a half diagonal of 250, so the factor is about 0.64 and the quality about 52.
double qualityFromBbox(std::string_view bboxJSON) {
  auto doc = base::ParseJSON(bboxJSON);
  if (!doc) return 0;
  if (doc->is_null()) return 0;  // an empty box
  if (!doc->is_object()) return 0;
  int64_t x = 0, y = 0, w = 0, h = 0, imgW = 0, imgH = 0;
  double det = 0;
  const std::pair<const char*, int64_t*> ints[] = {{"X", &x}, {"Y", &y}, {"W", &w}, {"H", &h}, {"ImgW", &imgW}, {"ImgH", &imgH}};
  for (const auto& [key, dst] : ints) {
    auto it = doc->find(key);
    // A missing key leaves the value at 0, but a value of the wrong kind, such as a fraction or a
    // string, makes the whole box worth 0.
    if (it != doc->end() && !boxInt(*it, *dst)) return 0;
  }
  if (auto it = doc->find("detScore"); it != doc->end() && !it->is_null()) {
    if (!it->is_number()) return 0;
    det = it->get<double>();
  }
  if (w <= 0 || h <= 0) return 0;
  double centre = 1;
  // Without a known image size the position is not judged and the factor stays 1. The check also
  // keeps half above zero for the division.
  if (imgW >= 1 && imgH >= 1) {
    const double fw = static_cast<double>(imgW);
    const double fh = static_cast<double>(imgH);
    const double half = 0.5 * std::sqrt(fw * fw + fh * fh);
    const double dx = (static_cast<double>(x) + static_cast<double>(w) / 2) - fw / 2;
    const double dy = (static_cast<double>(y) + static_cast<double>(h) / 2) - fh / 2;
    const double d = std::sqrt(dx * dx + dy * dy);
    // The factor runs from 1 at the centre down to 0.5 at a corner; min keeps it there for boxes
    // whose centre lies outside the image.
    centre = 1 - 0.5 * std::min(1.0, d / half);
  }
  double s = det;
  // A missing or non-positive score counts as 0.5, which after squaring leaves a quarter of the
  // quality.
  if (s <= 0) s = 0.5;
  if (s > 1) s = 1;
  return centre * std::sqrt(static_cast<double>(w) * static_cast<double>(h)) * s * s;
}

base::Status copyFile(const std::string& source, const std::string& target) {
  // The source is opened before the target is created or cut to zero length, so a missing source
  // leaves the target untouched.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::PathError("open", source, errno));
  if (auto st = base::MkdirAll(base::DirName(target), base::kDirMode); !st) return st;
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kFileMode));
  if (!out.valid()) return base::Fail(base::PathError("open", target, errno));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", source, errno));
    }
    if (n == 0) return {};
    if (auto st = base::WriteAll(out.get(), target, std::string_view(buf, static_cast<size_t>(n))); !st) return st;
  }
}

// ---- opening ----

FaceDB::FaceDB(Key, std::shared_ptr<sqlite::DB> sql, std::string albumDir, std::string modelID,
               std::string clusterMetric, double clusterThreshold, double clusterCentroidThreshold,
               bool legacyFacesDir)
    : sql_(std::move(sql)),
      albumDir_(std::move(albumDir)),
      modelID_(std::move(modelID)),
      clusterMetric_(std::move(clusterMetric)),
      clusterThreshold_(clusterThreshold),
      clusterCentroidThreshold_(clusterCentroidThreshold),
      legacyFacesDir_(legacyFacesDir) {}

// When migrate fails, openAt closes the handle itself and this runs afterwards, so closing the
// database twice has to be harmless. The result is dropped because a destructor cannot return it;
// call Close to see the error.
FaceDB::~FaceDB() { (void)sql_->Close(); }

base::Status FaceDB::Close() { return sql_->Close(); }

base::Result<std::unique_ptr<FaceDB>> FaceDB::openAt(const std::string& path, const std::string& albumDir,
                                                     const std::string& modelID, const std::string& clusterMetric,
                                                     double pairThreshold, double centroidThreshold, bool legacy) {
  auto sql = sqlite::DB::Open(path, sqlite::Options{.busyTimeoutMs = kBusyTimeoutMs});
  if (!sql) return base::Fail(sql.error());
  // An empty metric becomes "l2" and a pair threshold of 0 or less becomes 0.8. The centroid
  // threshold is passed on as given, with no default.
  auto fdb = std::make_unique<FaceDB>(Key{}, std::move(*sql), albumDir, modelID,
                                      clusterMetric.empty() ? "l2" : clusterMetric,
                                      pairThreshold <= 0 ? 0.8 : pairThreshold, centroidThreshold, legacy);
  // No handle leaves this function unless its tables and indexes are in place.
  if (auto st = fdb->migrate(); !st) {
    (void)fdb->Close();
    return base::Fail(st.error());
  }
  return fdb;
}

base::Result<std::unique_ptr<FaceDB>> NewFaceDB(const std::string& albumDir, const std::string& modelID,
                                                const std::string& clusterMetric, double pairThreshold,
                                                double centroidThreshold) {
  return FaceDB::openAt(DBPath(albumDir, modelID), albumDir, modelID, clusterMetric, pairThreshold,
                        centroidThreshold, false);
}

base::Result<std::unique_ptr<FaceDB>> openLegacyFaceDB(const std::string& albumDir, const std::string& clusterMetric,
                                                       double pairThreshold, double centroidThreshold) {
  // The last argument also makes facesDirOnDisk use the legacy crop folder, so the old database
  // and its crops are used together.
  return FaceDB::openAt(base::JoinPath(albumDir, kLegacyDBName), albumDir, kLegacyModelID, clusterMetric,
                        pairThreshold, centroidThreshold, true);
}

// The album's old database is used only for the legacy model id, and only as long as no file
// exists at that model's regular path. Once there is one, it wins even if the old file is still
// present. In all other cases NewFaceDB is called.
base::Result<std::unique_ptr<FaceDB>> OpenFaceDB(const std::string& albumDir, const std::string& modelID,
                                                 const std::string& clusterMetric, double pairThreshold,
                                                 double centroidThreshold) {
  if (modelID == kLegacyModelID && !base::FileExists(DBPath(albumDir, modelID)) &&
      base::FileExists(base::JoinPath(albumDir, kLegacyDBName))) {
    return openLegacyFaceDB(albumDir, clusterMetric, pairThreshold, centroidThreshold);
  }
  return NewFaceDB(albumDir, modelID, clusterMetric, pairThreshold, centroidThreshold);
}

base::Result<bool> FaceDB::hasColumn(sqlite::Conn& c, const std::string& table, const std::string& column) {
  auto cols = c.TableColumns(table);
  if (!cols) return base::Fail(cols.error());
  return std::find(cols->begin(), cols->end(), column) != cols->end();
}

// The order matters: tables first, then added columns, then indexes, so that an index may name an
// added column, and last the back-fill, which reads two of the tables. Failures of the table and
// index statements stop the opening; failures in the back-fill do not.
base::Status FaceDB::migrate() {
  return sql_->With([&](sqlite::Conn& c) -> base::Status {
    if (auto r = c.Exec(kTablesDDL); !r) return base::Fail(r.error());
    // Older files lack these columns; a failed addition leaves the file as it is.
    struct Column {
      const char* table;
      const char* name;
      const char* decl;
    };
    const Column columns[] = {
        {"face_embeddings", "cluster_id", "INTEGER"},
        {"face_embeddings", "quality_score", "REAL DEFAULT 0"},
        {"face_clusters", "appearance_count", "INTEGER DEFAULT 1"},
    };
    for (const Column& col : columns) {
      auto has = hasColumn(c, col.table, col.name);
      // If the columns cannot be listed, the addition is tried anyway; on a column that already
      // exists it fails without changing the table.
      if (has && *has) continue;
      (void)c.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", col.table, col.name, col.decl));
    }
    if (auto r = c.Exec(kIndexesDDL); !r) return base::Fail(r.error());
    // Back-fill the marks of sources whose faces predate the marks. Only a file that lacks
    // some mark is written, so opening for a listing stays a read.
    std::set<std::string> missing;
    auto st = c.Query(
        "SELECT DISTINCT f.source_filename FROM face_embeddings f WHERE f.source_filename IS NOT NULL AND "
        "NOT EXISTS (SELECT 1 FROM face_indexed_sources s WHERE s.source_filename = f.source_filename)",
        [&](const sqlite::Row& r) {
          // Names are trimmed as in HasIndexedSourceFilename, which would not find an untrimmed
          // mark. The set merges names that are equal after trimming.
          std::string name = base::TrimSpace(r.Text(0));
          if (!name.empty()) missing.insert(std::move(name));
        });
    if (!st || missing.empty()) return {};
    // An immediate transaction asks for the write lock at once. If another handle keeps it beyond
    // the busy timeout, the album still opens, and the marks are tried again at the next opening.
    auto tx = c.Begin(sqlite::TxMode::kImmediate);
    if (!tx) return {};
    const int64_t now = nowUnix();
    // DO NOTHING leaves alone a mark that another handle added since the query above.
    for (const std::string& name : missing) {
      (void)c.Exec("INSERT INTO face_indexed_sources (source_filename, updated_at) VALUES (?, ?) "
                   "ON CONFLICT(source_filename) DO NOTHING",
                   name, now);
    }
    (void)tx->Commit();
    return {};
  });
}

std::string FaceDB::facesDirOnDisk() const {
  // Each method that reads, copies or deletes crops gets its folder here, so an album opened from
  // the old database stays with its old folder.
  if (legacyFacesDir_) return base::JoinPath(albumDir_, kLegacyFacesDirName);
  return FacesDirPath(albumDir_, modelID_);
}

std::string FaceDB::FacesDir() const { return facesDirOnDisk(); }

// ---- indexed sources ----

base::Result<bool> FaceDB::HasIndexedSourceFilename(const std::string& name) {
  const std::string n = base::TrimSpace(name);
  if (n.empty()) return false;
  std::shared_lock lock(mu_);
  auto v = sql_->QueryValue<int64_t>("SELECT 1 FROM face_indexed_sources WHERE source_filename = ?", n);
  if (!v) {
    // No row is the normal answer for a source that has not been indexed, so it is not passed on
    // as an error.
    if (v.error().Is(sqlite::kErrNoRows)) return false;
    return base::Fail(v.error());
  }
  return true;
}

base::Result<std::string> FaceDB::SourceOfThumb(const std::string& faceThumbFilename) {
  std::shared_lock lock(mu_);
  auto v = sql_->QueryValue<std::string>("SELECT source_filename FROM face_embeddings WHERE face_thumb_filename = ?",
                                         faceThumbFilename);
  if (!v) {
    // An unknown crop gives an empty name, not an error. The name is compared exactly as it was
    // stored, without trimming.
    if (v.error().Is(sqlite::kErrNoRows)) return std::string();
    return base::Fail(v.error());
  }
  return *v;
}

base::Status FaceDB::MarkSourceIndexed(const std::string& name) {
  const std::string n = base::TrimSpace(name);
  // A blank name is accepted and ignored, so success does not prove that a mark was written.
  if (n.empty()) return {};
  std::unique_lock lock(mu_);
  // The marks have their own table, so a source without any face can be marked too. Marking a
  // source again only renews its time.
  auto r = sql_->Exec(
      "INSERT INTO face_indexed_sources (source_filename, updated_at) VALUES (?, ?) "
      "ON CONFLICT(source_filename) DO UPDATE SET updated_at = excluded.updated_at",
      n, nowUnix());
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- faces ----

base::Result<int64_t> FaceDB::Insert(const std::string& sourceFilename, const std::string& faceThumbFilename,
                                     const std::vector<float>& embedding, int faceIndex,
                                     const std::string& bboxJSON) {
  // An embedding with almost no length is not stored. The call still succeeds and returns 0, so
  // callers must not take 0 for the id of a row.
  if (squaredNorm(embedding) < kMinEmbeddingNorm2) return 0;
  const double quality = qualityFromBbox(bboxJSON);
  const std::string blob = encodeEmbedding(embedding);
  std::unique_lock lock(mu_);
  // The row names no cluster, and the source gets no mark here; MarkSourceIndexed is a separate
  // call.
  auto r = sql_->Exec(
      "INSERT INTO face_embeddings (source_filename, face_thumb_filename, embedding, bbox, face_index, "
      "quality_score) VALUES (?, ?, ?, ?, ?, ?)",
      sourceFilename, faceThumbFilename, sqlite::Blob(blob), bboxJSON, faceIndex, quality);
  if (!r) return base::Fail(r.error());
  return r->lastInsertRowid;
}

// Removes the faces and marks of the named sources in one transaction, then deletes their crop
// files. The cluster rows and the unique copies are left alone; a cluster that loses its last
// presentable face drops out of the listings because kBestFacesCTE joins clusters to such faces. A
// name given twice does no harm, as the second round finds no rows.
base::Result<int64_t> FaceDB::DeleteSourceFilenames(const std::vector<std::string>& names) {
  std::vector<std::string> crops;
  int64_t deleted = 0;
  {
    std::unique_lock lock(mu_);
    auto st = sql_->With([&](sqlite::Conn& c) -> base::Status {
      // The write lock is taken before the crop names are read, so no other handle can add or
      // change rows between that read and the delete.
      auto tx = c.Begin(sqlite::TxMode::kImmediate);
      if (!tx) return base::Fail(tx.error());
      auto thumbs = c.Prepare("SELECT face_thumb_filename FROM face_embeddings WHERE source_filename = ?");
      if (!thumbs) return base::Fail(thumbs.error());
      auto delFaces = c.Prepare("DELETE FROM face_embeddings WHERE source_filename = ?");
      if (!delFaces) return base::Fail(delFaces.error());
      auto delMark = c.Prepare("DELETE FROM face_indexed_sources WHERE source_filename = ?");
      if (!delMark) return base::Fail(delMark.error());
      for (const std::string& raw : names) {
        const std::string name = base::TrimSpace(raw);
        if (name.empty()) continue;
        // The crop names must be collected before the rows are deleted, since nothing else records
        // which files belong to the source.
        if (auto b = thumbs->Bind(name); !b) return b;
        for (;;) {
          auto more = thumbs->Step();
          if (!more) return base::Fail(more.error());
          if (!*more) break;
          if (!thumbs->IsNull(0)) {
            std::string crop = thumbs->Text(0);
            if (!crop.empty()) crops.push_back(std::move(crop));
          }
        }
        // A statement has to be reset before the next name can be bound to it.
        thumbs->Reset();
        for (sqlite::Stmt* del : {&*delFaces, &*delMark}) {
          if (auto b = del->Bind(name); !b) return b;
          auto done = del->Step();
          if (!done) return base::Fail(done.error());
          // Changes reports on the latest finished statement, so it is read before the mark is
          // deleted. Marks are not counted.
          if (del == &*delFaces) deleted += c.Changes();
          del->Reset();
        }
      }
      return tx->Commit();
    });
    // The rows of a failed call were rolled back: no count stands, and no crop may go.
    if (!st) return base::Fail(st.error());
  }
  // Files go only after the commit and outside the lock: a crop without a row is just a leftover,
  // while a row without its crop would be a broken entry.
  const std::string dir = facesDirOnDisk();
  for (const std::string& crop : crops) {
    const std::string path = ResolveThumbPath(dir, crop);
    // A crop that is already gone does not matter, so the result is ignored.
    if (!path.empty()) (void)::unlink(path.c_str());
  }
  return deleted;
}

// ---- listings ----

base::Result<std::vector<FaceCluster>> FaceDB::ListClustersForAPI() {
  std::shared_lock lock(mu_);
  return sql_->With([&](sqlite::Conn& c) -> base::Result<std::vector<FaceCluster>> {
    std::vector<FaceCluster> out;
    // Clusters with the most faces come first, equal ones by id. The one parameter is the lowest
    // quality a representative may have.
    auto st = c.Query(std::string(kBestFacesCTE) + "ORDER BY n DESC, c.id ASC", kMinPresentableQuality,
                      [&](const sqlite::Row& r) -> base::Status {
                        BestFace b;
                        if (auto s = scanBestFace(r, b); !s) return s;
                        // The thumbnail is the path of the cluster's unique copy, not the stored
                        // crop name. Count includes faces too poor to represent the cluster.
                        out.push_back({.ClusterID = b.clusterID,
                                       .BestFaceThumbFilename = UniquePersonThumbRel(b.clusterID),
                                       .OriginalMediaId = b.source,
                                       .Count = static_cast<int>(b.members),
                                       .SourceFilenames = {}});
                        return {};
                      });
    if (!st) return base::Fail(st.error());
    auto sources = sourcesByCluster(c);
    if (!sources) return base::Fail(sources.error());
    for (FaceCluster& fc : out) {
      // Moving the list out is fine because each cluster appears once in out: the query takes only
      // the face ranked first.
      if (auto it = sources->find(fc.ClusterID); it != sources->end()) fc.SourceFilenames = std::move(it->second);
    }
    return out;
  });
}

base::Result<std::vector<FaceCluster>> FaceDB::ListAllFacesForAPI() {
  std::shared_lock lock(mu_);
  std::vector<FaceCluster> out;
  auto st = sql_->Query("SELECT id, face_thumb_filename, source_filename FROM face_embeddings ORDER BY id",
                        [&](const sqlite::Row& r) {
                          int64_t id = 0;
                          std::string thumb;
                          std::string source;
                          // A row that cannot be scanned is left out and the listing goes on.
                          if (!r.Scan(id, thumb, source)) return;
                          // The cluster type is reused for single faces here: ClusterID holds the
                          // id of the face row, and the thumbnail is the face's own crop.
                          out.push_back({.ClusterID = id,
                                         .BestFaceThumbFilename = NormalizeThumbRel(thumb),
                                         .OriginalMediaId = std::move(source),
                                         .Count = 1,
                                         .SourceFilenames = {}});
                        });
  if (!st) return base::Fail(st.error());
  return out;
}

// Returns persons and error side by side, because some failures still leave a usable list. A row
// that cannot be scanned, or a failed query for members or sources, clears the list. If stepping
// through the best faces breaks off, the persons read so far are completed and returned together
// with the error.
LocalPersons FaceDB::ListLocalPersonsForGlobal() {
  std::shared_lock lock(mu_);
  LocalPersons out;
  auto fail = [&](const base::Error& e) {
    out.persons.clear();
    out.error = e;
  };
  auto leased = sql_->With([&](sqlite::Conn& c) -> base::Status {
    std::vector<BestFace> best;
    // Tells a row that could not be scanned from a failure of the query itself, as both arrive in
    // st.
    bool rowFailed = false;
    auto st = c.Query(std::string(kBestFacesCTE) + "ORDER BY c.id ASC", kMinPresentableQuality,
                      [&](const sqlite::Row& r) -> base::Status {
                        BestFace b;
                        if (auto s = scanBestFace(r, b); !s) {
                          rowFailed = true;
                          return s;
                        }
                        best.push_back(std::move(b));
                        return {};
                      });
    if (!st && rowFailed) {
      fail(st.error());
      return {};
    }
    // A failure while stepping keeps the persons read before it.
    std::optional<base::Error> stepError;
    if (!st) stepError = st.error();

    // Every member of the visible clusters in one walk, in id order per cluster.
    std::map<int64_t, std::vector<FaceRecord>> members;
    // Indexing creates an empty list for each visible cluster; the walk below then skips faces
    // whose cluster has no entry.
    for (const BestFace& b : best) members[b.clusterID];
    auto ms = c.Query(std::string("SELECT ") + kFaceColumns +
                          " FROM face_embeddings WHERE cluster_id IS NOT NULL ORDER BY cluster_id, id",
                      [&](const sqlite::Row& r) {
                        // Column 6 of kFaceColumns is the cluster id, as in readFace.
                        auto it = members.find(r.Int64(6));
                        if (it != members.end()) it->second.push_back(readFace(r));
                      });
    if (!ms) {
      fail(ms.error());
      return {};
    }
    auto sources = sourcesByCluster(c);
    if (!sources) {
      fail(sources.error());
      return {};
    }
    for (const BestFace& b : best) {
      LocalPersonSummary p;
      p.LocalPersonID = b.clusterID;
      p.RepresentativeFaceID = b.faceID;
      p.RepresentativeThumb = UniquePersonThumbRel(b.clusterID);
      p.RepresentativeFilename = b.source;
      // The members have to be in place before Size and Centroid are worked out from them.
      p.Members = std::move(members[b.clusterID]);
      // The stored appearance count is preferred; when it is 0 or NULL, the number of members
      // stands in.
      p.Size = b.appearanceCount > 0 ? static_cast<int>(b.appearanceCount) : static_cast<int>(p.Members.size());
      p.Centroid = centroidEmbedding(p.Members);
      // A person without a centroid cannot be compared with others and is left out without an
      // error.
      if (p.Centroid.empty()) continue;
      if (auto it = sources->find(b.clusterID); it != sources->end()) p.SourceFilenames = it->second;
      out.persons.push_back(std::move(p));
    }
    out.error = stepError;
    return {};
  });
  // This covers failures of With itself; the callback has already put its own errors into out and
  // returns success.
  if (!leased) fail(leased.error());
  return out;
}

// An unknown cluster gives an empty list, not an error.
base::Result<std::vector<std::string>> FaceDB::SourceFilenamesForCluster(int64_t clusterID) {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto st = sql_->Query(
      "SELECT DISTINCT source_filename FROM face_embeddings WHERE cluster_id = ? AND source_filename IS NOT NULL "
      "AND source_filename <> '' ORDER BY source_filename",
      clusterID, [&](const sqlite::Row& r) { out.push_back(r.Text(0)); });
  if (!st) return base::Fail(st.error());
  return out;
}

// For callers that already hold mu_: taking a standard shared mutex twice in one thread is
// undefined. A failed query is not reported, and the list then holds only what was read before it.
std::vector<std::string> FaceDB::distinctSourceFilenamesForClusterLocked(int64_t clusterID) {
  std::vector<std::string> out;
  (void)sql_->Query(
      "SELECT DISTINCT source_filename FROM face_embeddings WHERE cluster_id = ? AND source_filename IS NOT NULL "
      "AND source_filename <> '' ORDER BY source_filename",
      clusterID, [&](const sqlite::Row& r) { out.push_back(r.Text(0)); });
  return out;
}

base::Result<std::vector<FaceRecord>> FaceDB::clusterMembersLocked(const FaceRecord& face) {
  // A face in no cluster is its own only member. Asking the database would find nothing, since a
  // comparison with NULL matches no row.
  if (!face.ClusterID) return std::vector<FaceRecord>{face};
  std::vector<FaceRecord> out;
  auto st = sql_->Query(std::string("SELECT ") + kFaceColumns + " FROM face_embeddings WHERE cluster_id = ? ORDER BY id",
                        *face.ClusterID, [&](const sqlite::Row& r) { out.push_back(readFace(r)); });
  if (!st) return base::Fail(st.error());
  return out;
}

// Counts all rows, including clusters the listings hide; UserVisibleClusterCount is the call for
// the visible ones. The shared lock keeps writers on this object out between the two counts.
base::Result<ClusterCounts> FaceDB::ClusterStats() {
  std::shared_lock lock(mu_);
  ClusterCounts out;
  auto faces = sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM face_embeddings");
  if (!faces) return base::Fail(faces.error());
  out.faces = *faces;
  auto clusters = sql_->QueryValue<int64_t>("SELECT COUNT(*) FROM face_clusters");
  if (!clusters) return base::Fail(clusters.error());
  out.clusters = *clusters;
  return out;
}

base::Result<int64_t> FaceDB::UserVisibleClusterCount() {
  std::shared_lock lock(mu_);
  // The namespace is needed because the method's own name hides the free function it calls.
  return sql_->With([](sqlite::Conn& c) { return face::UserVisibleClusterCount(c); });
}

// ---- unique copies ----

base::Result<int64_t> FaceDB::SyncUniqueThumbnails() {
  std::unique_lock lock(mu_);
  return syncUniqueThumbnailsLocked();
}

// Rebuilds the folder from nothing, so copies of clusters that no longer exist cannot stay behind.
// The caller must hold mu_ exclusively, otherwise another thread could list or change faces while
// the folder is half filled. Returns the number of files copied, for clusters and single faces
// together.
base::Result<int64_t> FaceDB::syncUniqueThumbnailsLocked() {
  const std::string dir = facesDirOnDisk();
  const std::string unique = base::JoinPath(dir, "unique");
  std::error_code ec;
  // A folder that does not exist yet is no error for remove_all, so the first run passes here too.
  std::filesystem::remove_all(unique, ec);
  if (ec) return base::Fail(fmt::format("unlinkat {}: {}", unique, base::ErrnoText(ec.value())));
  if (auto st = base::MkdirAll(unique, base::kDirMode); !st) return base::Fail(st.error());

  // This number is only used for the log line at the end, so a failure of the query does not stop
  // the sync.
  auto hidden = sql_->QueryValue<int64_t>(
      "SELECT COUNT(*) FROM face_clusters c WHERE NOT EXISTS (SELECT 1 FROM face_embeddings f "
      "WHERE f.cluster_id = c.id AND COALESCE(f.quality_score, 0) >= ?)",
      kMinPresentableQuality);

  std::vector<BestFace> best;
  auto st = sql_->Query(std::string(kBestFacesCTE) + "ORDER BY c.id ASC", kMinPresentableQuality,
                        [&](const sqlite::Row& r) {
                          BestFace b;
                          if (scanBestFace(r, b)) best.push_back(std::move(b));
                        });
  if (!st) return base::Fail(st.error());
  struct Single {
    int64_t id;
    std::string thumb;
  };
  // Faces in no cluster get a copy of their own if they reach the same quality limit. If this
  // query fails, the cluster copies are still made.
  std::vector<Single> singles;
  (void)sql_->Query(
      "SELECT id, face_thumb_filename FROM face_embeddings WHERE cluster_id IS NULL AND "
      "COALESCE(quality_score, 0) >= ? ORDER BY id",
      kMinPresentableQuality, [&](const sqlite::Row& r) {
        int64_t id = 0;
        std::string thumb;
        if (r.Scan(id, thumb)) singles.push_back({id, std::move(thumb)});
      });

  int64_t copied = 0;
  for (const BestFace& b : best) {
    const std::string from = ResolveThumbPath(dir, b.thumb);
    // The name comes from the same function the listings use, which is what makes their thumbnail
    // paths point at these copies.
    const std::string to = base::JoinPath(dir, UniquePersonThumbRel(b.clusterID));
    // One missing or unreadable crop is logged and left out of the count, and the others are still
    // copied. An empty source path ends up here as well, because open fails on it.
    if (auto c = copyFile(from, to); !c) {
      base::Logf("face unique sync: cluster {} copy {} -> {}: {}", b.clusterID, base::Quote(from), base::Quote(to),
                 c.error());
      continue;
    }
    ++copied;
  }
  for (const Single& s : singles) {
    const std::string from = ResolveThumbPath(dir, s.thumb);
    // Single faces are named by face id through their own function, as face ids and cluster ids
    // can be the same number.
    const std::string to = base::JoinPath(dir, UniqueSingletonThumbRel(s.id));
    if (auto c = copyFile(from, to); !c) {
      base::Logf("face unique sync: singleton {} copy {} -> {}: {}", s.id, base::Quote(from), base::Quote(to),
                 c.error());
      continue;
    }
    ++copied;
  }
  if (hidden && *hidden > 0) {
    base::Logf("face unique sync: hid {} low-quality representatives below {:.1f}", *hidden, kMinPresentableQuality);
  }
  return copied;
}

}  // namespace tolvo::face
