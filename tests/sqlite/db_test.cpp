/*
 * Exercises the SQLite wrapper on real database files in a temporary folder per test: binding and
 * reading values, statements, transactions, connection settings, read-only opening, closing and
 * concurrent writers. A DB owns a pool; calls made on it may run on different connections, while
 * With and InTx lend one Conn to a callback for as long as it runs. Checks of connection state,
 * such as an open transaction or the last row id, therefore stay inside one callback. There, TRY
 * returns an error as the callback's status, and ASSERT_OK around the call reports it.
 */
#include "sqlite/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
 protected:

  // Throws on failure, because gtest's ASSERT macros cannot be used in a function that returns a
  // value; gtest reports the exception as a failed test. A different name gives a test a second,
  // separate file.
  std::shared_ptr<DB> OpenDB(const Options& opts = {}, const std::string& name = "t.db") {
    auto db = DB::Open(dir_ / name, opts);
    if (!db) throw std::runtime_error("open: " + db.error().message());
    return *db;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ reads the
  // path from tmp_.
  testutil::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// TRY, inside a callback that returns Status, hands the error (with its line) back to the
// ASSERT_OK around the call.
#define TRY(expr)                                                                           \
  do {                                                                                      \
    const auto& r_ = (expr);                                                                \
    if (!r_) return base::Fail("line " + std::to_string(__LINE__) + ": " + r_.error().message()); \
  } while (0)

using testutil::ErrorText;
using testutil::Get;

// What SQLite stored for one bound value: its type and its SQL literal.
template <typename T>
std::string Stored(DB& db, const T& v) {
  auto ins = db.Exec("INSERT INTO v(x) VALUES (?)", v);
  // Errors come back as text, so a failed bind shows up in the comparison of the caller.
  if (!ins) return "error: " + ins.error().message();
  // The row id is taken from the insert's own result. SQL's last_insert_rowid() belongs to one
  // connection, and this query may run on another.
  auto r = db.QueryTuple<std::string, std::string>("SELECT typeof(x), quote(x) FROM v WHERE rowid = ?",
                                                   ins->lastInsertRowid);
  if (!r) return "error: " + r.error().message();
  return std::get<0>(*r) + " " + std::get<1>(*r);
}

TEST_F(SqliteTest, EveryBindTypeRoundTrips) {
  auto db = OpenDB();
  // x has no declared type and so no affinity: a value keeps the storage class it was bound with.
  // A TEXT column would turn 42 into text and hide a wrong bind.
  ASSERT_OK(db->Exec("CREATE TABLE v(x)"));
  const char* no_text = nullptr;
  std::string text = "it's";
  const uint8_t bytes[] = {0x00, 0x01, 0xff};
  EXPECT_EQ(Stored(*db, 42), "integer 42");
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would store
  // 9007199254740992.
  EXPECT_EQ(Stored(*db, int64_t{9007199254740993}), "integer 9007199254740993");
  // Above the signed 32-bit range: narrowed to int it would be stored as -294967296.
  EXPECT_EQ(Stored(*db, uint32_t{4000000000}), "integer 4000000000");
  EXPECT_EQ(Stored(*db, 1.5), "real 1.5");
  EXPECT_EQ(Stored(*db, true), "integer 1");
  EXPECT_EQ(Stored(*db, false), "integer 0");
  EXPECT_EQ(Stored(*db, text), "text 'it''s'");
  EXPECT_EQ(Stored(*db, std::string_view("view")), "text 'view'");
  EXPECT_EQ(Stored(*db, "literal"), "text 'literal'");
  EXPECT_EQ(Stored(*db, std::string()), "text ''");
  // A default string_view has a null data pointer but still means empty text. Only a null const
  // char* becomes NULL.
  EXPECT_EQ(Stored(*db, std::string_view()), "text ''");
  EXPECT_EQ(Stored(*db, no_text), "null NULL");
  EXPECT_EQ(Stored(*db, nullptr), "null NULL");
  EXPECT_EQ(Stored(*db, std::monostate{}), "null NULL");
  EXPECT_EQ(Stored(*db, std::optional<int>()), "null NULL");
  EXPECT_EQ(Stored(*db, std::optional<std::string>("set")), "text 'set'");
  EXPECT_EQ(Stored(*db, Blob(bytes, sizeof bytes)), "blob X'0001FF'");
  // An empty Blob stays a zero-length blob. SQLite's own bind call turns a null blob pointer into
  // NULL, so the wrapper has to tell the two apart; NULL is asked for with an empty optional.
  EXPECT_EQ(Stored(*db, Blob()), "blob X''");
  EXPECT_EQ(Stored(*db, std::optional<Blob>()), "null NULL");
}

TEST_F(SqliteTest, GettersAndScanReadBack) {
  auto db = OpenDB();
  // The explicit length keeps the inner NUL and the "b" after it, which a plain C string would
  // lose.
  const std::string nul_text("a\0b", 3);
  ASSERT_OK(db->Exec("CREATE TABLE r(i INTEGER, d REAL, s TEXT, b BLOB, n)"));
  ASSERT_OK(db->Exec("INSERT INTO r VALUES (?, ?, ?, ?, ?)", -7, 2.25, nul_text, Blob(std::string_view("\x00\x02", 2)),
              nullptr));

  // Reading NULL works here because the last type is an optional.
  auto row = db->QueryTuple<int64_t, double, std::string, std::vector<uint8_t>, std::optional<int>>(
      "SELECT i, d, s, b, n FROM r");
  ASSERT_OK(row);
  auto [i, d, s, b, n] = *row;
  EXPECT_EQ(i, -7);
  EXPECT_EQ(d, 2.25);
  EXPECT_EQ(s, nul_text);
  EXPECT_THAT(b, ElementsAre(0x00, 0x02));
  EXPECT_FALSE(n.has_value());

  // The Row getters are more lenient than the typed scan: Text gives "" for NULL, so IsNull is the
  // way to tell NULL from empty text.
  ASSERT_OK(db->QueryRow("SELECT i, d, s, b, n FROM r", [&](const Row& r) {
    EXPECT_EQ(r.ColumnCount(), 5);
    EXPECT_EQ(r.ColumnName(3), "b");
    EXPECT_EQ(r.Int(0), -7);
    EXPECT_EQ(r.Bytes(3), std::string("\x00\x02", 2));
    EXPECT_TRUE(r.IsNull(4));
    EXPECT_EQ(r.Text(4), "");
  }));

  // The same NULL read into a plain int64 is an error that names the column's index and name.
  auto null_scan = db->QueryValue<int64_t>("SELECT n FROM r");
  EXPECT_EQ(ErrorText(null_scan),
            "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
  // A query without rows also fails, but with kErrNoRows, so callers can tell it from a scan
  // error.
  auto none = db->QueryValue<int64_t>("SELECT i FROM r WHERE i = ?", 99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRows));
}

TEST_F(SqliteTest, StatementsBindStepAndReset) {
  auto db = OpenDB();
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    TRY(c.Exec("CREATE TABLE t(x INTEGER)"));
    auto ins = c.Prepare("INSERT INTO t(x) VALUES (?)");
    TRY(ins);
    // The loop does not call Reset. SQLite refuses to bind to a statement that was stepped and not
    // reset, so the wrapper has to take care of that between rounds.
    for (int x : {3, 1, 2}) {
      TRY(ins->Bind(x));
      TRY(ins->Step());
    }
    // Bind takes the values of the whole statement in one call and checks their number against the
    // placeholders.
    EXPECT_EQ(ErrorText(ins->Bind(1, 2)), "sql: expected 1 arguments, got 2");

    auto sel = c.Prepare("SELECT x FROM t WHERE x >= ? ORDER BY x");
    TRY(sel);
    // The second pass shows that a finished statement can be bound and run again: the inserted 3,
    // 1, 2 give 2, 3 both times.
    for (int run = 0; run < 2; ++run) {
      TRY(sel->Bind(2));
      std::vector<int64_t> got;
      for (;;) {
        auto more = sel->Step();
        TRY(more);
        // False means there are no more rows; columns may be read only after a true.
        if (!*more) break;
        got.push_back(sel->Int64(0));
      }
      EXPECT_THAT(got, ElementsAre(2, 3));
      sel->Reset();
    }
    return {};
  }));
}

