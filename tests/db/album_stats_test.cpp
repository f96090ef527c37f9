/*
 * Checks the JSON payload that stores album statistics, in both directions. One full sample is
 * encoded and compared byte for byte, then decoded and compared with itself. Copies of that
 * payload with a single edit then show which damage makes the decoder return nothing, so that a
 * stale or inconsistent payload is not served.
 */
#include "db/album_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::db {
namespace {

// The numbers must fit together or the decoder refuses them: 5 source files are 4 photos and 1
// video, and 2 persons do not exceed 7 faces. The size needs more than 32 bits, and the angle
// brackets exercise the escaping.
AlbumStats Sample() {
  AlbumStats s;
  s.PhotoCount = 3;
  s.VideoCount = 1;
  s.TotalSizeBytes = 9'000'000'000;
  s.SourceFileCount = 5;
  s.SourcePhotoCount = 4;
  s.SourceVideoCount = 1;
  s.SourceSizeBytes = 12;
  s.FaceCount = 7;
  s.UniqueFaceCount = 2;
  s.VectorCount = 4;
  s.SHA256Count = 3;
  s.FaceModelID = "buffalo_l<1>";
  s.VectorModelID = "siglip2";
  s.UpdatedAt = 1700000000;
  s.CacheVersion = 1;
  return s;
}

TEST(AlbumStatsTest, PayloadIsGoJSONInFieldOrder) {
  EXPECT_EQ(MarshalAlbumStats(Sample()),
            R"({"photo_count":3,"video_count":1,"total_size_bytes":9000000000,"source_file_count":5,)"
            R"("source_photo_count":4,"source_video_count":1,"source_size_bytes":12,"face_count":7,)"
            R"("unique_face_count":2,"vector_count":4,"sha256_count":3,"face_model_id":"buffalo_l\u003c1\u003e",)"
            R"("vector_model_id":"siglip2","updated_at":1700000000,"cache_version":1})");
  EXPECT_EQ(DecodeAlbumStatsPayload(MarshalAlbumStats(Sample())), Sample());
}

// Replaces the first occurrence of from in the sample payload.
std::string Edited(const std::string& from, const std::string& to) {
  std::string p = MarshalAlbumStats(Sample());
  auto at = p.find(from);
  // This check does not stop the function; if from is missing, the replace below throws, so no
  // case runs on an unedited payload.
  EXPECT_NE(at, std::string::npos) << from;
  return p.replace(at, from.size(), to);
}

TEST(AlbumStatsTest, PayloadServedOnlyWhenCompleteAndConsistent) {
  struct Case {
    const char* name;
    std::string payload;
    bool served;
  };
  // A missing sha256_count is tolerated, a missing vector_count is not. The text to replace must
  // be spelled as it stands in the payload, with the brackets already escaped.
  const Case cases[] = {
      {"sample", MarshalAlbumStats(Sample()), true},
      {"without sha256_count", Edited(R"("sha256_count":3,)", ""), true},
      {"without vector_count", Edited(R"("vector_count":4,)", ""), false},
      {"null face_model_id", Edited(R"("buffalo_l\u003c1\u003e")", "null"), false},
      {"source count not the sum", Edited(R"("source_file_count":5)", R"("source_file_count":6)"), false},
      {"more persons than faces", Edited(R"("unique_face_count":2)", R"("unique_face_count":8)"), false},
      {"negative count", Edited(R"("vector_count":4)", R"("vector_count":-1)"), false},
      {"other cache version", Edited(R"("cache_version":1)", R"("cache_version":2)"), false},
      {"no update time", Edited(R"("updated_at":1700000000)", R"("updated_at":0)"), false},
      {"count as text", Edited(R"("photo_count":3)", R"("photo_count":"3")"), false},
      {"fractional count", Edited(R"("photo_count":3)", R"("photo_count":3.5)"), false},
      {"not an object", "[1,2]", false},
      {"cut short", MarshalAlbumStats(Sample()).substr(0, 40), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAlbumStatsPayload(c.payload).has_value(), c.served) << c.name << ": " << c.payload;
  }
}

}  // namespace
}  // namespace tolvo::db
