// The window shell's start-up hook. The steps keep their fixed order; the two that walk
// every phone (the album hierarchy repair and the Drive link round) run as tasks of their
// own, so the shell's UI thread is free at once.
#include "aisearch/descriptor.h"
#include "app/core/app.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "base/log.h"

namespace tolvo::app::core {

void App::startup(std::shared_ptr<ShellContext> ctx) {
  if (!ctx) return;  // a shell always hands its context; without one nothing may start
  base::Context lifetime = ctx->Lifetime();
  events_.Attach(std::move(ctx));
  StartupHooks hooks;
  {
    std::lock_guard lock(hooksMu_);
    hooks = hooks_;
  }
  if (hooks.tray) startTask("tray.systray", hooks.tray);
  startTask("startup.repairHierarchy", [this] { repairLibraryOnStartup(); });
  startFaceModel();
  startClipExtract();
  if (hooks.warmModelsOnStartup && settings_.GetWarmModelsOnStartup()) {
    startTask("startup.warmModels", hooks.warmModelsOnStartup);
  }
  startTask("startup.driveLinks", [this, lifetime] { startDriveWatchersOnStartup(lifetime); });
  startTask("tombstones.retryDelete", [] { seams::albums()->retryDeleteTombstones(); });
  if (hooks.pollForUpdates) startTask("version.poll", hooks.pollForUpdates);
  if (hooks.pollForPendingUpdate) startTask("update.poll", hooks.pollForPendingUpdate);
}

// Every phone's album hierarchy is repaired and its sizes marked dirty, one phone after the
// other; then the page reloads what it shows.
void App::repairLibraryOnStartup() {
  for (const auto& d : devices_.List()) {
    seams::albums()->repairAlbumHierarchyForDevice(d.ID);
    invalidateStorageSize(d.ID);
  }
  EmitUIRefresh();
}

void App::startFaceModel() {
  base::Result<std::string> bin = options_.binDir();
  if (!bin) return;  // no tools folder: face recognition waits for a model pack
  startTask("startup.faceModel", [dir = *bin] {
    auto faces = seams::faces();
    if (!faces->ModelFileExists(dir)) {
      base::LogPrint("face model: default MobileFaceNet not installed; choose Buffalo_L to enable face recognition");
      return;
    }
    if (auto st = faces->EnsureModel(dir); !st) {
      base::Logf("face model: {} (default MobileFaceNet unavailable)", st.error());
      return;
    }
    base::LogPrint("face model: loaded");
  });
}

void App::startClipExtract() {
  startTask("startup.clipExtract", [] {
    auto search = seams::search();
    if (!search->DefaultModelsEmbedded()) {
      if (auto st = seams::faces()->EnsureRuntimeExtracted(); !st) {
        base::Logf("clip runtime: extract failed: {} (external AI models unavailable)", st.error());
      } else {
        base::LogPrint("clip model: default model not embedded; choose an external model pack to enable AI search");
      }
      return;
    }
    if (auto st = search->EnsureExtracted(); !st) {
      base::Logf("clip model: extract failed: {} (AI search disabled)", st.error());
    } else {
      base::Logf("clip model: ready ({})", aisearch::CLIPDescriptor().ModelID);
    }
    if (auto text = search->EnsureTextExtracted(); !text) {
      base::Logf("clip text model: extract failed: {} (text search disabled)", text.error());
    } else {
      base::LogPrint("clip text model: ready");
    }
  });
}

// Asks every phone's Drive link state, one after the other, and starts the full-resolution
// watcher of each phone that is signed in. The answers also seed the snapshot's link states.
void App::startDriveWatchersOnStartup(const base::Context& lifetime) {
  for (const auto& d : devices_.List()) {
    seams::DriveLinkState state = seams::drive()->GetStatus(lifetime, d.ID);
    driveLinks_->Put(d.ID, state.status);
    if (!state.SignedIn()) continue;
    startTask("startup.driveFullresWatcher", [id = d.ID] { seams::drive()->startDriveFullresWatcher(id); });
  }
}

}  // namespace tolvo::app::core
