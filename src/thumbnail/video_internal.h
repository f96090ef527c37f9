// The filter choices behind the video previews, exposed for the package's tests.
// Each call asks the ffprobe of tools for the video's colour transfer; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::thumbnail {

// The frame filter variants for a size x size thumbnail, in the order they are tried:
// tone-mapping, colorspace conversion and plain crop for PQ and HLG, two variants otherwise.
std::vector<std::string> videoFiltersForSize(const ffmpeg::Tools& tools, const std::string& video_path, int size);

// One proxy's video filter and the colour arguments that HDR sources add after the audio ones.
struct ProxyFilter {
  std::string filter;
  std::vector<std::string> extra_args;
};

// The 480-pixel-wide proxy's filter.
ProxyFilter videoProxyFilter(const ffmpeg::Tools& tools, const std::string& video_path);
// The 360-pixel-high proxy's filter.
ProxyFilter videoTinyProxyFilter(const ffmpeg::Tools& tools, const std::string& video_path);

}  // namespace tolvo::thumbnail
