/*
 * Keeps one open set of databases per phone and per album, so callers on different threads share a
 * handle instead of opening the same file twice. Lookups go through a map under a shared lock; a
 * miss takes the exclusive lock, looks again, opens the storage and caches it. Names are checked
 * before they reach a path or a cache key. Phones and albums sit in two maps with separate locks,
 * and removal, a change of base folder and shutdown close the databases before dropping the map
 * entries.
 */
#include "devicectx/devicectx.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::devicectx {
namespace {

// Neither part can hold "/" once checked, so a key splits in one way only: phone "p1" and album
// "Trip" give "p1/Trip". Remove relies on this form to find a phone's albums by prefix.
std::string albumKey(const std::string& deviceId, const std::string& album) { return deviceId + "/" + album; }

// The id becomes both a folder name under the base folder and the first half of an album key, so
// it has to be a single path component.
base::Status checkDeviceId(const std::string& deviceId) {
  if (!base::IsSafePathComponent(deviceId)) return base::Fail("devicectx: invalid device id " + base::Quote(deviceId));
  return {};
}

base::Status checkAlbumName(const std::string& album) {
  if (!base::IsSafePathComponent(album)) return base::Fail("devicectx: invalid album name " + base::Quote(album));
  return {};
}

// The registries may be null, hence the tests. Close errors are dropped because the callers forget
// the context either way.
void closeCtx(const Ctx& c) {
  if (c.DB) (void)c.DB->Close();
  if (c.AlbumsDB) (void)c.AlbumsDB->Close();
  if (c.SemanticFoldersDB) (void)c.SemanticFoldersDB->Close();
}

void closeSubfolder(const SubfolderCtx& c) {
  if (c.DB) (void)c.DB->Close();
}

// Test of the album folder: only a failure other than "does not exist" stops the open here;
// a missing folder makes the database open fail right after.
base::Status statAlbumDir(const std::string& dir) {
  // With EACCES, for example, the caller gets this stat error instead of a less direct one from
  // the database open.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno != ENOENT) {
    return base::Fail("stat " + dir + ": " + base::ErrnoText(errno));
  }
  return {};
}

// The trimmed content of the album's .source; any read failure means a managed album.
std::string readSourcePath(const std::string& albumDir) {
  auto text = base::ReadFile(base::JoinPath(albumDir, kSourceFileName));
  return text ? base::TrimSpace(*text) : std::string();
}

}  // namespace

// ThumbDir is built from the member Path, not from the parameter, which has been moved from by
// then. This works because Path is declared before ThumbDir, and members are initialised in
// declaration order.
Ctx::Ctx(std::string path, std::shared_ptr<db::DB> database, std::shared_ptr<albumsdb::DB> albums,
         std::shared_ptr<albumsdb::DB> semantic)
    : Path(std::move(path)),
      DB(std::move(database)),
      AlbumsDB(std::move(albums)),
      SemanticFoldersDB(std::move(semantic)),
      ThumbDir(base::JoinPath(Path, kThumbDirName)) {}

SubfolderCtx::SubfolderCtx(std::string path, std::string sourcePath, std::shared_ptr<db::DB> database)
    : Path(std::move(path)),
      DB(std::move(database)),
      ThumbDir(base::JoinPath(Path, kThumbDirName)),
      sourcePath_(std::move(sourcePath)) {}

// Returns a copy, since a reference could be read while SetSourcePath replaces the string.
std::string SubfolderCtx::SourcePath() const {
  std::lock_guard lock(mu_);
  return sourcePath_;
}

void SubfolderCtx::SetSourcePath(std::string path) {
  std::lock_guard lock(mu_);
  sourcePath_ = std::move(path);
}

Manager::Manager(std::string basePath) : basePath_(std::move(basePath)) {}

Manager::~Manager() { Close(); }

std::string Manager::BasePath() const {
  std::shared_lock lock(mu_);
  return basePath_;
}

