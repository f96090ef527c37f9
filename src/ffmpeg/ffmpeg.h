// The FFmpeg command-line tools: placed in the configuration folder's bin folder by a Tools
// set-up, handed out by path, run as child processes (absolute path, argument vector, no
// shell, stdin on /dev/null), and the media probes built on ffprobe.
//
// main makes the one Tools of the process with the real sources (the user's configuration
// folder, the tools found on PATH) and hands it to App, the server's start, the debug and
// phone routes, the re-sync, the video previews and the media dating; tests make their own
// with sources of their choosing. A Tools sets the tools up at most once, on the first call
// that needs them, and keeps the outcome for its lifetime. Every method is safe from any
// thread; concurrent first callers wait for the one set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::ffmpeg {

// Where a set-up takes its inputs from; an empty field takes the real source.
struct ToolsOptions {
  std::string configDir;      // the user's configuration folder (platform::UserConfigDir())
  std::string ffmpegSource;   // the ffmpeg image to copy in (the one found on PATH)
  std::string ffprobeSource;  // the ffprobe image to copy in (the one found on PATH)
};

class Tools {
 public:
  explicit Tools(ToolsOptions options = {});
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The shared bin folder (<config dir>/Tolvo/bin), created with its parents (0755) on every
  // call. Errors are those of finding the configuration folder or of creating the folder.
  base::Result<std::string> BinDir() const;

  // The ffmpeg path; the set-up error when the tools could not be set up (the set-up runs
  // first when it has not run for this Tools).
  base::Result<std::string> FFmpegPath() const;

  // The ffprobe path; the set-up error when there is one, else "ffprobe not available" when
  // no ffprobe was found or copied.
  base::Result<std::string> FFprobePath() const;

  // The colour transfer of the first video stream ("smpte2084", "arib-std-b67", "bt709", ...),
  // trimmed; an empty text when none is reported or on any failure. Never logs.
  std::string GetVideoColorTransfer(const std::string& path) const;

  // The container duration in whole milliseconds (truncated); 0 on any failure. Never logs.
  int64_t GetVideoDuration(const std::string& path) const;

 private:
  struct SetUp;  // the once-only latch and what the set-up found

  base::Result<std::string> ConfigDir() const;
  const SetUp& State() const;

  const ToolsOptions options_;
  std::unique_ptr<SetUp> setUp_;
};

// The outcome of one tool run.
struct ToolRun {
  // Ok when the tool started and exited with status 0; otherwise the run error as a text
  // ("exit status 1", "signal: killed", "fork/exec <path>: <cause>").
  base::Status status;
  std::string out;       // standard output
  std::string combined;  // standard output followed by standard error
};

// Runs tool (an absolute path) with args, standard input on /dev/null, killed after limit.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args,
                std::chrono::milliseconds limit);

}  // namespace tolvo::ffmpeg
