// The phone backup protocol: the five routes with which the companion phone app backs
// itself up. "/health" (the handshake that registers the phone), "/status" (the status
// snapshot with the phone's backup figures), "/sync" (which of the phone's media are
// stored), "/backed_up" (a page of an album's stored files) and "/upload" (one media file,
// streamed into a staged file while hashed and committed only when its SHA-256 matches, or
// a damaged backup repaired).
//
// One PhoneRoutes serves every request of the five routes concurrently; it is made before
// the server starts and outlives it. Uploads of one phone are serialised by the phone's
// upload lock; everything else locks inside the stores it calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/server/http.h"
#include "app/server/router.h"

namespace tolvo::devicectx {
class Manager;
struct Ctx;
}  // namespace tolvo::devicectx

namespace tolvo::config {
class Settings;
}  // namespace tolvo::config

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::ffmpeg {
class Tools;
}  // namespace tolvo::ffmpeg

namespace tolvo::app::core {
class DeviceRecords;
class DeviceStatusBook;
class FolderSizes;
class StatusSource;
class UINotifier;
class UploadsInFlight;
}  // namespace tolvo::app::core

namespace tolvo::app::media {
class ResyncRun;
}  // namespace tolvo::app::media

namespace tolvo::app::server::phone {

// What the phone routes work with; all of it outlives the routes.
struct PhoneRouteDeps {
  app::core::DeviceRecords& records;    // the phone's model name and link kind
  app::core::DeviceStatusBook& status;  // the phone's status, contact, monitor and saved counts
  app::core::StatusSource& snapshots;   // the status snapshot "/status" answers with
  app::core::UploadsInFlight& uploads;  // every upload counts as in flight until it ends
  const app::media::ResyncRun& resync;  // a repair waits for no running re-sync
  app::core::FolderSizes& sizes;        // an upload marks the phone's folder size dirty
  app::core::UINotifier& ui;            // "refreshUI" after a repair
  const config::Settings& settings;     // the active models whose entries a repair drops
  devices::Registry& devices;           // the phones that talk to us, and the dropped ones
  const ffmpeg::Tools& tools;           // the video previews of an upload
  std::shared_ptr<devicectx::Manager> deviceMgr;
};

class PhoneRoutes {
 public:
  explicit PhoneRoutes(PhoneRouteDeps deps);

  // "/health", any method: registers the phone, marks it "Connected", answers the desktop's id.
  void handleHealth(ResponseWriter& w, Request& r);
  // "/status", any method: the status snapshot, with the phone's figures when it names one.
  void handleStatus(ResponseWriter& w, Request& r);
  // "/sync", GET: the phone's newest rows (or the row of one media id).
  void handleSync(ResponseWriter& w, Request& r);
  // "/backed_up", GET: one page of an album's rows, newest first.
  void handleBackedUp(ResponseWriter& w, Request& r);
  // "/upload", POST: one verified media file, a duplicate, or a repair.
  void handleUpload(ResponseWriter& w, Request& r);

 private:
  class Upload;

  // Removes the staged uploads that an earlier run of the program left in the phone's
  // folder when it was killed mid-upload; once per phone per run, with the phone's upload
  // lock held.
  void sweepStaleStaging(const devicectx::Ctx& ctx);

  PhoneRouteDeps deps_;
  const std::chrono::system_clock::time_point startedAt_;
  std::mutex sweptMu_;  // swept_
  std::set<std::string> swept_;
};

// Registers "/health", "/status", "/upload", "/sync" and "/backed_up" on router, served by routes.
void RegisterPhoneRoutes(Router& router, std::shared_ptr<PhoneRoutes> routes);

}  // namespace tolvo::app::server::phone
