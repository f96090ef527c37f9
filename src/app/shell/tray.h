// The tray icon through Ayatana AppIndicator: an icon, a title, a tooltip and a menu whose
// clicks run their callbacks on a task of their own (so a callback may block). Where no
// session bus or no tray host runs, creation logs it and the program goes on.
// A Tray lives on the window shell's UI thread: create, use and destroy it there only
// (WindowShell::ShowTray and QuitTray take it there from any thread).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvo::app::shell {

struct TrayItem {
  std::string label;
  std::string tooltip;
  std::function<void()> onClick;
};

struct TrayOptions {
  std::string iconPNG;  // the icon's PNG bytes; empty: no icon of our own
  std::string title;
  std::string tooltip;  // AppIndicator carries it as the icon's description
  std::vector<TrayItem> items;
};

class Tray {
 public:
  // Shows the icon and its menu. nullptr (after a log line) when there is no session bus.
  static std::unique_ptr<Tray> Create(TrayOptions opts);
  // Removes the icon.
  ~Tray();

  // Whether a tray host (a StatusNotifierWatcher) was on the session bus at creation.
  bool HostFound() const;

  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::app::shell
