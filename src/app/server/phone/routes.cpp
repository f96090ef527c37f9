// "/health", "/status", "/sync" and "/backed_up", and the registration of the five routes.
// Each handler takes and tests the phone's id first, gives a dropped phone its 410 answer,
// and only then registers, touches or reads anything.
#include "app/server/phone/routes.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/core/device_records.h"
#include "app/core/views.h"
#include "app/core/device_status.h"
#include "app/remote/device_id.h"
#include "app/server/phone/protocol.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "diag/debuglog.h"

namespace tolvo::app::server::phone {

namespace {

// Both the default and the ceiling of "/sync"; kBackedUpLimit below is a default only, since
// "/backed_up" takes larger limits from the query.
constexpr int kSyncLimit = 1000;
constexpr int kBackedUpLimit = 1000;

// The phone's context, or null when it has none or it cannot be opened.
std::shared_ptr<devicectx::Ctx> phoneCtx(devicectx::Manager& mgr, const std::string& id) {
  // The cause of a failed Get is dropped here, so each caller picks its own answer for null:
  // "/status" leaves the phone's figures out, "/sync" answers 500 and "/backed_up" 404.
  auto ctx = mgr.Get(id);
  if (!ctx) return nullptr;
  return *ctx;
}

// Same seven fields as galleryItem, but with media_id fifth instead of second. itemsAnswer takes
// either function as its row writer, so a field added to one answer does not appear in the other.
base::OrderedJson syncItem(const db::BackedUpFile& f) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = f.ID;
  j["filename"] = f.Filename;
  j["original_name"] = f.OriginalName;
  j["received_at"] = f.ReceivedAt;
  j["media_id"] = f.MediaID;
  j["original_date_added"] = f.OriginalDateAdded;
  j["duration_ms"] = f.DurationMs;
  return j;
}

base::OrderedJson galleryItem(const db::BackedUpFile& f) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = f.ID;
  j["media_id"] = f.MediaID;
  j["filename"] = f.Filename;
  j["original_name"] = f.OriginalName;
  j["received_at"] = f.ReceivedAt;
  j["original_date_added"] = f.OriginalDateAdded;
  j["duration_ms"] = f.DurationMs;
  return j;
}

// {"items": [...]}: an empty list, never null.
base::OrderedJson itemsAnswer(const std::vector<db::BackedUpFile>& rows, base::OrderedJson (*item)(const db::BackedUpFile&)) {
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& row : rows) items.push_back(item(row));
  base::OrderedJson out = base::OrderedJson::object();
  out["items"] = std::move(items);
  return out;
}

// A whole decimal int64: an optional sign and digits only.
std::optional<int64_t> parseWholeInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Skips one sign, so that a lone "+" or "-" ends at the next test. The digit loop then refuses
  // "12abc", which ParseLeadingInt by itself would read as 12.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return base::ParseLeadingInt(s);  // nullopt on overflow
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast to a 32-bit int
// would give -1294967296.
int clampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// /sync's limit: the query's leading integer when it is 1..1000, else 1000.
int syncLimit(const Request& r) {
  std::string raw = r.Query("limit");
  if (raw.empty()) return kSyncLimit;
  auto n = base::ParseLeadingInt(raw);
  // An out-of-range limit is replaced, not clamped to the nearer end: 0, -5 and 5000 all give
  // 1000, while "25abc" gives 25.
  if (!n || *n < 1 || *n > kSyncLimit) return kSyncLimit;
  return static_cast<int>(*n);
}

// The extra keys of a phone's "/status": its stored counts, backup share and last receipt.
void addPhoneFigures(base::Json& snap, db::DB& database) {
  // A count that cannot be read is taken as 0, so a database error lowers the figures but does not
  // fail the "/status" answer.
  int64_t photos = database.CountPhotos().value_or(0);
  int64_t videos = database.CountVideos().value_or(0);
  snap["photoCount"] = photos;
  snap["videoCount"] = videos;
  int64_t backedUp = photos + videos;
  // The phone's own report, when the snapshot holds one, wins over the stored rows, even when it
  // is 0. The type test comes before get, so a null or text value leaves the sum of photos and
  // videos in place.
  if (auto it = snap.find("backupBackedUpFromMobile");
      it != snap.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    backedUp = it->get<int64_t>();
  }
  snap["backupBackedUp"] = backedUp;
  // A total above 0 is required because it is the divisor; without one, no backupPct is added. The
  // division rounds down and the result is capped: 40 of 80 gives 50, 2 of 3 gives 66, and 100 of
  // 80 gives 125, cut to 100.
  if (auto it = snap.find("backupTotal"); it != snap.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
    snap["backupPct"] = std::min<int64_t>(backedUp * 100 / it->get<int64_t>(), 100);
  }
  if (auto last = database.GetLastReceivedAt(); last && *last > 0) snap["lastSyncAt"] = *last;
}

}  // namespace

