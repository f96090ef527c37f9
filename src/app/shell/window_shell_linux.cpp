/*
 * Runs the GTK main loop around one window with a web view, and lets other threads act on it by
 * posting closures to that loop. Run claims the instance lock, opens the window if there is a
 * display, publishes the loop and, when it ends, runs the shut-down hook and takes the rest down.
 * The widgets live in ui, which exists only from OpenWindow to CloseWindow, so posted work tests
 * it when it runs. The quit request, the loop pointer, the ended flag and a tray asked for too
 * early pass between threads under mu.
 */
#include "app/shell/window_shell.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/shell/shell_internal.h"
#include "base/log.h"
#include "crashlog/crashlog.h"
#include "platform/platform.h"

namespace tolvo::app::shell {
namespace {

using Core = WindowShell::Core;

constexpr std::string_view kIconPath = "assets/icon.png";

// App's handle on the shell. It holds the core weakly: once the shell is gone every call is
// a quiet no-op, as App may keep the handle for the life of the process.
class ShellContextImpl : public core::ShellContext {
 public:
  ShellContextImpl(std::weak_ptr<Core> core, base::Context lifetime)
      : core_(std::move(core)), lifetime_(std::move(lifetime)) {}

  base::Context Lifetime() const override { return lifetime_; }
  // Queues the function even when the caller is already on the UI thread, unlike Core::OnUI, so it
  // runs in a later turn of the loop.
  void RunOnUIThread(std::function<void()> fn) override { PostToUI(std::move(fn)); }
  void EmitEvent(const std::string& name, const std::optional<std::string>& payloadJSON) override {
    if (auto c = core_.lock()) c->Emit({name, payloadJSON});
  }
  void ShowWindow() override {
    if (auto c = core_.lock()) c->ShowWindow();
  }
  void UnminimiseWindow() override {
    if (auto c = core_.lock()) c->UnminimiseWindow();
  }
  void Quit() override {
    if (auto c = core_.lock()) c->RequestQuit();
  }
  base::Result<std::string> PickFolder(const core::FolderDialogOptions& opts) override {
    // The strong reference keeps the core alive for as long as the pick blocks.
    auto c = core_.lock();
    if (!c) return base::Fail("window shell: closed");
    return c->PickFolder(opts);
  }

 private:
  std::weak_ptr<Core> core_;
  base::Context lifetime_;
};

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes the closure run once. GLib then calls freePosted, which also frees a
  // closure whose source is destroyed without having run.
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); }

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (core->opts.window.hideOnClose) {
    gtk_widget_hide(widget);
  } else {
    core->RequestQuit();
  }
  // TRUE stops GTK's default handling, which would destroy the window while ui still points to it.
  // Only CloseWindow destroys it.
  return TRUE;
}

void applyBackground(GtkWidget* window, const WindowOptions& w) {
  // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so 255 becomes 1.000. fmt ignores the
  // locale here, which keeps the decimal point a point.
  std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", w.backgroundRed,
                                w.backgroundGreen, w.backgroundBlue, w.backgroundAlpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GdkRGBA backgroundRGBA(const WindowOptions& w) {
  // GDK wants every channel from 0 to 1: 18 becomes about 0.071.
  return {w.backgroundRed / 255.0, w.backgroundGreen / 255.0, w.backgroundBlue / 255.0, w.backgroundAlpha / 255.0};
}

WebKitWebContext* newWebContext(const ShellOptions& o) {
  // Ephemeral data wins over a data directory when both are set.
  if (o.ephemeralData) return webkit_web_context_new_ephemeral();
  if (o.dataDirectory.empty()) return webkit_web_context_new();
  std::string cache = o.dataDirectory + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o.dataDirectory.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The context holds its own reference to the manager, so ours can go.
  g_object_unref(data);
  return ctx;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  base::Logf("window shell: the page's web process ended (reason {}); reloading", static_cast<int>(reason));
  // The view outlives its web process; without a reload the user would be left with a dead page.
  webkit_web_view_reload(view);
}

WebKitWebView* newView(const ShellOptions& o, WebKitWebContext* ctx, WebKitUserContentManager* content) {
  // These three properties can only be given at construction. The view comes back with a floating
  // reference, which the window's container takes over in OpenWindow.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                            "is-controlled-by-automation", o.automation.enabled ? TRUE : FALSE,
                                            nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, o.developerTools);
  // No window ever opens (the navigation policy sends web links to the browser), but
  // window.open after an awaited call must reach that policy rather than a popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GdkRGBA bg = backgroundRGBA(o.window);
  webkit_web_view_set_background_color(view, &bg);
  std::vector<const char*> allow;
  for (const auto& a : o.corsAllowlist) allow.push_back(a.c_str());
  // The list must end in a null pointer. The other entries borrow the option strings, which stay
  // put during the call.
  allow.push_back(nullptr);
  webkit_web_view_set_cors_allowlist(view, allow.data());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  return view;
}

