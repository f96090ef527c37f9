// The UI events: the table of the 32 event names the program sends to the page, and the
// sender that App owns. A sender never blocks: an event is queued and a pump scheduled on
// the shell's UI thread delivers the queue in send order. Until the shell context is
// attached (by `startup`) every event is dropped without a word.
// All methods of EventSender may be called from any thread, with any of App's locks held.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/shell_context.h"
#include "base/json.h"

namespace tolvo::app::core {

// Every event the program sends, in the order of the event table.
enum class UIEvent {
  refreshUI,
  status,
  monitorAdd,
  monitorUpdate,
  latestVersion,
  modelWarmupProgress,
  siglip2DownloadProgress,
  buffaloDownloadProgress,
  siglip2DownloadComplete,
  buffaloDownloadComplete,
  resyncStart,
  resyncProgress,
  resyncComplete,
  faceIndexProgress,
  faceIndexComplete,
  globalFacesRebuildProgress,
  globalFacesRebuildComplete,
  driveSyncProgress,
  driveSyncComplete,
  driveFolderSyncProgress,
  driveFolderSyncComplete,
  moveProgress,
  moveComplete,
  folderDeleteProgress,
  folderDeleteLocked,
  albumScanStart,
  albumScanProgress,
  albumScanFound,
  albumScanComplete,
  albumScanCheckFailed,
  albumImportExact,
  albumImportReview,
};

inline constexpr size_t kUIEventCount = 32;

// The event's name on the wire ("refreshUI", "resyncProgress", ...).
std::string_view EventName(UIEvent e);
// The event with that name, or nullopt for a name the program never sends.
std::optional<UIEvent> EventByName(std::string_view name);
// Whether the embedded UI listens to it (all but the two download-complete events).
bool EventHasListener(UIEvent e);

class EventSender {
 public:
  // Events beyond this many waiting for the UI thread are dropped (and logged once per
  // overflow), so a stalled page cannot make the program grow without bound.
  static constexpr size_t kMaxPending = 4096;

  EventSender();
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Attaches the shell context; from then on events are delivered. Later calls replace it.
  void Attach(std::shared_ptr<ShellContext> ctx);
  // Whether a shell context is attached.
  bool Attached() const;
  // The attached shell context, or null before `startup`.
  std::shared_ptr<ShellContext> Context() const;

  // Sends an event without payload ("refreshUI").
  void Send(UIEvent e);
  // Sends an event with a flat map (keys in byte order, as the page's maps are written).
  void Send(UIEvent e, const base::Json& payload);
  // Sends an event with a record (fields in declared order).
  void Send(UIEvent e, const base::OrderedJson& payload);

  struct Queue;

 private:
  void enqueue(UIEvent e, std::optional<std::string> payload);

  std::shared_ptr<Queue> q_;
};

}  // namespace tolvo::app::core
