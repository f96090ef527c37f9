// A phone's album registry: which albums exist and how they nest, kept in one of two SQLite
// files of one schema in the phone's `Albums` folder (`folders.db`, the desktop's record of
// the albums, and `semantic_folders.db`, the tree as the phone edits it with its virtual
// folders).
//
// Thread safety: a DB is shared (std::shared_ptr) by every thread that holds it and every
// method may run concurrently; SQLite with its write-ahead log serialises the writers. After
// Close, every method answers "sql: database is closed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::sqlite {
class DB;
}

namespace tolvo::albumsdb {

inline constexpr const char* kFoldersFileName = "folders.db";
inline constexpr const char* kSemanticFoldersFileName = "semantic_folders.db";

// The id-keyed upserts refuse an empty id or name with this error.
inline constexpr base::ErrorId kErrIDAndNameRequired{"id and name required"};
// DeleteMobileVirtualFolderByID refuses a folder that the phone did not make.
inline constexpr base::ErrorId kErrNotMobileCreated{"folder not mobile-created"};
// DeleteMobileVirtualFolderByID refuses a phone folder that is not a virtual folder.
inline constexpr base::ErrorId kErrNotVirtual{"folder is not virtual semantic folder"};
// Ten id draws in a row hit existing ids (callers see it as "generate folder id: ...").
inline constexpr base::ErrorId kErrIDAllocation{"failed to allocate unique short folder id after retries"};

// One row of `folders`: an album, or a phone virtual folder.
struct Folder {
  std::string ID;
  std::string Name;
  std::string FullPath;
  std::string DisplayName;
  std::string CreatedBy;  // "desktop" or "mobile"
  std::string OriginDisplayName;
  int64_t SizeBytes = 0;
  std::string MediaInfo;
  std::string State;  // "active", or "deleted" for a tombstone
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const Folder&) const = default;
};

// One parent link of `folder_members`: FolderID contains SubFolderID.
struct FolderMember {
  std::string FolderID;
  std::string SubFolderID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const FolderMember&) const = default;
};

// Fills out with random bytes; must be safe to call from several threads at once. The
// default draws from the system's cryptographically secure source.
using RandomSource = std::function<base::Status(std::span<uint8_t> out)>;

// "__semantic__" + the trimmed id: the name of a phone virtual folder.
std::string BuildSemanticVirtualName(std::string_view id);
// "semantic://virtual/" + the trimmed id: the full path of a phone virtual folder.
std::string BuildSemanticVirtualPath(std::string_view id);
// "mobile" for a text that reads mobile in any letter case, "desktop" for anything else.
std::string NormalizeCreatedBy(std::string_view createdBy);
// True when the full path, trimmed and lower-cased, begins with "semantic://virtual/".
bool IsVirtualPath(std::string_view fullPath);

// Text arguments are trimmed first; an empty required text makes a call a silent no-op
// (except the two id-keyed upserts). Every multi-statement write is one transaction, so a
// failed call changes nothing. SQLite's errors are returned as they are.
class DB {
 public:
  class Key {  // DBs are made by New and NewSemantic only
    friend class DB;
    Key() = default;
  };
  DB(Key, std::shared_ptr<sqlite::DB> db, RandomSource random);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens and migrates `folders.db` in albumsDir (which must exist).
  static base::Result<std::shared_ptr<DB>> New(const std::string& albumsDir, RandomSource random = {});
  // Opens and migrates `semantic_folders.db` in albumsDir (which must exist).
  static base::Result<std::shared_ptr<DB>> NewSemantic(const std::string& albumsDir, RandomSource random = {});

  // Closes the file; later calls answer "sql: database is closed". Closing twice is fine.
  base::Status Close();

  // ---- albums by name and path

