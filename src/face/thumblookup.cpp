// The crop lookup of the face diagnostics: what the user typed (a crop name with or without
// its folder, case or extension, a source file name with the face number, or a fragment of a
// crop name) turned into one stored face. Every step runs under the caller's lock on the
// handle; the typed text reaches SQL only as a bound parameter.
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "face/internal.h"
#include "face/paths.h"

namespace tolvo::face {
namespace {

// Bounds the list of names in the "matches multiple thumbs" message. Any limit of 2 or more would
// still tell a unique match from an ambiguous one.
constexpr int kMaxFragmentMatches = 20;
constexpr int kMaxSamples = 12;
constexpr std::string_view kFaceMarker = "_face_";

// A face number as typed: an optional sign and decimal digits that fit an int64, 0 or more.
std::optional<int64_t> faceNumber(std::string_view s) {
  // The sign is remembered because "-0" is accepted as 0 while "-3" is refused further down; "+2"
  // gives 2.
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign of its own, so without this digit check "+-5" would pass as -5
  // once the plus is stripped.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still overflow an int64; from_chars reports that in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative && n != 0) return std::nullopt;
  return n;
}

// The rows' crop names in face id order.
std::vector<std::string> thumbColumn(sqlite::DB& db, std::string_view sql, const auto&... args) {
  std::vector<std::string> out;
  auto st = db.Query(sql, args..., [&](const sqlite::Row& r) { out.push_back(r.Text(0)); });
  // A failed query returns an empty list, dropping rows already gathered; callers see it as no
  // match.
  if (!st) return {};
  return out;
}

}  // namespace

// Spellings to try, most literal first: the text as typed, its normalized form, the lower-case
// pair, then the pair with ".jpg" added. The suffix is tested on the lower-case text, so "A.JPG"
// gets no second extension.
std::vector<std::string> thumbLookupCandidates(std::string_view text) {
  const std::string t(text);
  std::vector<std::string> raw{t, NormalizeThumbRel(t)};
  const std::string lower = base::ToLowerASCII(t);
  if (lower != t) {
    raw.push_back(lower);
    raw.push_back(NormalizeThumbRel(lower));
  }
  if (!base::HasSuffix(lower, ".jpg")) {
    raw.push_back(t + ".jpg");
    raw.push_back(NormalizeThumbRel(t + ".jpg"));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& c : raw) {
    std::string v = base::TrimSpace(c);
    // The first occurrence keeps its place, so duplicates cost no extra query and the order of
    // preference stays.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Splits the text into source name and face number. "IMG_0460.JPG_face_2.jpg" is lowered, loses
// the final ".jpg" and gives source "img_0460.jpg" with number 2. Three queries follow, from
// strict to loose, and the lowest id wins within each.
std::optional<std::string> FaceDB::resolveBySourceFacePatternLocked(const std::string& text) {
  std::string lower = base::ToLowerASCII(text);
  if (base::HasSuffix(lower, ".jpg")) lower.resize(lower.size() - 4);
  // The last marker counts, so a source name may contain the marker itself: "a_face_b_face_3"
  // gives "a_face_b" and 3.
  const size_t at = lower.rfind(kFaceMarker);
  if (at == std::string::npos) return std::nullopt;
  const std::string source = lower.substr(0, at);
  const auto index = faceNumber(std::string_view(lower).substr(at + kFaceMarker.size()));
  if (!index) return std::nullopt;

  // Binds the face number ahead of the other arguments, so "face_index = ?" must hold the first
  // placeholder in each statement passed in. No row and a failed query both give nullopt, and the
  // next query is tried.
  auto first = [&](std::string_view sql, const auto&... args) -> std::optional<std::string> {
    auto v = sql_->QueryValue<std::string>(sql, *index, args...);
    if (!v) return std::nullopt;
    return *v;
  };
  // The source part is a LIKE pattern as typed: its own "_" and "%" match any character and
  // any run, which lets "IMG_0460" stand for a source whose name differs in those places.
  if (auto hit = first("SELECT face_thumb_filename FROM face_embeddings WHERE face_index = ? AND "
                       "source_filename = ? COLLATE NOCASE ORDER BY id LIMIT 1",
                       source))
    return hit;
  // Allows for a source typed without its extension: "img_0460" also finds "IMG_0460.png".
  if (auto hit = first("SELECT face_thumb_filename FROM face_embeddings WHERE face_index = ? AND "
                       "(source_filename = ? COLLATE NOCASE OR lower(source_filename) LIKE ?) ORDER BY id LIMIT 1",
                       source, source + ".%"))
    return hit;
  const size_t slash = source.find_last_of("/\\");
  const size_t dot = source.rfind('.');
  // A dot counts as the start of an extension only after the last path separator. In
  // "trip.2020/img" the dot belongs to the folder, so this step is skipped. For "img_0460.jpg" the
  // pattern becomes "img_0460%", which also finds "img_0460.heic".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (auto hit = first("SELECT face_thumb_filename FROM face_embeddings WHERE face_index = ? AND "
                         "lower(source_filename) LIKE ? ORDER BY id LIMIT 1",
                         source.substr(0, dot) + "%"))
      return hit;
  }
  return std::nullopt;
}

