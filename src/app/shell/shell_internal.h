// The window shell's inner state, shared by its Linux files. The Core outlives the window:
// tasks and posted callbacks keep it, and find the window gone (ui == nullptr) after Run.
// Fields under mu may be touched from any thread; ui and everything in it only on the UI
// thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/page_files.h"
#include "app/shell/window_shell.h"

namespace tolvo::app::shell {

// A pending answer to one message of the page (bridge_linux.cpp).
class ScriptReply;

// A folder picker's answer, waited for off the UI thread.
struct PickerWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> answer;
  GtkWidget* dialog = nullptr;  // UI thread only

  // Keeps the first answer and wakes the waiter.
  void Answer(base::Result<std::string> r);
};

struct UiState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool pageReady = false;            // the page's scripts have run and may take events
  std::vector<PageEvent> held;       // events waiting for the page to be ready
  bool heldOverflowLogged = false;
  std::unique_ptr<Tray> tray;
  std::vector<std::shared_ptr<PickerWait>> pickers;  // open folder dialogs
  // The page's bound calls in flight: their replies, which only this thread may touch.
  std::map<uint64_t, std::shared_ptr<ScriptReply>> calls;
  uint64_t nextCallId = 1;
};

struct WindowShell::Core : std::enable_shared_from_this<WindowShell::Core> {
  explicit Core(ShellOptions o);

  ShellOptions opts;  // fixed after construction, but for instanceLock (UI thread)
  PageFiles pages;
  base::Context lifetime = base::Context::Background();
  base::CancelFunc endLifetime;
  std::atomic<std::thread::id> uiThread{};
  std::shared_ptr<core::ShellContext> context;

  std::mutex mu;  // guards the fields down to ui
  GMainLoop* loop = nullptr;
  bool quitRequested = false;
  bool windowTried = false;  // Run has tried to open the window
  bool ended = false;        // Run's loop has ended
  std::vector<PageEvent> incoming;
  bool drainScheduled = false;
  std::optional<TrayOptions> pendingTray;
  // Automation mode: the folders the pickers will answer, and what they were asked.
  std::deque<std::string> automationFolders;
  std::vector<core::FolderDialogOptions> automationPickerLog;

  std::unique_ptr<UiState> ui;

  bool OnUIThread() const { return std::this_thread::get_id() == uiThread.load(); }
  bool Ended();
  // Runs fn now on the UI thread, or posts it there from any other thread.
  void OnUI(std::function<void()> fn);

  // window_shell_linux.cpp: Run's steps, the window and its dialogs.
  bool ClaimInstance();
  // Publishes the loop and shows a tray asked for before; true when Quit came first.
  bool LoopStarting(GMainLoop* mainLoop);
  void StartStartupHook();
  void LoopEnded();
  void OpenWindow();
  void CloseWindow();
  void RequestQuit();
  void ShowWindow();
  void HideWindow();
  void MinimiseWindow();
  void UnminimiseWindow();
  void ShowTrayNow(TrayOptions opts);
  void OpenExternal(const std::string& url);
  base::Result<std::string> PickFolder(const core::FolderDialogOptions& o);
  void OpenPicker(const std::shared_ptr<PickerWait>& wait, const core::FolderDialogOptions& o);
  // Automation mode: the context's session handling and the view's close.
  void InstallAutomation();
  // Automation mode: the next queued folder for a picker ("" when none), logged.
  std::string AutomationPick(const core::FolderDialogOptions& o);

  // bridge_linux.cpp: the page's messages and the events to it.
  void InstallBridge();
  void Emit(PageEvent ev);
  void DrainEvents();
  void DeliverHeldEvents();
  void PageLoadStarted();

  // scheme_linux.cpp: the page's files and where the page may go.
  void InstallScheme();
  void InstallNavigationPolicy();
};

// Runs fn on the GTK main context's next turn. Always queued, never run by the caller, so
// it is safe while the caller holds locks.
void PostToUI(std::function<void()> fn);

}  // namespace tolvo::app::shell