  // Creates or updates the album identified by fullPath (the name when empty) and sets its
  // parent to the newest active album called parentName (top level when none). Size and
  // media info are written only when the row is first inserted.
  base::Status UpsertFolder(std::string_view name, std::string_view fullPath, std::string_view displayName,
                            std::string_view parentName, int64_t sizeBytes, std::string_view mediaInfo);
  // As UpsertFolder, but an album that already has a parent keeps it.
  base::Status UpsertFolderPreservingParent(std::string_view name, std::string_view fullPath,
                                            std::string_view displayName, std::string_view parentName,
                                            int64_t sizeBytes, std::string_view mediaInfo);
  // One row of UpsertFolders.
  struct FolderUpsert {
    std::string name, fullPath, displayName, parentName;
    int64_t sizeBytes = 0;
    std::string mediaInfo;
  };
  // Writes each row as UpsertFolder (or, with preserveParent, UpsertFolderPreservingParent)
  // would, in order, all in one transaction: a walk over thousands of albums then commits
  // once instead of once a row. A row that fails leaves the registry as it was before that
  // row; the answer holds one status per row (all failed when the transaction itself fails).
  std::vector<base::Status> UpsertFolders(const std::vector<FolderUpsert>& rows, bool preserveParent);
  // Renames the album called oldName in place (its id and child links stay) and sets its
  // parent; an unknown old name upserts the new one with size 0.
  base::Status MoveFolder(std::string_view oldName, std::string_view newName, std::string_view fullPath,
                          std::string_view displayName, std::string_view parentName);
  // Removes the newest active album called name and its links; its children go top level.
  base::Status DeleteFolder(std::string_view name);
  // Tombstones every row of each name and removes the links of every row tombstoned.
  base::Status MarkFoldersDeleted(const std::vector<std::string>& names);
  // Removes the tombstones of the given names (every tombstone when the list is empty).
  base::Status PurgeDeletedFolders(const std::vector<std::string>& names);
  // Sets the display name of every row called name, whatever its state.
  base::Status UpdateFolderDisplayName(std::string_view name, std::string_view displayName);
  // The number of rows that are not tombstones.
  base::Result<int64_t> CountActive();
  // Every row that is not a tombstone, by name without regard to ASCII case.
  base::Result<std::vector<Folder>> ListFolders();
  // Every link, by parent id, then child id.
  base::Result<std::vector<FolderMember>> ListFolderMembers();

  // ---- folders by id (the phone's view)

  // Creates or updates the row with this id and sets its parent to parentID, written as
  // given (a missing parent row is fine); "id and name required" when either is empty.
  base::Status UpsertFolderWithIDCreatedBy(std::string_view id, std::string_view name, std::string_view fullPath,
                                           std::string_view displayName, std::string_view parentID,
                                           std::string_view createdBy, int64_t sizeBytes,
                                           std::string_view mediaInfo);
  // UpsertFolderWithIDCreatedBy with created-by "desktop".
  base::Status UpsertFolderWithID(std::string_view id, std::string_view name, std::string_view fullPath,
                                  std::string_view displayName, std::string_view parentID, int64_t sizeBytes,
                                  std::string_view mediaInfo);
  // The row with this id in any state, or nullopt when there is none (or the id is empty).
  base::Result<std::optional<Folder>> GetFolderByID(std::string_view id);
  // Sets the display name of the row with this id.
  base::Status UpdateFolderDisplayNameByID(std::string_view id, std::string_view displayName);
  // Makes parentID the only parent of childID (top level when parentID is empty). Cycles
  // are stored as asked; nothing here walks the tree without a visited set.
  base::Status EnsureSingleParentByID(std::string_view childID, std::string_view parentID);
  // Removes exactly the link parentID -> childID.
  base::Status RemoveParentEdgeByIDs(std::string_view parentID, std::string_view childID);
  // Deletes a phone virtual folder; its children move up to its parent (or top level).
  base::Status DeleteMobileVirtualFolderByID(std::string_view id);
  // Deletes a virtual folder with every virtual folder below it; the albums they held move
  // under the folder's first parent. For any other folder only its parent links go.
  base::Status DeleteVirtualFolderSubtreeByID(std::string_view id);
  // Replaces every row and link with the given ones, all or nothing.
  base::Status ReplaceSnapshot(const std::vector<Folder>& folders, const std::vector<FolderMember>& members);

 private:
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path, RandomSource random);

  std::shared_ptr<sqlite::DB> db_;
  RandomSource random_;
};

}  // namespace tolvo::albumsdb