// The start time matters to sweepStaleStaging, which spares spool files modified later than two
// seconds before it. The object must therefore exist before the first upload is served.
PhoneRoutes::PhoneRoutes(PhoneRouteDeps deps)
    : deps_(std::move(deps)), startedAt_(std::chrono::system_clock::now()) {}

void PhoneRoutes::handleHealth(ResponseWriter& w, Request& r) {
  const std::string id = headerDeviceId(r);
  if (id.empty()) return Error(w, kDeviceIdRequired, 400);
  if (respondIfDropped(w, deps_.devices, id)) return;
  const std::string name = r.Header(kDeviceNameHeader);
  // Has to stay below the dropped test: otherwise a phone the user dropped would be registered
  // again by its next handshake.
  deps_.devices.RegisterOrTouch(id, name);
  base::Logf("Health check from {} (device {})", r.remoteAddr(), id);
  tolvo::diag::addDebugLog("HTTP: GET /health → Connected (from {}, device {})", r.remoteAddr(), id);
  tolvo::diag::addActionLog("Got HTTP GET /health from {} (handleHealth) → Action: set status Connected, returned OK",
                     r.remoteAddr());
  deps_.records.setClientDevice(id, name);
  // A missing or blank link kind leaves the recorded one as it was.
  if (std::string kind = base::TrimSpace(r.Header(kLinkKindHeader)); !kind.empty()) {
    deps_.records.setClientLinkKind(id, kind);
  }
  deps_.status.ReportClientActivity(id);
  deps_.status.SetStatus(id, "Connected");
  // A header that is missing or unusable parses to -1 and keeps the earlier total; a reported 0 is
  // stored.
  if (int64_t total = parseTotalCount(r); total >= 0) deps_.status.SetTotalCount(id, total);
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  WriteJSON(w, base::Json{{"signalingDeviceId", remote::getSignalingDeviceID()}, {"status", "ok"}, {"tolvoDev", tolvoDevMode()}});
}

// Works without an id too: an empty id is never treated as dropped, reports no contact and gets
// the snapshot without the phone's figures.
void PhoneRoutes::handleStatus(ResponseWriter& w, Request& r) {
  const std::string id = getDeviceId(r);
  if (respondIfDropped(w, deps_.devices, id)) return;
  // The web UI reads every phone's status on each redraw of its devices table; such a read
  // is no contact of the phone and carries none of its counts, or a phone that left would
  // stay "Connected" for as long as the window is open.
  const bool fromPage = r.Header(kUIHeader) == "1";
  if (!id.empty() && !fromPage) {
    deps_.status.ReportClientActivity(id);
    if (int64_t total = parseTotalCount(r); total >= 0) deps_.status.SetTotalCount(id, total);
    if (int64_t backed = parseBackedUpCount(r); backed >= 0) deps_.status.SetBackedUpCount(id, backed);
  }
  tolvo::diag::addDebugLog("HTTP: GET /status (disk space) from {} (device {})", r.remoteAddr(), id);
  tolvo::diag::addActionLog("Got HTTP GET /status from {} (handleStatus) → Action: returned disk space and status JSON",
                     r.remoteAddr());
  w.header().Set("Access-Control-Allow-Origin", "*");
  w.header().Set("Content-Type", "application/json");
  // Taken after the counts above are stored, so that the snapshot can show what this same request
  // reported. addPhoneFigures then reads the backup keys out of it, so it has to run on the filled
  // snapshot.
  base::Json snap = deps_.snapshots.GetStatus(id);
  if (!id.empty() && deps_.deviceMgr) {
    if (auto ctx = phoneCtx(*deps_.deviceMgr, id)) addPhoneFigures(snap, *ctx->DB);
  }
  WriteJSON(w, snap);
}

