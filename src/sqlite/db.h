// The thin SQLite layer every database of the system goes through: a pooled, thread-safe
// DB handle, connections leased one thread at a time, RAII statements and transactions.
//
// Thread safety: a DB (held through std::shared_ptr) may be used from any number of threads
// at once. A Conn, a Stmt and a Tx belong to the lease that produced them: use them only on
// the leasing thread, and never keep them past the end of the With/InTx call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvo::sqlite {

// Every operation on a DB after Close. These three texts reach logs and answers as they are.
inline constexpr base::ErrorId kErrDBClosed{"sql: database is closed"};
// QueryRow / QueryValue found no row.
inline constexpr base::ErrorId kErrNoRows{"sql: no rows in result set"};
// Commit or Rollback of a transaction that already ended.
inline constexpr base::ErrorId kErrTxDone{"sql: transaction has already been committed or rolled back"};

// Bytes bound as a BLOB (an empty Blob is a zero-length blob, not NULL). The bytes are
// not copied: they must outlive the call that binds them.
struct Blob {
  Blob() = default;
  Blob(const void* data, size_t size) : bytes(static_cast<const char*>(data), size) {}
  explicit Blob(std::string_view b) : bytes(b) {}
  explicit Blob(std::span<const std::byte> b) : Blob(b.data(), b.size()) {}
  explicit Blob(std::span<const uint8_t> b) : Blob(b.data(), b.size()) {}
  std::string_view bytes;
};

// One bound parameter: NULL, INTEGER, REAL, TEXT (a view) or BLOB.
using Arg = std::variant<std::monostate, int64_t, double, std::string_view, Blob>;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename>
inline constexpr bool kUnsupported = false;

// Turns one C++ argument into a bound parameter. Unsigned 64-bit values are refused at
// compile time: SQLite's integers are signed and a silent wrap would store a wrong number.
template <typename T>
Arg ToArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(std::is_signed_v<U> || sizeof(U) < 8, "cast unsigned 64-bit values to int64_t");
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Blob>) {
    return v;
  } else if constexpr (IsOptional<U>::value) {
    return v.has_value() ? ToArg(*v) : Arg{std::monostate{}};
  } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>) {
    return v == nullptr ? Arg{std::monostate{}} : Arg{std::string_view(v)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(v);
  } else {
    static_assert(kUnsupported<U>, "no SQLite binding for this type");
  }
}

template <typename... T>
std::array<Arg, sizeof...(T)> ToArgs(const T&... v) {
  return {ToArg(v)...};
}
}  // namespace detail

// The current row of a stepped statement. Getters follow SQLite's own conversions (NULL
// reads as 0 or ""); Scan is strict and refuses NULL into a non-optional value.
class Row {
 public:
  int ColumnCount() const;                // number of result columns
  std::string ColumnName(int i) const;    // name of column i (0-based)
  bool IsNull(int i) const;               // column i holds NULL
  int64_t Int64(int i) const;             // column i as an integer
  int Int(int i) const;                   // column i as a 32-bit integer
  double Double(int i) const;             // column i as a real
  bool Bool(int i) const;                 // column i is a non-zero integer
  std::string Text(int i) const;          // column i as text (all bytes, NULs included)
  std::string Bytes(int i) const;         // column i as blob bytes ("" for NULL)
  std::string_view BytesView(int i) const;  // the same, valid until the next Step/Reset

  // Reads columns 0.. into out (int64_t, int, double, bool, std::string,
  // std::vector<uint8_t>, or std::optional of those for NULL-able columns). Fails on NULL
  // into a non-optional value with the text "sql: Scan error on column index ...".
  template <typename... T>
  base::Status Scan(T&... out) const {
    int i = 0;
    base::Status st;
    ((st = st ? ScanOne(i++, out) : st), ...);
    return st;
  }

 protected:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;

