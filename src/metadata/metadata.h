// Dating media files: a photo by its EXIF capture date, a video by the creation time ffprobe
// reports or else its modification time. Stateless: videos are probed with the ffprobe of
// the tool set-up handed in. Safe from any thread, each video probe is its own child process.
#pragma once

#include <cstdint>
#include <string>

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::metadata {

// Unix seconds of the capture date of path, chosen by ext (with its dot, any letter case):
// photos by EXIF (0 when there is none), videos by the creation time the ffprobe of tools
// reports else the file's modification time (0 when it cannot be examined), anything else 0.
int64_t GetMediaDateTaken(const ffmpeg::Tools& tools, const std::string& path, const std::string& ext);

}  // namespace tolvo::metadata
