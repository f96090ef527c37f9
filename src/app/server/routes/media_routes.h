// The media routes of the local server: the phone (directly or through the relay) and the
// web UI fetch a phone's thumbnails, micro thumbnails, video proxies and stored files, keep
// the phone's favourites, and let the phone remove one stored file of its own album.
//
// The handlers keep no state; every request runs on its own thread alongside any other.
// Files are streamed from disk as they are read, and a download that cannot be completed
// cuts the connection rather than ending as if the file were whole.
#pragma once

#include <memory>

#include "app/server/router.h"

namespace tolvo::devicectx {
class Manager;
}

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::core {
class DeviceStatusBook;
class FolderSizes;
class UINotifier;
}  // namespace tolvo::app::core

namespace tolvo::app::server::routes {

// What the media routes work with; all of it outlives the router.
struct MediaRouteDeps {
  app::core::FolderSizes& sizes;        // marked dirty after a deletion
  app::core::UINotifier& ui;            // "refreshUI" after a deletion
  app::core::DeviceStatusBook& status;  // a thumbnail request is the phone's contact
  const devices::Registry& devices;     // the dropped phones, which get 410
  std::shared_ptr<devicectx::Manager> deviceMgr;
};

// Registers "/thumbnail/", "/videoproxy/", "/videotinyproxy/", "/file/", "/favorites" and
// "/delete_orphan".
void RegisterMediaRoutes(Router& router, MediaRouteDeps deps);

}  // namespace tolvo::app::server::routes
