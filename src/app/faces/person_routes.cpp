// The face and person routes of the local server: album crops, an album's local persons and
// their media, person crops, the paged list of the phone's persons, and the person routes
// (media, filter, names, similarity, merges).
//
// Every handler works on its own handles (face database, store) and closes them before it
// returns; the phone and album contexts come from the shared manager. Safe from any number
// of request threads at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "app/faces/persons.h"
#include "base/files.h"
#include "base/fd.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "globalfaces/globalfaces.h"

namespace tolvo::app::faces {

using seams::RouteAnswer;
using seams::RouteRequest;

namespace {

// The album name that stands for the phone's own folder. albumPlace, globalFaceMediaRefsForLinks
// and globalFaceThumbExists answer it from the phone's context or folder and ask the manager for a
// subfolder only for other names.
constexpr std::string_view kDefaultAlbum = "default";
constexpr std::string_view kDeviceHeader = "X-Tolvo-Device-Id";
constexpr std::string_view kBadRequest = "Bad request";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kDeviceRequired = "device query param required";
// Page bounds of the persons list.
constexpr int64_t kDefaultPageLimit = 100;
// Applied after the setting and the query are read, so limit=5000 is cut to 1000, and the answer
// reports the cut value.
constexpr int64_t kMaxPageLimit = 1000;
// Crops are small; a file larger than this is not a crop the routes serve.
constexpr int64_t kMaxCropBytes = int64_t{64} << 20;

// The newline is added here, so callers pass the bare text. The nosniff header keeps a browser
// from guessing another type for the text.
RouteAnswer plain(int status, std::string_view text) {
  RouteAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body = std::string(text) + "\n";
  return a;
}

// Takes either JSON type the handlers build, base::OrderedJson or base::Json. The status is left
// at RouteAnswer's default, so error answers go through plain instead.
template <typename J>
RouteAnswer jsonAnswer(const J& j) {
  RouteAnswer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = base::Encode(j);
  return a;
}

// The empty list given in place of a store failure: status 200, with neither the CORS nor
// the JSON header (the phone reads it as before, a browser sees plain text).
RouteAnswer bareEmptyList(std::string_view key) {
  RouteAnswer a;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  base::OrderedJson j = base::OrderedJson::object();
  j[std::string(key)] = base::OrderedJson::array();
  a.body = base::Encode(j);
  a.bare = true;
  return a;
}

// Header names are compared without regard to case and the first match wins. The pointer leads
// into req and must not outlive it; null means absent, which is distinct from present but empty.
const std::string* headerValue(const RouteRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// Names must match exactly, case included, and the first match wins. An absent parameter and an
// empty one both read as "", so callers treat empty as not given.
std::string queryValue(const RouteRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.query) {
    if (k == name) return v;
  }
  return {};
}

// The phone as the request names it, unchecked: the header, else the first "device" value.
std::string rawDeviceId(const RouteRequest& req) {
  // An empty header counts as absent, so a request with a blank header can still name the phone in
  // its query.
  const std::string* h = headerValue(req, kDeviceHeader);
  if (h != nullptr && !h->empty()) return *h;
  return queryValue(req, "device");
}

// An id that would leave its folder once joined to a path names no phone or album.
bool leavesFolder(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end at the backslash
  // and an id with an embedded NUL would pass. The dots are refused only as the whole id, so
  // "a..b" is still a name.
  return id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

std::string baseURL(const RouteRequest& req) {
  const std::string* host = headerValue(req, "Host");
  return "http://" + (host != nullptr ? *host : std::string());
}

// A base-10 64-bit integer with an optional sign, nothing else around it.
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed first: "+7" gives 7,
  // while "++7" is refused on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: ec catches text without digits and values beyond 64 bits, while end
  // catches trailing text, as in "12x", where parsing stops successfully at the x.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Where an album lives: its folder and its media database (null when it has none).
struct AlbumPlace {
  std::string dir;
  // Held as a shared pointer so the database stays alive while a request uses it. Handlers do not
  // close it, unlike the face database, which they open and close themselves.
  std::shared_ptr<db::DB> media;
};

// The phone's context, or null when the id names no phone or its folder cannot be had.
std::shared_ptr<devicectx::Ctx> phoneContext(devicectx::Manager* mgr, const std::string& deviceId) {
  // The id is checked before the manager sees it, because it names a folder. Callers get the same
  // null for a refused id, a missing manager and a failed lookup, and answer 404 for each.
  if (mgr == nullptr || deviceId.empty() || leavesFolder(deviceId)) return nullptr;
  auto got = mgr->Get(deviceId);
  if (!got) return nullptr;
  return *got;
}

// The album of the phone, or none when either the phone or the album cannot be had.
std::optional<AlbumPlace> albumPlace(devicectx::Manager* mgr, const std::string& deviceId, const std::string& album) {
  // The phone is resolved first even for a subfolder, so an unknown phone gives none whatever the
  // album is called.
  auto phone = phoneContext(mgr, deviceId);
  if (!phone) return std::nullopt;
  if (album == kDefaultAlbum) return AlbumPlace{phone->Path, phone->DB};
  if (album.empty() || leavesFolder(album)) return std::nullopt;
  auto sub = mgr->GetSubfolder(deviceId, album);
  // Two tests, because the lookup can fail or succeed with a null context; either way the phone
  // has no such album.
  if (!sub || !*sub) return std::nullopt;
  return AlbumPlace{(*sub)->Path, (*sub)->DB};
}

// The album's face database for the model when it has one (null when it has none, which
// reads as an empty one); never creates the file.
base::Result<std::unique_ptr<face::FaceDB>> openExistingFaceDB(const std::string& albumDir,
                                                              const facerec::Descriptor& desc) {
  auto has = hasFaceDB(albumDir, desc.ModelID);
  if (!has) return base::Fail(has.error());
  // Success with a null pointer, not an error. Callers test the result first and then the pointer,
  // and go on without a database when it is null.
  if (!*has) return std::unique_ptr<face::FaceDB>();
  return face::OpenFaceDB(albumDir, desc.ModelID, desc.ClusterMetric, desc.ClusterThreshold,
                          desc.ClusterCentroidThreshold);
}

// stat follows symbolic links, so a link to a regular file counts as one. An empty path and a
// failing stat both read as false.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The crop file as a JPEG answer; a path that is not a readable regular file is 404.
RouteAnswer serveCrop(const std::string& path) {
  if (path.empty()) return plain(404, kNotFound);
  // O_NONBLOCK keeps a FIFO under a crop name from holding the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return plain(404, kNotFound);
  // Owns the descriptor from here on, so each return below closes it.
  base::UniqueFd closer(fd);
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the name is replaced in between. The bound is inclusive: a file of exactly 67108864 bytes is
  // served, one byte more is 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCropBytes) return plain(404, kNotFound);
  std::string body;
  body.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before it delivers data; that is no failure of the file, so
      // the read is repeated. Any other error drops what was collected and answers 404 rather than
      // a cut-off image.
      if (errno == EINTR) continue;
      return plain(404, kNotFound);
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  RouteAnswer a;
  a.headers = {{"Content-Type", "image/jpeg"}};
  a.body = std::move(body);
  return a;
}

std::vector<std::string> splitPath(std::string_view rest) { return base::Split(rest, "/"); }

// from must not exceed the number of parts, since it is added to the begin iterator unchecked.
// Both callers test the count first; from equal to the count would give an empty string.
std::string joinFrom(const std::vector<std::string>& parts, size_t from) {
  return base::JoinStrings(std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end()),
                           "/");
}

// A crop's address under a route prefix: <device>/<album>/<crop path>, at least minParts
// parts, no "..", a device named.
struct CropRef {
  std::string deviceId;
  std::string album;
  std::string crop;
};

// With the prefix "/face/", the path "/face/P1/default/a/b.jpg" gives device P1, album default and
// crop a/b.jpg. minParts must be at least 2, because parts[1] is read with no further test. The
// prefix is only skipped by length, not compared, so the caller must have matched the route
// already.
std::optional<CropRef> cropRef(std::string_view path, std::string_view prefix, size_t minParts) {
  std::string_view rest = path.substr(std::min(path.size(), prefix.size()));
  // Two dots are refused anywhere in the text, so even a crop called "a..b.jpg" is a bad request.
  // The album name is not judged further here; albumPlace does that.
  if (rest.empty() || rest.find("..") != std::string_view::npos) return std::nullopt;
  auto parts = splitPath(rest);
  if (parts.size() < minParts || parts[0].empty()) return std::nullopt;
  return CropRef{parts[0], parts[1], joinFrom(parts, 2)};
}

// An empty list is written as null, not as [], so a reader of sourceFilenames has to accept both
// null and an array.
base::OrderedJson nullableList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return base::OrderedJson(v);
}

// The media row fields of a stored file name, added to item when the rows know the name.
void addBackedUpFileMetadata(base::Json& item, const std::unordered_map<std::string, db::BackedUpFile>* rows,
                             const std::string& filename, const std::string& albumID) {
  // No rows at all and a name the rows do not know are treated alike: item keeps the fields the
  // caller set and gains none.
  if (rows == nullptr) return;
  auto it = rows->find(filename);
  if (it == rows->end()) return;
  const db::BackedUpFile& f = it->second;
  item["id"] = f.ID;
  item["media_id"] = f.MediaID;
  item["original_name"] = f.OriginalName;
  item["received_at"] = f.ReceivedAt;
  item["original_date_added"] = f.OriginalDateAdded;
  item["duration_ms"] = f.DurationMs;
  if (!albumID.empty()) item["folder"] = albumID;
}

}  // namespace

