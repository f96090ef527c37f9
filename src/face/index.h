// Album face indexing: brings one album's face database up to date for one face model.
// IndexAlbum lists the album's media, detects, crops and embeds the faces of every source
// not yet indexed on a small pool of worker tasks, stores them, re-clusters the whole album
// and rebuilds its person copies; ClearFaceIndex removes an album's index for one model.
//
// IndexAlbum knows nothing of phones, jobs or the page: the caller gives it the folders, the
// names, an engine and the callbacks. It owns nothing after it returns but what it wrote
// (face rows, indexed-source rows, crops, clusters, unique copies). Several runs may go at
// once, also on one album: each opens its own face database handle, and the database's file
// locking orders their writes. Within a run the workers share one handle. Progress is called
// from the worker tasks, one call at a time under the run's progress mutex and in increasing
// order of files finished; phase, the re-cluster's progress and every stop check come from
// the calling thread or the workers as noted at each function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "face/detection.h"

namespace tolvo::face {

// What a run reports; any of them may be empty (no reports, never stopped).
struct IndexCallbacks {
  std::function<void(int64_t done, int64_t total)> progress;
  std::function<void(const std::string& phase)> phase;  // "indexing", "clustering", "syncing_unique"
  std::function<bool()> stop;
};

// Indexes the album's sources:
//   sourceDir  where the media files are (the album folder, or a memory album's folder);
//   albumDir   where the face database and the crop folder live;
//   thumbDir   where video thumbnails ("<name>.thumb") are; "" means albumDir/.thumbnails;
//   names      the media names to index; empty means every media file under sourceDir
//              (subfolders whose names begin with "." are not entered);
//   workers    files processed at once: 0 or less means 2, more than 4 means 4.
// No engine: "face index: engine is nil". A stop ends the run with kErrFaceClusteringCanceled
// (faces stored so far stay); a re-cluster failure is returned; a failed unique sync is only
// logged. Worker tasks run under the task name "face.index.worker"; a worker that throws is
// reported under that name and its file is not counted.
base::Status IndexAlbum(const std::string& sourceDir, const std::string& albumDir, std::string thumbDir,
                        const std::vector<std::string>& names, const std::shared_ptr<IndexEngine>& engine,
                        const IndexCallbacks& callbacks, int workers);

// Removes the album's crop folder for the model with everything in it (failures ignored) and
// its face database; a database that does not exist is no error.
base::Status ClearFaceIndex(const std::string& albumDir, const std::string& modelID);

// The names to index: for a non-empty list, each name trimmed, kept only with a media
// extension and reduced to its last path element, in the given order; for an empty list the
// last path element of every file collectMediaFilesFromSource finds.
std::vector<std::string> normalizeMediaFilenames(const std::string& sourceDir, const std::vector<std::string>& names);

// The paths relative to folder of every media file in it and its subfolders, in lexical
// order per folder. Unreadable entries and subfolders whose names begin with "." (the
// album's crop and preview folders) are skipped.
std::vector<std::string> collectMediaFilesFromSource(const std::string& folder);

// The image to detect on: a video's thumbnail (thumbDir/<name>.thumb, else "video thumbnail
// missing (run resync first)"); a photo's own file, else, when maySearch, the first file of
// the walk whose last element equals name ignoring case, else thumbDir/<name>.thumb, else
// "source image not found"; any other extension "unsupported media extension %q".
base::Result<std::string> resolveIndexImagePath(const std::string& sourceDir, const std::string& thumbDir,
                                                const std::string& name, bool maySearch);

// The name's extension: from its last "." onwards when no "/" or "\" follows it, else "".
std::string mediaExt(std::string_view name);
// True for ".mp4", ".mov", ".avi", ".mkv", ".webm" (lower case, as compared after lowering).
bool isVideoExt(std::string_view ext);

}  // namespace tolvo::face
