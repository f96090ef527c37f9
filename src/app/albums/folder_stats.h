// Album statistics for the album lists: photo and video counts and bytes of the album's
// rows, the media files in the folder that holds its media, its faces and persons, its
// embedded files and its recorded hashes, served from the cache in the album's tolvo.db
// while nothing they depend on has changed.
//
// Free functions without state of their own; the active face and search models come from
// the settings store handed in. Safe from any thread. The album's DB serialises computations
// of one album (see db/album_stats.h); different albums run in parallel. None of them makes
// its caller fail: the figures that could be read come back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/album_stats.h"
#include "db/db.h"
#include "face/stats.h"

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::app::albums {

// The album's statistics. albumDir holds tolvo.db and the face and embedding databases;
// mediaDir holds its media (a memory album's source folder, else albumDir itself; the
// caller chooses). Served from the cache when valid, else computed and stored; a failed
// computation is logged as "album statistics %s (not cached): %v" and its partial figures
// returned. SHA256Count always comes from the hash-count cache (a failure is logged as
// "album SHA-256 statistics %s: %v"). All zeros without a database.
db::AlbumStats memoryAlbumStats(const config::Settings& settings, const std::shared_ptr<db::DB>& database,
                                const std::string& albumDir, const std::string& mediaDir);

// For a change of the album: drops the cached statistics at once and returns a function
// that, on its first call only, drops them again and recomputes them (memoryAlbumStats)
// so the cache holds fresh figures. Failures to drop are logged as "album stats
// invalidate: %v". Without a database the function does nothing. Take it before the
// change, call it when the change is done; it may be called from any thread. settings must
// outlive the function.
std::function<void()> refreshMemoryAlbumStatsAfter(const config::Settings& settings, std::shared_ptr<db::DB> database,
                                                   std::string albumDir, std::string mediaDir);

// The cache key: "1|<mediaDir>|<face model>|<metric>|<pair threshold>|<centroid
// threshold>|<search model>", then for the face database, its "-wal", the embedding
// store and its "-wal": "|missing" or "|<size>:<mtime in Unix ns>". Fails when one of
// those files cannot be examined for a reason other than its absence.
base::Result<std::string> albumStatsKey(const config::Settings& settings, const std::string& albumDir,
                                        const std::string& mediaDir);

// Photo and video rows of an album.
struct MediaCounts {
  int64_t photos = 0;
  int64_t videos = 0;
};

// Rows whose trimmed filename is bare (no "/" or "\") and has a media extension, by kind.
// "album database unavailable" without a database; the row listing's error otherwise.
base::Result<MediaCounts> directIndexedMediaStats(const std::shared_ptr<db::DB>& database);

// The media files directly in mediaDir (trimmed; folders, "tolvo.db" and ".source" left
// out): only the four source fields are set. An empty path gives "album source
// unavailable", an unreadable folder zero counts and its error; a file whose size cannot
// be read still counts, its error joined into the result's.
db::AlbumStatsResult readSourceStats(const std::string& mediaDir);

// Faces and persons of the album's face database for the active face model, uncached:
// (0, 0) without error when that file does not exist.
face::Stats readFaceStats(const config::Settings& settings, const std::string& albumDir);

// Faces and persons as readFaceStats reads them, the error dropped.
struct FaceCounts {
  int64_t faces = 0;
  int64_t persons = 0;
};
FaceCounts countFaceStats(const config::Settings& settings, const std::string& albumDir);

// Rows of the album's embedding store for the active search model, uncached: 0 without
// error when that file does not exist.
base::Result<int64_t> readVectorStats(const config::Settings& settings, const std::string& albumDir);

// readVectorStats with the error dropped (0 on failure).
int64_t countVectorRows(const config::Settings& settings, const std::string& albumDir);

}  // namespace tolvo::app::albums
