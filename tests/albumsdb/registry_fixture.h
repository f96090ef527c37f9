// A registry in a fresh temporary Albums folder, and a plain-text picture of what the file
// holds: one line per row (tombstones included) and one per link, links written with the
// full paths of their ends so that randomly drawn ids do not show.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "albumsdb/albumsdb.h"
#include "sqlite/db.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::albumsdb::test {

using testutil::ErrorText;
using testutil::Get;

// Opens a second, plain handle on a registry file, as another program would.
inline std::shared_ptr<sqlite::DB> RawOpen(const std::string& path) {
  auto db = sqlite::DB::Open(path, sqlite::Options{.wal = true, .busyTimeoutMs = 5000});
  if (!db) throw std::runtime_error("raw open: " + db.error().message());
  return *db;
}

// "full_path|name|display_name|created_by|origin_display_name|size_bytes|media_info|state"
// per row by full path, then "parent>child" per link (ends by full path, "?id" for an id
// without a row).
inline std::string Picture(sqlite::DB& raw) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> pathOf;
  auto st = raw.Query(
      "SELECT id, full_path, name, display_name, created_by, origin_display_name, size_bytes, media_info, state "
      "FROM folders ORDER BY full_path",
      [&](const sqlite::Row& r) {
        pathOf[r.Text(0)] = r.Text(1);
        lines.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5),
                                    r.Int64(6), r.Text(7), r.Text(8)));
      });
  if (!st) return "error: " + st.error().message();
  std::vector<std::string> links;
  st = raw.Query("SELECT folder_id, sub_folder_id FROM folder_members", [&](const sqlite::Row& r) {
    auto end = [&](const std::string& id) { return pathOf.contains(id) ? pathOf[id] : "?" + id; };
    links.push_back(end(r.Text(0)) + ">" + end(r.Text(1)));
  });
  if (!st) return "error: " + st.error().message();
  std::sort(links.begin(), links.end());
  lines.insert(lines.end(), links.begin(), links.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// "parent>child" per link, ends by full path, sorted, one per line.
inline std::string Links(sqlite::DB& raw) {
  std::string pic = Picture(raw);
  std::string out;
  size_t at = 0;
  while (at < pic.size()) {
    size_t end = pic.find('\n', at);
    std::string line = pic.substr(at, end - at);
    if (line.find('|') == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The full paths of every row, by full path, joined by blanks.
inline std::string Paths(sqlite::DB& raw) {
  std::string out;
  auto st = raw.Query("SELECT full_path FROM folders ORDER BY full_path",
                      [&](const sqlite::Row& r) { out += (out.empty() ? "" : " ") + r.Text(0); });
  if (!st) return "error: " + st.error().message();
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  explicit RegistryTest(bool semantic = false) : semantic_(semantic) {}
  void SetUp() override { Reopen(); }
  void TearDown() override {
    if (db_) (void)db_->Close();
    if (raw_) (void)raw_->Close();
  }

  std::string FilePath() const { return dir_ / (semantic_ ? kSemanticFoldersFileName : kFoldersFileName); }

  void Reopen(RandomSource random = {}) {
    if (db_) (void)db_->Close();
    auto db = semantic_ ? DB::NewSemantic(dir_.path(), std::move(random)) : DB::New(dir_.path(), std::move(random));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  // A plain second handle on the file, opened on first use.
  sqlite::DB& Raw() {
    if (!raw_) raw_ = RawOpen(FilePath());
    return *raw_;
  }
  std::string Picture() { return test::Picture(Raw()); }
  std::string Links() { return test::Links(Raw()); }
  std::string Paths() { return test::Paths(Raw()); }

  // The id of the row with this full path ("" when none).
  std::string IDOf(const std::string& fullPath) {
    auto id = Raw().QueryValue<std::string>("SELECT id FROM folders WHERE full_path = ?", fullPath);
    return id ? *id : "";
  }

  bool semantic_;
  testutil::TempDir dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<sqlite::DB> raw_;
};

}  // namespace tolvo::albumsdb::test
