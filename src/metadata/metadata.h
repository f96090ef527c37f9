// Dating media files: a photo by its EXIF capture date, a video by the creation time ffprobe
// reports or else its modification time. Stateless apart from the ffmpeg package's once-only
// tool set-up; safe from any thread, each video probe is its own child process.
#pragma once

#include <cstdint>
#include <string>

namespace tolvo::metadata {

// Unix seconds of the capture date of path, chosen by ext (with its dot, any letter case):
// photos by EXIF (0 when there is none), videos by ffprobe's creation time else the file's
// modification time (0 when it cannot be examined), anything else 0.
int64_t GetMediaDateTaken(const std::string& path, const std::string& ext);

}  // namespace tolvo::metadata