 private:
  base::Status ScanOne(int i, int64_t& out) const;
  base::Status ScanOne(int i, int& out) const;
  base::Status ScanOne(int i, double& out) const;
  base::Status ScanOne(int i, bool& out) const;
  base::Status ScanOne(int i, std::string& out) const;
  base::Status ScanOne(int i, std::vector<uint8_t>& out) const;
  template <typename T>
  base::Status ScanOne(int i, std::optional<T>& out) const {
    if (IsNull(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto st = ScanOne(i, v);
    if (st) out = std::move(v);
    return st;
  }
};

// A prepared statement, finalized when destroyed. Move-only.
class Stmt : public Row {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Clears earlier bindings and binds args to parameters 1..n; the count must match
  // ("sql: expected 2 arguments, got 1").
  template <typename... T>
  base::Status Bind(const T&... args) {
    auto a = detail::ToArgs(args...);
    return BindArgs(a);
  }
  base::Status BindArgs(std::span<const Arg> args);  // the same with converted args
  int ParamCount() const;                             // number of ? parameters

  // Advances: true when a row is ready to read, false when the statement is done.
  base::Result<bool> Step();
  // Rewinds for another run; bindings stay until the next Bind.
  void Reset();

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, sqlite3* db) : Row(stmt), db_(db) {}
  sqlite3* db_ = nullptr;
};

// What one Exec did on its connection.
struct ExecResult {
  int64_t lastInsertRowid = 0;  // rowid of the last INSERT on this connection
  int64_t changes = 0;          // rows changed by the statement
};

enum class TxMode { kDeferred, kImmediate };

class Tx;

// One open SQLite connection, leased from a DB for one thread at a time.
class Conn {
 public:
  using RowFn = std::function<base::Status(const Row&)>;

  class Key {  // only a DB opens connections
    friend class DB;
    Key() = default;
  };
  Conn(Key, sqlite3* db) : db_(db) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Prepares the first statement of sql.
  base::Result<Stmt> Prepare(std::string_view sql);

  // Runs every statement of sql (a schema script is fine); args bind across them in order.
  template <typename... T>
  base::Result<ExecResult> Exec(std::string_view sql, const T&... args) {
    auto a = detail::ToArgs(args...);
    return ExecArgs(sql, a);
  }
  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);

  // Query(sql, args..., fn): calls fn for each row; fn returns Status (an error stops the
  // walk and is returned) or void.
  template <typename... T>
  base::Status Query(std::string_view sql, T&&... args_then_fn) {
    return SplitLast(sql, &Conn::QueryArgs, std::forward<T>(args_then_fn)...);
  }
  base::Status QueryArgs(std::string_view sql, std::span<const Arg> args, const RowFn& fn);

  // QueryRow(sql, args..., fn): calls fn with the first row; no row gives kErrNoRows.
  template <typename... T>
  base::Status QueryRow(std::string_view sql, T&&... args_then_fn) {
    return SplitLast(sql, &Conn::QueryRowArgs, std::forward<T>(args_then_fn)...);
  }
  base::Status QueryRowArgs(std::string_view sql, std::span<const Arg> args, const RowFn& fn);

  // The first row scanned into a tuple: auto [n, name] = *c.QueryTuple<int64_t, std::string>(...).
  template <typename... Cols, typename... T>
  base::Result<std::tuple<Cols...>> QueryTuple(std::string_view sql, const T&... args) {
    std::tuple<Cols...> out;
    auto st = QueryRowArgs(sql, detail::ToArgs(args...), [&](const Row& r) {
      return std::apply([&](auto&... v) { return r.Scan(v...); }, out);
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The first column of the first row: c.QueryValue<int64_t>("SELECT COUNT(*) FROM t").
  template <typename V, typename... T>
  base::Result<V> QueryValue(std::string_view sql, const T&... args) {
    auto r = QueryTuple<V>(sql, args...);
    if (!r) return std::unexpected(r.error());
    return std::get<0>(std::move(*r));
  }

  // Column names of table in order (PRAGMA table_info); empty when the table is missing.
  base::Result<std::vector<std::string>> TableColumns(std::string_view table);

  // Starts a transaction (BEGIN or BEGIN IMMEDIATE) that rolls back unless committed.
  base::Result<Tx> Begin(TxMode mode = TxMode::kDeferred);

  int64_t LastInsertRowId() const;  // rowid of the last INSERT on this connection
  int64_t Changes() const;          // rows changed by the last statement on this connection
  bool InTransaction() const;       // a transaction is open on this connection
  sqlite3* raw() const { return db_; }  // for SQLite calls this layer does not wrap

 private:
  template <typename Fn>
  static RowFn ToRowFn(Fn&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const Row&>>) {
      return [&fn](const Row& r) -> base::Status {
        fn(r);
        return {};
      };
    } else {
      return RowFn(std::ref(fn));
    }
  }
  template <typename... T>
  base::Status SplitLast(std::string_view sql,
                         base::Status (Conn::*run)(std::string_view, std::span<const Arg>, const RowFn&),
                         T&&... args_then_fn) {
    static_assert(sizeof...(T) >= 1, "the last argument is the row callback");
    auto all = std::forward_as_tuple(std::forward<T>(args_then_fn)...);
    constexpr size_t n = sizeof...(T) - 1;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      auto a = detail::ToArgs(std::get<I>(all)...);
      return (this->*run)(sql, a, ToRowFn(std::get<n>(all)));
    }(std::make_index_sequence<n>{});
  }

  sqlite3* db_ = nullptr;
};

// A transaction on one leased connection: rolled back when destroyed without Commit, so
// every early return or exception leaves the database as it was. Move-only.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // Commits; a failed COMMIT rolls back. A second Commit/Rollback gives kErrTxDone.
  base::Status Commit();
  // Rolls back now.
  base::Status Rollback();
  Conn& conn() { return *conn_; }

