// The Pictures folder on Linux, as the desktop's user-dirs configuration names it.
#include <chrono>

#include "base/paths.h"
#include "base/strings.h"
#include "devicectx/layout.h"
#include "platform/platform.h"

namespace tolvo::devicectx {
namespace {

// xdg-user-dir only reads a small file; a hung one must not hold up start-up.
constexpr std::chrono::milliseconds kXdgUserDirLimit{2000};

// What xdg-user-dir names for PICTURES, or "" when it is absent, fails or says nothing.
std::string xdgPicturesDir() {
  platform::ProcessOptions opts;
  opts.timeout = kXdgUserDirLimit;
  opts.captureStdout = true;
  opts.stdoutLimit = 64 * 1024;
  auto run = platform::RunProcess({"xdg-user-dir", "PICTURES"}, opts);
  if (!run || run->exitCode != 0 || run->timedOut) return {};
  return base::TrimSpace(run->out);
}

}  // namespace

base::Result<std::string> UserPicturesDir() {
  auto home = platform::UserHomeDir();
  if (!home) return base::Fail(home.error());
  std::string named = xdgPicturesDir();
  // The tool answers the home folder itself when no Pictures folder is configured.
  if (!named.empty() && named[0] == '/' && base::CleanPath(named) != base::CleanPath(*home)) {
    return base::CleanPath(named);
  }
  return base::JoinPath(*home, "Pictures");
}

base::Result<std::string> DefaultBasePath() {
  auto pictures = UserPicturesDir();
  if (!pictures) return pictures;
  return base::JoinPath(*pictures, kDefaultLibraryName);
}

}  // namespace tolvo::devicectx