RouteAnswer GlobalPersons::handleFaceThumbnail(const RouteRequest& req) {
  // Three parts suffice here: device, album and a crop name directly under the album's faces
  // folder.
  auto ref = cropRef(req.path, "/face/", 3);
  if (!ref) return plain(400, kBadRequest);
  const std::string& crop = ref->crop;
  auto place = albumPlace(app_.deviceMgr().get(), ref->deviceId, ref->album);
  if (!place) return plain(404, kNotFound);

  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  std::string path = face::ResolveThumbPath(face::FacesDirPath(place->dir, desc.ModelID), crop);
  if (path.empty()) return plain(404, kNotFound);
  // For the legacy model a crop missing from the model's own folder is also looked for in the
  // album's ".faces" folder. path is replaced only when a regular file is found there; otherwise
  // it stays as it was and serveCrop answers 404.
  if (!isRegularFile(path) && desc.ModelID == face::kLegacyModelID) {
    std::string legacy = face::ResolveThumbPath(base::JoinPath(place->dir, ".faces"), crop);
    if (isRegularFile(legacy)) path = legacy;
  }
  return serveCrop(path);
}

RouteAnswer GlobalPersons::handleGlobalFaceThumbnail(const RouteRequest& req) {
  // One part more than the "/face/" route asks for, so the crop must itself contain a slash:
  // "/global-face/P1/default/x.jpg" has only three parts and is a bad request.
  auto ref = cropRef(req.path, "/global-face/", 4);
  if (!ref) return plain(400, kBadRequest);
  const std::string& crop = ref->crop;
  auto place = albumPlace(app_.deviceMgr().get(), ref->deviceId, ref->album);
  if (!place) return plain(404, kNotFound);

  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  auto db = openExistingFaceDB(place->dir, desc);
  if (!db) return plain(500, db.error().message());
  std::string facesDir = face::FacesDirPath(place->dir, desc.ModelID);
  // An open database names its own faces folder, which replaces the computed one. Without a
  // database the computed folder stands. The string is a copy, so the database can be closed
  // before the file is read.
  if (*db) {
    facesDir = (*db)->FacesDir();
    (void)(*db)->Close();
  }
  return serveCrop(face::ResolveThumbPath(facesDir, crop));
}