GtkWidget* newWindow(const WindowOptions& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.minWidth;
  hints.min_height = w.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  applyBackground(window, w);
  return window;
}

GtkWidget* newFolderDialog(GtkWindow* parent, const core::FolderDialogOptions& o) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(o.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Local folders only, so that a choice can be given back as a plain file path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_show_hidden(chooser, o.showHiddenFiles);
  gtk_file_chooser_set_create_folders(chooser, o.canCreateDirectories);
  if (!o.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, o.defaultDirectory.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// An empty string stands for no choice: cancelled, closed, or accepted without a usable path.
std::string chosenFolder(GtkWidget* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return "";
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

void onPickerResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!core->ui) return;
  auto& pickers = core->ui->pickers;
  auto it = std::find_if(pickers.begin(), pickers.end(),
                         [dialog](const auto& w) { return w->dialog == GTK_WIDGET(dialog); });
  if (it == pickers.end()) return;
  // This copy keeps the wait record alive after it leaves the list. The folder is read before the
  // dialog is destroyed, since the answer comes from the widget.
  std::shared_ptr<PickerWait> wait = *it;
  pickers.erase(it);
  wait->Answer(chosenFolder(GTK_WIDGET(dialog), response));
  wait->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The result points into the file's own bytes; it is empty when the page has no such file.
std::string_view pageIcon(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) {
    if (f.path == kIconPath) return f.data;
  }
  return {};
}

// The options with the page's files settled: the program's frontend unless a set is given.
ShellOptions withPageFiles(ShellOptions o) {
  if (o.files.empty()) {
    auto frontend = FrontendFiles();
    o.files.assign(frontend.begin(), frontend.end());
  }
  return o;
}

}  // namespace

// Can be called from any thread. Default priority puts the closure ahead of idle work such as
// redraws, and closures posted one after another run in that order. The source owns the closure
// from release() on.
void PostToUI(std::function<void()> fn) {
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPosted, box.release(), freePosted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void PickerWait::Answer(base::Result<std::string> r) {
  std::lock_guard lock(mu);
  // The first answer stands; a later one changes nothing.
  if (!answer) answer = std::move(r);
  cv.notify_all();
}

// pages is built from opts, so opts must stay declared ahead of it in Core: members are
// initialised in that order, not in the order written here.
WindowShell::Core::Core(ShellOptions o) : opts(withPageFiles(std::move(o))), pages(opts.files, opts.operations.names) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  lifetime = ctx;
  endLifetime = cancel;
}

bool WindowShell::Core::Ended() {
  std::lock_guard lock(mu);
  return ended;
}

// On the UI thread the work is done before this returns; from another thread it is only queued.
void WindowShell::Core::OnUI(std::function<void()> fn) {
  if (OnUIThread()) {
    fn();
  } else {
    PostToUI(std::move(fn));
  }
}

