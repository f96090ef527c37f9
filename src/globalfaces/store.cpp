/*
 * Keeps one phone's global persons, their links to album-local persons and the manual merges in a
 * SQLite database, and does the vector arithmetic on person centroids. Open makes the directories,
 * opens the database and applies the schema before anything is read or written. A manual merge is
 * only a stored pair: the reads load the active persons, rebuild the groups from the pairs with a
 * union-find and combine links or centroids per group in memory. Clearing everything or removing
 * albums touches several tables, so each runs in one immediate transaction.
 */
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::globalfaces {

namespace {

// Another handle's write lock (a resolve of an upload batch while the rebuild resolves the
// same phone) is waited for rather than failed at once: a lost resolve leaves the album
// linked by cluster ids that a re-cluster already replaced.
constexpr int kBusyTimeoutMs = 5000;

// Run at every open, so each statement must be harmless when its table or index exists; a column
// added here does not reach a table already created. AUTOINCREMENT keeps the ids of deleted
// persons from being given out again. UNIQUE(album_id, local_person_id) allows a local person one
// global person at most, which is why an album's old links must go before it is linked anew.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS global_persons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  display_name TEXT NULL,
  representative_file_id TEXT NULL,
  representative_face_id INTEGER NULL,
  representative_album_id TEXT NULL,
  representative_local_person_id INTEGER NULL,
  source TEXT NOT NULL CHECK(source IN ('auto','manual','mixed')),
  notes TEXT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  last_seen_at TEXT NULL,
  centroid BLOB NULL
);
CREATE INDEX IF NOT EXISTS idx_global_persons_active ON global_persons(is_active);
CREATE TABLE IF NOT EXISTS global_person_album_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  global_person_id INTEGER NOT NULL,
  album_id TEXT NOT NULL,
  local_person_id INTEGER NOT NULL,
  local_person_size INTEGER NOT NULL DEFAULT 0,
  confidence REAL NULL,
  link_source TEXT NOT NULL CHECK(link_source IN ('auto','manual')),
  representative_thumb TEXT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(album_id, local_person_id),
  UNIQUE(global_person_id, album_id, local_person_id),
  FOREIGN KEY(global_person_id) REFERENCES global_persons(id)
);
CREATE INDEX IF NOT EXISTS idx_global_links_person ON global_person_album_links(global_person_id);
CREATE INDEX IF NOT EXISTS idx_global_links_album_local ON global_person_album_links(album_id, local_person_id);
CREATE TABLE IF NOT EXISTS global_person_blocked_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  global_person_id_a INTEGER NOT NULL,
  global_person_id_b INTEGER NOT NULL,
  reason TEXT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(global_person_id_a, global_person_id_b)
);
CREATE TABLE IF NOT EXISTS manual_global_merges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  global_person_id_a INTEGER NOT NULL,
  global_person_id_b INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(global_person_id_a, global_person_id_b)
);
)";

// The order is that of the Scan call in scanPerson. These are columns 0 to 11, and listPersons
// appends the centroid after them as column 12, so a column added here moves that index too.
constexpr std::string_view kPersonColumns =
    "id, created_at, updated_at, display_name, representative_file_id, representative_face_id, "
    "representative_album_id, representative_local_person_id, source, notes, is_active, last_seen_at";

// The order is that of the Scan call in scanLink. COALESCE turns a missing thumbnail into empty
// text, which is what the code below tests for.
constexpr std::string_view kLinkColumns =
    "id, global_person_id, album_id, local_person_id, local_person_size, confidence, link_source, "
    "COALESCE(representative_thumb, ''), created_at, updated_at";

// withCentroid may be true only when the query selected the centroid after kPersonColumns.
base::Status scanPerson(const sqlite::Row& r, Person& p, bool withCentroid) {
  int64_t active = 0;
  auto st = r.Scan(p.ID, p.CreatedAt, p.UpdatedAt, p.DisplayName, p.RepresentativeFileID, p.RepresentativeFaceID,
                   p.RepresentativeAlbumID, p.RepresentativeLocalPersonID, p.Source, p.Notes, active, p.LastSeenAt);
  if (!st) return st;
  p.IsActive = active != 0;
  if (withCentroid) p.Centroid = decodeCentroid(r.BytesView(12));
  return {};
}