void PhoneRoutes::handleSync(ResponseWriter& w, Request& r) {
  const std::string id = headerDeviceId(r);
  if (id.empty()) return Error(w, kDeviceIdRequired, 400);
  if (respondIfDropped(w, deps_.devices, id)) return;
  const std::string name = r.Header(kDeviceNameHeader);
  deps_.devices.RegisterOrTouch(id, name);
  deps_.records.setClientDevice(id, name);
  deps_.status.ReportClientActivity(id);
  auto ctx = deps_.deviceMgr ? phoneCtx(*deps_.deviceMgr, id) : nullptr;
  if (!ctx) return Error(w, "device not available", 500);

  tolvo::diag::addDebugLog("HTTP: GET /sync → Syncing (from {}, device {})", r.remoteAddr(), id);
  tolvo::diag::addActionLog("Got HTTP GET /sync from {} (handleSync) → Action: set status Syncing, fetched DB list for mobile",
                     r.remoteAddr());
  deps_.status.SetStatus(id, "Syncing");
  if (int64_t total = parseTotalCount(r); total >= 0) deps_.status.SetTotalCount(id, total);
  if (r.method() != "GET") return MethodNotAllowed(w);

  // Starts as a successful empty list, so a media id with no stored row answers {"items": []} and
  // not an error.
  base::Result<std::vector<db::BackedUpFile>> rows = std::vector<db::BackedUpFile>{};
  if (std::string raw = r.Query("media_id"); !raw.empty()) {
    auto mediaId = parseWholeInt(raw);
    // Refuses "12abc", "0" and negative ids with 400 instead of looking up a different file than
    // the one asked for. When media_id is given, limit is not read.
    if (!mediaId || *mediaId <= 0) return Error(w, "Invalid media_id", 400);
    auto row = ctx->DB->GetByMediaID(*mediaId);
    // Two levels to tell apart: no result means the database failed and ends in the 500 below,
    // while a result holding no row means this media is not stored.
    if (!row) {
      rows = std::unexpected(row.error());
    } else if (*row) {
      rows->push_back(**row);
    }
  } else {
    rows = ctx->DB->ListForSync(syncLimit(r));
  }
  if (!rows) {
    base::Logf("Sync list error: {}", rows.error());
    return Error(w, "Internal server error", 500);
  }

  // Set once the rows are in memory, which ends the "Syncing" state set before the read; the
  // answer itself is written afterwards.
  deps_.status.SetStatus(id, "Connected");
  tolvo::diag::addDebugLog("HTTP: GET /sync → Connected (from {})", r.remoteAddr());
  tolvo::diag::addActionLog("Got HTTP GET /sync from {} (handleSync) → Action: set status Connected, returned {} items JSON",
                     r.remoteAddr(), rows->size());
  WriteJSON(w, itemsAnswer(*rows, syncItem));
}

void PhoneRoutes::handleBackedUp(ResponseWriter& w, Request& r) {
  // Tested first, so a request with another method neither looks at the phone's id nor counts as
  // contact.
  if (r.method() != "GET") return MethodNotAllowed(w);
  const std::string id = getDeviceId(r);
  if (respondIfDropped(w, deps_.devices, id)) return;
  if (!id.empty()) deps_.status.ReportClientActivity(id);

  std::string album = r.Query("folder");
  if (album.empty()) album = "default";
  // Shares ownership of the chosen database: ctx and sub go out of scope with their branches, and
  // the List call below still needs it open.
  std::shared_ptr<db::DB> database;
  // "default" is the phone's own database, whether named or left out; any other name is looked up
  // as a subfolder of the phone.
  if (album == "default") {
    auto ctx = deps_.deviceMgr ? phoneCtx(*deps_.deviceMgr, id) : nullptr;
    if (!ctx) return Error(w, "device not found", 404);
    database = ctx->DB;
  } else {
    // The name is tested before GetSubfolder sees it, so "..", or a name with a slash, gets the
    // same 404 as an album that does not exist.
    if (!isUsableDeviceId(album) || !deps_.deviceMgr) return Error(w, "folder not found", 404);
    auto sub = deps_.deviceMgr->GetSubfolder(id, album);
    if (!sub || !*sub) return Error(w, "folder not found", 404);
    database = (*sub)->DB;
  }

  // Each default gives way to whatever leading integer the query has. Unlike syncLimit there is no
  // upper bound here: limit=5000 asks List for 5000 rows, and only values outside int are changed,
  // by clampToInt.
  int64_t offset = 0, limit = kBackedUpLimit;
  if (auto n = base::ParseLeadingInt(r.Query("offset"))) offset = *n;
  if (auto n = base::ParseLeadingInt(r.Query("limit"))) limit = *n;
  tolvo::diag::addActionLog(
      "Got HTTP GET /backed_up from {} (handleBackedUp) → Action: returning paginated gallery items (folder={}, "
      "offset={}, limit={})",
      r.remoteAddr(), album, offset, limit);
  auto rows = database->List(clampToInt(limit), clampToInt(offset));
  if (!rows) {
    base::Logf("Backed up list error: {}", rows.error());
    return Error(w, "Internal server error", 500);
  }
  WriteJSON(w, itemsAnswer(*rows, galleryItem));
}

// Each handler holds its own copy of the shared pointer, so the routes object lives at least as
// long as the handlers do. Paths are registered without a method, which is why the handlers that
// need GET or POST test it themselves.
void RegisterPhoneRoutes(Router& router, std::shared_ptr<PhoneRoutes> routes) {
  router.Handle("/health", [routes](ResponseWriter& w, Request& r) { routes->handleHealth(w, r); });
  router.Handle("/status", [routes](ResponseWriter& w, Request& r) { routes->handleStatus(w, r); });
  router.Handle("/upload", [routes](ResponseWriter& w, Request& r) { routes->handleUpload(w, r); });
  router.Handle("/sync", [routes](ResponseWriter& w, Request& r) { routes->handleSync(w, r); });
  router.Handle("/backed_up", [routes](ResponseWriter& w, Request& r) { routes->handleBackedUp(w, r); });
}

}  // namespace tolvo::app::server::phone
