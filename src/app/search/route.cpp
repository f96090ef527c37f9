// "/search" as a list of steps: the parameters, the scopes (one album, or the phone's own
// album and every registered album folder), the query's vector, the candidates of every
// indexed store, their scores, the ranking and the cut.
#include "app/search/route.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "albumsdb/albumsdb.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "diag/debuglog.h"
#include "vectordb/store.h"

namespace tolvo::app::search {
namespace {

constexpr int64_t kDefaultLimit = 200;
// Upper bound of an accepted limit; a larger request gets kDefaultLimit, not this value.
constexpr int64_t kMaxLimit = 1000;
constexpr float kCLIPDefaultMinScore = 0.23f;
constexpr float kSigLIP2DefaultMinScore = 0.08f;

// One album to search.
struct searchScope {
  std::string folder;  // "default" for the phone's own album
  std::shared_ptr<db::DB> database;
  std::string receiveDir;
};

// One candidate row with the album it came from; the score stays 0 until handleSearch has gathered
// the candidates of every scope.
struct scored {
  vectordb::EmbeddedRow row;
  std::string folder;
  float score = 0;
};

// The first value of the query parameter, "" when absent.
std::string QueryValue(const seams::RouteRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.query) {
    if (k == name) return v;
  }
  return {};
}

// A decimal number from 0 to 1, bounds included; anything else is nullopt.
std::optional<double> ParseScore(std::string_view s) {
  // std::from_chars takes no leading plus, so one is dropped here: "+0.5" reads as 0.5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "0.5x" is refused rather than read as 0.5.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // std::from_chars also accepts "nan" and "inf"; NaN would pass both range comparisons, hence the
  // separate finite test.
  if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
  return v;
}

// "%.3f", NaN written as the logs have always written it.
std::string Score3(float f) { return std::isnan(f) ? "NaN" : fmt::format("{:.3f}", f); }

bool AllFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The album names of the registry that a global search may read: a non-blank name, not a
// semantic virtual folder; nullopt when the registry cannot be opened or read.
std::optional<std::vector<std::string>> AllowedAlbums(const devicectx::Ctx& ctx) {
  // Uses the registry the phone's context already holds, and opens one of its own only when there
  // is none.
  std::shared_ptr<albumsdb::DB> registry = ctx.AlbumsDB;
  std::shared_ptr<albumsdb::DB> opened;
  if (!registry) {
    auto made = albumsdb::DB::New(base::JoinPath(ctx.Path, devicectx::kAlbumsDirName));
    if (!made) return std::nullopt;
    opened = *made;
    registry = opened;
  }
  auto rows = registry->ListFolders();
  // Closes only a registry opened by this call; the context's own is shared and must stay open. It
  // comes before the check of rows so that a failed read closes it too.
  if (opened) (void)opened->Close();
  if (!rows) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : *rows) {
    if (base::TrimSpace(f.Name).empty()) continue;
    // The path is compared trimmed and without regard to ASCII case, while the name prefix below
    // must match exactly.
    if (base::HasPrefix(base::ToLowerASCII(base::TrimSpace(f.FullPath)), "semantic://virtual/")) continue;
    if (base::HasPrefix(f.Name, "__semantic__")) continue;
    names.push_back(f.Name);
  }
  return names;
}

// Either the scopes to search or a finished error answer; when answer is set the scopes are empty,
// so the caller must test it first.
struct ScopesOrAnswer {
  std::vector<searchScope> scopes;
  std::optional<seams::RouteAnswer> answer;
};

seams::RouteAnswer Plain(int status, std::string_view text) { return seams::PlainErrorAnswer(status, text); }

// Puts the phone's own album first, then each listed album folder that the registry allows and
// that can be opened. Only a missing id or an unknown phone ends the request; trouble with the
// album folders just leaves fewer scopes.
ScopesOrAnswer GlobalScopes(const SearchRouteDeps& deps, const std::string& id) {
  if (id.empty()) return {{}, Plain(400, "X-Tolvo-Device-Id header or device query param required")};
  std::shared_ptr<devicectx::Ctx> ctx;
  if (deps.deviceMgr != nullptr) {
    if (auto got = deps.deviceMgr->Get(id); got) ctx = *got;
  }
  if (!ctx) return {{}, Plain(404, "device not found")};
  ScopesOrAnswer out;
  out.scopes.push_back({"default", ctx->DB, ctx->Path});
  // deviceMgr can't be null here, since ctx could only have come from it.
  auto albums = deps.deviceMgr->ListSubfolders(id);
  if (!albums) return out;
  const std::optional<std::vector<std::string>> allowed = AllowedAlbums(*ctx);
  for (const std::string& name : *albums) {
    // An unreadable registry gives nullopt and filters nothing, whereas a registry read as empty
    // gives an empty list and filters out every folder.
    if (allowed && std::find(allowed->begin(), allowed->end(), name) == allowed->end()) continue;
    auto sub = deps.deviceMgr->GetSubfolder(id, name);
    // A folder that can't be opened drops out here and appears in none of the answer's folder
    // counts.
    if (!sub) continue;
    out.scopes.push_back({name, (*sub)->DB, (*sub)->Path});
  }
  return out;
}