base::Status scanLink(const sqlite::Row& r, Link& l) {
  return r.Scan(l.ID, l.GlobalPersonID, l.AlbumID, l.LocalPersonID, l.LocalPersonSize, l.Confidence, l.LinkSource,
                l.RepresentativeThumb, l.CreatedAt, l.UpdatedAt);
}

// For n = 3 the result is "?,?,?". Both callers return early on an empty list, so n is at least 1.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Persons without any remaining link.
constexpr std::string_view kOrphans =
    "SELECT id FROM global_persons WHERE id NOT IN (SELECT DISTINCT global_person_id FROM global_person_album_links)";

}  // namespace

// ---- paths --------------------------------------------------------------------------

Paths Layout(const std::string& phoneDir) {
  // Only joins path names and touches no disk, so Exists can use it without creating anything.
  Paths p;
  p.Root = base::JoinPath(phoneDir, "global_faces");
  p.DBPath = base::JoinPath(p.Root, "global_faces.db");
  p.FacesDir = base::JoinPath(p.Root, "faces");
  p.ThumbsDir = base::JoinPath(p.Root, "thumbnails");
  p.DebugDir = base::JoinPath(p.Root, "debug");
  p.ReportPath = base::JoinPath(p.DebugDir, "global_face_report.html");
  return p;
}

base::Result<Paths> EnsureLayout(const std::string& phoneDir) {
  Paths p = Layout(phoneDir);
  // The root comes first because the others lie under it. A failure returns at once and leaves the
  // directories made so far.
  for (const std::string* dir : {&p.Root, &p.FacesDir, &p.ThumbsDir, &p.DebugDir}) {
    if (auto st = base::MkdirAll(*dir, base::kDirMode); !st) return base::Fail(st.error());
  }
  return p;
}

// Looks for the database file without creating it, whereas Open would make the whole layout. Any
// failure of stat, not just a missing file, gives false.
bool Exists(const std::string& phoneDir) {
  struct stat st{};
  return ::stat(Layout(phoneDir).DBPath.c_str(), &st) == 0;
}

// ---- vectors ------------------------------------------------------------------------

static_assert(std::endian::native == std::endian::little, "centroid BLOBs are little-endian float32");

