// The window shell as App sees it: the handle that the shell hands to App's `startup` hook.
// App sends UI events, shows, un-minimises and quits the window and asks for folders through it.
// The shell implements it (GTK/WebKitGTK in the product, a recording fake in tests). Every
// method may be called from any thread; the shell marshals to its UI thread where it must.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolvo::app::core {

// The native folder dialog's options: a title, hidden files shown, folder creation allowed.
struct FolderDialogOptions {
  std::string title;
  std::string defaultDirectory;  // where the dialog opens; empty leaves it to the shell
  bool showHiddenFiles = true;
  bool canCreateDirectories = true;
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // Done once the window shell is shutting down; App passes it to calls that must end
  // with the shell (the Drive link state, the CPU capture's wait).
  virtual base::Context Lifetime() const = 0;

  // Runs fn soon on the shell's UI thread. App calls it from any thread, sometimes while it
  // holds a job's lock, so it must return without waiting for the UI thread. App's event
  // queue schedules at most one pump at a time, so no order among these calls is needed.
  virtual void RunOnUIThread(std::function<void()> fn) = 0;

  // Delivers one event to the page: its name and one compact JSON value, or no payload.
  // App calls it only from its event pump (run through RunOnUIThread), one event at a
  // time and in the order the events were sent.
  virtual void EmitEvent(const std::string& name, const std::optional<std::string>& payloadJSON) = 0;

  // Shows the window (it may be hidden after a close).
  virtual void ShowWindow() = 0;
  // Restores the window when it is minimised.
  virtual void UnminimiseWindow() = 0;
  // Ends the shell's main loop; its shut-down hook then runs the graceful shutdown.
  virtual void Quit() = 0;

  // Shows the native folder picker and waits for the user's choice: the chosen folder, or
  // "" when the user cancels. Called off the UI thread (bound calls run there).
  virtual base::Result<std::string> PickFolder(const FolderDialogOptions& opts) = 0;
};

}  // namespace tolvo::app::core
