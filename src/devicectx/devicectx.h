// The device context manager: the one cache of open per-phone and per-album storage under
// the library's base folder B. A phone's context (B/<deviceId>) holds its own album's media
// database, its two album registries and its upload and repair locks; an album's context
// (B/<deviceId>/Albums/<album>) holds that album's media database and source folder.
//
// Thread safety: every method may be called from any thread. Contexts are handed out as
// shared pointers; the manager owns and alone closes their databases. A context still held
// after Remove, RemoveSubfolder, SetBasePath or Close refers to closed databases, whose
// calls then fail ("sql: database is closed"). Lock order: mu_ before subfolderMu_.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "base/error.h"
#include "db/db.h"

namespace tolvo::devicectx {

// The folder of a phone's albums and their registries inside the phone's folder.
inline constexpr const char* kAlbumsDirName = "Albums";
// The preview folder of an album.
inline constexpr const char* kThumbDirName = ".thumbnails";
// The file of a memory album that names its source folder.
inline constexpr const char* kSourceFileName = ".source";

// One phone. Its databases are open from the first Get until it is forgotten.
struct Ctx {
  Ctx(std::string path, std::shared_ptr<db::DB> database, std::shared_ptr<albumsdb::DB> albums,
      std::shared_ptr<albumsdb::DB> semantic);

  std::mutex UploadMu;         // serialises the phone's uploads
  std::shared_mutex RepairMu;  // shared by a re-sync of the own album; an upload repair try-locks it
  const std::string Path;      // B/<deviceId>
  const std::shared_ptr<db::DB> DB;                       // the phone's own album database
  const std::shared_ptr<albumsdb::DB> AlbumsDB;           // folders.db; null when it failed to open
  const std::shared_ptr<albumsdb::DB> SemanticFoldersDB;  // semantic_folders.db; null when it failed to open
  const std::string ThumbDir;  // Path/.thumbnails (not created here)
};

// One album of a phone. Its database is open from the first GetSubfolder until it is
// forgotten. SourcePath may change (SetSubfolderSourcePath), so it is read through a lock.
class SubfolderCtx {
 public:
  SubfolderCtx(std::string path, std::string sourcePath, std::shared_ptr<db::DB> database);

  const std::string Path;          // B/<deviceId>/Albums/<album>
  const std::shared_ptr<db::DB> DB;  // the album's media database
  const std::string ThumbDir;      // Path/.thumbnails

  // The trimmed content of the album's .source; empty for a managed album.
  std::string SourcePath() const;
  void SetSourcePath(std::string path);

 private:
  mutable std::mutex mu_;
  std::string sourcePath_;
};

class Manager {
 public:
  explicit Manager(std::string basePath);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes every database still cached.
  ~Manager();

  // The phone's context, made on first use (folders B/<id> and B/<id>/Albums with their
  // databases). An empty id gives nullptr and no error; an id that is not one folder name
  // ("." "..", or holding "/" or "\") is an error.
  base::Result<std::shared_ptr<Ctx>> Get(const std::string& deviceId);
  // The album's context, made on first use; never creates the album folder, so a missing
  // one is an error (and nothing is cached). Refused names are an error.
  base::Result<std::shared_ptr<SubfolderCtx>> GetSubfolder(const std::string& deviceId, const std::string& album);
  // The phone's album names (folders in B/<id>/Albums not beginning with "."), sorted by
  // bytes; a missing Albums folder is an empty list. Refused ids are an error.
  base::Result<std::vector<std::string>> ListSubfolders(const std::string& deviceId);
  // Closes and forgets the album's context, if cached; refused names do nothing.
  void RemoveSubfolder(const std::string& deviceId, const std::string& album);
  // Sets the cached album context's source folder to path trimmed; an album that is not
  // cached, or refused names, are left alone (.source itself is written elsewhere).
  void SetSubfolderSourcePath(const std::string& deviceId, const std::string& album, const std::string& path);
  // Closes and forgets the phone's context and every cached album of that phone.
  void Remove(const std::string& deviceId);
  // Closes every cached database, empties both caches and switches to the new base folder.
  void SetBasePath(const std::string& basePath);
  // Closes every cached database and empties both caches; the base folder stays.
  void Close();

  // The base folder, read under the shared lock.
  std::string BasePath() const;

 private:
  base::Result<std::shared_ptr<Ctx>> makeCtx(const std::string& deviceId);
  base::Result<std::shared_ptr<SubfolderCtx>> makeSubfolder(const std::string& albumDir);

  mutable std::shared_mutex mu_;  // basePath_ and devices_
  std::string basePath_;
  std::map<std::string, std::shared_ptr<Ctx>> devices_;
  std::shared_mutex subfolderMu_;  // subfolderDBs_
  std::map<std::string, std::shared_ptr<SubfolderCtx>> subfolderDBs_;  // key: id + "/" + album
};

}  // namespace tolvo::devicectx