// The blob is the floats' raw bytes, four per value and without a length or header, so 512 values
// take 2048 bytes.
std::string encodeCentroid(std::span<const float> v) {
  std::string out(v.size() * sizeof(float), '\0');
  // The data pointer of an empty span may be null, which memcpy does not allow even for zero
  // bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The length follows from the blob's size, rounded down: 10 bytes give two floats and the last two
// bytes are ignored. The copy also spares the blob from having to be aligned for float.
std::vector<float> decodeCentroid(std::string_view blob) {
  std::vector<float> out(blob.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
  return out;
}

// Returns -1 when the vectors cannot be compared: empty, of different lengths, or with a squared
// norm of at most 1e-20, which is a length of 1e-10. Exactly opposite vectors give -1 as well, so
// the value alone does not tell these apart. For (1, 0) and (1, 1) the dot product is 1 and the
// squared norms 1 and 2, giving 0.7071.
double cosine(std::span<const float> x, std::span<const float> y) {
  if (x.empty() || x.size() != y.size()) return -1;
  double dot = 0, nx = 0, ny = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double a = x[i], b = y[i];
    dot += a * b;
    nx += a * a;
    ny += b * b;
  }
  if (nx <= 1e-20 || ny <= 1e-20) return -1;
  return dot / (std::sqrt(nx) * std::sqrt(ny));
}

// Adds the same terms in the same order as cosine does for its norms. For (3, 4) it returns 25,
// not the length 5.
double squaredNorm(std::span<const float> v) {
  double sq = 0;
  for (float f : v) sq += double(f) * double(f);
  return sq;
}

// nx and ny must be squaredNorm of x and y as they are now; the square roots are taken here. Norms
// kept from before a centroid changed would give a wrong cosine.
double cosineWithNorms(std::span<const float> x, double nx, std::span<const float> y, double ny) {
  if (x.empty() || x.size() != y.size()) return -1;
  if (nx <= 1e-20 || ny <= 1e-20) return -1;
  double dot = 0;
  for (size_t i = 0; i < x.size(); ++i) dot += double(x[i]) * double(y[i]);
  return dot / (std::sqrt(nx) * std::sqrt(ny));
}

// Scales to length 1 in place: (3, 4) has the sum 25, so the scale is 0.2 and the result (0.6,
// 0.8).
void normalize(std::vector<float>& v) {
  double sq = 0;
  for (float f : v) sq += double(f) * double(f);
  // A vector this short is left as it is, which avoids dividing by zero; cosine then answers -1
  // for it.
  if (sq <= 1e-20) return;
  const float scale = static_cast<float>(1 / std::sqrt(sq));
  for (float& f : v) f *= scale;
}

// An empty stored centroid is replaced by next, and a next that is empty or of another length is
// ignored. Otherwise the newcomer weighs as much as everything averaged before it, so the order in
// which local persons arrive affects the result. From (1, 0) and (0, 1) comes (0.5, 0.5),
// normalized to (0.7071, 0.7071).
std::vector<float> averageCentroids(const std::vector<float>& stored, const std::vector<float>& next) {
  if (stored.empty()) return next;
  if (next.empty() || next.size() != stored.size()) return stored;
  std::vector<float> out(stored.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = (stored[i] + next[i]) * 0.5f;
  normalize(out);
  return out;
}

// Each person counts once, however many links it has. Members that are absent from byID or have no
// centroid are passed over.
std::vector<float> averagedPersonCentroid(const std::vector<int64_t>& members,
                                          const std::map<int64_t, const Person*>& byID) {
  std::vector<float> sum;
  int counted = 0;
  for (int64_t id : members) {
    auto it = byID.find(id);
    if (it == byID.end() || it->second->Centroid.empty()) continue;
    const auto& c = it->second->Centroid;
    // The first centroid found fixes the length, and later ones of another length are left out of
    // both the sum and the count.
    if (counted == 0) sum.assign(c.size(), 0.0f);
    if (c.size() != sum.size()) continue;
    for (size_t i = 0; i < c.size(); ++i) sum[i] += c[i];
    ++counted;
  }
  // An empty result means that no member had a centroid; SimilarityForPersons then reports no
  // similarity.
  if (counted == 0) return {};
  const float inv = static_cast<float>(1.0 / counted);
  for (float& f : sum) f *= inv;
  normalize(sum);
  return sum;
}

std::string nowText() { return base::FormatRFC3339UTC(std::chrono::system_clock::now()); }

// ---- merge groups -------------------------------------------------------------------

int64_t mergeGroups::Find(int64_t x) {
  // An unknown id is its own root and is not inserted. The test has to come before the operator[]
  // lookups below, which would add the id with parent 0.
  auto it = parent_.find(x);
  if (it == parent_.end()) return x;
  int64_t root = x;
  // A root is its own parent, which ends the walk. With 7 under 4 and 4 under 2, Find(7) returns 2
  // and afterwards 7 hangs directly under 2.
  while (true) {
    int64_t p = parent_[root];
    if (p == root) break;
    root = p;
  }
  while (x != root) {  // path compression
    int64_t& p = parent_[x];
    // p refers to the entry in the map, so the old parent has to be saved before it is
    // overwritten.
    int64_t next = p;
    p = root;
    x = next;
  }
  return root;
}

void mergeGroups::Union(int64_t a, int64_t b) {
  // Both ids must have been added before. If the surviving root were not in the map, a later Find
  // would insert it with parent 0 and end at 0.
  int64_t ra = Find(a), rb = Find(b);
  if (ra == rb) return;
  // The smaller root always wins, so a group's root is its lowest id whatever the order of the
  // merges: joining 5 with 9 and then 2 with 9 puts 9 under 5 and 5 under 2.
  if (ra < rb) {
    parent_[rb] = ra;
  } else {
    parent_[ra] = rb;
  }
}

// root must be a value returned by Find; any other id, or one never added, gives an empty list.
std::vector<int64_t> mergeGroups::Members(int64_t root) {
  std::vector<int64_t> out;
  // The ids are copied first so that the loop does not walk the map while Find rewrites parents in
  // it.
  std::vector<int64_t> ids;
  for (const auto& [id, _] : parent_) ids.push_back(id);
  for (int64_t id : ids) {
    if (Find(id) == root) out.push_back(id);
  }
  return out;  // the map is ordered, so ascending
}

// Keyed by root, with members ascending, so the root is the first of its own list. A person
// without merges forms a group of one.
std::map<int64_t, std::vector<int64_t>> mergeGroups::Groups() {
  std::map<int64_t, std::vector<int64_t>> out;
  std::vector<int64_t> ids;
  for (const auto& [id, _] : parent_) ids.push_back(id);
  for (int64_t id : ids) out[Find(id)].push_back(id);
  return out;
}

// ---- open and close -----------------------------------------------------------------

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& phoneDir) {
  auto paths = EnsureLayout(phoneDir);
  if (!paths) return base::Fail(paths.error());
  auto sql = sqlite::DB::Open(paths->DBPath, sqlite::Options{.busyTimeoutMs = kBusyTimeoutMs});
  if (!sql) return base::Fail(sql.error());
  // A failure here closes the database before the error is returned, so no caller gets a handle
  // without its tables.
  if (auto r = (*sql)->Exec(kSchema); !r) {
    (void)(*sql)->Close();
    return base::Fail(r.error());
  }
  return std::make_unique<DB>(Key{}, std::move(*sql), std::move(*paths));
}

base::Status DB::Close() { return sql_->Close(); }

// ---- reads --------------------------------------------------------------------------

base::Result<std::vector<Person>> DB::listPersons(bool withCentroid) {
  // The ascending id order matters to callers: the report's possible merges rely on it for which
  // person is A and for their ties. Centroids are loaded only on request, since most reads do not
  // need the blobs.
  std::vector<Person> out;
  std::string q = fmt::format("SELECT {}{} FROM global_persons WHERE is_active = 1 ORDER BY id", kPersonColumns,
                              withCentroid ? ", centroid" : "");
  auto st = sql_->Query(q, [&](const sqlite::Row& r) -> base::Status {
    Person p;
    if (auto s = scanPerson(r, p, withCentroid); !s) return s;
    out.push_back(std::move(p));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<Link>> DB::listAllLinks() {
  std::vector<Link> out;
  std::string q = fmt::format(
      "SELECT {} FROM global_person_album_links ORDER BY global_person_id, album_id, local_person_id", kLinkColumns);
  auto st = sql_->Query(q, [&](const sqlite::Row& r) -> base::Status {
    Link l;
    if (auto s = scanLink(r, l); !s) return s;
    out.push_back(std::move(l));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<Link>> DB::linksForPersons(const std::vector<int64_t>& ids) {
  std::vector<Link> out;
  // Returns before a query with an empty IN list would be built.
  if (ids.empty()) return out;
  std::string q = fmt::format(
      "SELECT {} FROM global_person_album_links WHERE global_person_id IN ({}) ORDER BY album_id, local_person_id",
      kLinkColumns, placeholders(ids.size()));
  // One bound parameter per id, in step with the placeholders, so the list has to stay within
  // SQLite's parameter limit.
  std::vector<sqlite::Arg> args(ids.begin(), ids.end());
  auto st = sql_->With([&](sqlite::Conn& c) {
    return c.QueryArgs(q, args, [&](const sqlite::Row& r) -> base::Status {
      Link l;
      if (auto s = scanLink(r, l); !s) return s;
      out.push_back(std::move(l));
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<mergeGroups> DB::manualMergeGroups(const std::vector<Person>& persons) {
  mergeGroups g;
  std::set<int64_t> known;
  for (const auto& p : persons) {
    // Every person starts as a group of its own, so those without merges also appear in Groups.
    g.Add(p.ID);
    known.insert(p.ID);
  }
  auto st = sql_->Query("SELECT global_person_id_a, global_person_id_b FROM manual_global_merges",
                        [&](const sqlite::Row& r) {
                          int64_t a = r.Int64(0), b = r.Int64(1);
                          // Pairs naming a person outside the given list are skipped, and with
                          // them any connection through that person: with pairs 2-5 and 5-9 and 5
                          // inactive, 2 and 9 stay apart.
                          if (known.contains(a) && known.contains(b)) g.Union(a, b);
                        });
  if (!st) return base::Fail(st.error());
  return g;
}

base::Result<std::vector<ManualMerge>> DB::ListManualMerges() {
  std::vector<ManualMerge> out;
  auto st = sql_->Query(
      "SELECT id, global_person_id_a, global_person_id_b, created_at, updated_at FROM manual_global_merges "
      "ORDER BY updated_at DESC, id DESC",
      [&](const sqlite::Row& r) -> base::Status {
        ManualMerge m;
        if (auto s = r.Scan(m.ID, m.GlobalPersonIDA, m.GlobalPersonIDB, m.CreatedAt, m.UpdatedAt); !s) return s;
        out.push_back(std::move(m));
        return {};
      });
  if (!st) return base::Fail(st.error());
  return out;
}

// Loads persons, merges and links once each and joins them in memory. byID and linksOf point into
// those vectors, which must not change until the clusters are built.
base::Result<std::vector<GlobalCluster>> DB::ListGlobalClusters() {
  auto persons = listPersons(false);
  if (!persons) return base::Fail(persons.error());
  auto groups = manualMergeGroups(*persons);
  if (!groups) return base::Fail(groups.error());
  std::map<int64_t, const Person*> byID;
  for (const auto& p : *persons) byID[p.ID] = &p;
  auto links = listAllLinks();
  if (!links) return base::Fail(links.error());
  std::map<int64_t, std::vector<const Link*>> linksOf;
  for (const auto& l : *links) linksOf[l.GlobalPersonID].push_back(&l);

  std::vector<GlobalCluster> out;
  for (const auto& [root, members] : groups->Groups()) {
    std::vector<const Link*> group;
    for (int64_t m : members) {
      auto it = linksOf.find(m);
      if (it != linksOf.end()) group.insert(group.end(), it->second.begin(), it->second.end());
    }
    // A group without links has nothing to show, so it is left out even when one of its persons
    // has a name.
    if (group.empty()) continue;
    GlobalCluster c;
    c.GlobalPersonID = root;
    c.GlobalPersonIDs = members;
    c.LocalPersonCount = static_cast<int>(group.size());
    // Members are ascending, so the lowest id with a name that is not blank supplies it, beginning
    // with the root. at cannot fail, since the groups were made from the same persons.
    for (int64_t m : members) {
      const auto& name = byID.at(m)->DisplayName;
      if (!name) continue;
      std::string t = base::TrimSpace(*name);
      if (!t.empty()) {
        c.DisplayName = t;
        break;
      }
    }
    // Links with a thumbnail come first, whatever their size: one of size 3 goes before one of
    // size 50 without. The album and local person ids settle the rest, so the order does not
    // depend on how the links were gathered.
    std::stable_sort(group.begin(), group.end(), [](const Link* a, const Link* b) {
      bool ta = !a->RepresentativeThumb.empty(), tb = !b->RepresentativeThumb.empty();
      if (ta != tb) return ta;
      if (a->LocalPersonSize != b->LocalPersonSize) return a->LocalPersonSize > b->LocalPersonSize;
      if (a->AlbumID != b->AlbumID) return a->AlbumID < b->AlbumID;
      return a->LocalPersonID < b->LocalPersonID;
    });
    std::set<std::string> albums;
    const Person* rootPerson = byID.at(root);
    for (const Link* l : group) {
      albums.insert(l->AlbumID);
      // Count adds up sizes while LocalPersonCount counts links: sizes 12 and 5 give 17 and 2.
      // Both this and the album are recorded before the skip below, so links without a thumbnail
      // still count.
      c.Count += l->LocalPersonSize;
      if (l->RepresentativeThumb.empty()) continue;
      std::string path = l->AlbumID + "/" + l->RepresentativeThumb;
      // A search of the list rather than a set, because the paths must keep the sorted order while
      // repeats are dropped.
      if (std::find(c.RepresentativeThumbPaths.begin(), c.RepresentativeThumbPaths.end(), path) ==
          c.RepresentativeThumbPaths.end()) {
        c.RepresentativeThumbPaths.push_back(path);
      }
      // The first path in sorted order belongs to the largest link that has a thumbnail.
      if (c.BestFaceThumbPath.empty()) c.BestFaceThumbPath = path;
      if (rootPerson->RepresentativeFileID) c.OriginalMediaID = *rootPerson->RepresentativeFileID;
    }
    c.AlbumCount = static_cast<int>(albums.size());
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const GlobalCluster& a, const GlobalCluster& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.GlobalPersonID < b.GlobalPersonID;
  });
  return out;
}

base::Result<std::vector<GlobalCluster>> DB::ListVisibleGlobalClusters(int minCount) {
  auto all = ListGlobalClusters();
  // A failed listing is passed on unchanged, and a minimum below 2 filters nothing.
  if (!all || minCount < 2) return all;
  std::vector<GlobalCluster> out;
  for (auto& c : *all) {
    // A small cluster survives if it has a name or joins several persons. With a minimum of 3, an
    // unnamed single person with Count 1 is dropped, but kept once named.
    if (c.Count >= minCount || !base::TrimSpace(c.DisplayName).empty() || c.GlobalPersonIDs.size() > 1) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

base::Result<std::vector<Link>> DB::LinksForPerson(int64_t id) {
  auto persons = listPersons(false);
  if (!persons) return base::Fail(persons.error());
  auto groups = manualMergeGroups(*persons);
  if (!groups) return base::Fail(groups.error());
  // id may be any member of a group, not only its root. An unknown or inactive id is in no group,
  // so the result is empty rather than an error.
  return linksForPersons(groups->Members(groups->Find(id)));
}

base::Result<Similarity> DB::SimilarityForPersons(int64_t a, int64_t b) {
  if (a < 1 || b < 1 || a == b) return Similarity{};
  auto persons = listPersons(true);
  if (!persons) return base::Fail(persons.error());
  std::map<int64_t, const Person*> byID;
  for (const auto& p : *persons) byID[p.ID] = &p;
  auto groups = manualMergeGroups(*persons);
  if (!groups) return base::Fail(groups.error());
  // Each side is the average of its whole merge group, so two persons already merged with each
  // other are compared by the same vector.
  auto va = averagedPersonCentroid(groups->Members(groups->Find(a)), byID);
  auto vb = averagedPersonCentroid(groups->Members(groups->Find(b)), byID);
  if (va.empty() || vb.empty()) return Similarity{};
  double c = cosine(va, vb);
  // Negative cosines are reported as no similarity, which also covers the -1 for centroids of
  // different lengths.
  if (c >= 0) return Similarity{true, c};
  return Similarity{};
}

// ---- writes -------------------------------------------------------------------------

base::Status DB::SetDisplayName(int64_t id, const std::string& name) {
  // A name of only white space clears the stored one to NULL. An id that matches no row changes
  // nothing and still succeeds.
  std::string t = base::TrimSpace(name);
  std::string now = nowText();
  base::Result<sqlite::ExecResult> r;
  if (t.empty()) {
    r = sql_->Exec("UPDATE global_persons SET display_name = NULL, updated_at = ? WHERE id = ?", now, id);
  } else {
    r = sql_->Exec("UPDATE global_persons SET display_name = ?, updated_at = ? WHERE id = ?", t, now, id);
  }
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::AddManualMerge(int64_t a, int64_t b) {
  // An id below 1 or a person paired with itself is ignored and reported as success.
  if (a < 1 || b < 1 || a == b) return {};
  std::string now = nowText();
  // The smaller id is stored first, so merging 9 with 4 meets the same unique row as 4 with 9.
  // Repeating a merge only renews updated_at, by which ListManualMerges sorts.
  auto r = sql_->Exec(
      "INSERT INTO manual_global_merges (global_person_id_a, global_person_id_b, created_at, updated_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT(global_person_id_a, global_person_id_b) DO UPDATE SET updated_at = "
      "excluded.updated_at",
      std::min(a, b), std::max(a, b), now, now);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::RemoveManualMerge(int64_t a, int64_t b) {
  if (a < 1 || b < 1 || a == b) return {};
  // Uses the same smaller-first order as AddManualMerge, or the row would not be found. Only this
  // direct pair goes: two persons both merged with a third stay in one group.
  auto r = sql_->Exec("DELETE FROM manual_global_merges WHERE global_person_id_a = ? AND global_person_id_b = ?",
                      std::min(a, b), std::max(a, b));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status DB::ResetAll() {
  return sql_->InTx(
      [](sqlite::Conn& c) -> base::Status {
        // Links are deleted before the persons they refer to by foreign key. The AUTOINCREMENT
        // counter is not reset, so later persons continue with higher ids.
        for (std::string_view q : {"DELETE FROM manual_global_merges", "DELETE FROM global_person_blocked_links",
                                   "DELETE FROM global_person_album_links", "DELETE FROM global_persons"}) {
          if (auto r = c.Exec(q); !r) return base::Fail(r.error());
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::RemoveAlbumLinksForAlbums(const std::vector<std::string>& albumIDs) {
  std::vector<std::string> ids;
  for (const auto& id : albumIDs) {
    std::string t = base::TrimSpace(id);
    // Blank ids are dropped; if none remain, nothing runs, not even the removal of persons without
    // links.
    if (!t.empty()) ids.push_back(std::move(t));
  }
  if (ids.empty()) return {};
  std::vector<sqlite::Arg> args;
  // The arguments are views into ids, which therefore has to be complete before this loop and
  // unchanged until the delete has run.
  for (const auto& id : ids) args.emplace_back(std::string_view(id));
  std::string del =
      fmt::format("DELETE FROM global_person_album_links WHERE album_id IN ({})", placeholders(ids.size()));
  std::string merges = fmt::format(
      "DELETE FROM manual_global_merges WHERE global_person_id_a IN ({0}) OR global_person_id_b IN ({0})", kOrphans);
  std::string blocked = fmt::format(
      "DELETE FROM global_person_blocked_links WHERE global_person_id_a IN ({0}) OR global_person_id_b IN ({0})",
      kOrphans);
  std::string persons = fmt::format("DELETE FROM global_persons WHERE id IN ({})", kOrphans);
  return sql_->InTx(
      [&](sqlite::Conn& c) -> base::Status {
        // Has to run first, since the statements after it look for persons without links and see
        // the result of this delete.
        if (auto r = c.ExecArgs(del, args); !r) return base::Fail(r.error());
        // The persons go last because the other two statements find orphans by reading
        // global_persons. A person linked only to a removed album disappears with its merges, and
        // one also linked to another album stays. The test covers all persons, not just those of
        // these albums.
        for (const std::string* q : {&merges, &blocked, &persons}) {
          if (auto r = c.Exec(*q); !r) return base::Fail(r.error());
        }
        return {};
      },
      sqlite::TxMode::kImmediate);
}

base::Status DB::RemoveAlbumLinks(const std::string& albumID) { return RemoveAlbumLinksForAlbums({albumID}); }

}  // namespace tolvo::globalfaces
