// The page's files under the shell's own URI scheme, and where the page may navigate: only
// within its origin; web links go to the system browser instead.
#include <string>

#include "app/shell/shell_internal.h"
#include "base/log.h"
#include "base/strings.h"

namespace tolvo::app::shell {
namespace {

using Core = WindowShell::Core;

// Answers a request in full before returning. data is the Core that InstallScheme registered,
// which must outlive the requests.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing URI is treated as "", which lies outside the origin and so gets the 404 answer.
  auto path = PagePath(uri ? uri : "");
  PageResponse answer = path ? core->pages.Serve(*path) : PageResponse{404, "text/plain", "404 page not found"};
  // g_bytes_new copies the body, because WebKit may read the stream after answer has gone out of
  // scope.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.contentType.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; the request, response and stream hold what they still need
  // until the body has been read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Besides the page's origin this admits the two built-in addresses that blank and srcdoc frames
// load. Both must match exactly.
bool staysInPage(std::string_view url) {
  return PagePath(url).has_value() || url == "about:blank" || url == "about:srcdoc";
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves response decisions to WebKit's default handling. They are also not navigation
  // decisions, so the cast below would not fit them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* core = static_cast<Core*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = raw ? raw : "";
  // The type test keeps new-window requests out of this branch: even an address within the page is
  // ignored when it asks for another window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && staysInPage(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // From here the view does not navigate. A web link is handed on, another foreign address is
  // logged, and an in-page address meant for a new window is dropped without a log line.
  webkit_policy_decision_ignore(decision);
  if (IsWebLink(url)) {
    core->OpenExternal(url);
  } else if (!staysInPage(url)) {
    base::Logf("window shell: the page may not open {}", url);
  }
  return TRUE;
}

// window.open asks for a new view; the page gets none, and a web link goes to the browser.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = raw ? raw : "";
  if (IsWebLink(url)) {
    static_cast<Core*>(data)->OpenExternal(url);
  } else {
    base::Logf("window shell: the page may not open {}", url);
  }
  return nullptr;
}

}  // namespace

void WindowShell::Core::InstallScheme() {
  std::string scheme(kPageScheme);
  // The context keeps this as a bare pointer with no destroy callback, so the Core has to outlive
  // the scheme's use.
  webkit_web_context_register_uri_scheme(ui->webContext, scheme.c_str(), onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ui->webContext);
  // Marked secure, the scheme is treated like HTTPS, so its pages count as a secure context;
  // marked CORS-enabled, it can be the target of CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void WindowShell::Core::InstallNavigationPolicy() {
  // Both handlers get this as a bare pointer, so the Core must live as long as the view can emit
  // these signals.
  g_signal_connect(ui->view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(ui->view, "create", G_CALLBACK(onCreate), this);
}

}  // namespace tolvo::app::shell
