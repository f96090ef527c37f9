// The window shell's automation mode: the web context accepts a WebKitWebDriver session, the
// session is handed the window's one view, and the driver's close of that view quits the
// shell as the tray's Exit does.
#include <cstdlib>
#include <string>

#include "app/shell/shell_internal.h"
#include "base/log.h"

namespace tolvo::app::shell {
namespace {

using Core = WindowShell::Core;

// "1.8.22" as its three numbers; a missing or unreadable part reads as 0.
void versionParts(const std::string& version, guint64 parts[3]) {
  const char* p = version.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    parts[i] = std::strtoull(p, &end, 10);
    if (end == p) parts[i] = 0;
    p = end;
    if (*p == '.') ++p;
  }
}

WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // The driver asks for a view to control: the page lives in the window's one view, and a
  // second window would show an empty page.
  return core->ui ? core->ui->view : nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->opts.automation.applicationName.c_str());
  guint64 v[3];
  versionParts(core->opts.automation.version, v);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), core);
  base::LogPrint("window shell: automation session started");
}

void onViewClose(WebKitWebView*, gpointer data) {
  // The driver's quit closes the view: the program ends through its ordinary shutdown.
  static_cast<Core*>(data)->RequestQuit();
}

}  // namespace

void WindowShell::Core::InstallAutomation() {
  webkit_web_context_set_automation_allowed(ui->webContext, TRUE);
  g_signal_connect(ui->webContext, "automation-started", G_CALLBACK(onAutomationStarted), this);
  g_signal_connect(ui->view, "close", G_CALLBACK(onViewClose), this);
}

}  // namespace tolvo::app::shell
