/*
 * Queues UI events from any thread and hands them to the shell context as a name plus JSON text.
 * Send drops the event while no context is attached; otherwise it marshals the payload on the
 * caller's thread and passes the text to enqueue, which schedules a pump when none is pending. The
 * pump takes the whole queue under the mutex, emits it unlocked and repeats until it finds the
 * queue empty. Senders and pump share pumpScheduled, which changes only under that mutex and so
 * keeps deliveries to one pump at a time.
 */
#include "app/core/events.h"

#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace tolvo::app::core {
namespace {

// Indexed by the enumerator's value, so the order here must match UIEvent line for line. The
// assertion below ties only the last enumerator to the count (31 + 1 == 32); two swapped names
// would still compile.
constexpr std::array<std::string_view, kUIEventCount> kNames = {
    "refreshUI",
    "status",
    "monitorAdd",
    "monitorUpdate",
    "latestVersion",
    "modelWarmupProgress",
    "siglip2DownloadProgress",
    "buffaloDownloadProgress",
    "siglip2DownloadComplete",
    "buffaloDownloadComplete",
    "resyncStart",
    "resyncProgress",
    "resyncComplete",
    "faceIndexProgress",
    "faceIndexComplete",
    "globalFacesRebuildProgress",
    "globalFacesRebuildComplete",
    "driveSyncProgress",
    "driveSyncComplete",
    "driveFolderSyncProgress",
    "driveFolderSyncComplete",
    "moveProgress",
    "moveComplete",
    "folderDeleteProgress",
    "folderDeleteLocked",
    "albumScanStart",
    "albumScanProgress",
    "albumScanFound",
    "albumScanComplete",
    "albumScanCheckFailed",
    "albumImportExact",
    "albumImportReview",
};
static_assert(static_cast<size_t>(UIEvent::albumImportReview) + 1 == kUIEventCount);

// The payload is JSON text already, so nothing of the caller's object is needed at delivery;
// nullopt marks an event sent without one.
struct Pending {
  UIEvent event;
  std::optional<std::string> payload;
};

}  // namespace

// The sender's queue; a scheduled pump reaches it only while the sender lives.
struct EventSender::Queue {
  mutable std::mutex mu;
  std::shared_ptr<ShellContext> ctx;
  std::deque<Pending> pending;
  bool pumpScheduled = false;
  bool overflowLogged = false;

  // Delivers everything queued, including what arrives while it delivers; the one
  // scheduled pump is the only deliverer, so the page sees the send order.
  void pump() {
    for (;;) {
      std::deque<Pending> batch;
      std::shared_ptr<ShellContext> target;
      {
        std::lock_guard lock(mu);
        // The flag falls under the same lock that saw the queue empty. An event queued earlier is
        // taken by this loop, and one queued later finds the flag down and schedules a new pump,
        // so none is left waiting.
        if (pending.empty()) {
          pumpScheduled = false;
          return;
        }
        batch.swap(pending);
        target = ctx;
      }
      // Emitted without the lock, so senders are not held up and a Send made during delivery
      // cannot deadlock. The copied pointer keeps the context alive for this batch even if Attach
      // replaces it meanwhile.
      for (const Pending& p : batch) target->EmitEvent(std::string(EventName(p.event)), p.payload);
    }
  }
};

std::string_view EventName(UIEvent e) { return kNames[static_cast<size_t>(e)]; }

std::optional<UIEvent> EventByName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<UIEvent>(i);
  }
  return std::nullopt;
}

bool EventHasListener(UIEvent e) {
  return e != UIEvent::siglip2DownloadComplete && e != UIEvent::buffaloDownloadComplete;
}

EventSender::EventSender() : q_(std::make_shared<Queue>()) {}
EventSender::~EventSender() = default;

void EventSender::Attach(std::shared_ptr<ShellContext> ctx) {
  std::lock_guard lock(q_->mu);
  q_->ctx = std::move(ctx);
}

bool EventSender::Attached() const {
  std::lock_guard lock(q_->mu);
  return q_->ctx != nullptr;
}

std::shared_ptr<ShellContext> EventSender::Context() const {
  std::lock_guard lock(q_->mu);
  return q_->ctx;
}

void EventSender::Send(UIEvent e) {
  if (!Attached()) return;
  enqueue(e, std::nullopt);
}

void EventSender::Send(UIEvent e, const base::Json& payload) {
  // Spares the marshalling when nobody listens; enqueue checks the context again under the lock
  // that guards the queue.
  if (!Attached()) return;
  enqueue(e, base::Marshal(payload));
}

void EventSender::Send(UIEvent e, const base::OrderedJson& payload) {
  if (!Attached()) return;
  enqueue(e, base::Marshal(payload));
}

void EventSender::enqueue(UIEvent e, std::optional<std::string> payload) {
  std::shared_ptr<ShellContext> schedule;
  bool overflowStarts = false;
  {
    std::lock_guard lock(q_->mu);
    if (!q_->ctx) return;
    if (q_->pending.size() >= kMaxPending) {
      // With 4096 events waiting, the next is dropped and logged and those after it are dropped
      // silently. The first event accepted again rearms the log line.
      overflowStarts = !q_->overflowLogged;
      q_->overflowLogged = true;
    } else {
      q_->overflowLogged = false;
      q_->pending.push_back(Pending{e, std::move(payload)});
      if (!q_->pumpScheduled) {
        q_->pumpScheduled = true;
        schedule = q_->ctx;
      }
    }
  }
  if (overflowStarts) base::Logf("ui events: page not keeping up, dropping {} and later events", EventName(e));
  // Outside the lock: a shell may run the pump at once. The pump holds the queue weakly, so
  // a shell that keeps a pump it never runs keeps nothing alive.
  if (schedule) {
    schedule->RunOnUIThread([weak = std::weak_ptr<Queue>(q_)] {
      if (auto q = weak.lock()) q->pump();
    });
  }
}

}  // namespace tolvo::app::core
