/*
 * Tests the video thumbnail and proxy generators in two ways. The first half puts recording fakes
 * in place of ffmpeg and ffprobe, scripts how each run ends, and compares the recorded arguments,
 * the error texts and the files left in the output folder. The second half makes one-second clips
 * with the real ffmpeg, runs the same generators on them, and reads back size, codec, container
 * and colour tags. Clips are shared by the tests of that half, while outputs go to a fresh folder
 * for each test; without ffmpeg on PATH that half is skipped.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ffmpeg/fake_tools.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/tempdir.h"
#include "thumbnail/thumbnail.h"
#include "thumbnail/video_internal.h"

namespace tolvo::thumbnail {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::WriteAll;
using Args = std::vector<std::string>;

// A folder that cannot be opened gives an empty set instead of an exception, so "nothing left
// behind" also holds when the folder was never made. Dot names are listed too, which is how a
// forgotten ".tmp-" file would show up.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Scales until the frame covers the square, then crops the middle. A 320 x 180 clip grows to about
// 711 x 400 and loses its sides. The lists below are built from this string, so it has to be
// defined before them.
const std::string kCrop = "scale=400:400:force_original_aspect_ratio=increase,crop=400:400";
// The order is the order of the attempts: a colour conversion first, the bare crop as the last
// resort.
const Args kSdrFrames = {kCrop + ",colorspace=all=bt709:fast=0,format=yuvj420p", kCrop + ",format=yuvj420p"};
// The first variant tone-maps, which needs linear light in floating point, hence t=linear and
// gbrpf32le before the tonemap step. The second converts colours without zscale, which some ffmpeg
// builds lack, and the third leaves the colours alone.
const Args kPqFrames = {
    "zscale=tin=smpte2084:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=pc," + kCrop + ",format=yuvj420p",
    kCrop + ",format=yuv420p,colorspace=all=bt709:itrc=smpte2084:iprimaries=bt2020:ispace=bt2020nc:fast=0,format=yuvj420p",
    kCrop + ",format=yuvj420p"};
// The same three steps as for PQ; the input transfer is what differs, in tin= and itrc=.
const Args kHlgFrames = {
    "zscale=tin=arib-std-b67:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=pc," + kCrop + ",format=yuvj420p",
    kCrop + ",format=yuv420p,colorspace=all=bt709:itrc=arib-std-b67:iprimaries=bt2020:ispace=bt2020nc:fast=0,"
    "format=yuvj420p",
    kCrop + ",format=yuvj420p"};

// Video previews against recording stand-ins for ffmpeg and ffprobe.
class FakeVideoTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so FakeTools is given the path of this folder before the
  // folder is sure to exist.
  void SetUp() override { fs::create_directories(tmp_ / "state"); }

  // Checks that a staged output name is hidden in dir and keeps the final name's end.
  static void ExpectStaged(const std::string& arg, const std::string& dir, const std::string& name) {
    // The random part sits in the middle of the name. Keeping the end matters for proxies, where
    // ffmpeg picks the container from the extension unless "-f" is given.
    EXPECT_TRUE(arg.starts_with(dir + "/.tmp-")) << arg;
    EXPECT_TRUE(arg.ends_with("-" + name)) << arg;
  }

  // Declared first because the members below build their paths from it; being destroyed last, it
  // also outlives them.
  testutil::TempDir tmp_;
  // The fakes sit in the bin folder under the configDir that tools_ is given, so the generators
  // run them instead of real tools.
  testutil::FakeTools fakes_{tmp_ / "cfg/Tolvo/bin", tmp_ / "state"};
  const ffmpeg::Tools tools_{{.configDir = tmp_ / "cfg"}};
  std::string video_ = "/videos/clip.mp4";
  std::string thumbs_ = tmp_ / "album/.thumbnails";
};

struct FrameCase {
  const char* name;
  const char* transfer;  // what ffprobe prints
  const Args* variants;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameOrderTest : public FakeVideoTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameOrderTest, TriesEachVariantAtSeekZeroThenOneAndKeepsTheLastError) {
  const auto& c = GetParam();
  fakes_.SetTransfer(c.transfer);
  // Eight failures are more than the longest list can use: three variants at two seeks make six
  // runs.
  fakes_.SetPlan(Args(8, "fail"));
  EXPECT_EQ(videoFiltersForSize(tools_, video_, 400), *c.variants);

  auto got = GenerateVideo(tools_, video_, thumbs_);
  ASSERT_FALSE(got);
  // For PQ this gives 6, so the error must end in "boom 6": the text of the last run, not the
  // first.
  size_t attempts = 2 * c.variants->size();
  EXPECT_EQ(got.error().message(), "ffmpeg -ss 1: exit status 1: boom " + std::to_string(attempts) + "\n");
  auto runs = fakes_.Runs("ffmpeg");
  ASSERT_EQ(runs.size(), attempts);
  for (size_t i = 0; i < attempts; ++i) {
    // The indexing and back() below rely on this length, so a shorter run stops the test here.
    ASSERT_EQ(runs[i].size(), 16u);
    ExpectStaged(runs[i].back(), thumbs_, "clip.mp4.thumb");
    // Seeks alternate within a variant: run 3 is variant 1 at second 1. The output name cannot be
    // predicted, so it is copied from the run after ExpectStaged has checked its shape.
    Args want = {"-y", "-loglevel", "error", "-ss", i % 2 == 0 ? "0" : "1", "-i", video_, "-vframes", "1",
                 "-vf", (*c.variants)[i / 2], "-q:v", "5", "-f", "mjpeg", runs[i].back()};
    EXPECT_EQ(runs[i], want) << "attempt " << i;
  }
  EXPECT_EQ(Entries(thumbs_), std::set<std::string>{});
}

// A missing transfer counts as SDR, and HLG is accepted under both of its spellings. The names
// leave out dashes because GoogleTest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Transfers, FrameOrderTest,
                         ::testing::Values(FrameCase{"none", "", &kSdrFrames},
                                           FrameCase{"bt709", "bt709\n", &kSdrFrames},
                                           FrameCase{"pq", "smpte2084\n", &kPqFrames},
                                           FrameCase{"hlg", "hlg\n", &kHlgFrames},
                                           FrameCase{"aribStdB67", "arib-std-b67\n", &kHlgFrames}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeVideoTest, FrameSizeIsPrintedIntoTheCropStep) {
  // The last variant is the bare crop, so the size can be checked without the colour steps.
  EXPECT_EQ(videoFiltersForSize(tools_, video_, 48).back(),
            "scale=48:48:force_original_aspect_ratio=increase,crop=48:48,format=yuvj420p");
}

TEST_F(FakeVideoTest, FrameThatFailsAtSeekZeroIsTakenAtSeekOne) {
  // An old thumbnail is in the way, so the content check below proves that it was replaced.
  WriteAll(thumbs_ + "/clip.mp4.thumb", "stale");
  fakes_.SetPlan({"fail", "ok"});
  auto got = GenerateVideo(tools_, video_, thumbs_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, thumbs_ + "/clip.mp4.thumb");
  EXPECT_EQ(ReadAll(*got), "FAKEJPEG");
  auto runs = fakes_.Runs("ffmpeg");
  ASSERT_EQ(runs.size(), 2u);
  // Index 4 is the value of "-ss" and index 10 that of "-vf": the second run moves the seek and
  // keeps the first filter.
  EXPECT_EQ(runs[1][4], "1");
  EXPECT_EQ(runs[1][10], kSdrFrames[0]);
  EXPECT_EQ(Entries(thumbs_), std::set<std::string>{"clip.mp4.thumb"});
}

TEST_F(FakeVideoTest, EmptyFramesEndInTheEmptyThumbnailError) {
  WriteAll(thumbs_ + "/clip.mp4.thumb", "stale");
  // Four runs that leave an empty output cover two SDR variants at two seeks. The missing stderr
  // text in the message tells this apart from a failed run.
  fakes_.SetPlan(Args(4, "empty"));
  auto got = GenerateVideo(tools_, video_, thumbs_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ffmpeg -ss 1 produced an empty thumbnail");
  // The stale thumbnail is gone too: after a failure no old preview remains to pass for a current
  // one.
  EXPECT_EQ(Entries(thumbs_), std::set<std::string>{});
}

// Unlike the frame filters, the last zscale also resizes, and it writes limited range (r=tv) for
// video. The -2 keeps the aspect ratio and rounds to an even number, which yuv420p needs: 320 x
// 180 becomes 480 x 270.
const char* const kPqProxy480 =
    "zscale=tin=smpte2084:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=w=480:h=-2:t=bt709:m=bt709:r=tv,format=yuv420p";
const char* const kHlgProxy480 =
    "zscale=tin=arib-std-b67:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=w=480:h=-2:t=bt709:m=bt709:r=tv,format=yuv420p";
// Here the height is fixed and the width follows, so 320 x 180 becomes 640 x 360.
const char* const kHlgProxy360 =
    "zscale=tin=arib-std-b67:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=w=-2:h=360:t=bt709:m=bt709:r=tv,format=yuv420p";
const char* const kPqProxy360 =
    "zscale=tin=smpte2084:pin=bt2020:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=w=-2:h=360:t=bt709:m=bt709:r=tv,format=yuv420p";

struct ProxyCase {
  const char* name;
  const char* file;
  const char* transfer;
  bool tiny;
  const char* filter;
  // Set for PQ and HLG sources, whose output must carry explicit bt709 tags after tone mapping.
  bool hdr;
  bool as_mp4;  // "-f mp4" before the output
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyArgsTest : public FakeVideoTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyArgsTest, RunsExactlyTheseArguments) {
  const auto& c = GetParam();
  fakes_.SetTransfer(c.transfer);
  std::string dir = tmp_ / (c.tiny ? "album/.videothumbnails360p" : "album/.videothumbnails480p");
  std::string video = std::string("/videos/") + c.file;
  auto got = c.tiny ? GenerateVideoTinyProxy(tools_, video, dir) : GenerateVideoProxy(tools_, video, dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir + "/" + c.file);
  EXPECT_EQ(ReadAll(*got), "FAKEJPEG");
  EXPECT_EQ(Entries(dir), std::set<std::string>{c.file});

  auto runs = fakes_.Runs("ffmpeg");
  // One run per proxy: there is no second seek or filter to fall back on, unlike with thumbnails.
  ASSERT_EQ(runs.size(), 1u);
  const Args& run = runs[0];
  ExpectStaged(run.back(), dir, c.file);
  Args want = {"-y", "-loglevel", "error", "-i", video, "-vf", c.filter};
  // The tiny proxy runs at 6 frames per second with a key frame at least every 6 frames, so
  // seeking lands within a second. Its buffer of 700k holds two seconds at the 350k peak rate.
  Args encode = c.tiny ? Args{"-r", "6", "-g", "6", "-c:v", "libx264", "-crf", "32", "-preset", "fast", "-maxrate",
                              "350k", "-bufsize", "700k", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "24k", "-ac",
                              "1"}
                       : Args{"-c:v", "libx264", "-crf", "26", "-preset", "fast", "-pix_fmt", "yuv420p", "-c:a",
                              "aac", "-b:a", "64k"};
  want.insert(want.end(), encode.begin(), encode.end());
  if (c.hdr) want.insert(want.end(), {"-colorspace", "bt709", "-color_trc", "bt709", "-color_primaries", "bt709"});
  // Moves the index to the front of the file, so that playback can start before the whole file has
  // arrived.
  want.insert(want.end(), {"-movflags", "+faststart"});
  // For names such as clip.avi or clip.webm ffmpeg would choose another container, so MP4 is
  // forced; .mp4 and .mov names are left to choose their own.
  if (c.as_mp4) want.insert(want.end(), {"-f", "mp4"});
  want.push_back(run.back());
  EXPECT_EQ(run, want);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ProxyArgsTest,
    ::testing::Values(ProxyCase{"mp4Sdr480", "clip.mp4", "", false, "scale=480:-2", false, false},
                      ProxyCase{"movPq480", "clip.MOV", "smpte2084\n", false, kPqProxy480, true, false},
                      ProxyCase{"aviHlg480", "clip.avi", "arib-std-b67\n", false, kHlgProxy480, true, true},
                      ProxyCase{"movSdr360", "clip.mov", "bt709\n", true, "scale=-2:360", false, false},
                      ProxyCase{"webmHlg360", "clip.webm", "hlg\n", true, kHlgProxy360, true, true},
                      ProxyCase{"mkvPq360", "clip.mkv", "smpte2084\n", true, kPqProxy360, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeVideoTest, FailedProxiesLeaveNoOutputAndNameTheirTool) {
  std::string dir480 = tmp_ / "album/.videothumbnails480p";
  std::string dir360 = tmp_ / "album/.videothumbnails360p";
  WriteAll(dir480 + "/clip.mp4", "stale");
  // One failure for each call. The fake's run count goes on across both, hence "boom 1" and then
  // "boom 2".
  fakes_.SetPlan({"fail", "fail"});

  auto big = GenerateVideoProxy(tools_, video_, dir480);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "ffmpeg proxy: exit status 1: boom 1\n");
  auto tiny = GenerateVideoTinyProxy(tools_, video_, dir360);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "ffmpeg tinyproxy: exit status 1: boom 2\n");
  EXPECT_EQ(Entries(dir480), std::set<std::string>{});
  EXPECT_EQ(Entries(dir360), std::set<std::string>{});
}

TEST_F(FakeVideoTest, ToolsThatCannotBeSetUpFailEveryVideoPreview) {
  fs::remove_all(tmp_ / "cfg");
  // A plain file named Tolvo makes it impossible to create Tolvo/bin, even for a user who ignores
  // folder permissions.
  WriteAll(tmp_ / "cfg/Tolvo", "a file where the bin folder's parent should be");
  const ffmpeg::Tools broken({.configDir = tmp_ / "cfg"});
  // Only the start is compared, since the rest is the system's own error text.
  const std::string want = "ffmpeg: MkdirAll " + (tmp_ / "cfg/Tolvo/bin") + ": ";
  for (const auto& got : {GenerateVideo(broken, video_, thumbs_), GenerateVideoProxy(broken, video_, tmp_ / "p480"),
                          GenerateVideoTinyProxy(broken, video_, tmp_ / "p360")}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
  }
}

// Smoke tests with the real tools on tiny generated clips.
class RealVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tool = testutil::FindOnPath("ffmpeg");
    if (!tool) return;
    // A set dir_ doubles as the sign that ffmpeg was found; SetUp skips the test when it is null.
    dir_ = std::make_unique<testutil::TempDir>();
    ffmpeg_ = *tool;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg is not on PATH";
  }

  // The clip of that name, made on first use: 320 x 180, 1 s, with a tone for the SDR
  // containers; "pq.mp4" and "hlg.mp4" are HDR-tagged without sound.
  static std::string Clip(const std::string& name) {
    std::string path = *dir_ / name;
    if (fs::exists(path)) return path;
    bool made = false;
    if (name == "pq.mp4") {
      made = MakeHdrClip(path, "smpte2084");
    } else if (name == "hlg.mp4") {
      made = MakeHdrClip(path, "arib-std-b67");
    } else if (name.ends_with(".webm")) {
      made = MakeClip(path, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"});
    } else {
      made = MakeClip(path, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    }
    // Not an ASSERT, because those can be used only in functions that return void.
    EXPECT_TRUE(made) << "cannot make " << name;
    return path;
  }

  static bool Run(const Args& args) {
    return static_cast<bool>(ffmpeg::RunTool(ffmpeg_, args, std::chrono::seconds(120)).status);
  }

  static bool MakeClip(const std::string& path, const Args& codec) {
    Args args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=1",
                 "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    args.insert(args.end(), codec.begin(), codec.end());
    // Ends the file with the shorter of the two inputs, picture or tone.
    args.insert(args.end(), {"-shortest", path});
    return Run(args);
  }

  // A 10-bit clip tagged with an HDR transfer: x265, else x264's high10, else tagged 8-bit.
  static bool MakeHdrClip(const std::string& path, const std::string& trc) {
    const Args encoders[] = {
        {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"},
        {"-c:v", "libx264", "-profile:v", "high10", "-pix_fmt", "yuv420p10le"},
        {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
    };
    // Builds of ffmpeg differ in their encoders, so the first that works wins; "-y" lets a later
    // try overwrite what a failed one left.
    for (const auto& enc : encoders) {
      Args args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=1"};
      args.insert(args.end(), enc.begin(), enc.end());
      args.insert(args.end(), {"-color_trc", trc, "-color_primaries", "bt2020", "-colorspace", "bt2020nc", path});
      if (Run(args)) return true;
    }
    return false;
  }

  // ffprobe's "key=value" lines for the first video stream and the container tags.
  std::map<std::string, std::string> Probe(const std::string& path) const {
    auto probe = tools_.FFprobePath();
    // An empty map makes the callers' comparisons fail, so a missing ffprobe does not pass
    // unnoticed.
    if (!probe) return {};
    // The wrapper option drops the section lines, leaving pairs such as "width=480". Container
    // tags come out with a prefix, hence the key "TAG:major_brand".
    auto run = ffmpeg::RunTool(*probe,
                               {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,r_frame_rate,color_transfer:format_tags=major_brand",
                                "-of", "default=noprint_wrappers=1", path},
                               std::chrono::seconds(30));
    std::map<std::string, std::string> fields;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  // The width and height in a JPEG's start-of-frame header; {0, 0} when it is no JPEG.
  static std::pair<int, int> JpegSize(const std::string& data) {
    // Plain char may be signed, and then 0xFF would read as -1 and match no marker.
    auto byte = [&data](size_t i) { return static_cast<unsigned char>(data[i]); };
    if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return {0, 0};
    // Starts behind the two-byte start marker. The bound keeps the furthest read, i + 8, inside
    // the data.
    for (size_t i = 2; i + 9 < data.size();) {
      if (byte(i) != 0xFF) return {0, 0};
      unsigned char marker = byte(i + 1);
      size_t len = (byte(i + 2) << 8) | byte(i + 3);
      // C4, C8 and CC lie in the start-of-frame range but mean other things, so they are passed
      // over like any other segment.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // The header stores height before width, so the pair is swapped. 400 is stored as 01 90,
        // which is 256 + 144.
        return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
      }
      // The length counts its own two bytes but not the marker: a segment of length 16 at offset 2
      // leads to offset 20.
      i += 2 + len;
    }
    return {0, 0};
  }

  // An ASSERT here leaves only this helper, so the calling test still runs its own checks
  // afterwards.
  void ExpectPreviews(const std::string& clip, const std::string& name) {
    std::string album = tmp_ / "album";
    auto thumb = GenerateVideo(tools_, clip, album + "/.thumbnails");
    ASSERT_TRUE(thumb) << thumb.error().message();
    EXPECT_EQ(*thumb, album + "/.thumbnails/" + name + ".thumb");
    EXPECT_EQ(JpegSize(ReadAll(*thumb)), std::make_pair(400, 400));

    auto big = GenerateVideoProxy(tools_, clip, album + "/.videothumbnails480p");
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(*big, album + "/.videothumbnails480p/" + name);
    auto big_info = Probe(*big);
    EXPECT_EQ(big_info["codec_name"], "h264");
    EXPECT_EQ(big_info["width"], "480");
    EXPECT_EQ(big_info["height"], "270");

    auto tiny = GenerateVideoTinyProxy(tools_, clip, album + "/.videothumbnails360p");
    ASSERT_TRUE(tiny) << tiny.error().message();
    EXPECT_EQ(*tiny, album + "/.videothumbnails360p/" + name);
    auto tiny_info = Probe(*tiny);
    EXPECT_EQ(tiny_info["codec_name"], "h264");
    EXPECT_EQ(tiny_info["width"], "640");
    EXPECT_EQ(tiny_info["height"], "360");
    // The source clips have 10 frames per second, so this shows that the rate was really lowered.
    EXPECT_EQ(tiny_info["r_frame_rate"], "6/1");
    for (const char* folder : {"/.thumbnails", "/.videothumbnails480p", "/.videothumbnails360p"}) {
      EXPECT_EQ(Entries(album + folder).size(), 1u) << folder;
    }
  }

  static inline std::unique_ptr<testutil::TempDir> dir_;
  static inline std::string ffmpeg_;
  testutil::TempDir tmp_;
  const ffmpeg::Tools tools_{{.configDir = tmp_ / "cfg"}};
};

TEST_F(RealVideoTest, Mp4GetsAllPreviews) {
  ExpectPreviews(Clip("clip.mp4"), "clip.mp4");
  EXPECT_EQ(Probe(tmp_ / "album/.videothumbnails480p/clip.mp4")["TAG:major_brand"], "isom");
}

TEST_F(RealVideoTest, MovProxiesKeepTheMovNameAndContainer) {
  ExpectPreviews(Clip("clip.mov"), "clip.mov");
  // The brand is padded with spaces to four characters, so only its start is compared.
  for (const char* folder : {"/.videothumbnails480p", "/.videothumbnails360p"}) {
    EXPECT_TRUE(Probe(tmp_ / "album" + folder + "/clip.mov")["TAG:major_brand"].starts_with("qt")) << folder;
  }
}

TEST_F(RealVideoTest, WebmProxiesAreMp4DataUnderTheWebmName) {
  ExpectPreviews(Clip("clip.webm"), "clip.webm");
  for (const char* folder : {"/.videothumbnails480p", "/.videothumbnails360p"}) {
    // The brand of an MP4 file under a .webm name: the forced container wins over the extension.
    EXPECT_EQ(Probe(tmp_ / "album" + folder + "/clip.webm")["TAG:major_brand"], "isom") << folder;
  }
}

TEST_F(RealVideoTest, HdrClipsAreToneMappedToBt709) {
  for (const auto& [name, trc] : {std::pair{"pq.mp4", "smpte2084"}, std::pair{"hlg.mp4", "arib-std-b67"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tools_.GetVideoColorTransfer(Clip(name)), trc);
    // ExpectPreviews wants exactly one entry per folder, so the first clip's previews have to go
    // before the second clip is tried.
    fs::remove_all(tmp_ / "album");
    ExpectPreviews(Clip(name), name);
    EXPECT_EQ(Probe(tmp_ / "album/.videothumbnails480p/" + name)["color_transfer"], "bt709");
    EXPECT_EQ(Probe(tmp_ / "album/.videothumbnails360p/" + name)["color_transfer"], "bt709");
  }
}

}  // namespace
}  // namespace tolvo::thumbnail