RouteAnswer GlobalPersons::handleFacesClusters(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  std::string album = queryValue(req, "folder");
  // The album has to be named here, whereas handleFaceClusterMedia falls back to "default" when it
  // is missing.
  if (deviceId.empty() || album.empty()) return plain(400, "device and folder query params required");
  auto* mgr = app_.deviceMgr().get();
  auto place = albumPlace(mgr, deviceId, album);
  if (!place) return plain(404, kNotFound);

  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  auto db = openExistingFaceDB(place->dir, desc);
  if (!db) return plain(500, db.error().message());
  std::unique_ptr<face::FaceDB> faceDB = std::move(*db);
  bool all = queryValue(req, "all") == "1";
  std::vector<face::FaceCluster> entries;
  // A missing face database leaves entries empty and the answer is a normal empty list; only a
  // failing open or a failing query is a 500.
  if (faceDB) {
    auto listed = all ? faceDB->ListAllFacesForAPI() : faceDB->ListClustersForAPI();
    (void)faceDB->Close();
    // Tested after the close above, so the database is closed on the failing path too.
    if (!listed) return plain(500, listed.error().message());
    entries = std::move(*listed);
  }
  if (!all) {
    base::Logf("faces/clusters: folder={} model={} api={}", base::Quote(album), desc.ModelID, entries.size());
  }
  std::string base = baseURL(req);
  base::OrderedJson clusters = base::OrderedJson::array();
  for (const auto& e : entries) {
    base::OrderedJson c = base::OrderedJson::object();
    c["clusterId"] = e.ClusterID;
    // The link has the form handleFaceThumbnail takes apart again: device, album, then the crop
    // path. Changing one side means changing the other.
    c["bestFaceThumbnailUrl"] = base + "/face/" + deviceId + "/" + album + "/" + e.BestFaceThumbFilename;
    c["bestFaceThumbPath"] = e.BestFaceThumbFilename;
    c["originalMediaId"] = e.OriginalMediaId;
    c["count"] = e.Count;
    c["sourceFilenames"] = nullableList(e.SourceFilenames);
    clusters.push_back(std::move(c));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["clusters"] = std::move(clusters);
  return jsonAnswer(out);
}

RouteAnswer GlobalPersons::handleFaceClusterMedia(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  std::string_view idText =
      std::string_view(req.path).substr(std::min(req.path.size(), std::string_view("/api/faces/cluster/").size()));
  while (!idText.empty() && idText.front() == '/') idText.remove_prefix(1);
  while (!idText.empty() && idText.back() == '/') idText.remove_suffix(1);
  // The slashes come off before the suffix is tested, or a trailing one would hide it:
  // "/api/faces/cluster/42/media/" becomes "42/media" and then "42". The suffix is optional, so
  // the path without it reads the same.
  if (base::HasSuffix(idText, "/media")) idText.remove_suffix(std::string_view("/media").size());
  auto clusterID = parseInt64(idText);
  if (!clusterID || *clusterID <= 0) return plain(400, "bad cluster id");
  std::string album = queryValue(req, "folder");
  if (album.empty()) album = kDefaultAlbum;
  auto* mgr = app_.deviceMgr().get();
  auto place = albumPlace(mgr, deviceId, album);
  if (!place) return plain(404, kNotFound);

  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  auto db = openExistingFaceDB(place->dir, desc);
  if (!db) return plain(500, db.error().message());
  // Stays empty when the album has no face database, which gives an empty items list with a normal
  // status rather than an error.
  std::vector<std::string> names;
  if (*db) {
    auto got = (*db)->SourceFilenamesForCluster(*clusterID);
    (void)(*db)->Close();
    if (!got) return plain(500, got.error().message());
    names = std::move(*got);
  }
  // Media rows are an extra. If the database is missing or the listing fails, the items still go
  // out with filename and folder, just without ids, dates and duration.
  std::optional<std::unordered_map<std::string, db::BackedUpFile>> rows;
  if (place->media) {
    auto listed = place->media->ListAllAsMap();
    if (listed) {
      rows = std::move(*listed);
    } else {
      base::Logf("faces: failed to load media metadata map for {}/{}: {}", deviceId, album, listed.error());
    }
  }
  base::Json items = base::Json::array();
  for (const auto& name : names) {
    // Only names that are blank throughout are dropped. The rest are passed on untrimmed, because
    // the exact stored name is the key into the media rows.
    if (base::TrimSpace(name).empty()) continue;
    base::Json item = base::Json::object();
    item["filename"] = name;
    item["folder"] = album;
    addBackedUpFileMetadata(item, rows ? &*rows : nullptr, name, album);
    items.push_back(std::move(item));
  }
  base::Json out = base::Json::object();
  out["items"] = std::move(items);
  return jsonAnswer(out);
}

RouteAnswer GlobalPersons::handleGlobalFacesClusters(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);

  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) {
    // A store that cannot be opened or listed is logged and answered as an empty list, so the
    // client sees no persons instead of an error.
    base::Logf("global faces/clusters: open: {}", opened.error());
    return bareEmptyList("clusters");
  }
  std::unique_ptr<globalfaces::DB> store = std::move(*opened);
  // Closes the store on each return below. It is declared after store and so destroyed before it,
  // which means Close runs while the object still exists.
  struct Closer {
    globalfaces::DB& db;
    ~Closer() { (void)db.Close(); }
  } closer{*store};

  const config::Settings& settings = app_.settings();
  int64_t limit = settings.GetGlobalFacesPageLimit();
  // Only a positive number replaces the setting; "limit=0", "limit=-5" and "limit=abc" all leave
  // it in place. minCount follows the same rule below, and a bad offset stays 0.
  if (auto v = parseInt64(base::TrimSpace(queryValue(req, "limit"))); v && *v > 0) limit = *v;
  int64_t offset = 0;
  if (auto v = parseInt64(base::TrimSpace(queryValue(req, "offset"))); v && *v >= 1) offset = *v;
  int64_t minCount = settings.GetGlobalFacesMinCount();
  if (auto v = parseInt64(base::TrimSpace(queryValue(req, "minCount"))); v && *v > 0) minCount = *v;

  // Capped before the cast, since a plain narrowing to int would turn 4294967297 into 1 and list
  // nearly everyone. The answer below reports minCount as requested, without the cap.
  auto listed = store->ListVisibleGlobalClusters(static_cast<int>(std::min<int64_t>(minCount, INT32_MAX)));
  if (!listed) {
    base::Logf("global faces/clusters: list: {}", listed.error());
    return bareEmptyList("clusters");
  }
  const auto& persons = *listed;
  int64_t total = static_cast<int64_t>(persons.size());
  // An offset past the end becomes the end, which gives an empty page with hasMore false and keeps
  // the loop index within the list.
  offset = std::min(offset, total);
  // Catches a setting that is itself zero or negative, since the query can only supply positive
  // values.
  if (limit < 1) limit = kDefaultPageLimit;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  // Both values are bounded by now, so the sum cannot overflow. With 250 persons, offset 200 and
  // limit 100, end is 250, the page covers 50 persons and hasMore is false.
  int64_t end = std::min(total, offset + limit);

  std::string base = baseURL(req);
  base::OrderedJson clusters = base::OrderedJson::array();
  for (int64_t i = offset; i < end; ++i) {
    const globalfaces::GlobalCluster& p = persons[static_cast<size_t>(i)];
    std::string crop = p.BestFaceThumbPath;
    // The person's best crop goes first, then the first representative one. Either must begin with
    // its album, because the link puts it right after the device and handleGlobalFaceThumbnail
    // reads that part as the album.
    if (crop.empty() && !p.RepresentativeThumbPaths.empty()) crop = p.RepresentativeThumbPaths.front();
    // A person without a crop is left out but still counts in total and in the offsets. A page can
    // therefore hold fewer entries than limit, and the next page starts at offset plus limit, not
    // at offset plus the entries received.
    if (crop.empty()) continue;
    std::string link = base + "/global-face/" + deviceId + "/" + crop;
    base::OrderedJson c = base::OrderedJson::object();
    c["clusterId"] = p.GlobalPersonID;
    c["globalPersonId"] = p.GlobalPersonID;
    c["globalPersonIds"] = p.GlobalPersonIDs;
    c["displayName"] = p.DisplayName;
    c["bestFaceThumbnailUrl"] = link;
    c["bestFaceThumbPath"] = crop;
    base::OrderedJson rep = base::OrderedJson::object();
    rep["thumbPath"] = crop;
    rep["thumbnailUrl"] = link;
    rep["isSystemFirst"] = true;
    // The list holds a single representative, the same crop as bestFaceThumbPath.
    c["representatives"] = base::OrderedJson::array({std::move(rep)});
    c["originalMediaId"] = p.OriginalMediaID;
    c["count"] = p.Count;
    c["albumCount"] = p.AlbumCount;
    c["localPersonCount"] = p.LocalPersonCount;
    clusters.push_back(std::move(c));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["clusters"] = std::move(clusters);
  out["offset"] = offset;
  out["limit"] = limit;
  out["total"] = total;
  out["hasMore"] = end < total;
  out["minCount"] = minCount;
  return jsonAnswer(out);
}