bool WindowShell::Core::ClaimInstance() {
  if (!opts.instanceLock && !opts.singleInstanceId.empty()) {
    // Three outcomes: an error means going on without a lock, a null lock means another instance
    // has been told, and a real lock is kept. A lock handed in with the options skips the claim.
    auto claimed = SingleInstanceLock::Claim(opts.singleInstanceId, opts.instanceData, opts.singleInstanceDir);
    if (!claimed) {
      base::Logf("window shell: {}; running without the single-instance lock", claimed.error());
    } else if (!*claimed) {
      base::LogPrint("window shell: another instance is running; asked it to show its window");
      return false;
    } else {
      opts.instanceLock = std::move(*claimed);
    }
  }
  if (opts.instanceLock) {
    // The core owns the lock and the lock keeps this handler, so a strong reference here would be
    // a cycle that keeps both alive.
    opts.instanceLock->SetHandler([weak = weak_from_this()](const SecondInstanceData& data) {
      auto core = weak.lock();
      if (!core) return;
      if (core->opts.onSecondInstance) {
        core->opts.onSecondInstance(data);
      } else {
        core->UnminimiseWindow();
        core->ShowWindow();
      }
    });
  }
  return true;
}

// The page is loaded last, once the scheme, the bridge and the navigation policy are in place; a
// load begun earlier could run without them.
void WindowShell::Core::OpenWindow() {
  ui = std::make_unique<UiState>();
  ui->webContext = newWebContext(opts);
  InstallScheme();
  ui->content = webkit_user_content_manager_new();
  ui->view = newView(opts, ui->webContext, ui->content);
  InstallBridge();
  if (opts.automation.enabled) InstallAutomation();
  InstallNavigationPolicy();
  ui->window = newWindow(opts.window);
  // The raw pointer is good for the window's whole life, as Run destroys the window in CloseWindow
  // while it still uses the core.
  g_signal_connect(ui->window, "delete-event", G_CALLBACK(onDelete), this);
  gtk_container_add(GTK_CONTAINER(ui->window), GTK_WIDGET(ui->view));
  gtk_widget_show_all(ui->window);
  webkit_web_view_load_uri(ui->view, std::string(kPageStartURL).c_str());
}

void WindowShell::Core::CloseWindow() {
  if (!ui) return;
  ui->tray.reset();
  for (auto& wait : ui->pickers) {
    // Threads blocked in PickFolder get an empty path, as if the user had cancelled, instead of
    // waiting for a dialog that is going away.
    wait->Answer(std::string());
    if (wait->dialog) gtk_widget_destroy(wait->dialog);
    wait->dialog = nullptr;
  }
  ui->pickers.clear();
  if (ui->window) gtk_widget_destroy(ui->window);
  if (ui->content) g_object_unref(ui->content);
  if (ui->webContext) g_object_unref(ui->webContext);
  // ui is cleared before the loop below runs, so closures still queued find no window and do
  // nothing.
  ui.reset();
  // Let GTK and WebKit finish what the destruction queued (bounded: timers may keep coming).
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

void WindowShell::Core::RequestQuit() {
  {
    std::lock_guard lock(mu);
    // The flag covers a quit asked for before the loop exists: LoopStarting reads it and Run then
    // skips the loop.
    quitRequested = true;
  }
  // Quitting from inside the loop matters: g_main_loop_quit on a loop not yet running is lost, as
  // g_main_loop_run sets it running again. The pointer is null once the loop has ended, so a late
  // request does no harm.
  PostToUI([weak = weak_from_this()] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu);
    if (core->loop) g_main_loop_quit(core->loop);
  });
}

void WindowShell::Core::ShowWindow() {
  // The closure holds the core until it has run, and looks at ui only then, because the window may
  // open or close while it is queued.
  OnUI([self = shared_from_this()] {
    if (!self->ui) return;
    gtk_widget_show(self->ui->window);
    gtk_window_present(GTK_WINDOW(self->ui->window));
  });
}