base::Result<std::shared_ptr<Ctx>> Manager::Get(const std::string& deviceId) {
  // Success can therefore carry a null pointer, so callers must test the pointer as well as the
  // result.
  if (deviceId.empty()) return std::shared_ptr<Ctx>();
  if (auto st = checkDeviceId(deviceId); !st) return base::Fail(st.error());
  {
    std::shared_lock lock(mu_);
    if (auto it = devices_.find(deviceId); it != devices_.end()) return it->second;
  }
  // Made under the exclusive lock, so no database is ever opened twice.
  std::unique_lock lock(mu_);
  // Another thread may have made the context between the release of the shared lock and this one.
  if (auto it = devices_.find(deviceId); it != devices_.end()) return it->second;
  auto made = makeCtx(deviceId);
  // A failure is not cached, so the next Get tries the whole open again.
  if (!made) return made;
  devices_.emplace(deviceId, *made);
  return made;
}

// Opens the phone's storage; the caller holds mu_ exclusively. Registry databases that fail
// to open are logged and left out; the rest fails the whole context, and nothing is kept.
base::Result<std::shared_ptr<Ctx>> Manager::makeCtx(const std::string& deviceId) {
  std::string path = base::JoinPath(basePath_, deviceId);
  if (auto st = base::MkdirAll(path, base::kDirMode); !st) return base::Fail(st.error());
  auto media = db::DB::New(path);
  if (!media) return base::Fail(media.error());
  std::string albumsDir = base::JoinPath(path, kAlbumsDirName);
  if (auto st = base::MkdirAll(albumsDir, base::kDirMode); !st) {
    (void)(*media)->Close();
    return base::Fail(st.error());
  }
  std::shared_ptr<albumsdb::DB> albums;
  if (auto a = albumsdb::DB::New(albumsDir); a) {
    albums = std::move(*a);
  } else {
    base::Logf("albumsdb: open {} failed: {}", albumsDir, a.error());
  }
  std::shared_ptr<albumsdb::DB> semantic;
  if (auto s = albumsdb::DB::NewSemantic(albumsDir); s) {
    semantic = std::move(*s);
  } else {
    base::Logf("semantic_folders: open {} failed: {}", albumsDir, s.error());
  }
  return std::make_shared<Ctx>(std::move(path), std::move(*media), std::move(albums), std::move(semantic));
}

base::Result<std::shared_ptr<SubfolderCtx>> Manager::GetSubfolder(const std::string& deviceId,
                                                                  const std::string& album) {
  if (auto st = checkDeviceId(deviceId); !st) return base::Fail(st.error());
  if (auto st = checkAlbumName(album); !st) return base::Fail(st.error());
  std::string key = albumKey(deviceId, album);
  {
    std::shared_lock lock(subfolderMu_);
    if (auto it = subfolderDBs_.find(key); it != subfolderDBs_.end()) return it->second;
  }
  // BasePath takes and releases mu_ before subfolderMu_ is locked. Calling it with subfolderMu_
  // held would reverse the order used by Remove, and the two could deadlock.
  std::string albumDir = base::JoinPath(BasePath(), deviceId, kAlbumsDirName, album);
  std::unique_lock lock(subfolderMu_);
  if (auto it = subfolderDBs_.find(key); it != subfolderDBs_.end()) return it->second;
  auto made = makeSubfolder(albumDir);
  if (!made) return made;
  subfolderDBs_.emplace(std::move(key), *made);
  return made;
}

base::Result<std::shared_ptr<SubfolderCtx>> Manager::makeSubfolder(const std::string& albumDir) {
  if (auto st = statAlbumDir(albumDir); !st) return base::Fail(st.error());
  auto media = db::DB::New(albumDir);
  if (!media) return base::Fail(media.error());
  // The source file is read only here; later changes reach a cached context through
  // SetSubfolderSourcePath.
  return std::make_shared<SubfolderCtx>(albumDir, readSourcePath(albumDir), std::move(*media));
}