TEST_F(SqliteTest, ExecReportsRowIdChangesAndSqliteErrors) {
  auto db = OpenDB();
  // The arguments are dealt out over the statements of the script in order: CREATE takes none, the
  // first INSERT takes 1, the second 2.
  ASSERT_OK(db->Exec("CREATE TABLE t(x UNIQUE); -- a script\n INSERT INTO t VALUES (?); INSERT INTO t VALUES (?);", 1, 2));
  // The 19 bytes are nine of SQL, a NUL, eight of " ignored" and the literal's own terminator.
  // Running the part after the NUL would give a syntax error, so success shows that the script
  // ends there.
  ASSERT_OK(db->Exec(std::string_view("SELECT 1;\0 ignored", 19)));
  // Moves the values 1 and 2 to 11 and 12, so two rows change and no duplicate arises.
  auto upd = db->Exec("UPDATE t SET x = x + 10");
  ASSERT_OK(upd);
  EXPECT_EQ(upd->changes, 2);
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    auto ins = c.Exec("INSERT INTO t VALUES (?)", 5);
    TRY(ins);
    // Rows 1 and 2 exist already, so the new one gets row id 3. LastInsertRowId and Changes
    // describe their own connection, which is why they are read inside the same With.
    EXPECT_EQ(ins->lastInsertRowid, 3);
    EXPECT_EQ(c.LastInsertRowId(), 3);
    EXPECT_EQ(c.Changes(), 1);
    return {};
  }));

  // Collides with the 5 inserted just above.
  EXPECT_EQ(ErrorText(db->Exec("INSERT INTO t VALUES (5)")), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(ErrorText(db->Exec("SELECT * FROM x")), "no such table: x");
  // SQLite would treat an unbound placeholder as NULL; the wrapper reports the wrong count
  // instead, for too few arguments and for too many.
  EXPECT_EQ(ErrorText(db->Exec("INSERT INTO t VALUES (?)")), "sql: expected 1 arguments, got 0");
  EXPECT_EQ(ErrorText(db->Exec("INSERT INTO t VALUES (1)", 2)), "sql: expected 0 arguments, got 1");
}

