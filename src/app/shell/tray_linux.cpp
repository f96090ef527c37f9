/*
 * Shows the tray icon and its menu, and starts a task for each click on an item that has a
 * callback. Creation goes from the outside in: is a session bus configured, does a tray host own
 * its name there, then the icon file, the indicator and the menu. The implementation object owns
 * all of these for the tray's life. The menu's signals point straight into its item list, so that
 * list must not change or move while the menu exists.
 */
#include "app/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "crashlog/crashlog.h"
#include "platform/platform.h"

namespace tolvo::app::shell {

struct Tray::Impl {
  TrayOptions opts;
  bool hostFound = false;
  std::string iconDir;  // private folder holding the icon file while the tray lives
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  // The icon goes passive before its reference is dropped, so the host stops showing it. The menu
  // goes while opts still holds the items its signals point to, and the folder last, once the
  // indicator has let go of it.
  ~Impl() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) gtk_widget_destroy(menu);
    if (!iconDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(iconDir, ec);
    }
  }
};

namespace {

constexpr const char* kIndicatorId = "tolvo-desktop";
constexpr const char* kIconName = "tolvo-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GLib would try to start a bus of its own (X11 autolaunch) when none is configured; a
// program without a desktop session should simply go on without a tray.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  // GLib falls back to this socket when the variable above is unset: with a runtime folder of
  // /run/user/1000 it is /run/user/1000/bus.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && base::FileExists(std::string(runtime) + "/bus");
}

bool nameHasOwner(GDBusConnection* bus, const char* name) {
  // Blocks the UI thread for 2000 ms at most. An error, a timeout or a reply that is not a single
  // boolean counts as "no owner".
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool findTrayHost() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    base::Logf("tray: session bus: {}", err ? err->message : "unavailable");
    g_clear_error(&err);
    return false;
  }
  bool found = nameHasOwner(bus, kWatcherName);
  g_object_unref(bus);
  return found;
}

// Writes the icon into a private folder that AppIndicator reads as an icon theme path.
std::string writeIcon(const std::string& png) {
  std::string tmpl = platform::TempDir() + "/tolvo-tray-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so from here on tmpl is the real folder name. An
  // empty result makes Create leave the icon unset.
  if (!::mkdtemp(tmpl.data())) return "";
  if (!base::WriteFileAtomic(tmpl + "/" + kIconName + ".png", png, 0644)) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return "";
  }
  return tmpl;
}

void onItemActivate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const TrayItem*>(data);
  if (!item->onClick) return;
  try {
    crashlog::StartTask("tray.click", item->onClick);
  } catch (const std::system_error& e) {
    base::Logf("tray: start click task: {}", e.what());
  }
}

GtkWidget* buildMenu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the reference ours until the indicator
  // is given the menu.
  g_object_ref_sink(menu);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(entry, item.tooltip.c_str());
    // The handler gets the address of the vector's own element, so items must be the list kept in
    // Impl, not a temporary or one that grows later.
    g_signal_connect(entry, "activate", G_CALLBACK(onItemActivate), const_cast<TrayItem*>(&item));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

std::unique_ptr<Tray> Tray::Create(TrayOptions opts) {
  if (!sessionBusConfigured()) {
    base::LogPrint("tray: no session bus; running without a tray icon");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // The options move in before buildMenu runs, as the menu keeps pointers to these items. Impl
  // stays at one heap address, so handing it to the Tray later leaves them valid.
  impl->opts = std::move(opts);
  impl->hostFound = findTrayHost();
  if (!impl->hostFound) base::LogPrint("tray: no tray host is running; the icon shows when one starts");
  if (!impl->opts.iconPNG.empty()) impl->iconDir = writeIcon(impl->opts.iconPNG);

  impl->indicator = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->iconDir.empty()) {
    app_indicator_set_icon_theme_path(impl->indicator, impl->iconDir.c_str());
    // The icon is named without its extension: "tolvo-tray" is found as tolvo-tray.png in the
    // theme path set just before.
    app_indicator_set_icon_full(impl->indicator, kIconName, impl->opts.tooltip.c_str());
  }
  app_indicator_set_title(impl->indicator, impl->opts.title.c_str());
  impl->menu = buildMenu(impl->opts.items);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // A new indicator starts passive, so activating it last shows it with icon, title and menu
  // complete.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_unique<Tray>(std::move(impl));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

bool Tray::HostFound() const { return impl_->hostFound; }

}  // namespace tolvo::app::shell