void WindowShell::Core::HideWindow() {
  OnUI([self = shared_from_this()] {
    if (self->ui) gtk_widget_hide(self->ui->window);
  });
}

void WindowShell::Core::MinimiseWindow() {
  OnUI([self = shared_from_this()] {
    if (self->ui) gtk_window_iconify(GTK_WINDOW(self->ui->window));
  });
}

void WindowShell::Core::UnminimiseWindow() {
  OnUI([self = shared_from_this()] {
    if (self->ui) gtk_window_deiconify(GTK_WINDOW(self->ui->window));
  });
}

void WindowShell::Core::ShowTrayNow(TrayOptions trayOpts) {
  {
    std::lock_guard lock(mu);
    // Until Run has tried to open the window, the tray is only remembered. Two calls before that
    // leave the second one's options, which LoopStarting then shows.
    if (!windowTried) {
      pendingTray = std::move(trayOpts);
      return;
    }
  }
  if (!ui) {
    base::LogPrint("tray: no display; running without a tray icon");
    return;
  }
  // The old tray goes first; by assignment alone the new one would be created while the old still
  // held the same indicator id.
  ui->tray.reset();
  ui->tray = Tray::Create(std::move(trayOpts));
}

void WindowShell::Core::OpenExternal(const std::string& url) {
  if (opts.openExternal) {
    opts.openExternal(url);
    return;
  }
  if (auto ok = platform::OpenFolder(url); !ok) base::Logf("window shell: open {}: {}", url, ok.error());
}

base::Result<std::string> WindowShell::Core::PickFolder(const core::FolderDialogOptions& o) {
  if (opts.automation.enabled) return AutomationPick(o);
  // The UI thread cannot wait for a posted picker, since it is the thread that would open it.
  // gtk_dialog_run keeps handling events in a nested loop instead.
  if (OnUIThread()) {
    if (!ui) return base::Fail("window shell: no window for a folder dialog");
    GtkWidget* dialog = newFolderDialog(GTK_WINDOW(ui->window), o);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::string chosen = chosenFolder(dialog, response);
    gtk_widget_destroy(dialog);
    return chosen;
  }
  auto wait = std::make_shared<PickerWait>();
  PostToUI([self = shared_from_this(), wait, o] { self->OpenPicker(wait, o); });
  std::unique_lock lock(wait->mu);
  while (!wait->answer) {
    // Wakes at once on an answer, else every 250 ms to see whether the shell has ended. Ended
    // takes the core's mu while this wait's mutex is held, so Answer must not be called with the
    // core's mu held.
    if (wait->cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return wait->answer.has_value(); })) break;
    // A picker posted as the loop ended may never be opened.
    if (Ended()) return base::Fail("window shell: closed");
  }
  return *wait->answer;
}

std::string WindowShell::Core::AutomationPick(const core::FolderDialogOptions& o) {
  std::lock_guard lock(mu);
  // Each request is logged, even when the queue is empty. With "/a" and "/b" queued, three picks
  // give "/a", "/b" and then an empty path.
  automationPickerLog.push_back(o);
  if (automationFolders.empty()) return "";
  std::string path = std::move(automationFolders.front());
  automationFolders.pop_front();
  return path;
}

void WindowShell::Core::OpenPicker(const std::shared_ptr<PickerWait>& wait, const core::FolderDialogOptions& o) {
  if (!ui) {
    wait->Answer(base::Fail("window shell: no window for a folder dialog"));
    return;
  }
  wait->dialog = newFolderDialog(GTK_WINDOW(ui->window), o);
  // Listed before the dialog is shown, because onPickerResponse finds the waiting thread through
  // this list. The dialog is shown rather than run, so this returns at once and several can be
  // open.
  ui->pickers.push_back(wait);
  g_signal_connect(wait->dialog, "response", G_CALLBACK(onPickerResponse), this);
  gtk_widget_show(wait->dialog);
}