TEST_F(SqliteTest, QueryWalksRowsAndStopsOnCallbackError) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  std::vector<int64_t> seen;
  // A callback that returns nothing sees all matching rows; the placeholder's value goes between
  // the SQL and the callback.
  ASSERT_OK(db->Query("SELECT x FROM t WHERE x > ? ORDER BY x", 1, [&](const Row& r) { seen.push_back(r.Int64(0)); }));
  EXPECT_THAT(seen, ElementsAre(2, 3));

  seen.clear();
  // A callback that returns a Status can end the walk: its error becomes the result of Query, and
  // after row 1 the rows 2 and 3 are not visited.
  auto st = db->Query("SELECT x FROM t ORDER BY x", [&](const Row& r) -> base::Status {
    seen.push_back(r.Int64(0));
    return base::Fail("stop here");
  });
  EXPECT_EQ(ErrorText(st), "stop here");
  EXPECT_THAT(seen, ElementsAre(1));
}

// Failure gives -1, which no real count can equal, so an error cannot pass for an empty table.
int64_t Count(DB& db) {
  auto n = db.QueryValue<int64_t>("SELECT COUNT(*) FROM t");
  return n ? *n : -1;
}

// Counts on the given connection, so it also sees that connection's uncommitted rows. The checks
// after a rollback rely on this.
int64_t Count(Conn& c) {
  auto n = c.QueryValue<int64_t>("SELECT COUNT(*) FROM t");
  return n ? *n : -1;
}

// Each case runs on one connection, so only the Tx itself can have rolled back.
TEST_F(SqliteTest, TxRollsBackUnlessCommitted) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE t(x)"));
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    // Leaves after the insert without a Commit, so the end of tx's scope has to undo the row.
    auto early_return = [&]() -> base::Status {
      auto tx = c.Begin();
      TRY(tx);
      TRY(c.Exec("INSERT INTO t VALUES (1)"));
      return base::Fail("gave up");
    };
    EXPECT_EQ(ErrorText(early_return()), "gave up");
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Count(c), 0);

    // The same by way of an exception: stack unwinding destroys tx, and the open transaction goes
    // with it. This one starts in immediate mode.
    auto throws = [&] {
      auto tx = c.Begin(TxMode::kImmediate);
      (void)c.Exec("INSERT INTO t VALUES (1)");
      throw std::runtime_error("boom");
    };
    EXPECT_THROW(throws(), std::runtime_error);
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Count(c), 0);

    auto tx = c.Begin();
    TRY(tx);
    TRY(c.Exec("INSERT INTO t VALUES (1)"));
    TRY(tx->Commit());
    // After a Commit the Tx is spent: a second Commit or a Rollback returns kErrTxDone and leaves
    // the data alone, as the final count of 1 shows.
    EXPECT_EQ(ErrorText(tx->Commit()), kErrTxDone.text);
    EXPECT_EQ(ErrorText(tx->Rollback()), kErrTxDone.text);
    return {};
  }));
  EXPECT_EQ(Count(*db), 1);
}

