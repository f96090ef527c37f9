// What the duplicate review and the folder scan read of a folder tree on disk: the one tree
// walk both use, the media files under a folder (its content) with their content fingerprint,
// and the canonical form of a folder by which two albums are "the same folder".
//
// Free functions and plain values without shared state: any number of calls may run at once
// on any threads. A walk reads the tree as it is at that moment; files that change while they
// are hashed are detected and reported, never hashed half-old.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::app::albums {

// The error of a file whose size or time changed while it was hashed.
extern const base::ErrorId errFolderChangedDuringExamination;  // "folder changed during examination; please examine it again"

// Whether name (a path or a base name) is an album media file: the text from the last "."
// of its last element (after the last "/" or "\"), lower-cased, is one of the media
// extensions (".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".mp4", ".mov", ".avi",
// ".mkv", ".webm").
bool isAlbumMediaFile(std::string_view name);

// One entry of a tree walk; valid only during the visit it is handed to.
class WalkEntry {
 public:
  WalkEntry(std::string path, const std::string& name, const std::string& dir, bool isDir, bool isRoot, int dirFd,
            const struct stat* rootInfo);
  // The entry's path: the root as passed, or its folder's path joined with the entry's name.
  const std::string& path() const { return path_; }
  // The entry's own name (the root's last element for the root).
  const std::string& name() const { return name_; }
  // The path of the folder that holds the entry, cleaned ("" for the root).
  const std::string& dir() const { return dir_; }
  // A folder the walk can enter (never a symbolic link, except for the root).
  bool isDir() const { return isDir_; }
  bool isRoot() const { return isRoot_; }
  // The entry's information without following a link ("lstat <path>: <cause>" on failure);
  // for the root, the information of the folder it names.
  base::Result<struct stat> info() const;

 private:
  std::string path_;
  const std::string& name_;
  const std::string& dir_;
  bool isDir_;
  bool isRoot_;
  int dirFd_;  // the folder that holds the entry (-1 for the root)
  struct stat rootInfo_ {};
};

// What a visit asks of the walk.
enum class WalkStep { Continue, SkipDir };
using WalkVisitor = std::function<base::Result<WalkStep>(const WalkEntry& entry)>;
// Asked before every entry; an error ends the walk with it (a stop or a cancellation).
using WalkCheck = std::function<base::Status()>;

// Walks the tree under root in lexical order, a folder before its contents, calling check
// and then visit for every entry, the root first. Entries are read without following links:
// a symbolic link below the root is never entered; a root that is a link to a folder is
// followed. A folder that cannot be opened or read ends the walk with "open <path>: <cause>"
// (the root that cannot be examined with "lstat <path>: <cause>"); SkipDir on a folder leaves
// its contents out. The first error from check, visit or the walk is returned.
base::Status walkAlbumTree(const std::string& root, const WalkCheck& check, const WalkVisitor& visit);

// One media file of a content.
struct albumContentFile {
  std::string path;  // as the walk produced it
  int64_t size = 0;  // bytes, as listed
};

// Called with the byte count of every read while a content is hashed.
using ByteCountFn = std::function<void(int64_t n)>;

// The media files found under a folder, in walk order.
struct albumContent {
  std::vector<albumContentFile> files;

  int64_t count() const { return static_cast<int64_t>(files.size()); }
  int64_t bytes() const;
  // The SHA-256 over the sorted, "\n"-joined hex SHA-256 digests of all files, as 64
  // lower-case hex digits: only the files' bytes count, not their names, folders or order.
  // Files are read through one 262144-byte buffer; ctx is checked before every read and
  // onBytes (may be empty) told of every read. A file whose listed size differs from the
  // bytes read, or whose size or modification time changed while it was read, gives
  // errFolderChangedDuringExamination.
  base::Result<std::string> fingerprint(const base::Context& ctx, const ByteCountFn& onBytes) const;
};

// Lists the media files under folder: every regular media file of the tree, without
// entering a sub-folder whose name begins with "." (the preview folders among them). The
// walk ends with ctx's error once ctx is done.
base::Result<albumContent> readAlbumContentContext(const base::Context& ctx, const std::string& folder);
// The same, never cancelled.
base::Result<albumContent> readAlbumContent(const std::string& folder);

// The form in which two folders are compared as "the same folder": absolute, links resolved
// (the absolute form when that fails), then normalizePathKey. Letter case counts on Linux.
std::string canonicalAlbumSource(const std::string& path);

}  // namespace tolvo::app::albums
