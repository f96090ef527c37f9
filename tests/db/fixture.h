// Shared by the media database tests: an album folder in the test's temp dir, the DB opened
// on it, and a second plain connection to the same file for looking behind the DB's back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "sqlite/db.h"

namespace tolvo::db::testing {

namespace fs = std::filesystem;

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const auto& r_ = (expr);                             \
    ASSERT_TRUE(r_) << (r_ ? "" : r_.error().message()); \
  } while (0)
#define EXPECT_OK(expr)                                  \
  do {                                                   \
    const auto& r_ = (expr);                             \
    EXPECT_TRUE(r_) << (r_ ? "" : r_.error().message()); \
  } while (0)

// The value of r, or a test failure and T{} when r is an error.
template <typename T>
T Get(const base::Result<T>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return *r;
}

class AlbumFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "db_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    if (raw_) (void)raw_->Close();
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "tolvo.db").string(); }

  // Opens (once) the album's DB.
  DB& Open() {
    if (!db_) {
      auto db = DB::New(dir_.string());
      if (!db) throw std::runtime_error("open: " + db.error().message());
      db_ = *db;
    }
    return *db_;
  }

  // A plain connection to tolvo.db, for raw SQL in setups and checks.
  sqlite::DB& Raw() {
    if (!raw_) {
      auto raw = sqlite::DB::Open(DBPath(), sqlite::Options{.busy_timeout_ms = 5000});
      if (!raw) throw std::runtime_error("raw open: " + raw.error().message());
      raw_ = *raw;
    }
    return *raw_;
  }

  // Runs raw SQL and fails the test on an error.
  void Sql(const std::string& sql) {
    auto r = Raw().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // A 64-digit hash made from one hex digit.
  static std::string Hash(char digit) { return std::string(64, digit); }

  fs::path dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<sqlite::DB> raw_;
};

}  // namespace tolvo::db::testing
