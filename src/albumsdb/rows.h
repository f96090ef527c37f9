// Statements the registry operations share: row and link writes, the lookup by name, the
// folder id allocator and the schema migration. Internal to albumsdb; every function works
// on the connection (and transaction) its caller leased.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "albumsdb/albumsdb.h"
#include "base/error.h"
#include "sqlite/db.h"

namespace tolvo::albumsdb::internal {

// How many ids the allocator draws before it gives up.
inline constexpr int kMaxIDDraws = 10;

// The current time in whole Unix seconds (taken once per operation).
int64_t NowUnix();

// The columns of `folders` in record order, with missing values read as their defaults.
extern const char* const kFolderColumns;
// Reads a row selected with kFolderColumns; created-by comes back normalised.
Folder ReadFolder(const sqlite::Row& row);

// The values one row upsert writes. On an existing id only name, full path, display name,
// state and the update time change; created-by and origin display name only where blank.
struct RowWrite {
  std::string id;
  std::string name;
  std::string fullPath;
  std::string displayName;
  std::string createdBy;
  std::string originDisplayName;
  int64_t sizeBytes = 0;
  std::string mediaInfo;
  int64_t createdAt = 0;
  int64_t now = 0;
};
base::Status UpsertRow(sqlite::Conn& c, const RowWrite& w);

// The first column of the first row of sql run with arg, NULL read as ""; nullopt when
// there is no row.
base::Result<std::optional<std::string>> FirstText(sqlite::Conn& c, std::string_view sql, std::string_view arg);
// Calls fn with the first column (NULL read as "") of every row of sql run with arg.
base::Status EachText(sqlite::Conn& c, std::string_view sql, std::string_view arg,
                      const std::function<void(std::string)>& fn);

// The id of the newest row called name that is not a tombstone; nullopt when none.
base::Result<std::optional<std::string>> LookupFolderIDByName(sqlite::Conn& c, std::string_view name);
// Removes every link in which id is the child.
base::Status RemoveChildLinks(sqlite::Conn& c, std::string_view id);
// Removes every link in which id is the parent or the child.
base::Status RemoveAllLinks(sqlite::Conn& c, std::string_view id);
// Writes the link parent -> child (an existing one only renews its update time).
base::Status InsertLink(sqlite::Conn& c, std::string_view parent, std::string_view child, int64_t now);

// Draws a fresh 8-hex-digit id not used by any row, at most kMaxIDDraws times.
base::Result<std::string> NewFolderID(sqlite::Conn& c, const RandomSource& random);
// The system's cryptographically secure random source.
base::Status SystemRandom(std::span<uint8_t> out);

// Brings the file to the current schema; run at every open.
base::Status Migrate(sqlite::DB& db);

}  // namespace tolvo::albumsdb::internal