std::vector<std::string> FaceDB::findThumbMatchesLocked(const std::string& text, int limit) {
  std::string pattern = "%";
  for (char c : text) {
    // A typed percent sign must match itself: "50%" becomes the pattern "%50\%%".
    if (c == '%') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return thumbColumn(*sql_,
                     "SELECT face_thumb_filename FROM face_embeddings WHERE face_thumb_filename LIKE ? ESCAPE '\\' "
                     "ORDER BY id LIMIT ?",
                     pattern, limit);
}

std::vector<std::string> FaceDB::sampleThumbFilenamesLocked(int limit) {
  return thumbColumn(*sql_, "SELECT face_thumb_filename FROM face_embeddings ORDER BY id LIMIT ?", limit);
}

// Tries exact names first, then source name with face number, then a fragment, so a loose match
// cannot displace a precise one. The caller must hold mu_.
base::Result<std::string> FaceDB::resolveFaceThumbLocked(const std::string& typed) {
  const std::string text = base::TrimSpace(typed);
  if (text.empty()) return base::Fail("face merge debug: empty filename");
  for (const std::string& c : thumbLookupCandidates(text)) {
    auto v = sql_->QueryValue<std::string>(
        "SELECT face_thumb_filename FROM face_embeddings WHERE face_thumb_filename = ? COLLATE NOCASE LIMIT 1", c);
    // A failed query is treated like a miss, and the next spelling is tried.
    if (v) return *v;
  }
  if (auto hit = resolveBySourceFacePatternLocked(text)) return *hit;
  const std::vector<std::string> matches = findThumbMatchesLocked(text, kMaxFragmentMatches);
  // A fragment is accepted only when it points to a single row; otherwise the user gets the names
  // to choose from.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1)
    return base::Fail(fmt::format("face merge debug: {} matches multiple thumbs — be more specific: {}",
                                  base::Quote(text), base::JoinStrings(matches, ", ")));
  const std::vector<std::string> samples = sampleThumbFilenamesLocked(kMaxSamples);
  std::string msg = fmt::format("face merge debug: {} not found in {}", base::Quote(text), sql_->path());
  if (samples.empty())
    msg += " (no faces indexed for this model — run Face index first)";
  else
    msg += fmt::format(" (indexed thumbs look like: {})", base::JoinStrings(samples, ", "));
  return base::Fail(std::move(msg));
}

// Works in two steps: the typed text becomes a stored crop name, then that exact name selects the
// full row.
base::Result<FaceRecord> FaceDB::loadFaceByThumbLocked(const std::string& text) {
  auto name = resolveFaceThumbLocked(text);
  if (!name) return base::Fail(name.error());
  std::optional<FaceRecord> face;
  auto st = sql_->QueryRow(std::string("SELECT ") + kFaceColumns + " FROM face_embeddings WHERE face_thumb_filename = ?",
                           *name, [&](const sqlite::Row& r) { face = readFace(r); });
  if (!st) {
    // Only the no-row case is reworded, with the text as typed; other database errors pass through
    // unchanged.
    if (st.error().Is(sqlite::kErrNoRows))
      return base::Fail(fmt::format("face merge debug: thumb {} not found in {}", base::Quote(base::TrimSpace(text)),
                                    sql_->path()));
    return base::Fail(st.error());
  }
  // A vector of almost no length has no usable direction for comparison, so the record is refused
  // here.
  if (squaredNorm(face->Embedding) < kMinEmbeddingNorm2)
    return base::Fail(fmt::format("face merge debug: thumb {} has placeholder embedding", base::Quote(*name)));
  return std::move(*face);
}

base::Result<FaceRecord> FaceDB::GetFaceByThumb(const std::string& thumb) {
  // A shared lock is enough because the lookup only reads. The methods ending in Locked take no
  // lock themselves.
  std::shared_lock lock(mu_);
  return loadFaceByThumbLocked(thumb);
}

}  // namespace tolvo::face