 private:
  friend class Conn;
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;  // null once ended
};

// How a DB opens each of its connections.
struct Options {
  bool wal = false;       // PRAGMA journal_mode=WAL on every connection
  int busyTimeoutMs = 0;  // sqlite3_busy_timeout; 0 leaves SQLite's default (none)
  bool readOnly = false;  // open through "file:<escaped path>?mode=ro"; never creates
  int maxOpen = 0;        // most connections at once; 0 = no limit
  int maxIdle = 2;        // idle connections kept for reuse
};

// A pool of connections to one database file. Connections open on demand up to
// maxOpen; returned ones stay idle up to maxIdle. Safe to share between threads.
class DB {
 public:
  // Opens path (the folder must exist) and checks it with a first connection.
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path, const Options& opts = {});

  class Key {  // DBs are made by Open only
    friend class DB;
    Key() = default;
  };
  DB(Key, std::string path, const Options& opts);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Runs fn(Conn&) on one leased connection and returns what fn returns (Status or
  // Result<T>); the connection goes back to the pool afterwards, even on an exception.
  template <typename F>
  auto With(F&& fn) -> std::invoke_result_t<F&, Conn&> {
    auto lease = Acquire();
    if (!lease) return std::unexpected(lease.error());
    return fn(lease->conn());
  }

  // Runs fn(Conn&) in a transaction: committed when fn succeeds, rolled back otherwise.
  template <typename F>
  base::Status InTx(F&& fn, TxMode mode = TxMode::kDeferred) {
    return With([&](Conn& c) -> base::Status {
      auto tx = c.Begin(mode);
      if (!tx) return std::unexpected(tx.error());
      if (auto st = fn(c); !st) return st;
      return tx->Commit();
    });
  }

  // One-shot forms of Conn's calls, each on a connection of the pool.
  template <typename... T>
  base::Result<ExecResult> Exec(std::string_view sql, const T&... args) {
    return With([&](Conn& c) { return c.Exec(sql, args...); });
  }
  template <typename... T>
  base::Status Query(std::string_view sql, T&&... args_then_fn) {
    return With([&](Conn& c) { return c.Query(sql, std::forward<T>(args_then_fn)...); });
  }
  template <typename... T>
  base::Status QueryRow(std::string_view sql, T&&... args_then_fn) {
    return With([&](Conn& c) { return c.QueryRow(sql, std::forward<T>(args_then_fn)...); });
  }
  template <typename... Cols, typename... T>
  base::Result<std::tuple<Cols...>> QueryTuple(std::string_view sql, const T&... args) {
    return With([&](Conn& c) { return c.QueryTuple<Cols...>(sql, args...); });
  }
  template <typename V, typename... T>
  base::Result<V> QueryValue(std::string_view sql, const T&... args) {
    return With([&](Conn& c) { return c.QueryValue<V>(sql, args...); });
  }
  base::Result<std::vector<std::string>> TableColumns(std::string_view table);

  // Closes idle connections and refuses every later call with kErrDBClosed. A lease still
  // running finishes; its connection closes when it comes back. Closing twice is fine.
  base::Status Close();

  const std::string& path() const;  // the path given to Open

 private:
  struct Pool;
  // Returns its connection to the pool when destroyed.
  class Lease {
   public:
    Lease(DB* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    Conn& conn() { return *conn_; }

   private:
    DB* db_;
    std::unique_ptr<Conn> conn_;
  };

  base::Result<Lease> Acquire();
  void Release(std::unique_ptr<Conn> conn);
  base::Result<std::unique_ptr<Conn>> Connect() const;

  std::unique_ptr<Pool> pool_;
};

}  // namespace tolvo::sqlite
