// Video previews made by the ffmpeg tool: the 400 x 400 frame thumbnail and the 480p and
// 360p H.264 proxies, with PQ and HLG sources tone-mapped to bt709.
//
// ffmpeg writes to a hidden temporary name in the target folder (keeping the real extension,
// from which it picks the container) and the file is renamed into place only after a
// successful run, so a crashed or killed run never leaves a half-written preview that the
// callers would take as made. A run that fails also removes an older preview of the same
// name, as an overwriting run always did.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "platform/platform.h"
#include "thumbnail/thumbnail.h"
#include "thumbnail/video_internal.h"

namespace tolvo::thumbnail {
namespace {

constexpr auto kFrameTimeout = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kProxyMinTimeout = std::chrono::minutes(10);
constexpr int kVideoThumbSize = 400;

enum class Transfer { kSDR, kPQ, kHLG };

Transfer TransferOf(const ffmpeg::Tools& tools, const std::string& video_path) {
  std::string trc = tools.GetVideoColorTransfer(video_path);
  if (trc == "smpte2084") return Transfer::kPQ;
  if (trc == "arib-std-b67" || trc == "hlg") return Transfer::kHLG;
  return Transfer::kSDR;
}

std::string TrcName(Transfer t) { return t == Transfer::kPQ ? "smpte2084" : "arib-std-b67"; }

// The linearise-and-tone-map head that both HDR chains share, for the PQ or HLG curve.
std::string ToneMapHead(Transfer t) {
  return "zscale=tin=" + TrcName(t) +
         ":pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,";
}

const std::vector<std::string>& HdrColourArgs() {
  static const std::vector<std::string> args = {"-colorspace", "bt709", "-color_trc", "bt709",
                                                "-color_primaries", "bt709"};
  return args;
}

ProxyFilter ProxyFilterFor(const ffmpeg::Tools& tools, const std::string& video_path, const std::string& hdr_scale,
                           const std::string& sdr_scale) {
  Transfer t = TransferOf(tools, video_path);
  if (t == Transfer::kSDR) return {sdr_scale, {}};
  return {ToneMapHead(t) + hdr_scale + ":t=bt709:m=bt709:r=tv,format=yuv420p", HdrColourArgs()};
}

// ".tmp-<random>-<name>" beside the final file.
std::string StagingPath(const std::string& dir, const std::string& name) {
  return base::JoinPath(dir, ".tmp-" + platform::RandomAlnum(10) + "-" + name);
}

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

base::Status MoveIntoPlace(const std::string& tmp, const std::string& out) {
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    return base::Fail("rename " + tmp + " " + out + ": " + base::ErrnoText(errno));
  }
  return {};
}

// Runs one frame attempt into tmp; an error describes why it gave no thumbnail.
base::Status FrameAttempt(const std::string& tool, const std::string& video_path, const std::string& seek,
                          const std::string& filter, const std::string& tmp) {
  ffmpeg::ToolRun run = ffmpeg::RunTool(tool,
                                        {"-y", "-loglevel", "error", "-ss", seek, "-i", video_path, "-vframes", "1",
                                         "-vf", filter, "-q:v", "5", "-f", "mjpeg", tmp},
                                        kFrameTimeout);
  if (!run.status) {
    return base::Fail(fmt::format("ffmpeg -ss {}: {}: {}", seek, run.status.error().message(), run.combined));
  }
  if (!NonEmptyFile(tmp)) return base::Fail(fmt::format("ffmpeg -ss {} produced an empty thumbnail", seek));
  return {};
}

// Containers other than MP4 and MOV cannot carry H.264 with AAC in every case, so their
// proxies are written as MP4 data under the video's own name (they are served as video/mp4).
bool NeedsMp4Format(const std::string& name) {
  std::string ext = base::ToLowerASCII(base::Ext(name));
  return ext != ".mp4" && ext != ".mov";
}

// A proxy may take a while for a long video; the limit only stops a run that hangs.
std::chrono::milliseconds ProxyTimeout(const ffmpeg::Tools& tools, const std::string& video_path) {
  std::chrono::milliseconds by_length(4 * std::max<int64_t>(0, tools.GetVideoDuration(video_path)));
  return std::max(kProxyMinTimeout, by_length);
}

// The shared steps of both proxies: folder, set-up, staged run with the given arguments
// (input and filter first, output last), rename on success, clean-up and failure text.
base::Result<std::string> MakeProxy(const ffmpeg::Tools& tools, const std::string& video_path,
                                    const std::string& proxy_dir, const std::vector<std::string>& encode_args,
                                    ProxyFilter (*filter_of)(const ffmpeg::Tools&, const std::string&),
                                    std::string_view what) {
  if (auto ok = base::MkdirAll(proxy_dir, base::kDirMode); !ok) return base::Fail(ok.error());
  auto tool = tools.FFmpegPath();
  if (!tool) return base::FailWrap("ffmpeg: ", tool.error());
  std::string name = base::BaseName(video_path);
  std::string out = base::JoinPath(proxy_dir, name);
  std::string tmp = StagingPath(proxy_dir, name);

  ProxyFilter pf = filter_of(tools, video_path);
  std::vector<std::string> args = {"-y", "-loglevel", "error", "-i", video_path, "-vf", pf.filter};
  args.insert(args.end(), encode_args.begin(), encode_args.end());
  args.insert(args.end(), pf.extra_args.begin(), pf.extra_args.end());
  args.insert(args.end(), {"-movflags", "+faststart"});
  if (NeedsMp4Format(name)) args.insert(args.end(), {"-f", "mp4"});
  args.push_back(tmp);

  ffmpeg::ToolRun run = ffmpeg::RunTool(*tool, args, ProxyTimeout(tools, video_path));
  base::Status done = run.status ? MoveIntoPlace(tmp, out) : run.status;
  if (done) return out;
  ::unlink(tmp.c_str());
  ::unlink(out.c_str());
  return base::Fail(fmt::format("{}: {}: {}", what, done.error().message(), run.combined));
}

}  // namespace