// ---- Person media, filter, names, similarity and merges.

namespace {

// The pair of the merge and unmerge bodies; missing keys read as 0.
struct PersonPairRequest {
  int64_t globalPersonIdA = 0;
  int64_t globalPersonIdB = 0;
};

// None means the body is not JSON or a field did not decode. The decoder's status is read once,
// after both fields, so it covers either of them.
std::optional<PersonPairRequest> readPair(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j) return std::nullopt;
  PersonPairRequest out;
  base::ObjectDecoder d(*j, "main.PersonPairRequest");
  d.Field("globalPersonIdA", out.globalPersonIdA);
  d.Field("globalPersonIdB", out.globalPersonIdB);
  if (!d.status()) return std::nullopt;
  return out;
}

// Gives any JSON value a text for use in a key. Strings are used without quotes, so the number 7
// and the string "7" come out the same.
std::string textOf(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// The id at the end of a person path: "/" trimmed from both ends, then "/media".
std::optional<int64_t> pathID(std::string_view path, std::string_view prefix) {
  // The prefix is skipped by length, not compared. "/api/faces/global/person/12/media" leaves
  // "12/media" and then 12, while "12/other" yields none because parseInt64 wants the whole text
  // to be a number.
  std::string_view rest = path.substr(std::min(path.size(), prefix.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (base::HasSuffix(rest, "/media")) rest.remove_suffix(std::string_view("/media").size());
  return parseInt64(rest);
}

// Opens the phone's store, closed when this goes away.
struct StoreHandle {
  // The unique pointer makes the handle impossible to copy, so the store has one owner and is
  // closed once. Keep it in a local that outlives the last use of the store.
  std::unique_ptr<globalfaces::DB> db;
  ~StoreHandle() {
    if (db) (void)db->Close();
  }
};

RouteAnswer okAnswer() {
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = true;
  return jsonAnswer(j);
}

RouteAnswer itemsAnswer(const std::vector<base::Json>& items) {
  base::Json out = base::Json::object();
  // Set to an array before the loop, so that no items come out as [] and not as null or a missing
  // key.
  out["items"] = base::Json::array();
  for (const auto& i : items) out["items"].push_back(i);
  return jsonAnswer(out);
}

}  // namespace

// Identifies a file by album and name together. The NUL between them keeps album "a" with file
// "bc" apart from album "ab" with file "c". A missing field reads like a null one.
std::string globalFaceRefKey(const base::Json& ref) {
  std::string album = ref.contains("albumId") ? textOf(ref["albumId"]) : "<nil>";
  std::string name = ref.contains("filename") ? textOf(ref["filename"]) : "<nil>";
  return album + std::string(1, '\0') + name;
}

// Keeps the first ref seen for each key, in the order of the lists, so a file that shows two of
// the persons appears once.
std::vector<base::Json> unionGlobalFaceRefs(const std::vector<std::vector<base::Json>>& lists) {
  std::vector<base::Json> out;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& ref : list) {
      if (seen.insert(globalFaceRefKey(ref)).second) out.push_back(ref);
    }
  }
  return out;
}