// Gives exactly one scope or a 404. "default" is the phone's own album and comes from Get, not
// GetSubfolder.
ScopesOrAnswer AlbumScope(const SearchRouteDeps& deps, const std::string& id, const std::string& folder) {
  if (folder == "default") {
    std::shared_ptr<devicectx::Ctx> ctx;
    if (deps.deviceMgr != nullptr) {
      if (auto got = deps.deviceMgr->Get(id); got) ctx = *got;
    }
    if (!ctx) return {{}, Plain(404, "device not found")};
    return {{{"default", ctx->DB, ctx->Path}}, std::nullopt};
  }
  if (deps.deviceMgr == nullptr) return {{}, Plain(404, "folder not found")};
  auto sub = deps.deviceMgr->GetSubfolder(id, folder);
  if (!sub) return {{}, Plain(404, "folder not found")};
  return {{{folder, (*sub)->DB, (*sub)->Path}}, std::nullopt};
}

base::OrderedJson HitJSON(const scored& s) {
  base::OrderedJson j;
  j["id"] = s.row.ID;
  j["media_id"] = s.row.MediaID;
  j["filename"] = s.row.Filename;
  j["original_name"] = s.row.OriginalName;
  j["received_at"] = s.row.ReceivedAt;
  j["original_date_added"] = s.row.OriginalDateAdded;
  j["duration_ms"] = s.row.DurationMs;
  j["score"] = base::Float32(s.score);
  if (!s.folder.empty()) j["folder"] = s.folder;
  return j;
}

// Highest first; a score that is not a number ranks below every number.
void Rank(std::vector<scored>& all) {
  // NaN compares false with everything, which breaks the strict weak ordering std::sort requires,
  // so those rows are moved to the end and left out of the sort. Equal scores end up in no fixed
  // order.
  auto numbers = std::partition(all.begin(), all.end(), [](const scored& s) { return !std::isnan(s.score); });
  std::sort(all.begin(), numbers, [](const scored& a, const scored& b) { return a.score > b.score; });
}

}  // namespace

// Fills in a usable value for each parameter except q, which may stay empty and is refused by
// handleSearch. Malformed numbers are not errors; they fall back to the defaults.
SearchParams parseSearchParams(const seams::RouteRequest& req, const config::Settings& settings,
                               const aisearch::Family& family) {
  SearchParams p;
  p.q = base::TrimSpace(QueryValue(req, "q"));
  p.global = base::EqualFold(base::TrimSpace(QueryValue(req, "scope")), "global");
  p.folder = QueryValue(req, "folder");
  if (p.folder.empty()) p.folder = "default";
  // An out-of-range limit is replaced, not clamped: 1000 is kept, but 1001 and 0 both give 200.
  if (auto n = base::ParseLeadingInt(QueryValue(req, "limit")); n && *n >= 1 && *n <= kMaxLimit) {
    p.limit = *n;
  } else {
    p.limit = kDefaultLimit;
  }
  // Narrowed to float so that a stored 0.23 can equal kCLIPDefaultMinScore in the exact comparison
  // below.
  p.minScore = static_cast<float>(settings.GetSearchMinScore());
  // The CLIP default means "unchanged by the user": SigLIP2's scores run lower.
  if (family == aisearch::kFamilySigLIP2 && p.minScore == kCLIPDefaultMinScore) p.minScore = kSigLIP2DefaultMinScore;
  // Read last, so it overrides both the setting and the SigLIP2 adjustment: min_score=0.23 stays
  // 0.23 for either family.
  if (auto s = ParseScore(QueryValue(req, "min_score"))) p.minScore = static_cast<float>(*s);
  return p;
}

