// The statistics payload: written as the JSON writer writes the record, and trusted on
// reading only when every figure is there and consistent, since a payload left by an older
// or interrupted writer must never reach the album list.
#include "db/album_stats.h"

#include <array>

namespace tolvo::db {
namespace {

// Every payload key that must be present and not null ("sha256_count" is taken from the
// hash cache, so a payload without it still serves).
constexpr std::array<std::string_view, 14> kRequiredKeys = {
    "photo_count",       "video_count",   "total_size_bytes",  "source_file_count", "source_photo_count",
    "source_video_count", "source_size_bytes", "face_count",   "unique_face_count", "vector_count",
    "face_model_id",     "vector_model_id", "updated_at",      "cache_version"};

bool HasRequiredKeys(const base::OrderedJson& obj) {
  for (std::string_view key : kRequiredKeys) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
  }
  return true;
}

std::optional<AlbumStats> Decode(const base::OrderedJson& obj) {
  AlbumStats s;
  base::ObjectDecoder d(obj, "db.AlbumStats");
  d.Field("photo_count", s.PhotoCount);
  d.Field("video_count", s.VideoCount);
  d.Field("total_size_bytes", s.TotalSizeBytes);
  d.Field("source_file_count", s.SourceFileCount);
  d.Field("source_photo_count", s.SourcePhotoCount);
  d.Field("source_video_count", s.SourceVideoCount);
  d.Field("source_size_bytes", s.SourceSizeBytes);
  d.Field("face_count", s.FaceCount);
  d.Field("unique_face_count", s.UniqueFaceCount);
  d.Field("vector_count", s.VectorCount);
  d.Field("sha256_count", s.SHA256Count);
  d.Field("face_model_id", s.FaceModelID);
  d.Field("vector_model_id", s.VectorModelID);
  d.Field("updated_at", s.UpdatedAt);
  d.Field("cache_version", s.CacheVersion);
  if (!d.status()) return std::nullopt;
  return s;
}

bool Consistent(const AlbumStats& s) {
  if (s.CacheVersion != kAlbumStatsCacheVersion || s.UpdatedAt <= 0) return false;
  for (int64_t n : {s.PhotoCount, s.VideoCount, s.TotalSizeBytes, s.SourceFileCount, s.SourcePhotoCount,
                    s.SourceVideoCount, s.SourceSizeBytes, s.FaceCount, s.UniqueFaceCount, s.VectorCount}) {
    if (n < 0) return false;
  }
  return s.SourceFileCount == s.SourcePhotoCount + s.SourceVideoCount && s.FaceCount >= s.UniqueFaceCount;
}

}  // namespace

base::OrderedJson AlbumStatsJSON(const AlbumStats& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["photo_count"] = s.PhotoCount;
  j["video_count"] = s.VideoCount;
  j["total_size_bytes"] = s.TotalSizeBytes;
  j["source_file_count"] = s.SourceFileCount;
  j["source_photo_count"] = s.SourcePhotoCount;
  j["source_video_count"] = s.SourceVideoCount;
  j["source_size_bytes"] = s.SourceSizeBytes;
  j["face_count"] = s.FaceCount;
  j["unique_face_count"] = s.UniqueFaceCount;
  j["vector_count"] = s.VectorCount;
  j["sha256_count"] = s.SHA256Count;
  j["face_model_id"] = s.FaceModelID;
  j["vector_model_id"] = s.VectorModelID;
  j["updated_at"] = s.UpdatedAt;
  j["cache_version"] = s.CacheVersion;
  return j;
}

std::string MarshalAlbumStats(const AlbumStats& s) { return base::Marshal(AlbumStatsJSON(s)); }

std::optional<AlbumStats> DecodeAlbumStatsPayload(std::string_view payload) {
  auto doc = base::ParseJSON(payload);
  if (!doc || !doc->is_object() || !HasRequiredKeys(*doc)) return std::nullopt;
  auto s = Decode(*doc);
  if (!s || !Consistent(*s)) return std::nullopt;
  return s;
}

}  // namespace tolvo::db