// Reads the disk and not the cache, so albums that were never opened are listed too.
base::Result<std::vector<std::string>> Manager::ListSubfolders(const std::string& deviceId) {
  if (auto st = checkDeviceId(deviceId); !st) return base::Fail(st.error());
  std::string albumsDir = base::JoinPath(BasePath(), deviceId, kAlbumsDirName);
  std::error_code ec;
  std::filesystem::directory_iterator it(albumsDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return base::Fail("open " + albumsDir + ": " + base::ErrnoText(ec.value()));
  }
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is left in ec for the test after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A link is not an album: only real folders count, as the directory listing tells.
    if (name.empty() || name[0] == '.' || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    names.push_back(std::move(name));
  }
  // The entry tests write to ec as well, but the next increment resets it, so only a failed
  // directory read gets here. A partial list is not returned.
  if (ec) return base::Fail("readdirent " + albumsDir + ": " + base::ErrnoText(ec.value()));
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so it needs the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Manager::RemoveSubfolder(const std::string& deviceId, const std::string& album) {
  if (!base::IsSafePathComponent(deviceId) || !base::IsSafePathComponent(album)) return;
  std::unique_lock lock(subfolderMu_);
  auto it = subfolderDBs_.find(albumKey(deviceId, album));
  if (it == subfolderDBs_.end()) return;
  closeSubfolder(*it->second);
  subfolderDBs_.erase(it);
}

void Manager::SetSubfolderSourcePath(const std::string& deviceId, const std::string& album,
                                     const std::string& path) {
  if (!base::IsSafePathComponent(deviceId) || !base::IsSafePathComponent(album)) return;
  // A shared lock is enough: the map is not changed, and the string has its own lock inside
  // SubfolderCtx.
  std::shared_lock lock(subfolderMu_);
  if (auto it = subfolderDBs_.find(albumKey(deviceId, album)); it != subfolderDBs_.end()) {
    it->second->SetSourcePath(base::TrimSpace(path));
  }
}

void Manager::Remove(const std::string& deviceId) {
  if (!base::IsSafePathComponent(deviceId)) return;
  // Held to the end of the method, so Get cannot open this phone again until its albums are closed
  // too.
  std::unique_lock lock(mu_);
  if (auto it = devices_.find(deviceId); it != devices_.end()) {
    closeCtx(*it->second);
    devices_.erase(it);
  }
  // The only place holding both locks, in the order mu_ then subfolderMu_.
  std::unique_lock albumsLock(subfolderMu_);
  // The trailing "/" keeps other phones out: removing "p1" matches "p1/Trip" but not "p10/Trip".
  std::string prefix = deviceId + "/";
  // The map is sorted, so the phone's albums are neighbours and the first key without the prefix
  // ends the loop. The step is the iterator returned by erase.
  for (auto it = subfolderDBs_.lower_bound(prefix); it != subfolderDBs_.end() && base::HasPrefix(it->first, prefix);) {
    closeSubfolder(*it->second);
    it = subfolderDBs_.erase(it);
  }
}

void Manager::SetBasePath(const std::string& basePath) {
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, c] : devices_) closeCtx(*c);
    devices_.clear();
    // Changed under the same lock that empties devices_; makeCtx reads it with that lock held, so
    // a phone context cached later belongs to the new folder.
    basePath_ = basePath;
  }
  std::unique_lock lock(subfolderMu_);
  for (const auto& [key, c] : subfolderDBs_) closeSubfolder(*c);
  subfolderDBs_.clear();
}

// A second call finds both maps empty, so the destructor may follow an explicit Close. The manager
// stays usable, and a later Get opens the databases again.
void Manager::Close() {
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, c] : devices_) closeCtx(*c);
    devices_.clear();
  }
  std::unique_lock lock(subfolderMu_);
  for (const auto& [key, c] : subfolderDBs_) closeSubfolder(*c);
  subfolderDBs_.clear();
}

}  // namespace tolvo::devicectx
