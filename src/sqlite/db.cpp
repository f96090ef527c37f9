#include "sqlite/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace tolvo::sqlite {
namespace {

// The library's own message for rc, as the error texts show it: sqlite3_errmsg of the
// connection, plus the operating system's cause for open and I/O failures
// ("unable to open database file: no such file or directory").
base::Error LastError(sqlite3* db, int rc) {
  std::string msg = (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (int err = sqlite3_system_errno(db); err != 0) msg += ": " + base::ErrnoText(err);
  }
  return base::Error(std::move(msg));
}

base::Status ExecPlain(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(db, rc));
  return {};
}

// Rolls back an open transaction, if any; used on paths that must not fail.
void RollbackIfOpen(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// "file:<path>?mode=ro" with every byte of the absolute path that could mean something in
// a URI percent-escaped, so a folder named "x?mode=rwc" or holding "#" or "%" stays a path.
std::string ReadOnlyURI(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  // "file://x" would name an authority; one leading slash keeps it a local path.
  size_t start = abs.find_first_not_of('/');
  std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(abs).substr(start);
  std::string uri = "file:/";
  for (unsigned char c : rest) {
    if (IsUnreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?mode=ro";
}

base::Status NullScanError(const Row& row, int i, std::string_view type) {
  return base::Fail(fmt::format("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", i,
                                base::Quote(row.ColumnName(i)), type));
}

base::Error ArgCountError(size_t want, size_t got) {
  return base::Error(fmt::format("sql: expected {} arguments, got {}", want, got));
}

}  // namespace

// ---- Row

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Row::ColumnName(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

bool Row::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Row::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
int Row::Int(int i) const { return sqlite3_column_int(stmt_, i); }
double Row::Double(int i) const { return sqlite3_column_double(stmt_, i); }
bool Row::Bool(int i) const { return sqlite3_column_int64(stmt_, i) != 0; }

std::string Row::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p != nullptr ? std::string(p, sqlite3_column_bytes(stmt_, i)) : std::string();
}

std::string Row::Bytes(int i) const { return std::string(BytesView(i)); }

std::string_view Row::BytesView(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  return p != nullptr ? std::string_view(p, sqlite3_column_bytes(stmt_, i)) : std::string_view();
}

base::Status Row::ScanOne(int i, int64_t& out) const {
  if (IsNull(i)) return NullScanError(*this, i, "int64");
  out = Int64(i);
  return {};
}

base::Status Row::ScanOne(int i, int& out) const {
  if (IsNull(i)) return NullScanError(*this, i, "int");
  out = Int(i);
  return {};
}

base::Status Row::ScanOne(int i, double& out) const {
  if (IsNull(i)) return NullScanError(*this, i, "float64");
  out = Double(i);
  return {};
}

base::Status Row::ScanOne(int i, bool& out) const {
  if (IsNull(i)) return NullScanError(*this, i, "bool");
  out = Bool(i);
  return {};
}

base::Status Row::ScanOne(int i, std::string& out) const {
  if (IsNull(i)) return NullScanError(*this, i, "string");
  out = Text(i);
  return {};
}

// NULL scans into an empty byte list: a NULL and an empty BLOB read alike.
base::Status Row::ScanOne(int i, std::vector<uint8_t>& out) const {
  std::string_view b = BytesView(i);
  out.assign(b.begin(), b.end());
  return {};
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : Row(std::exchange(o.stmt_, nullptr)), db_(o.db_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(stmt_); }

base::Status Stmt::BindArgs(std::span<const Arg> args) {
  if (std::cmp_not_equal(args.size(), ParamCount())) return base::Fail(ArgCountError(ParamCount(), args.size()));
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (size_t k = 0; k < args.size(); ++k) {
    int i = static_cast<int>(k) + 1;
    // Text and blob are copied (SQLITE_TRANSIENT): a Stmt may be stepped after the
    // arguments it was bound with are gone. A null data pointer would bind NULL, so an
    // empty view binds "" instead.
    int rc = std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt_, i);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(stmt_, i, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt_, i, v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            const char* p = v.bytes.data() ? v.bytes.data() : "";
            return sqlite3_bind_blob64(stmt_, i, p, v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        args[k]);
    if (rc != SQLITE_OK) return base::Fail(LastError(db_, rc));
  }
  return {};
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(LastError(db_, rc));
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

// ---- Conn

namespace {

// Prepares the next statement of rest and moves rest past it; null when only blanks or
// comments were left.
base::Result<sqlite3_stmt*> PrepareNext(sqlite3* db, std::string_view& rest) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
  if (rc != SQLITE_OK) return base::Fail(LastError(db, rc));
  size_t used = tail != nullptr ? static_cast<size_t>(tail - rest.data()) : rest.size();
  // No statement and no progress: the text stops at a NUL byte; nothing after it runs.
  if (raw == nullptr && used == 0) used = rest.size();
  rest.remove_prefix(used);
  return raw;
}

}  // namespace

Conn::~Conn() { sqlite3_close_v2(db_); }

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  while (!sql.empty()) {
    auto raw = PrepareNext(db_, sql);
    if (!raw) return base::Fail(raw.error());
    if (*raw != nullptr) return Stmt(*raw, db_);
  }
  return base::Fail("sqlite: empty statement");
}

base::Result<ExecResult> Conn::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  size_t used = 0;
  while (!sql.empty()) {
    auto raw = PrepareNext(db_, sql);
    if (!raw) return base::Fail(raw.error());
    if (*raw == nullptr) continue;
    Stmt st(*raw, db_);
    auto n = static_cast<size_t>(st.ParamCount());
    if (used + n > args.size()) return base::Fail(ArgCountError(used + n, args.size()));
    if (auto b = st.BindArgs(args.subspan(used, n)); !b) return base::Fail(b.error());
    used += n;
    // One step each: a statement that yields rows (a PRAGMA that answers)
    // has done its work by then.
    if (auto r = st.Step(); !r) return base::Fail(r.error());
  }
  if (used != args.size()) return base::Fail(ArgCountError(used, args.size()));
  return ExecResult{LastInsertRowId(), Changes()};
}

base::Status Conn::QueryArgs(std::string_view sql, std::span<const Arg> args, const RowFn& fn) {
  auto st = Prepare(sql);
  if (!st) return base::Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return b;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
    if (auto r = fn(*st); !r) return r;
  }
}