WindowShell::WindowShell(ShellOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {
  // Made here because the handle needs a weak pointer to a core that already exists. The core owns
  // the handle, so a strong pointer back would keep both alive.
  core_->context = std::make_shared<ShellContextImpl>(core_, core_->lifetime);
}

WindowShell::~WindowShell() = default;

bool WindowShell::Core::LoopStarting(GMainLoop* mainLoop) {
  std::optional<TrayOptions> tray;
  bool quit = false;
  {
    std::lock_guard lock(mu);
    windowTried = true;
    loop = mainLoop;
    quit = quitRequested;
    tray.swap(pendingTray);
  }
  // Outside the lock, as ShowTrayNow takes mu itself.
  if (tray) ShowTrayNow(std::move(*tray));
  return quit;
}

void WindowShell::Core::StartStartupHook() {
  if (!opts.onStartup) return;
  try {
    // The task gets copies of the hook and the context, so it does not depend on the core staying
    // alive. If it cannot start, the shell still runs.
    crashlog::StartTask("shell.startup", [hook = opts.onStartup, ctx = context] { hook(ctx); });
  } catch (const std::system_error& e) {
    base::Logf("window shell: start the start-up hook: {}", e.what());
  }
}

void WindowShell::Core::LoopEnded() {
  {
    std::lock_guard lock(mu);
    // Cleared before Run drops the loop, so a quit posted late cannot touch a freed one.
    loop = nullptr;
    ended = true;
  }
  // Ended outside the lock, so that whatever reacts to it may call back into the core.
  endLifetime();
}

base::Result<ShellExit> WindowShell::Run() {
  Core& c = *core_;
  // Set before anything else, as OnUI and PickFolder choose their path by this thread.
  c.uiThread = std::this_thread::get_id();
  if (!c.ClaimInstance()) return ShellExit::kAnotherInstance;
  if (gtk_init_check(nullptr, nullptr)) {
    c.OpenWindow();
  } else {
    base::LogPrint("window shell: no display could be opened; running without a window until the program is stopped");
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Done without a display too: a tray asked for earlier gets its log line, and Quit can still end
  // the loop.
  bool quitBeforeStart = c.LoopStarting(loop);
  c.StartStartupHook();
  if (!quitBeforeStart) g_main_loop_run(loop);
  c.LoopEnded();
  g_main_loop_unref(loop);
  // The hook runs while the window and tray still exist. The lock goes last, so a program started
  // during shut-down still meets this instance.
  if (c.opts.onShutdown) c.opts.onShutdown();
  c.CloseWindow();
  c.opts.instanceLock.reset();
  return ShellExit::kQuit;
}

std::shared_ptr<core::ShellContext> WindowShell::Context() const { return core_->context; }

void WindowShell::ShowTray(TrayOptions opts) {
  // The icon is copied on the caller's thread; the file list is not changed after construction, so
  // this needs no lock.
  if (opts.iconPNG.empty()) opts.iconPNG = std::string(pageIcon(core_->opts.files));
  core_->OnUI([core = core_, opts = std::move(opts)]() mutable { core->ShowTrayNow(std::move(opts)); });
}

void WindowShell::QuitTray() {
  core_->OnUI([core = core_] {
    if (core->ui) core->ui->tray.reset();
  });
}

namespace window_shell_testing {

void* Window(WindowShell& shell) {
  auto& ui = shell.core_->ui;
  return ui ? ui->window : nullptr;
}

void* View(WindowShell& shell) {
  auto& ui = shell.core_->ui;
  return ui ? ui->view : nullptr;
}

// The pointer is good only until the tray is replaced or removed, or the window closes.
Tray* CurrentTray(WindowShell& shell) {
  auto& ui = shell.core_->ui;
  return ui ? ui->tray.get() : nullptr;
}

}  // namespace window_shell_testing

}  // namespace tolvo::app::shell
