// The settings file as the program finds it at start: any bytes in `base_path.json`.
// Loading either takes the file or reports why not and keeps the defaults; every getter
// stays in its range; and what a setter then writes reads back as the same settings.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "config/config.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"

namespace {

struct Seen {
  std::string basePath, firstBackup, siglip, aiFamily, facePack, faceFamily;
  int threads, pageLimit, minCount;
  double score;
  bool warm;
  bool operator==(const Seen&) const = default;
};

Seen Read(const tolvo::config::Settings& s) {
  Seen v{s.GetBasePath(), s.GetFirstBackupAt(), s.GetSigLIP2PackDir(), s.GetActiveAISearchFamily(),
         s.GetFacePackDir(), s.GetActiveFaceFamily(), s.GetThumbnailParallelism(), s.GetGlobalFacesPageLimit(),
         s.GetGlobalFacesMinCount(), s.GetSearchMinScore(), s.GetWarmModelsOnStartup()};
  if (v.threads < 1) std::abort();
  if (v.pageLimit < 1 || v.pageLimit > 1000) std::abort();
  if (v.minCount < 1 || v.minCount > 100000) std::abort();
  if (!(v.score > 0 && v.score <= 1)) std::abort();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  const std::string& dir = tolvo::fuzz::ScratchDir();
  const std::string file = tolvo::base::JoinPath(dir, tolvo::config::kSettingsFileName);
  if (!tolvo::base::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();

  Seen after;
  {
    tolvo::config::Settings settings(dir);
    Seen before = Read(settings);
    if (!settings.loadStatus()) {
      // Nothing of a refused file is taken over.
      tolvo::config::Settings defaults;
      if (!(before == Read(defaults))) std::abort();
    }
    if (!settings.SetWarmModelsOnStartup(!before.warm)) std::abort();
    after = Read(settings);
  }
  tolvo::config::Settings reread(dir);
  if (!reread.loadStatus() || !(Read(reread) == after)) std::abort();
  return 0;
}