base::Status Conn::QueryRowArgs(std::string_view sql, std::span<const Arg> args, const RowFn& fn) {
  auto st = Prepare(sql);
  if (!st) return base::Fail(st.error());
  if (auto b = st->BindArgs(args); !b) return b;
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(kErrNoRows);
  return fn(*st);
}

base::Result<std::vector<std::string>> Conn::TableColumns(std::string_view table) {
  std::vector<std::string> cols;
  auto st = Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table,
                  [&](const Row& r) { cols.push_back(r.Text(0)); });
  if (!st) return base::Fail(st.error());
  return cols;
}

base::Result<Tx> Conn::Begin(TxMode mode) {
  auto st = ExecPlain(db_, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return base::Fail(st.error());
  return Tx(this);
}

int64_t Conn::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Tx

Tx::~Tx() {
  if (conn_ != nullptr) RollbackIfOpen(conn_->raw());
}

base::Status Tx::Commit() {
  if (conn_ == nullptr) return base::Fail(kErrTxDone);
  Conn* c = std::exchange(conn_, nullptr);
  auto st = ExecPlain(c->raw(), "COMMIT");
  // A COMMIT refused (busy, say) leaves the transaction open: end it, so the connection goes
  // back to the pool without one.
  if (!st) RollbackIfOpen(c->raw());
  return st;
}

base::Status Tx::Rollback() {
  if (conn_ == nullptr) return base::Fail(kErrTxDone);
  Conn* c = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back on its own (a full disk, an I/O error).
  if (!c->InTransaction()) return {};
  return ExecPlain(c->raw(), "ROLLBACK");
}

// ---- DB

// Connections are opened with SQLITE_OPEN_NOMUTEX: the pool hands each connection to one
// thread at a time, so SQLite's per-connection mutex would only add a lock per call. The
// pool's own mutex guards the pool; error messages read right after a failed call are
// then always that call's own.
struct DB::Pool {
  std::string path;
  Options opts;
  std::mutex mu;
  std::condition_variable freed;  // a connection came back or a slot opened
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;  // connections leased or idle
  bool closed = false;
};

DB::DB(Key, std::string path, const Options& opts) : pool_(std::make_unique<Pool>()) {
  pool_->path = std::move(path);
  pool_->opts = opts;
  // Room for every idle connection up front, so handing one back never allocates.
  pool_->idle.reserve(static_cast<size_t>(std::max(opts.maxIdle, 0)));
}

DB::~DB() { (void)Close(); }

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, const Options& opts) {
  auto db = std::make_shared<DB>(Key(), path, opts);
  // Open now rather than at first use, so a bad path or setting fails here.
  auto lease = db->Acquire();
  if (!lease) return base::Fail(lease.error());
  return db;
}

base::Result<std::unique_ptr<Conn>> DB::Connect() const {
  const Options& o = pool_->opts;
  std::string name = o.readOnly ? ReadOnlyURI(pool_->path) : pool_->path;
  int flags = o.readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<Conn>(Conn::Key(), raw);  // closes raw on every failure below
  if (rc != SQLITE_OK) return base::Fail(LastError(raw, rc));
  if (o.busyTimeoutMs > 0) sqlite3_busy_timeout(raw, o.busyTimeoutMs);
  if (o.wal) {
    if (auto st = conn->Exec("PRAGMA journal_mode=WAL"); !st) return base::Fail(st.error());
  }
  return conn;
}

base::Result<DB::Lease> DB::Acquire() {
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  for (;;) {
    if (p.closed) return base::Fail(kErrDBClosed);
    if (!p.idle.empty()) {
      auto conn = std::move(p.idle.back());
      p.idle.pop_back();
      return Lease(this, std::move(conn));
    }
    if (p.opts.maxOpen <= 0 || p.open < p.opts.maxOpen) break;
    p.freed.wait(lock);
  }
  ++p.open;
  lock.unlock();
  auto conn = Connect();
  if (!conn) {
    lock.lock();
    --p.open;
    p.freed.notify_one();
    return base::Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void DB::Release(std::unique_ptr<Conn> conn) {
  // A lease that left a transaction open must not hand it to the next user.
  RollbackIfOpen(conn->raw());
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  if (!p.closed && std::cmp_less(p.idle.size(), p.opts.maxIdle)) {
    p.idle.push_back(std::move(conn));
  } else {
    --p.open;
  }
  p.freed.notify_one();
  lock.unlock();
  conn.reset();  // closes it when it was not kept
}

DB::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

base::Result<std::vector<std::string>> DB::TableColumns(std::string_view table) {
  return With([&](Conn& c) { return c.TableColumns(table); });
}

base::Status DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->freed.notify_all();
  idle.clear();
  return {};
}

const std::string& DB::path() const { return pool_->path; }

}  // namespace tolvo::sqlite
