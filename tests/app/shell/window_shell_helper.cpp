// A second process for the window shell's tests.
//   second <id> <dir> [args...]  claims the single-instance id as a later start would:
//                                prints "handed-over" (exit 0), "primary" (exit 3) or the
//                                error (exit 4)
//   headless                     runs a shell where no display can be opened, uses its
//                                context from the start-up hook and quits
//   tray                         (on a private session bus) plays the tray host: owns the
//                                StatusNotifierWatcher name, runs a shell that shows its tray,
//                                reads the registered item and its menu, clicks "Exit"
//   tray-alone                   runs a shell that shows its tray where no tray host runs;
//                                prints whether a tray was made, then quits
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/single_instance.h"
#include "app/shell/window_shell.h"

namespace {

// Keeps lines whole when the main thread, the tray host thread and shell callbacks print at the
// same time.
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::printf("%s\n", line.c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a reader would see nothing
  // until the process ends, or lose it on an abrupt end.
  std::fflush(stdout);
}

// argv[2] is the id, argv[3] the folder, and the rest is handed over unchanged: "second id dir
// --child x" has argc 5 and yields one argument per position from 4 on, here "x" preceded by
// "--child" at index 4 only if argc is 6.
int second(int argc, char** argv) {
  if (argc < 4) return 2;
  tolvo::app::shell::SecondInstanceData data;
  for (int i = 4; i < argc; ++i) data.args.push_back(argv[i]);
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd))) data.workingDirectory = cwd;
  // Claim has three outcomes: an error, a null pointer when a running holder took the start, or a
  // lock when this process is the first. The error must be tested before the pointer is looked at.
  auto claimed = tolvo::app::shell::SingleInstanceLock::Claim(argv[2], data, argv[3]);
  if (!claimed) {
    say("error: " + claimed.error().message());
    return 4;
  }
  // The lock lives in claimed, so returning from here releases it and leaves the id free for the
  // next claim.
  if (*claimed) {
    say("primary");
    return 3;
  }
  say("handed-over");
  return 0;
}

// The display variables are cleared before the shell is built, so the run is headless even when
// started from a desktop session.
int headless() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  tolvo::app::shell::ShellOptions opts;
  opts.onStartup = [](std::shared_ptr<tolvo::app::core::ShellContext> ctx) {
    say("startup");
    ctx->EmitEvent("refreshUI", std::nullopt);
    ctx->ShowWindow();
    // With no display there is nothing to pick from, so the error branch is the expected one; the
    // message is printed for the caller to compare.
    auto picked = ctx->PickFolder({.title = "Choose"});
    say(picked ? "picked " + *picked : "pick failed: " + picked.error().message());
    // Still running: the context's lifetime is not over until Quit.
    say(ctx->Lifetime().Done() ? "lifetime over" : "lifetime running");
    ctx->Quit();
  };
  opts.onShutdown = [] { say("shutdown"); };
  tolvo::app::shell::WindowShell shell(std::move(opts));
  shell.ShowTray({.title = "Tolvo"});
  auto exit = shell.Run();
  // The exit code is 0 either way, so a caller has to read "ended" or "failed" from the output.
  say(exit && *exit == tolvo::app::shell::ShellExit::kQuit ? "ended" : "failed");
  return 0;
}

constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A tray host of its own: a connection and main loop on a thread of its own.
class FakeWatcher {
 public:
  // Set once an item registered: its bus name and object path.
  std::promise<std::pair<std::string, std::string>> registered;

  // Blocks until the thread has asked for the bus name, so a shell started afterwards finds the
  // tray host already in place.
  bool Start() {
    std::promise<bool> owned;
    auto ownedFuture = owned.get_future();
    thread_ = std::thread([this, &owned] { run(owned); });
    return ownedFuture.get();
  }
  // Call this only after other users of bus() are done: the thread drops its connection reference
  // once the loop ends.
  void Stop() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  GDBusConnection* bus() { return bus_; }

 private:
  void run(std::promise<bool>& owned) {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers calls on a registered object to the context that was thread-default at
    // registration. Pushing this one first brings onCall and onGetProperty to this thread's loop.
    g_main_context_push_thread_default(ctx);
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the process-wide one from g_bus_get, so the host has its own
    // unique name on the bus although it shares a process with the shell.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) {
      owned.set_value(false);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, onGetProperty, nullptr, {}};
    // Registered before the name is requested, so nobody can find the name on the bus while the
    // object behind it is still absent.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    // Reply 1 means this connection became the primary owner; other replies count as failure. The
    // loop is created first, so Stop() finds it set once Start() has returned.
    owned.set_value(result == 1);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* path = nullptr;
      // "&s" borrows the string from params, so it is valid only during this call; set_value
      // copies it into the pair.
      g_variant_get(params, "(&s)", &path);
      // A promise accepts one value and throws on a second, so later registrations are answered
      // but not recorded. The sender is the caller's bus name, which is where its properties are
      // read from.
      if (!self->done_) self->registered.set_value({sender, path});
      self->done_ = true;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The remaining property, the list of items, stays empty even after a registration.
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool done_ = false;
};

