// Previews of an album's media: the 400 x 400 thumbnail, the 48 x 48 micro thumbnail made
// from it, and the two H.264 proxies of a video. This file owns the preview folders and names.
// The functions keep no state (the video ones run the tools of the set-up handed in) and may
// run concurrently for different output files; two calls writing the same output path at
// once are not guarded (callers make one file's previews on one thread).
// Previews are not synced to disk one by one: each can be made again from its media file.
// They reach their real name by a rename, so a reader never sees half a file while the
// program runs, but a power loss can leave one empty or cut off; PreviewMissing tells such
// a file from a good one, and everything that makes or serves previews goes by it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::thumbnail {

// The micro-thumbnail folder next to a thumbnail folder: its parent plus ".thumbnails48x48".
std::string TinyDirAdjacent(const std::string& thumb_dir);
// The 480p proxy folder next to a thumbnail folder: its parent plus ".videothumbnails480p".
std::string VideoProxyDirAdjacent(const std::string& thumb_dir);
// The 360p proxy folder next to a thumbnail folder: its parent plus ".videothumbnails360p".
std::string VideoTinyProxyDirAdjacent(const std::string& thumb_dir);

// Makes the 400 x 400 centre-crop thumbnail of a JPEG or PNG photo as "<base name>.thumb" in
// thumb_dir (JPEG q85, or PNG when the photo is a PNG); returns its path.
base::Result<std::string> Generate(const std::string& photo_path, const std::string& thumb_dir);

// Makes the 48 x 48 JPEG (q40) micro thumbnail from an existing thumbnail, under the
// thumbnail's own file name in tiny_dir; returns its path.
base::Result<std::string> GenerateTinyFromExistingThumb(const std::string& thumb_path,
                                                        const std::string& tiny_dir);

// Makes a video's 400 x 400 frame thumbnail with the ffmpeg of tools as "<base name>.thumb"
// in thumb_dir; returns its path. Fails with "ffmpeg: ..." when the tools cannot be set up.
base::Result<std::string> GenerateVideo(const ffmpeg::Tools& tools, const std::string& video_path,
                                        const std::string& thumb_dir);

// Makes the 480-pixel-wide proxy under the video's own base name in proxy_dir; returns its path.
base::Result<std::string> GenerateVideoProxy(const ffmpeg::Tools& tools, const std::string& video_path,
                                             const std::string& proxy_dir);

// Makes the 360-pixel-high, 6 fps proxy under the video's own base name in proxy_dir;
// returns its path.
base::Result<std::string> GenerateVideoTinyProxy(const ffmpeg::Tools& tools, const std::string& video_path,
                                                 const std::string& proxy_dir);

// What a preview file holds, for the checks below.
enum class PreviewKind {
  kImage,  // a thumbnail or micro thumbnail: JPEG, or PNG for a PNG photo's thumbnail
  kProxy,  // a video proxy
};

// True when the preview at path is to be made again: nothing can be examined there, or it is
// a regular file that PreviewCutOff rejects. Anything else under the name (a folder, say)
// counts as present, as it always has. Reads at most the file's last bytes, never decodes.
bool PreviewMissing(const std::string& path, PreviewKind kind);

// True when the open regular file fd of size bytes is an empty preview, or an image preview
// that does not end with the JPEG end marker or with PNG's IEND chunk.
bool PreviewCutOff(int fd, int64_t size, PreviewKind kind);

}  // namespace tolvo::thumbnail
