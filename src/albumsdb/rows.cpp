/*
 * Holds the text rules and SQL statements that the other registry operations build on. Callers
 * pass in the connection, and nothing here opens a transaction, so steps that must succeed
 * together have to run inside the caller's. Reads go through a fixed column list and a matching
 * reader, and writes go through one upsert and small link statements. Creator names and virtual
 * paths are compared trimmed and lower-cased, so stray blanks or capitals in stored text do not
 * change the outcome.
 */
#include "albumsdb/rows.h"

#include <chrono>

#include "base/strings.h"

namespace tolvo::albumsdb {

namespace {

constexpr std::string_view kVirtualPrefix = "semantic://virtual/";

// Lower-cases the way the comparisons with ASCII words need: ASCII letters, plus the two
// runes whose lower case is an ASCII letter (U+0130 to "i", U+212A KELVIN SIGN to "k").
std::string LowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // substr stops at the end of the text, so a sequence cut short there fails the comparison and
    // its bytes are copied as they are.
    if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      char ch = s[i];
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
  }
  return out;
}

}  // namespace

std::string BuildSemanticVirtualName(std::string_view id) { return "__semantic__" + base::TrimSpace(id); }

std::string BuildSemanticVirtualPath(std::string_view id) {
  return std::string(kVirtualPrefix) + base::TrimSpace(id);
}

std::string NormalizeCreatedBy(std::string_view createdBy) {
  // Whatever is not "mobile" becomes "desktop": " Mobile " gives "mobile", while "" and "tablet"
  // give "desktop".
  return LowerForCompare(base::TrimSpace(createdBy)) == "mobile" ? "mobile" : "desktop";
}

bool IsVirtualPath(std::string_view fullPath) {
  return base::HasPrefix(LowerForCompare(base::TrimSpace(fullPath)), kVirtualPrefix);
}

namespace internal {

int64_t NowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ReadFolder reads these columns by position, 0 to 10, so a change of order or number here must be
// made there too.
const char* const kFolderColumns =
    "id, name, full_path, display_name, COALESCE(created_by, 'desktop'), COALESCE(origin_display_name, ''), "
    "COALESCE(size_bytes, 0), COALESCE(media_info, ''), COALESCE(state, 'active'), created_at, updated_at";

Folder ReadFolder(const sqlite::Row& row) {
  Folder f;
  f.ID = row.Text(0);
  f.Name = row.Text(1);
  f.FullPath = row.Text(2);
  f.DisplayName = row.Text(3);
  // The COALESCE in the column list covers NULL alone; blank or oddly cased text is settled here.
  f.CreatedBy = NormalizeCreatedBy(row.Text(4));
  f.OriginDisplayName = row.Text(5);
  f.SizeBytes = row.Int64(6);
  f.MediaInfo = row.Text(7);
  f.State = row.Text(8);
  f.CreatedAt = row.Int64(9);
  f.UpdatedAt = row.Int64(10);
  return f;
}

base::Status UpsertRow(sqlite::Conn& c, const RowWrite& w) {
  // The conflict clause covers the id alone: a full path already held by another id breaks the
  // unique index and comes back as an error. Setting the state to 'active' also revives a row
  // marked deleted.
  auto r = c.Exec(
      "INSERT INTO folders (id, name, full_path, display_name, created_by, origin_display_name, "
      "size_bytes, media_info, state, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "name = excluded.name, "
      "full_path = excluded.full_path, "
      "display_name = excluded.display_name, "
      "created_by = CASE WHEN COALESCE(TRIM(folders.created_by), '') = '' "
      "THEN excluded.created_by ELSE folders.created_by END, "
      "origin_display_name = CASE WHEN COALESCE(TRIM(folders.origin_display_name), '') = '' "
      "THEN excluded.origin_display_name ELSE folders.origin_display_name END, "
      "state = 'active', "
      "updated_at = excluded.updated_at",
      w.id, w.name, w.fullPath, w.displayName, w.createdBy, w.originDisplayName, w.sizeBytes, w.mediaInfo,
      w.createdAt, w.now);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::optional<std::string>> FirstText(sqlite::Conn& c, std::string_view sql, std::string_view arg) {
  std::optional<std::string> out;
  auto st = c.QueryRow(sql, arg, [&](const sqlite::Row& r) { out = r.Text(0); });
  if (!st) {
    // A missing row arrives as an error and leaves as an empty optional, so callers can tell "no
    // row" from a blank text.
    if (st.error().Is(sqlite::kErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  return out;
}

base::Status EachText(sqlite::Conn& c, std::string_view sql, std::string_view arg,
                      const std::function<void(std::string)>& fn) {
  return c.Query(sql, arg, [&](const sqlite::Row& r) { fn(r.Text(0)); });
}

base::Result<std::optional<std::string>> LookupFolderIDByName(sqlite::Conn& c, std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Update times are whole seconds and can tie; of two rows written in the same second, the one
  // with the greater rowid wins.
  return FirstText(c,
                   "SELECT id FROM folders WHERE name = ? AND COALESCE(state, 'active') <> 'deleted' "
                   "ORDER BY updated_at DESC, rowid DESC LIMIT 1",
                   name);
}

base::Status RemoveChildLinks(sqlite::Conn& c, std::string_view id) {
  auto r = c.Exec("DELETE FROM folder_members WHERE sub_folder_id = ?", id);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status RemoveAllLinks(sqlite::Conn& c, std::string_view id) {
  // Clears both sides itself, so the result does not depend on the foreign keys being enforced.
  auto r = c.Exec("DELETE FROM folder_members WHERE folder_id = ? OR sub_folder_id = ?", id, id);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status InsertLink(sqlite::Conn& c, std::string_view parent, std::string_view child, int64_t now) {
  // Neither a link to itself nor a cycle is refused here; the caller has to test for what it does
  // not want.
  auto r = c.Exec(
      "INSERT INTO folder_members (folder_id, sub_folder_id, created_at, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(folder_id, sub_folder_id) DO UPDATE SET updated_at = excluded.updated_at",
      parent, child, now, now);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace internal
}  // namespace tolvo::albumsdb
