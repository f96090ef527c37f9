// The folder scan's pieces without state: the one walk of the tree that proposes folders
// with their figures, and the naming of the albums it adds by their place in the tree. The
// scan itself (StartAlbumScan, runAlbumScan) is a method of AlbumManager (management.h):
// it runs as the task "albumScan", its state lives in the host under the scan lock, and the
// reviews it opens are ordinary duplicate reviews.
//
// Pure functions (the walk reads the file system); safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tolvo::app::albums {

// One folder of a scanned tree.
struct scanDirNode {
  db::AlbumImportStats importStats;  // media files in the folder and all its sub-folders
  std::string absPath;               // the cleaned absolute root joined with the relative path
  int64_t mediaCount = 0;            // media files directly in the folder
};

// Whether the scan should stop now.
using ScanStopFn = std::function<bool()>;

// Walks the tree under root (cleaned) once and returns every folder under which a media file
// lies, however deep, the root included, in the reverse of the walk order (each folder after
// its sub-folders). Folders whose trimmed name begins with "." are not entered. A root that
// is not a folder: "album scan source must be a directory: <root>"; a stop: the
// cancellation error (base::kErrCanceled); a walk failure: its error.
base::Result<std::vector<scanDirNode>> collectAlbumScanSources(const std::string& root, const ScanStopFn& stop);

// The folder name cleaned ("folder" when nothing is left), behind the parent and "." when
// the parent is not blank.
std::string buildDesiredAlbumName(const std::string& parent, const std::string& folderName);

// Whether path (trimmed) is root (trimmed) itself or lies below it, lexically.
bool isPathWithinRoot(const std::string& root, const std::string& path);

// The album whose source is the nearest ancestor of folder: the folder's parent is always
// looked up, further ancestors only while they lie within the scan root. "" when none.
std::string nearestExistingParentAlbumName(const std::string& scanRoot, const std::string& folder,
                                           const std::map<std::string, std::string>& sources);

}  // namespace tolvo::app::albums