TEST_F(SqliteTest, LeaseEndsTransactionsLeftOpen) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE t(x)"));
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    // Opens the transaction in plain SQL, so there is no Tx to end it. The callback returns
    // success, and the count of 0 below shows that With rolls the leftover back rather than
    // committing it.
    TRY(c.Exec("BEGIN; INSERT INTO t VALUES (2);"));
    return {};
  }));
  // An exception from the callback passes through With to the caller, after the transaction has
  // been undone.
  EXPECT_THROW((void)db->With([](Conn& c) -> base::Status {
    auto tx = c.Begin();
    (void)c.Exec("INSERT INTO t VALUES (3)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    // If a pooled connection came back with its transaction still open, this lease could inherit
    // it.
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Count(c), 0);
    return {};
  }));
}

TEST_F(SqliteTest, InTxCommitsOnSuccessOnly) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE t(x UNIQUE)"));
  ASSERT_OK(db->InTx([](Conn& c) -> base::Status {
    if (auto r = c.Exec("INSERT INTO t VALUES (1), (2)"); !r) return base::Fail(r.error());
    return {};
  }));
  // The 3 goes in first, then the 1 breaks the UNIQUE rule. The error rolls back both, so the
  // count stays at 2 instead of 3.
  auto dup = db->InTx([](Conn& c) -> base::Status {
    if (auto r = c.Exec("INSERT INTO t VALUES (3)"); !r) return base::Fail(r.error());
    if (auto r = c.Exec("INSERT INTO t VALUES (1)"); !r) return base::Fail(r.error());
    return {};
  });
  EXPECT_EQ(ErrorText(dup), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(Count(*db), 2);
}

TEST_F(SqliteTest, ImmediateTxTakesTheWriteLockAtBegin) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE t(x)"));
  // A deferred BEGIN takes no lock until its first access, so the other connection can still
  // write. An immediate one holds the write lock from the start, and the other connection fails at
  // once.
  for (TxMode mode : {TxMode::kDeferred, TxMode::kImmediate}) {
    ASSERT_OK(db->With([&](Conn& holder) -> base::Status {
      auto tx = holder.Begin(mode);
      TRY(tx);
      // A second connection of the same pool, with no busy timeout.
      auto other = db->Exec("INSERT INTO t VALUES (1)");
      if (mode == TxMode::kImmediate) {
        EXPECT_EQ(ErrorText(other), "database is locked");
      } else {
        EXPECT_TRUE(other) << ErrorText(other);
      }
      return {};
    }));
  }
}

struct PragmaCase {
  Options opts;
  std::string journal_mode;
  int64_t busy_timeout;
};

TEST_F(SqliteTest, ConnectionSettingsApplyToEveryConnectionOnlyWhenAsked) {
  const PragmaCase cases[] = {
      {Options{}, "delete", 0},
      {Options{.wal = true, .busyTimeoutMs = 5000}, "wal", 5000},
      {Options{.busyTimeoutMs = 250}, "delete", 250},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.journal_mode + " " + std::to_string(tc.busy_timeout));
    // Each case gets its own file because WAL mode is stored in the database: reusing the WAL file
    // would make the third case report "wal" instead of "delete".
    auto db = OpenDB(tc.opts, "p" + std::to_string(n++) + ".db");
    auto check = [&](Conn& c) {
      EXPECT_EQ(Get(c.QueryValue<std::string>("PRAGMA journal_mode")), tc.journal_mode);
      EXPECT_EQ(Get(c.QueryValue<int64_t>("PRAGMA busy_timeout")), tc.busy_timeout);
      // Foreign keys stay off, as none of these options asks for them.
      EXPECT_EQ(Get(c.QueryValue<int64_t>("PRAGMA foreign_keys")), 0);
    };
    // Two connections at once: the pool opens a second one with the same settings.
    ASSERT_OK(db->With([&](Conn& first) -> base::Status {
      check(first);
      // The inner With runs while the first connection is still lent out, so the pool cannot hand
      // out the same one again.
      return db->With([&](Conn& second) -> base::Status {
        EXPECT_NE(first.raw(), second.raw());
        check(second);
        return {};
      });
    }));
  }
}

