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
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::db::testing {

namespace fs = std::filesystem;

using testutil::Get;

class AlbumFolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db_) (void)db_->Close();
    if (raw_) (void)raw_->Close();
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
      auto raw = sqlite::DB::Open(DBPath(), sqlite::Options{.busyTimeoutMs = 5000});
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

  testutil::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<DB> db_;
  std::shared_ptr<sqlite::DB> raw_;
};

}  // namespace tolvo::db::testing