std::vector<base::Json> intersectGlobalFaceRefs(const std::vector<std::vector<base::Json>>& lists) {
  if (lists.empty()) return {};
  std::unordered_map<std::string, size_t> counts;
  for (const auto& list : lists) {
    // Limits a key to one count per list, so the final count is the number of lists that contain
    // it. For {x, x, y} and {x}, x counts 2 and y counts 1; without this set x would count 3 and
    // miss the match with the two lists.
    std::set<std::string> inList;
    for (const auto& ref : list) {
      std::string key = globalFaceRefKey(ref);
      if (inList.insert(key).second) ++counts[key];
    }
  }
  std::vector<base::Json> out;
  std::set<std::string> given;
  for (const auto& ref : lists.front()) {
    std::string key = globalFaceRefKey(ref);
    // Order and content come from the first list alone, which is enough since a common key must be
    // in it. given drops repeats within that list.
    if (counts[key] == lists.size() && given.insert(key).second) out.push_back(ref);
  }
  return out;
}

// Turns a person's links into the files that show them: each link names an album and a local
// person there, and that album's face database gives the file names. An album that cannot be found
// or opened adds nothing and raises no error, so callers cannot tell it from one without matches.
std::vector<base::Json> GlobalPersons::globalFaceMediaRefsForLinks(const std::string& deviceId,
                                                                   const std::string& phoneDir,
                                                                   const std::vector<globalfaces::Link>& links) {
  struct Album {
    bool found = false;
    std::string dir;
    std::shared_ptr<db::DB> media;
    std::optional<std::unordered_map<std::string, db::BackedUpFile>> rows;
    std::unique_ptr<face::FaceDB> faceDB;  // one handle per album for the whole call
    bool faceDBTried = false;
  };
  auto* mgr = app_.deviceMgr().get();
  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  std::map<std::string, Album> albums;
  std::set<std::string> given;
  std::vector<base::Json> out;
  for (const auto& link : links) {
    // Folder, media rows and face database are looked up once per album, however many links point
    // into it. A failed lookup is remembered too: found stays false and later links to that album
    // are skipped without another try.
    auto [it, fresh] = albums.try_emplace(link.AlbumID);
    Album& a = it->second;
    if (fresh) {
      if (link.AlbumID == kDefaultAlbum) {
        a.found = true;
        a.dir = phoneDir;
        // The folder came from the caller, so the context is needed only for the media rows.
        // Without it the refs still go out, with album and filename alone.
        if (auto phone = phoneContext(mgr, deviceId)) a.media = phone->DB;
      } else if (mgr != nullptr && !leavesFolder(link.AlbumID) && !link.AlbumID.empty()) {
        auto sub = mgr->GetSubfolder(deviceId, link.AlbumID);
        if (sub && *sub) {
          a.found = true;
          a.dir = (*sub)->Path;
          a.media = (*sub)->DB;
        }
      }
      if (a.found && a.media) {
        auto listed = a.media->ListAllAsMap();
        if (listed) {
          a.rows = std::move(*listed);
        } else {
          base::Logf("global faces: failed to load media metadata map for {}/{}: {}", deviceId, link.AlbumID,
                     listed.error());
        }
      }
    }
    if (!a.found) continue;
    if (!a.faceDBTried) {
      // Set before the open, so an album whose database is absent or fails to open is not tried
      // again for each further link.
      a.faceDBTried = true;
      auto db = openExistingFaceDB(a.dir, desc);
      if (db) a.faceDB = std::move(*db);
    }
    if (!a.faceDB) continue;
    auto names = a.faceDB->SourceFilenamesForCluster(link.LocalPersonID);
    if (!names) continue;
    for (const auto& name : *names) {
      if (name.empty()) continue;
      std::string key = link.AlbumID + std::string(1, '\0') + name;
      // The set spans all links of the call, so a file reached through several local persons of
      // one album is listed once. The same file name in another album is a separate entry.
      if (!given.insert(key).second) continue;
      base::Json ref = base::Json::object();
      ref["albumId"] = link.AlbumID;
      ref["filename"] = name;
      addBackedUpFileMetadata(ref, a.rows ? &*a.rows : nullptr, name, link.AlbumID);
      out.push_back(std::move(ref));
    }
  }
  // Closed only now because later links may go back to an earlier album. Nothing between the first
  // open and this loop returns, so each opened handle gets here.
  for (auto& [id, a] : albums) {
    if (a.faceDB) (void)a.faceDB->Close();
  }
  return out;
}