seams::RouteAnswer handleSearch(const SearchRouteDeps& deps, const seams::RouteRequest& req) {
  const std::string& id = req.deviceId;
  const SearchParams p = parseSearchParams(req, deps.settings, deps.engines.activeFamily());
  if (p.q.empty()) return Plain(400, "missing q");

  // Scopes are settled before the text is embedded, so a request for an unknown phone or folder
  // never reaches the engine.
  ScopesOrAnswer built = p.global ? GlobalScopes(deps, id) : AlbumScope(deps, id, p.folder);
  if (built.answer) return *built.answer;

  auto query = deps.engines.EmbedQuery(p.q);
  // A NaN or infinite component would spoil the cosine of every row, so such a vector is turned
  // into an error and answered with 503 like a failed embedding.
  if (query && !AllFinite(*query)) query = base::Fail("aisearch: query vector holds values that are not numbers");
  if (!query) {
    base::Logf("search: text embed failed: {}", query.error());
    return Plain(503, "search unavailable");
  }

  const std::string model = deps.engines.activeDescriptor().ModelID;
  int64_t searched = 0, skippedUnindexed = 0, skippedError = 0;
  std::vector<scored> all;
  for (const searchScope& scope : built.scopes) {
    // An album without a store for this model is counted, not treated as an error; a single
    // unindexed album thus gives 200 with no items.
    if (!vectordb::Exists(scope.receiveDir, model)) {
      skippedUnindexed += 1;
      continue;
    }
    auto rows = vectordb::ListEmbeddedForSearch(scope.receiveDir, model, *scope.database);
    if (!rows) {
      // A single-album search has nothing else to offer and fails with 500, while a global one
      // counts the folder and goes on with the rest.
      if (!p.global) {
        base::Logf("search: list embeddings error: {}", rows.error());
        return Plain(500, "Internal server error");
      }
      base::Logf("search: list embeddings error: folder={}: {}", scope.folder, rows.error());
      skippedError += 1;
      continue;
    }
    for (auto& row : *rows) all.push_back({std::move(row), scope.folder, 0});
    searched += 1;
  }

  diag::addActionLog(
      "Got HTTP GET /search from {} (handleSearch) → Action: vector search (folder={}, q={}, candidates={}, model={})",
      req.remoteAddr, p.global ? std::string("global") : p.folder, base::Quote(p.q), all.size(), model);

  // Scored only after all scopes are read, so that one ranking covers every album.
  for (scored& s : all) s.score = aisearch::Cosine(*query, s.row.Embedding);
  Rank(all);
  const size_t n = all.size();
  if (n > 0) {
    // Relies on the order Rank left: first is top, last is bottom. The median is the element at n
    // / 2, so for four scores it is the third highest. NaN rows sit at the end and can show up as
    // bottom.
    base::Logf("search: q={} scores top={} median={} bottom={} min_score={}", base::Quote(p.q), Score3(all[0].score),
               Score3(all[n / 2].score), Score3(all[n - 1].score), Score3(p.minScore));
  }
  // Scores that are not numbers are never listed; then the minimum score, then the limit.
  size_t keep = std::find_if(all.begin(), all.end(), [](const scored& s) { return std::isnan(s.score); }) - all.begin();
  // A minimum of 0 skips this cut altogether, so rows with a negative cosine stay listed.
  if (p.minScore > 0) {
    keep = std::find_if(all.begin(), all.begin() + keep, [&](const scored& s) { return s.score < p.minScore; }) -
           all.begin();
  }
  // The cast can't wrap, as parseSearchParams keeps limit between 1 and 1000.
  keep = std::min(keep, static_cast<size_t>(p.limit));

  // Created as an array so that a search without hits writes an empty list, not null.
  base::OrderedJson items = base::OrderedJson::array();
  for (size_t i = 0; i < keep; ++i) items.push_back(HitJSON(all[i]));
  base::OrderedJson answer;  // keys in byte order
  // The number of rows before the cuts, so it can exceed the length of "items".
  answer["candidates"] = static_cast<int64_t>(n);
  answer["items"] = std::move(items);
  answer["scope"] = p.global ? std::string("global") : p.folder;
  answer["searchedFolders"] = searched;
  answer["skippedErrorFolders"] = skippedError;
  answer["skippedUnindexedFolders"] = skippedUnindexed;
  seams::RouteAnswer out;
  out.status = 200;
  out.headers = {{"Content-Type", "application/json"}};
  out.body = base::Encode(answer);
  return out;
}

}  // namespace tolvo::app::search
