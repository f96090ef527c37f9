// Recording stand-ins for ffmpeg and ffprobe: small /bin/sh scripts placed in a bin folder
// that log their arguments (one per line, each run closed by a "--" line) and answer as the
// test tells them through files beside them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace tolvo::testutil {

// The first executable regular file called name in a folder of $PATH.
inline std::optional<std::string> FindOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string rest = env ? env : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

class FakeTools {
 public:
  // Writes "ffmpeg" and "ffprobe" into bin; their logs and answer files live in state_dir.
  FakeTools(const std::string& bin, const std::string& state_dir) : state_(state_dir) {
    WriteScript(bin + "/ffprobe", ProbeScript());
    WriteScript(bin + "/ffmpeg", FfmpegScript());
  }

  // What ffprobe prints for the colour-transfer question, and for the duration question.
  void SetTransfer(const std::string& text) const { WriteAll(state_ + "/transfer", text); }
  void SetDuration(const std::string& text) const { WriteAll(state_ + "/duration", text); }
  // ffprobe's exit status.
  void SetProbeExit(int code) const { WriteAll(state_ + "/probe.exit", std::to_string(code)); }
  // One action per ffmpeg run, in order: "fail" (writes a partial output, prints
  // "boom <n>" on stderr, exits 1), "empty" (leaves an empty output) or "ok" (writes
  // "FAKEJPEG" to the output). Runs past the plan succeed.
  void SetPlan(const std::vector<std::string>& actions) const {
    std::string text;
    for (const auto& a : actions) text += a + "\n";
    WriteAll(state_ + "/plan", text);
  }

  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> Runs(const std::string& tool) const {
    std::vector<std::vector<std::string>> runs(1);
    std::string log = ReadAll(state_ + "/" + tool + ".log");
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

 private:
  static void WriteScript(const std::string& path, const std::string& body) {
    WriteAll(path, body);
    ::chmod(path.c_str(), 0755);
  }

  std::string LogLines(const std::string& tool) const {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + state_ + "/" + tool + ".log'; done\n"
           "printf -- '--\\n' >> '" + state_ + "/" + tool + ".log'\n";
  }

  std::string ProbeScript() const {
    return "#!/bin/sh\n" + LogLines("ffprobe") +
           "case \"$*\" in\n"
           "  *stream=color_transfer*) cat '" + state_ + "/transfer' 2>/dev/null ;;\n"
           "  *format=duration*) cat '" + state_ + "/duration' 2>/dev/null ;;\n"
           "esac\n"
           "exit $(cat '" + state_ + "/probe.exit' 2>/dev/null || echo 0)\n";
  }

  std::string FfmpegScript() const {
    return "#!/bin/sh\n" + LogLines("ffmpeg") +
           "n=$(cat '" + state_ + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + state_ + "/count'\n"
           "for last; do :; done\n"
           "action=$(sed -n \"${n}p\" '" + state_ + "/plan' 2>/dev/null)\n"
           "case \"$action\" in\n"
           "  fail) printf partial > \"$last\"; echo \"boom $n\" >&2; exit 1 ;;\n"
           "  empty) : > \"$last\" ;;\n"
           "  *) printf FAKEJPEG > \"$last\" ;;\n"
           "esac\n";
  }

  std::string state_;
};

}  // namespace tolvo::testutil