// Reads one property of the tray item as text. A failed call, or a value that is neither a string
// nor an object path, gives "?", so the printed output shows the gap. Object paths are accepted
// because "Menu" may be one.
std::string itemProperty(GDBusConnection* bus, const std::string& name, const std::string& path, const char* prop) {
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "?";
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(inner, nullptr)
                        : "?";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The menu's top-level entries: (id, label).
std::vector<std::pair<int, std::string>> menuEntries(GDBusConnection* bus, const std::string& name,
                                                     const std::string& path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* props[] = {"label", nullptr};
  // Asks for the layout from root entry 0, with -1 for unlimited depth and only the "label"
  // property. A failed call leaves the list empty.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  // The reply holds a revision and then the layout node; the node is (id, properties, children),
  // hence child 1 here and child 2 below.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children arrive as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* childProps = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    childProps = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // An entry with no label is kept with an empty one. The "&s" pointer belongs to childProps, so
    // the text is copied into the list before that is released.
    if (!g_variant_lookup(childProps, "label", "&s", &label)) label = "";
    out.emplace_back(id, label);
    g_variant_unref(childProps);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Plays both sides in one process: the shell runs on this thread while a second thread acts as the
// tray host, ending with a click that makes Run return.
int tray() {
  FakeWatcher watcher;
  if (!watcher.Start()) {
    say("no watcher");
    return 5;
  }
  auto registered = watcher.registered.get_future();
  tolvo::app::shell::ShellOptions opts;
  opts.ephemeralData = true;
  opts.files = {{"index.html", "<p>tray</p>"}};
  tolvo::app::shell::WindowShell shell(std::move(opts));
  auto ctx = shell.Context();
  // The icon bytes need not decode, because the host only checks that a file with the icon was
  // written.
  shell.ShowTray({.iconPNG = "not really a PNG",
                  .title = "Tolvo",
                  .tooltip = "Tolvo Desktop - Photo backup receiver",
                  .items = {{"Open Tolvo", "Show Tolvo window", [] { say("clicked Open Tolvo"); }},
                            {"Sync Now", "Start directory re-sync", [] { say("clicked Sync Now"); }},
                            {"Exit", "Quit Tolvo", [ctx] {
                               say("clicked Exit");
                               ctx->Quit();
                             }}}});
  std::string iconFile;
  // Needs its own thread because Run occupies this one and the shell must be running to answer the
  // calls. It starts by waiting for the registration, which the promise keeps even if it came
  // earlier.
  std::thread host([&] {
    auto [name, path] = registered.get();
    say("registered");
    say("title " + itemProperty(watcher.bus(), name, path, "Title"));
    say("icon " + itemProperty(watcher.bus(), name, path, "IconName"));
    iconFile = itemProperty(watcher.bus(), name, path, "IconThemePath") + "/tolvo-tray.png";
    FILE* f = std::fopen(iconFile.c_str(), "r");
    say(f ? "icon file present" : "icon file missing");
    if (f) std::fclose(f);
    std::string menu = itemProperty(watcher.bus(), name, path, "Menu");
    int exitId = -1;
    for (const auto& [id, label] : menuEntries(watcher.bus(), name, menu)) {
      say("item " + label);
      if (label == "Exit") exitId = id;
    }
    // Sends the click a real host would send, with the id found by label. The item's callback then
    // quits the shell.
    g_dbus_connection_call_sync(watcher.bus(), name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", exitId, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  });
  auto exit = shell.Run();
  // Joined before iconFile is read here and before Stop() gives up the connection the host thread
  // uses.
  host.join();
  watcher.Stop();
  // The shell object still exists at this point, so "icon file removed" means the cleanup came
  // with the end of Run and did not wait for the destructor.
  FILE* f = std::fopen(iconFile.c_str(), "r");
  say(f ? "icon file left behind" : "icon file removed");
  if (f) std::fclose(f);
  say(exit ? "ended" : "failed");
  return 0;
}

// The Exit callback is empty because nothing clicks it here; the posted task ends the run instead.
int trayAlone() {
  tolvo::app::shell::ShellOptions opts;
  opts.ephemeralData = true;
  opts.files = {{"index.html", "<p>tray</p>"}};
  tolvo::app::shell::WindowShell shell(std::move(opts));
  auto ctx = shell.Context();
  shell.ShowTray({.title = "Tolvo", .items = {{"Exit", "Quit Tolvo", [] {}}}});
  // Posted after ShowTray's own turn on the UI thread, so the tray is settled by then.
  ctx->RunOnUIThread([&shell, ctx] {
    // Looks at the tray from the UI thread, before Quit, while the shell is still running.
    say(tolvo::app::shell::window_shell_testing::CurrentTray(shell) ? "tray made" : "no tray");
    ctx->Quit();
  });
  auto exit = shell.Run();
  say(exit ? "ended" : "failed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "second") == 0) return second(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "headless") == 0) return headless();
  if (argc >= 2 && std::strcmp(argv[1], "tray") == 0) return tray();
  if (argc >= 2 && std::strcmp(argv[1], "tray-alone") == 0) return trayAlone();
  // Covers a missing or unknown mode, with the same code second() gives for too few arguments.
  return 2;
}