TEST_F(SqliteTest, OpenInMissingFolderFails) {
  auto db = DB::Open(dir_ / "missing" / "t.db");
  // The text names the system's reason as well, and the missing folder is not created along the
  // way.
  EXPECT_EQ(ErrorText(db), "unable to open database file: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The parameter is the name of the folder that holds the database.
class ReadOnlyTest : public SqliteTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReadOnlyTest, OpensTheNamedFileAndRefusesWrites) {
  const fs::path folder = dir_ / GetParam();
  fs::create_directories(folder);
  const std::string path = folder / "stats.db";
  {
    // The block ends the writing DB's life before the file is opened read-only.
    auto rw = DB::Open(path);
    ASSERT_OK(rw);
    ASSERT_OK((*rw)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES ('here');"));
  }
  // The other options still count in read-only mode; the time-out is checked below.
  auto ro = DB::Open(path, Options{.busyTimeoutMs = 1000, .readOnly = true});
  ASSERT_OK(ro);
  auto db = *ro;
  EXPECT_EQ(Get(db->QueryValue<std::string>("SELECT x FROM t")), "here");
  EXPECT_EQ(Get(db->QueryValue<int64_t>("PRAGMA busy_timeout")), 1000);
  EXPECT_EQ(ErrorText(db->Exec("INSERT INTO t VALUES ('no')")), "attempt to write a readonly database");
  EXPECT_EQ(ErrorText(db->Exec("CREATE TABLE u(y)")), "attempt to write a readonly database");

  // The folder name did not leak into the URI: nothing was made beside the real file.
  std::vector<std::string> entries;
  // Lists the parent folder, where a name cut off at a special character would appear as a second
  // entry.
  for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename());
  EXPECT_THAT(entries, ElementsAre(GetParam()));
}

// Names with characters that mean something in a URI. Unescaped, "a?mode=rwc" would end the path
// at "a" and ask for a writable file that may be created, "#" would start a fragment, and "%41"
// would be read as "A".
INSTANTIATE_TEST_SUITE_P(FolderNames, ReadOnlyTest,
                         ::testing::Values("plain", "a?mode=rwc", "b#c", "d%41e", "with space", "e&f=g;h"));

TEST_F(SqliteTest, ReadOnlyOpenOfMissingFileFailsWithoutCreatingIt) {
  auto db = DB::Open(dir_ / "absent.db", Options{.busyTimeoutMs = 1000, .readOnly = true});
  EXPECT_THAT(ErrorText(db), HasSubstr("unable to open database file"));
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

TEST_F(SqliteTest, ReadOnlyOpenOfRelativePath) {
  // The DB is a temporary that lasts until the end of this statement, so the file is written and
  // let go before the read-only open.
  ASSERT_OK(OpenDB({}, "rel.db")->Exec("CREATE TABLE t(x)"));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto ro = DB::Open("rel.db", Options{.readOnly = true});
  // The working folder belongs to the whole process, so it is put back before the assertion, which
  // may leave the test. The query below then shows that the opened DB no longer depends on that
  // folder.
  fs::current_path(cwd);
  ASSERT_OK(ro);
  EXPECT_THAT(Get((*ro)->TableColumns("t")), ElementsAre("x"));
}

TEST_F(SqliteTest, EverythingFailsAfterClose) {
  auto db = OpenDB();
  // A second handle to the same DB: closing through db has to be felt through copy as well.
  std::shared_ptr<DB> copy = db;
  ASSERT_OK(db->Exec("CREATE TABLE t(x)"));

  // A lease running across Close finishes its work on its own connection.
  ASSERT_OK(db->With([&](Conn& c) -> base::Status {
    // Close succeeds while this callback still holds a connection, and the insert after it must
    // still work.
    TRY(db->Close());
    TRY(c.Exec("INSERT INTO t VALUES (1)"));
    return {};
  }));
  // Closing again is no error.
  ASSERT_OK(db->Close());

  // Generic, so that one check covers both Result and Status; it asks for kErrDBClosed, not just
  // for some failure.
  auto closed = [](const auto& r) { return !r && r.error().Is(kErrDBClosed); };
  EXPECT_TRUE(closed(copy->Exec("INSERT INTO t VALUES (2)")));
  EXPECT_EQ(ErrorText(copy->Exec("SELECT 1")), "sql: database is closed");
  EXPECT_TRUE(closed(copy->QueryValue<int64_t>("SELECT 1")));
  EXPECT_TRUE(closed(copy->Query("SELECT 1", [](const Row&) {})));
  EXPECT_TRUE(closed(copy->QueryRow("SELECT 1", [](const Row&) {})));
  EXPECT_TRUE(closed(copy->TableColumns("t")));
  EXPECT_TRUE(closed(copy->InTx([](Conn&) -> base::Status { return {}; })));
  // With passes on whatever result type the callback has, so the closed error must also fit a
  // Result<int>.
  EXPECT_TRUE(closed(copy->With([](Conn&) -> base::Result<int> { return 1; })));

  auto reopened = DB::Open(dir_ / "t.db");
  ASSERT_OK(reopened);
  // One row: the insert made during Close was kept, and the one tried after it left nothing
  // behind.
  EXPECT_EQ(Count(**reopened), 1);
}

TEST_F(SqliteTest, TableColumnsInOrder) {
  auto db = OpenDB();
  ASSERT_OK(db->Exec("CREATE TABLE media(id INTEGER PRIMARY KEY, name TEXT); ALTER TABLE media ADD COLUMN sha256 TEXT;"));
  // A column added by ALTER TABLE comes last.
  EXPECT_THAT(Get(db->TableColumns("media")), ElementsAre("id", "name", "sha256"));
  ASSERT_OK(db->With([](Conn& c) -> base::Status {
    EXPECT_THAT(Get(c.TableColumns("media")), ElementsAre("id", "name", "sha256"));
    // An unknown table gives an empty list, not an error.
    EXPECT_TRUE(Get(c.TableColumns("nope")).empty());
    return {};
  }));
}

TEST_F(SqliteTest, ConcurrentWritersInWal) {
  // The second pool has fewer connections than the eight threads, so workers also have to wait for
  // a free one and not just for SQLite's write lock.
  const Options pools[] = {
      Options{.wal = true, .busyTimeoutMs = 5000},
      Options{.wal = true, .busyTimeoutMs = 5000, .maxOpen = 3, .maxIdle = 1},
  };
  int n = 0;
  for (const auto& opts : pools) {
    auto db = OpenDB(opts, "c" + std::to_string(n++) + ".db");
    ASSERT_OK(db->Exec("CREATE TABLE t(x INTEGER, worker INTEGER)"));
    constexpr int kThreads = 8;
    constexpr int kRows = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
      // w is copied because the loop changes it while the thread runs. The rest is captured by
      // reference and stays alive until the joins below.
      workers.emplace_back([&, w] {
        for (int i = 0; i < kRows; ++i) {
          base::Status st;
          // Of its 100 rows a worker writes 10 through InTx and 90 through plain Exec, so both
          // paths compete for the write lock.
          if (i % 10 == 0) {
            st = db->InTx([&](Conn& c) -> base::Status {
              auto r = c.Exec("INSERT INTO t VALUES (?, ?)", i, w);
              if (!r) return base::Fail(r.error());
              return {};
            });
          } else if (auto r = db->Exec("INSERT INTO t VALUES (?, ?)", i, w); !r) {
            st = base::Fail(r.error());
          }
          if (!st) {
            // An ASSERT would only leave this lambda, so the failure is recorded and counted, and
            // the thread goes on with its rows.
            ADD_FAILURE() << st.error().message();
            ++failures;
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 workers with 100 rows make 800; a lost or doubled write changes the sum.
    EXPECT_EQ(Count(*db), kThreads * kRows);
  }
}

}  // namespace
}  // namespace tolvo::sqlite
