// The window shell: a GTK 3 window with a WebKitGTK view that shows the embedded web UI
// under its own URI scheme, binds the registry's operations to the page, carries events to
// it, shows folder pickers and the tray, and holds the single-instance lock. Without a
// display it runs on without a window (the program keeps serving phones) until Quit.
//
// Construct it and call Run on one thread, which becomes the UI thread. The ShellContext it
// hands out, ShowTray and QuitTray may be used from any thread, before, during and after Run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/bindings.h"
#include "app/core/shell_context.h"
#include "app/shell/embedded_files.h"
#include "app/shell/single_instance.h"
#include "app/shell/tray.h"
#include "base/error.h"

namespace tolvo::app::shell {

// The program's single-instance id.
inline constexpr std::string_view kSingleInstanceId = "e3984e08-28dc-4e3d-b70a-45e961589cdc";

struct WindowOptions {
  std::string title = "Tolvo Desktop";
  int width = 1280;
  int height = 1000;
  int minWidth = 900;
  int minHeight = 750;
  uint8_t backgroundRed = 18;
  uint8_t backgroundGreen = 18;
  uint8_t backgroundBlue = 18;
  uint8_t backgroundAlpha = 255;
  bool hideOnClose = true;  // closing hides the window; the program keeps running in the tray
};

// The operations the page may call: their names, and a call from a JSON array of arguments
// to a JSON result or an error. Both may be called from any thread at once.
struct BoundOperations {
  std::function<std::vector<std::string>()> names;
  std::function<base::Result<std::string>(std::string_view name, std::string_view argsJSON)> call;
};

// The registry's operations; registry must outlive every call the page makes.
inline BoundOperations OperationsOf(const core::Bindings& registry) {
  return {[&registry] { return registry.Names(); },
          [&registry](std::string_view name, std::string_view args) { return registry.CallJSON(name, args); }};
}

struct ShellOptions {
  WindowOptions window;
  // The page's files; empty: the program's embedded frontend. The bytes must outlive the shell.
  std::vector<EmbeddedFile> files;
  BoundOperations operations;

  // The single-instance lock: one claimed earlier, else the id to claim at Run (empty: none).
  std::unique_ptr<SingleInstanceLock> instanceLock;
  std::string singleInstanceId;
  std::string singleInstanceDir;      // empty: $XDG_RUNTIME_DIR, else the temporary folder
  SecondInstanceData instanceData;    // what this process hands over when another one runs

  // Called once on a task of its own when the shell has started.
  std::function<void(std::shared_ptr<core::ShellContext>)> onStartup;
  // Called on the UI thread when the shell's loop has ended, before Run returns.
  std::function<void()> onShutdown;
  // Called on the lock's listener task when the program is started again; empty: the
  // shell un-minimises and shows its window itself.
  std::function<void(const SecondInstanceData&)> onSecondInstance;

  // Addresses the page may read although they are not of its origin: the local server.
  // WebKit's patterns name no port, so this opens the loopback host, any port.
  std::vector<std::string> corsAllowlist = {"http://127.0.0.1/*", "http://localhost/*"};
  // Opens an external link in the system browser; empty: xdg-open.
  std::function<void(const std::string& url)> openExternal;
  // Where the web view keeps the page's local storage; empty: WebKit's folder for the program.
  std::string dataDirectory;
  bool ephemeralData = false;  // keep nothing on disk (tests)
  bool developerTools = false;

  // The automation mode that the page tests drive through WebKitWebDriver. The context
  // accepts an automation session, the driver gets the window's one view (already on the
  // page), the driver's close of the view quits the shell (its shut-down hook runs as for
  // any quit), and folder pickers show no dialog: they answer from a queue that the page
  // fills with the "automation.queueFolder" message (an empty path cancels; an empty queue
  // answers as a cancel) and record what they were asked ("automation.pickerLog"). Without
  // automation both messages are unknown kinds.
  struct Automation {
    bool enabled = false;
    std::string applicationName = "tolvo-desktop";  // WebKitWebDriver matches browserName on it
    std::string version;                           // "major.minor.micro"
  } automation;
};

class WindowShell;

// Read-only handles for the shell's own tests, which drive and look at the real widgets (size,
// visibility, background, the page's script) and the tray. They keep no state and change
// nothing. They stay accessors rather than options handed in because the widgets exist only
// while the window is open, on the UI thread, and a test asks for them at any point of that.
namespace window_shell_testing {
// The GtkWindow and WebKitWebView while the window is open, else nullptr. UI thread only.
void* Window(WindowShell& shell);
void* View(WindowShell& shell);
// The tray while one is shown, else nullptr. UI thread only.
Tray* CurrentTray(WindowShell& shell);
}  // namespace window_shell_testing

enum class ShellExit {
  kQuit,             // Quit ended the loop; the shut-down hook has run
  kAnotherInstance,  // another instance runs and was asked to show its window; nothing ran
};

class WindowShell {
 public:
  explicit WindowShell(ShellOptions opts);
  // Call only when Run has returned or never ran.
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Claims the single-instance lock, opens the window (or logs that there is no display),
  // starts the start-up hook and runs the UI loop until Quit; then runs the shut-down hook,
  // closes the window and the tray and releases the lock. Call once.
  base::Result<ShellExit> Run();

  // The handle for App: events, window functions, quit and folder pickers.
  std::shared_ptr<core::ShellContext> Context() const;

  // Shows the tray icon (a later call replaces it); without a display it logs and does
  // nothing. An empty icon takes the page's "assets/icon.png" when the files carry one.
  void ShowTray(TrayOptions opts);
  // Removes the tray icon; nothing when there is none. Done at once on the UI thread.
  void QuitTray();

  struct Core;

 private:
  friend void* window_shell_testing::Window(WindowShell&);
  friend void* window_shell_testing::View(WindowShell&);
  friend Tray* window_shell_testing::CurrentTray(WindowShell&);

  std::shared_ptr<Core> core_;
};

}  // namespace tolvo::app::shell
