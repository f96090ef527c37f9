// A scratch folder for the targets that read files: one per process, under
// $TOLVO_FUZZ_SCRATCH when set (scripts/fuzz.sh sets it and removes it after the run, as
// libFuzzer ends a timed run without the exit handlers), else in /dev/shm when the machine
// has it (no disk writes per input); removed when the process exits normally.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvo::fuzz {

inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it after static destructors ran.
  static const std::string& dir = *new std::string([] {
    const char* chosen = std::getenv("TOLVO_FUZZ_SCRATCH");
    std::string base = chosen && *chosen ? chosen : "/dev/shm";
    struct stat st{};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string tmpl = base + "/tolvo-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return tmpl;
  }());
  return dir;
}

}  // namespace tolvo::fuzz
