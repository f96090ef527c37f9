// The FFmpeg tools' set-up, their runs and the ffprobe probes.
//
// The set-up runs once per Tools: an ffmpeg already in the bin folder is taken as it is
// (with ffprobe only when that exists too) and nothing is written; otherwise the system's own
// tools found on PATH are copied in. Each copy is staged under a temporary name in the bin
// folder and renamed into place, so a failed copy never leaves a broken tool that a later
// start would take as good.
#include "ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace tolvo::ffmpeg {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr mode_t kToolMode = 0755;

// What a set-up found: written once inside the latch, read-only afterwards.
struct ToolState {
  std::string ffmpeg;
  std::string ffprobe;
  std::optional<base::Error> err;
};

using base::PathError;
using base::UniqueFd;

// The first executable regular file called name in a folder of $PATH (empty folders, which
// would mean the current folder, are skipped).
std::optional<std::string> LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  for (const auto& dir : base::Split(env, ":")) {
    if (dir.empty()) continue;
    std::string candidate = base::JoinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The source image of a tool: the chosen one when set, else the tool found on PATH.
base::Result<std::string> SourceImagePath(const std::string& name, const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  auto found = LookPath(name);
  if (!found) return base::Fail("exec: \"" + name + "\": executable file not found in $PATH");
  return *found;
}

struct Source {
  std::string path;
  int fd;
};

base::Status CopyAll(const Source& src, int dst, const std::string& tmp) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(PathError("read", src.path, errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(PathError("write", tmp, errno));
      done += w;
    }
  }
}

// Fills the staged file, makes it executable, flushes it and moves it into place.
base::Status CopyInto(const Source& src, UniqueFd& dst, const std::string& tmp, const std::string& final_path) {
  if (auto ok = CopyAll(src, dst.get(), tmp); !ok) return ok;
  if (::fchmod(dst.get(), kToolMode) != 0) return base::Fail(PathError("chmod", tmp, errno));
  if (::fsync(dst.get()) != 0) return base::Fail(PathError("sync", tmp, errno));
  if (int err = dst.close(); err != 0) return base::Fail(PathError("close", tmp, err));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return base::Fail("rename " + tmp + " " + final_path + ": " + base::ErrnoText(errno));
  }
  (void)base::SyncDir(base::DirName(final_path));
  return {};
}

