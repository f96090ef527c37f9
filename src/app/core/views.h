// Narrow views of App for the code that needs only a little of it: the local server's route
// groups and the status book work through the views they name, so that none of them holds
// the whole application object (the route table and the server's start-up hand them over).
//
// App implements every view and lives longer than the server and the book. Every method may
// be called from any thread at once (HTTP handlers and background tasks call in
// concurrently); none of them may be called with a job lock held, except those of
// UINotifier, which only queue an event and never block.
#pragma once

#include <string>
#include <vector>

#include "app/core/events.h"
#include "base/error.h"
#include "base/json.h"
#include "devices/devices.h"

namespace tolvo::app::core {

// Where the library lies.
class LibraryPaths {
 public:
  virtual ~LibraryPaths() = default;
  // The library's base folder.
  virtual std::string GetBasePath() const = 0;
  // The absolute form of the base folder joined with sub (the base folder for an empty sub).
  virtual std::string GetSavePath(const std::string& sub) const = 0;
};

// The way back to the page. Events are dropped until the window shell is attached.
class UINotifier {
 public:
  virtual ~UINotifier() = default;
  // Sends "refreshUI": the page reloads what it shows.
  virtual void EmitUIRefresh() = 0;
  // Sends the event with a flat map payload.
  virtual void Notify(UIEvent event, const base::Json& payload) = 0;
};

// The folder-size cache as the code that changes stored files marks it.
class FolderSizes {
 public:
  virtual ~FolderSizes() = default;
  // Marks the base folder and, for a non-empty id, the phone's folder dirty.
  virtual void invalidateStorageSize(const std::string& deviceId) = 0;
  // Drops the cached size of the folder (a dropped phone's folder).
  virtual void forgetStorageSize(const std::string& folder) = 0;
};

// The status snapshot and the phones it can describe.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // The status snapshot of one phone ("" for the library as a whole); never fails.
  virtual base::Json GetStatus(const std::string& deviceId) = 0;
  // Every registered phone in registry order.
  virtual std::vector<devices::Device> GetDevices() const = 0;
};

// The re-sync as the job routes drive it (the run control over App's re-sync run).
class ResyncControl {
 public:
  virtual ~ResyncControl() = default;
  // Re-syncs the album in the background; a run under way makes it a silent no-op. Fails
  // only when the album cannot be had.
  virtual base::Status ResyncFolder(const std::string& deviceId, const std::string& albumName) = 0;
  // Asks every re-sync under way to stop; an idle request stays until the next start.
  virtual void StopResync() = 0;
};

}  // namespace tolvo::app::core
