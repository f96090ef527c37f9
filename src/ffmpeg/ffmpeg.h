// The FFmpeg command-line tools: placed once per process in the configuration folder's bin
// folder, handed out by path, run as child processes (absolute path, argument vector, no shell,
// stdin on /dev/null), and the media probes built on ffprobe.
// Every function is safe from any thread; concurrent first callers wait for the one set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::ffmpeg {

// The shared bin folder (<config dir>/Tolvo/bin), created with its parents (0755) on every
// call. Errors are those of finding the configuration folder or of creating the folder.
base::Result<std::string> BinDir();

// The ffmpeg path; the set-up error when the tools could not be set up (the set-up runs
// first when it has not run in this process).
base::Result<std::string> FFmpegPath();

// The ffprobe path; the set-up error when there is one, else "ffprobe not available" when
// no ffprobe was found or copied.
base::Result<std::string> FFprobePath();

// The colour transfer of the first video stream ("smpte2084", "arib-std-b67", "bt709", ...),
// trimmed; an empty text when none is reported or on any failure. Never logs.
std::string GetVideoColorTransfer(const std::string& path);

// The container duration in whole milliseconds (truncated); 0 on any failure. Never logs.
int64_t GetVideoDuration(const std::string& path);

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

namespace testing_only {

// Replacements for the set-up's inputs; an empty field keeps the real source.
struct SetupOverrides {
  std::string config_dir;      // instead of platform::UserConfigDir()
  std::string ffmpeg_source;   // instead of the ffmpeg found on PATH
  std::string ffprobe_source;  // instead of the ffprobe found on PATH
};

// Forgets the set-up and its result so that the next call runs it again with overrides.
// For tests only: must not run while another thread uses this package.
void ResetSetup(SetupOverrides overrides = {});

}  // namespace testing_only

}  // namespace tolvo::ffmpeg