// Expects "<album>/<crop path>" and finds the faces folder the way handleGlobalFaceThumbnail does.
// Each call opens and closes the album's face database if there is one. Any failure on the way
// reads as a crop that does not exist.
bool GlobalPersons::globalFaceThumbExists(const std::string& deviceId, const std::string& phoneDir,
                                          const std::string& path) {
  auto parts = base::Split(path, "/");
  if (parts.size() < 2) return false;
  const std::string& album = parts[0];
  std::string crop = joinFrom(parts, 1);
  std::string dir;
  if (album == kDefaultAlbum) {
    dir = phoneDir;
  } else {
    auto* mgr = app_.deviceMgr().get();
    if (mgr == nullptr || album.empty() || leavesFolder(album)) return false;
    auto sub = mgr->GetSubfolder(deviceId, album);
    if (!sub || !*sub) return false;
    dir = (*sub)->Path;
  }
  facerec::Descriptor desc = facerec::ActiveDescriptor(app_.settings());
  auto db = openExistingFaceDB(dir, desc);
  if (!db) return false;
  std::string facesDir = face::FacesDirPath(dir, desc.ModelID);
  if (*db) {
    facesDir = (*db)->FacesDir();
    (void)(*db)->Close();
  }
  return isRegularFile(face::ResolveThumbPath(facesDir, crop));
}

std::vector<std::string> GlobalPersons::filterAvailableGlobalFaceThumbs(const std::string& deviceId,
                                                                        const std::string& phoneDir,
                                                                        const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  // Taken by value because the copy is rewritten: backslashes become slashes and outer slashes go,
  // so "\default\x.jpg" and "default/x.jpg" count as one path. The cleaned form is what is
  // returned.
  for (std::string p : paths) {
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view v = p;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    std::string clean(v);
    // These tests come before the lookup below, which may open a database for the path. Input
    // order is kept, so the first usable candidate stays first.
    if (clean.empty() || clean.find("..") != std::string::npos || taken.contains(clean)) continue;
    if (!globalFaceThumbExists(deviceId, phoneDir, clean)) continue;
    // Inserted before the move on the next line, which leaves clean without a dependable value.
    taken.insert(clean);
    out.push_back(std::move(clean));
  }
  return out;
}

std::string GlobalPersons::globalFacePersonThumbnailURL(globalfaces::DB& store, const std::string& deviceId,
                                                        const std::string& phoneDir, const std::string& baseURL,
                                                        int64_t id) {
  auto links = store.linksForPersons({id});
  if (!links || links->empty()) return "";
  // Orders the links by preference: those with a crop first, then the larger local person. A link
  // with 4 faces and a crop goes before one with 9 and none. Album and local id settle ties, so
  // the same links give the same picture each time.
  std::stable_sort(links->begin(), links->end(), [](const globalfaces::Link& a, const globalfaces::Link& b) {
    bool ta = !a.RepresentativeThumb.empty(), tb = !b.RepresentativeThumb.empty();
    if (ta != tb) return ta;
    if (a.LocalPersonSize != b.LocalPersonSize) return a.LocalPersonSize > b.LocalPersonSize;
    if (a.AlbumID != b.AlbumID) return a.AlbumID < b.AlbumID;
    return a.LocalPersonID < b.LocalPersonID;
  });
  std::vector<std::string> candidates;
  for (const auto& l : *links) {
    if (!l.RepresentativeThumb.empty()) candidates.push_back(l.AlbumID + "/" + l.RepresentativeThumb);
  }
  // A stored crop name may no longer have a file, so the link is built from the first candidate
  // found on disk. With none left the result is "", which the merges list passes on as it is.
  auto usable = filterAvailableGlobalFaceThumbs(deviceId, phoneDir, candidates);
  if (usable.empty()) return "";
  return baseURL + "/global-face/" + deviceId + "/" + usable.front();
}

