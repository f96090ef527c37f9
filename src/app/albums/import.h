// Album import: taking an album folder that a library of this program made (its `tolvo.db`,
// `.source` and `.thumbnails`, possibly face and embedding databases) into a phone's library,
// and the file copies it is made of. The check and the import are methods of AlbumManager
// (management.h); they keep no state of their own and may run on any thread, several at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::albums {

// What the import check found; both import operations return it.
struct ImportAlbumValidationResult {
  bool ok = false;
  std::string message;
  std::string albumName;
  std::string importPath;
  std::string sourcePath;
  std::string destination;
  int64_t mediaCount = 0;
  std::vector<std::string> checkedFiles;
  std::vector<std::string> checkedThumbs;
  bool canImport = false;
  bool alreadyExists = false;
  bool hasThumbnails = false;
  bool hasFaceIndex = false;
  bool hasVectorIndex = false;
};
// Members in the order of the struct, under their field names; empty lists are null.
base::OrderedJson ToJSON(const ImportAlbumValidationResult& r);

// Copies source's file to target with perm for a new file: the target is opened without
// truncating it, and when it is the source itself (same device and inode, as when a folder is
// reached under two names) nothing is written; otherwise it is truncated and the bytes are
// copied (copy_file_range, else a plain read/write loop). The parent folders are created
// (0755). The error of the close of the target is returned too.
base::Status copyFilePreserve(const std::string& source, const std::string& target, mode_t perm);
// copyFilePreserve telling, on failure, whether the target had been truncated for writing
// (so the caller may remove the partial file it left).
base::Status copyFileInto(const std::string& source, const std::string& target, mode_t perm, bool& truncated);

// Copies the folder source to target: every entry in lexical order, folders created with the
// source folder's permission bits, other entries with copyFilePreserve and their own bits;
// the first error ends the copy, and what was copied before it stays.
base::Status copyDirectory(const std::string& source, const std::string& target);

}  // namespace tolvo::app::albums
