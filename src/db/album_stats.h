// The album statistics record that an album's tolvo.db caches, and its stored payload form.
// Plain values and pure functions, safe from any thread.
//
// How a statistics computation uses the cache of a DB (db/db.h), in this order:
//   1. auto r = db->CachedAlbumStats(keyFn, computeFn);
//        keyFn() -> Result<std::string> builds the cache key (media folder, active models,
//        face/vector database file sizes and times); computeFn() -> AlbumStatsResult reads
//        the rows, the media folder and the face/vector figures. CachedAlbumStats holds the
//        album's computation lock for the whole call: it serves a valid cached payload for
//        (generation, key), or calls computeFn, asks keyFn again and stores the stamped
//        record only when the key and the generation are both unchanged. r.stats is always
//        usable; r.error set means "not cached" (log it).
//   2. auto n = db->CachedDirectSHA256Count();   // r.stats.SHA256Count = n.value_or(0)
//   Before a change of the album: db->InvalidateAlbumStats(); after it: the same again, then
//   step 1 and 2 to put fresh figures in the cache.
// The same flow in separate steps, for callers that need them: auto run =
// db->BeginAlbumStats(); run.ReadCached(key) (served when it returns a record);
// compute; key again; run.Store(key2, stats). CachedAlbumStats is exactly that sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::db {

// The version every stored payload carries; a payload with another is ignored.
inline constexpr int64_t kAlbumStatsCacheVersion = 1;

// One album's statistics. Counts are 64-bit; the JSON keys follow the field order.
struct AlbumStats {
  int64_t PhotoCount = 0;        // "photo_count": file rows with a bare name and a photo extension
  int64_t VideoCount = 0;        // "video_count": file rows with a bare name and a video extension
  int64_t TotalSizeBytes = 0;    // "total_size_bytes": sum of size_bytes over all file rows
  int64_t SourceFileCount = 0;   // "source_file_count": media files directly in the media folder
  int64_t SourcePhotoCount = 0;  // "source_photo_count"
  int64_t SourceVideoCount = 0;  // "source_video_count"
  int64_t SourceSizeBytes = 0;   // "source_size_bytes"
  int64_t FaceCount = 0;         // "face_count": face rows for the active face model
  int64_t UniqueFaceCount = 0;   // "unique_face_count": user-visible clusters (persons)
  int64_t VectorCount = 0;       // "vector_count": embedding rows for the active search model
  int64_t SHA256Count = 0;       // "sha256_count": always from the hash cache, never the payload
  std::string FaceModelID;       // "face_model_id"
  std::string VectorModelID;     // "vector_model_id"
  int64_t UpdatedAt = 0;         // "updated_at": Unix seconds when the result was stored
  int64_t CacheVersion = 0;      // "cache_version": 1 once stored

  bool operator==(const AlbumStats&) const = default;
};

// A statistics record with the failure that came with it: a failed computation still
// returns the figures it could read. error empty means success.
struct AlbumStatsResult {
  AlbumStats stats;
  std::optional<base::Error> error;
};

// The record as a JSON object with its fifteen keys in declared order.
base::OrderedJson AlbumStatsJSON(const AlbumStats& s);

// The stored payload: AlbumStatsJSON written compactly (base::Marshal).
std::string MarshalAlbumStats(const AlbumStats& s);

// A stored payload when it may be served, nullopt otherwise: it must be a JSON object with
// every key but "sha256_count" present and not null, decode without a type error,
// carry cache version 1 and an update time above 0, hold no negative count from
// photo_count to vector_count, have source_file_count = source photos + videos and
// face_count >= unique_face_count.
std::optional<AlbumStats> DecodeAlbumStatsPayload(std::string_view payload);

}  // namespace tolvo::db