RouteAnswer GlobalPersons::handleGlobalFaceSimilarity(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  auto a = parseInt64(queryValue(req, "globalPersonIdA"));
  auto b = parseInt64(queryValue(req, "globalPersonIdB"));
  if (!a || !b || *a <= 0 || *b <= 0) return plain(400, "bad global person ids");
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) return plain(500, opened.error().message());
  StoreHandle store{std::move(*opened)};
  auto sim = store.db->SimilarityForPersons(*a, *b);
  if (!sim) return plain(500, sim.error().message());
  base::OrderedJson out = base::OrderedJson::object();
  out["ok"] = sim->ok;
  // The score is 0.0 whenever the store reports no valid one, so a client must read ok to tell
  // that from a real similarity of zero.
  out["score"] = sim->ok ? sim->cosine : 0.0;
  return jsonAnswer(out);
}

RouteAnswer GlobalPersons::handleGlobalFacePersonMedia(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  // A bad id is refused before the phone is looked up or the store opened. Later store failures
  // are logged and answered with an empty list instead of an error status.
  auto id = pathID(req.path, "/api/faces/global/person/");
  if (!id || *id <= 0) return plain(400, "bad global person id");
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) {
    base::Logf("global face media: open: {}", opened.error());
    return bareEmptyList("items");
  }
  StoreHandle store{std::move(*opened)};
  auto links = store.db->LinksForPerson(*id);
  if (!links) {
    base::Logf("global face media: links: {}", links.error());
    return bareEmptyList("items");
  }
  return itemsAnswer(globalFaceMediaRefsForLinks(deviceId, phone->Path, *links));
}

RouteAnswer GlobalPersons::handleGlobalFaceFilter(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  std::string idsText = base::TrimSpace(queryValue(req, "ids"));
  if (idsText.empty()) return plain(400, "ids required");
  std::vector<int64_t> ids;
  for (const auto& piece : base::Split(idsText, ",")) {
    auto v = parseInt64(base::TrimSpace(piece));
    // One bad piece refuses the whole request, so "3,x" is a 400 and not a filter on 3 alone.
    // Repeats are dropped on the next line, so "5,5" produces one list.
    if (!v || *v < 1) return plain(400, "bad ids");
    if (std::find(ids.begin(), ids.end(), *v) == ids.end()) ids.push_back(*v);
  }
  std::string only = base::ToLowerASCII(queryValue(req, "onlyThem"));
  bool onlyThem = only == "1" || only == "true";
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) {
    base::Logf("global face filter: open: {}", opened.error());
    return bareEmptyList("items");
  }
  StoreHandle store{std::move(*opened)};

  std::vector<std::vector<base::Json>> lists;
  for (int64_t id : ids) {
    auto links = store.db->LinksForPerson(id);
    if (!links) {
      base::Logf("global face filter: links for {}: {}", id, links.error());
      // One failed read ends the request with an empty list. Leaving that person out instead would
      // make the intersection below too wide, since it would no longer ask for them.
      return bareEmptyList("items");
    }
    lists.push_back(globalFaceMediaRefsForLinks(deviceId, phone->Path, *links));
  }
  if (!onlyThem) return itemsAnswer(unionGlobalFaceRefs(lists));

  // lists is never empty here: the text held something, and each piece either added an id or ended
  // the request. A single person needs no intersection.
  std::vector<base::Json> result = lists.size() >= 2 ? intersectGlobalFaceRefs(lists) : lists.front();
  if (result.empty()) return itemsAnswer(result);
  auto clusters = store.db->ListGlobalClusters();
  if (!clusters) return itemsAnswer(result);
  // A requested member id stands for its whole group, which the listing gives under its root.
  std::set<int64_t> requestedRoots;
  for (const auto& c : *clusters) {
    for (int64_t member : c.GlobalPersonIDs) {
      // Suppose root 3 lists member 8 and the request is for 8. Root 3 is then marked as
      // requested; otherwise the group's own faces would count as another person and remove the
      // very files asked for.
      if (std::find(ids.begin(), ids.end(), member) != ids.end()) requestedRoots.insert(c.GlobalPersonID);
    }
  }
  // The ids themselves are added as well, for persons the listing gives under no group.
  for (int64_t id : ids) requestedRoots.insert(id);
  // The other persons' links, read once and handed over in one call.
  std::set<int64_t> others;
  for (const auto& c : *clusters) {
    if (requestedRoots.contains(c.GlobalPersonID)) continue;
    others.insert(c.GlobalPersonIDs.begin(), c.GlobalPersonIDs.end());
    // The root is added separately, so it counts whether or not its own member list names it.
    others.insert(c.GlobalPersonID);
  }
  if (others.empty()) return itemsAnswer(result);
  std::vector<globalfaces::Link> otherLinks;
  if (auto all = store.db->listAllLinks()) {
    for (auto& l : *all) {
      if (others.contains(l.GlobalPersonID)) otherLinks.push_back(std::move(l));
    }
  }
  // Files in which someone outside the requested groups was found, by album and name. If persons 1
  // and 2 share files x and y and person 9 is also in y, only x is kept.
  std::set<std::string> shownElsewhere;
  for (const auto& ref : globalFaceMediaRefsForLinks(deviceId, phone->Path, otherLinks)) {
    shownElsewhere.insert(globalFaceRefKey(ref));
  }
  std::vector<base::Json> kept;
  for (auto& ref : result) {
    if (!shownElsewhere.contains(globalFaceRefKey(ref))) kept.push_back(std::move(ref));
  }
  return itemsAnswer(kept);
}