std::vector<std::string> videoFiltersForSize(const ffmpeg::Tools& tools, const std::string& video_path, int size) {
  const std::string crop = fmt::format("scale={0}:{0}:force_original_aspect_ratio=increase,crop={0}:{0}", size);
  Transfer t = TransferOf(tools, video_path);
  if (t == Transfer::kSDR) {
    return {crop + ",colorspace=all=bt709:fast=0,format=yuvj420p", crop + ",format=yuvj420p"};
  }
  return {
      ToneMapHead(t) + "zscale=t=bt709:m=bt709:r=pc," + crop + ",format=yuvj420p",
      crop + ",format=yuv420p,colorspace=all=bt709:itrc=" + TrcName(t) +
          ":iprimaries=bt2020:ispace=bt2020nc:fast=0,format=yuvj420p",
      crop + ",format=yuvj420p",
  };
}

ProxyFilter videoProxyFilter(const ffmpeg::Tools& tools, const std::string& video_path) {
  return ProxyFilterFor(tools, video_path, "zscale=w=480:h=-2", "scale=480:-2");
}

ProxyFilter videoTinyProxyFilter(const ffmpeg::Tools& tools, const std::string& video_path) {
  return ProxyFilterFor(tools, video_path, "zscale=w=-2:h=360", "scale=-2:360");
}

base::Result<std::string> GenerateVideo(const ffmpeg::Tools& tools, const std::string& video_path,
                                        const std::string& thumb_dir) {
  if (auto ok = base::MkdirAll(thumb_dir, base::kDirMode); !ok) return base::Fail(ok.error());
  auto tool = tools.FFmpegPath();
  if (!tool) return base::FailWrap("ffmpeg: ", tool.error());
  std::string name = base::BaseName(video_path) + ".thumb";
  std::string out = base::JoinPath(thumb_dir, name);
  std::string tmp = StagingPath(thumb_dir, name);

  base::Status last = base::Fail("ffmpeg: no frame filter");
  for (const auto& filter : videoFiltersForSize(tools, video_path, kVideoThumbSize)) {
    for (const char* seek : {"0", "1"}) {
      last = FrameAttempt(*tool, video_path, seek, filter, tmp);
      if (last) last = MoveIntoPlace(tmp, out);
      if (last) return out;
      ::unlink(tmp.c_str());
    }
  }
  ::unlink(out.c_str());
  return base::Fail(last.error());
}

base::Result<std::string> GenerateVideoProxy(const ffmpeg::Tools& tools, const std::string& video_path,
                                             const std::string& proxy_dir) {
  static const std::vector<std::string> encode = {"-c:v", "libx264", "-crf", "26", "-preset", "fast",
                                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"};
  return MakeProxy(tools, video_path, proxy_dir, encode, videoProxyFilter, "ffmpeg proxy");
}

base::Result<std::string> GenerateVideoTinyProxy(const ffmpeg::Tools& tools, const std::string& video_path,
                                                 const std::string& proxy_dir) {
  static const std::vector<std::string> encode = {"-r", "6", "-g", "6", "-c:v", "libx264", "-crf", "32",
                                                  "-preset", "fast", "-maxrate", "350k", "-bufsize", "700k",
                                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "24k", "-ac", "1"};
  return MakeProxy(tools, video_path, proxy_dir, encode, videoTinyProxyFilter, "ffmpeg tinyproxy");
}

}  // namespace tolvo::thumbnail