// Writes one tool into the bin folder. The error texts are the set-up's: the image that
// cannot be opened, "create %s: %w" and "copy <name>: %w".
base::Status InstallTool(const std::string& name, const std::string& source, const std::string& bin) {
  auto src_path = SourceImagePath(name, source);
  if (!src_path) return base::FailWrap("open " + name + " image: ", src_path.error());
  UniqueFd src_fd(::open(src_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (src_fd.get() < 0) return base::Fail("open " + name + " image: " + PathError("open", *src_path, errno).message());
  std::string final_path = base::JoinPath(bin, name);
  std::string tmp = base::JoinPath(bin, ".tmp-" + platform::RandomAlnum(10) + "-" + name);
  UniqueFd dst(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kToolMode));
  if (dst.get() < 0) return base::Fail("create " + final_path + ": " + PathError("open", tmp, errno).message());
  if (auto ok = CopyInto(Source{*src_path, src_fd.get()}, dst, tmp, final_path); !ok) {
    ::unlink(tmp.c_str());
    return base::FailWrap("copy " + name + ": ", ok.error());
  }
  return {};
}

// The set-up in the configuration folder cfg, or why that folder could not be named.
ToolState RunSetUp(const base::Result<std::string>& cfg, const ToolsOptions& options) {
  ToolState st;
  if (!cfg) {
    st.err = base::Wrap("UserConfigDir: ", cfg.error());
    return st;
  }
  std::string bin = base::JoinPath(*cfg, "Tolvo", "bin");
  if (auto ok = base::MkdirAll(bin, base::kDirMode); !ok) {
    st.err = base::Wrap("MkdirAll " + bin + ": ", ok.error());
    return st;
  }
  std::string ffmpeg = base::JoinPath(bin, "ffmpeg");
  std::string ffprobe = base::JoinPath(bin, "ffprobe");
  if (base::FileExists(ffmpeg)) {
    st.ffmpeg = ffmpeg;
    if (base::FileExists(ffprobe)) st.ffprobe = ffprobe;
    return st;
  }
  if (auto ok = InstallTool("ffmpeg", options.ffmpegSource, bin); !ok) {
    st.err = ok.error();
    return st;
  }
  st.ffmpeg = ffmpeg;
  // Without ffprobe the probes answer their empty values; that is no set-up failure.
  if (InstallTool("ffprobe", options.ffprobeSource, bin)) st.ffprobe = ffprobe;
  return st;
}

// How a finished child failed, in the texts that logs and errors carry ("exit status 1").
std::string ExitText(const platform::ProcessResult& res) {
  if (res.termSignal != 0) {
    std::string name = ::strsignal(res.termSignal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(res.exitCode);
}

// "12.3456" as seconds, in whole milliseconds; nullopt when it is no finite number.
std::optional<int64_t> SecondsToMillis(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(secs)) return std::nullopt;
  double ms = std::trunc(secs * 1000);
  if (ms >= 9.2e18 || ms <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

}  // namespace

struct Tools::SetUp {
  std::once_flag once;
  ToolState state;
};

Tools::Tools(ToolsOptions options) : options_(std::move(options)), setUp_(std::make_unique<SetUp>()) {}

Tools::~Tools() = default;

base::Result<std::string> Tools::ConfigDir() const {
  if (!options_.configDir.empty()) return options_.configDir;
  return platform::UserConfigDir();
}

const Tools::SetUp& Tools::State() const {
  std::call_once(setUp_->once, [this] { setUp_->state = RunSetUp(ConfigDir(), options_); });
  return *setUp_;
}

base::Result<std::string> Tools::BinDir() const {
  auto cfg = ConfigDir();
  if (!cfg) return base::Fail(cfg.error());
  std::string bin = base::JoinPath(*cfg, "Tolvo", "bin");
  if (auto ok = base::MkdirAll(bin, base::kDirMode); !ok) return base::Fail(ok.error());
  return bin;
}

base::Result<std::string> Tools::FFmpegPath() const {
  const ToolState& st = State().state;
  if (st.err) return base::Fail(*st.err);
  return st.ffmpeg;
}

base::Result<std::string> Tools::FFprobePath() const {
  const ToolState& st = State().state;
  if (st.err) return base::Fail(*st.err);
  if (st.ffprobe.empty()) return base::Fail("ffprobe not available");
  return st.ffprobe;
}

ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.timeout = limit;
  opts.captureStdout = true;
  ToolRun run;
  auto res = platform::RunProcess(argv, opts);
  if (!res) {
    run.status = base::Fail(res.error());
    return run;
  }
  run.out = std::move(res->out);
  run.combined = run.out + res->err;
  if (res->exitCode != 0) run.status = base::Fail(ExitText(*res));
  return run;
}

std::string Tools::GetVideoColorTransfer(const std::string& path) const {
  auto probe = FFprobePath();
  if (!probe) return "";
  ToolRun run = RunTool(*probe,
                        {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=color_transfer", "-of",
                         "default=noprint_wrappers=1:nokey=1", path},
                        kProbeTimeout);
  if (!run.status) return "";
  return base::TrimSpace(run.out);
}

int64_t Tools::GetVideoDuration(const std::string& path) const {
  auto probe = FFprobePath();
  if (!probe) return 0;
  ToolRun run = RunTool(*probe, {"-v", "quiet", "-show_entries", "format=duration", "-of", "json", path}, kProbeTimeout);
  if (!run.status) return 0;
  auto doc = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_object()) return 0;
  auto duration = format->find("duration");
  if (duration == format->end() || !duration->is_string()) return 0;
  return SecondsToMillis(duration->get_ref<const std::string&>()).value_or(0);
}

}  // namespace tolvo::ffmpeg