RouteAnswer GlobalPersons::handleGlobalFaceName(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, "device required");
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  // The phone is checked before the body is parsed, so an unknown phone is a 404 even with a
  // malformed body. handleGlobalFaceMerge does it the other way round.
  if (!phone) return plain(404, kNotFound);
  auto j = base::ParseJSON(req.body);
  if (!j) return plain(400, kBadRequest);
  int64_t id = 0;
  std::string name;
  base::ObjectDecoder d(*j, "main.PersonNameRequest");
  d.Field("globalPersonId", id);
  d.Field("displayName", name);
  if (!d.status()) return plain(400, kBadRequest);
  if (id <= 0) return plain(400, "globalPersonId required");
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) {
    base::Logf("global faces/name: open: {}", opened.error());
    // An unavailable store is a 503 and a failed write a 500. Both answers carry a fixed text, and
    // the store's own message goes to the log.
    return plain(503, "Global faces unavailable");
  }
  StoreHandle store{std::move(*opened)};
  if (auto st = store.db->SetDisplayName(id, name); !st) {
    base::Logf("global faces/name: set: {}", st.error());
    return plain(500, "Set name failed");
  }
  return okAnswer();
}

RouteAnswer GlobalPersons::handleGlobalFaceMerge(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  auto pair = readPair(req.body);
  if (!pair) return plain(400, "bad request");
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) return plain(500, opened.error().message());
  StoreHandle store{std::move(*opened)};
  if (auto st = store.db->AddManualMerge(pair->globalPersonIdA, pair->globalPersonIdB); !st) {
    return plain(500, st.error().message());
  }
  // Rebuilt only after the merge is stored. A failure here is logged and the answer is still ok,
  // because the merge itself has already been recorded.
  if (auto rep = store.db->BuildReport(); !rep) base::Logf("global face merge: report: {}", rep.error());
  return okAnswer();
}

RouteAnswer GlobalPersons::handleGlobalFaceMerges(const RouteRequest& req) {
  std::string deviceId = rawDeviceId(req);
  if (deviceId.empty()) return plain(400, kDeviceRequired);
  auto phone = phoneContext(app_.deviceMgr().get(), deviceId);
  if (!phone) return plain(404, kNotFound);
  auto opened = globalfaces::DB::Open(phone->Path);
  if (!opened) return plain(500, opened.error().message());
  // Opened before the method is looked at, as both GET and DELETE need it. Another method
  // therefore gets its 405 only once the phone and the store are in order.
  StoreHandle store{std::move(*opened)};
  if (req.method == "GET") {
    auto merges = store.db->ListManualMerges();
    if (!merges) return plain(500, merges.error().message());
    std::string base = baseURL(req);
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& m : *merges) {
      base::OrderedJson e = base::OrderedJson::object();
      e["id"] = m.ID;
      e["globalPersonIdA"] = m.GlobalPersonIDA;
      e["globalPersonIdB"] = m.GlobalPersonIDB;
      // Reads through the store already open here. A side without a usable crop gets an empty
      // string, and the pair is still listed.
      e["thumbnailUrlA"] = globalFacePersonThumbnailURL(*store.db, deviceId, phone->Path, base, m.GlobalPersonIDA);
      e["thumbnailUrlB"] = globalFacePersonThumbnailURL(*store.db, deviceId, phone->Path, base, m.GlobalPersonIDB);
      e["createdAt"] = m.CreatedAt;
      e["updatedAt"] = m.UpdatedAt;
      list.push_back(std::move(e));
    }
    base::OrderedJson out = base::OrderedJson::object();
    out["merges"] = std::move(list);
    return jsonAnswer(out);
  }
  if (req.method == "DELETE") {
    // DELETE carries the pair in its body, in the same form as the merge request, not in the path
    // or the query.
    auto pair = readPair(req.body);
    if (!pair) return plain(400, "bad request");
    if (auto st = store.db->RemoveManualMerge(pair->globalPersonIdA, pair->globalPersonIdB); !st) {
      return plain(500, st.error().message());
    }
    // As after a merge, the report follows the stored change, and its failure does not turn the
    // answer into an error.
    if (auto rep = store.db->BuildReport(); !rep) base::Logf("global face unmerge: report: {}", rep.error());
    return okAnswer();
  }
  return plain(405, "Method not allowed");
}

}  // namespace tolvo::app::faces
