// The bridge between page and program: the page's messages to the "tolvo" script message
// handler (bound calls, clipboard, window requests, the page-ready notice) and the events
// the program sends to the page.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/shell/shell_internal.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"

namespace tolvo::app::shell {

// One pending answer to the page. Made, answered and dropped on the UI thread only.
class ScriptReply {
 public:
  // Takes references of its own on the reply and its context, because a bound call or a clipboard
  // read answers long after the signal handler that received them has returned. The destructor
  // gives both back.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ScriptReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
  }
  // A copy would release the same two references a second time; sharing goes through the Reply
  // pointer instead.
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

  // The page's promise resolves with {"result": <json>}.
  void Result(std::string_view json) { send(fmt::format("{{\"result\":{}}}", json)); }
  // The page's promise is rejected with the text.
  void Error(std::string_view text) { send(fmt::format("{{\"error\":{}}}", JSLiteral(text))); }

 private:
  // Both outcomes leave through return_value as one string of JSON text, so the "result" or
  // "error" key is what tells the page which it got.
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(ctx_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

namespace {

using Core = WindowShell::Core;

constexpr const char* kHandlerName = "tolvo";
// Events for a page that never becomes ready are not kept without end.
constexpr size_t kMaxHeldEvents = 1000;

using Reply = std::shared_ptr<ScriptReply>;

// A missing key and a value of another type both read as "", so a message without a kind ends in
// the unknown-kind error.
std::string stringMember(const base::OrderedJson& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Answers the call id with its result, on the UI thread; nothing when the page is gone.
void answerCall(const std::weak_ptr<Core>& weak, uint64_t id, base::Result<std::string> result) {
  PostToUI([weak, id, result = std::move(result)] {
    auto core = weak.lock();
    if (!core || !core->ui) return;
    auto it = core->ui->calls.find(id);
    if (it == core->ui->calls.end()) return;
    Reply reply = it->second;
    // The entry goes before the answer is sent, so an id is answered at most once; the local copy
    // keeps the reply alive past the erase.
    core->ui->calls.erase(it);
    if (result) {
      reply->Result(*result);
    } else {
      reply->Error(result.error().message());
    }
  });
}

// Runs a bound call on a task of its own (some take minutes) and answers on the UI thread.
// The reply stays with the UI thread; the task carries only its id.
void startCall(Core& core, std::string name, std::string args, const Reply& reply) {
  uint64_t id = core.ui->nextCallId++;
  // Filed before the task starts, since the task brings back only the id and answerCall gives up
  // silently on an id it cannot find.
  core.ui->calls[id] = reply;
  std::weak_ptr<Core> weak = core.weak_from_this();
  // Copied here so that the task never reads Core from its own thread; it holds Core weakly and
  // does not prolong its life.
  BoundOperations ops = core.opts.operations;
  auto task = [weak, id, ops, name, args] {
    if (!ops.call) {
      answerCall(weak, id, base::Fail("window shell: no bound operations"));
      return;
    }
    try {
      answerCall(weak, id, ops.call(name, args));
    } catch (const std::exception& e) {
      answerCall(weak, id, base::Fail(e.what()));
      // The page gets its answer first, because the rethrow leaves the task's function; the
      // exception then goes on to the code that runs the task.
      throw;
    } catch (...) {
      answerCall(weak, id, base::Fail(fmt::format("window shell: call {} failed", name)));
      throw;
    }
  };
  try {
    crashlog::StartTask("shell.boundCall", std::move(task));
  } catch (const std::system_error& e) {
    // No thread was started, so nobody else will answer: the entry is taken back and the page told
    // here. The task captured a copy of name, which is why it is still usable.
    core.ui->calls.erase(id);
    reply->Error(fmt::format("window shell: start call {}: {}", name, e.what()));
  }
}

void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  // Takes back the pointer that handleMessage released, so the box is freed on return. GTK passes
  // a null text when the clipboard holds none, and the page then gets "".
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  (*reply)->Result(JSLiteral(text ? text : ""));
}

void windowAction(Core& core, const std::string& action, const Reply& reply) {
  if (action == "show") {
    core.ShowWindow();
  } else if (action == "hide") {
    core.HideWindow();
  } else if (action == "minimise") {
    core.MinimiseWindow();
  } else if (action == "unminimise") {
    core.UnminimiseWindow();
  } else {
    reply->Error(fmt::format("window shell: unknown window action {}", base::Quote(action)));
    // Returns early so that the reply is not answered a second time with "null".
    return;
  }
  reply->Result("null");
}

// What the folder pickers were asked in automation mode, as a JSON array.
std::string automationPickerLog(Core& core) {
  base::OrderedJson log = base::OrderedJson::array();
  std::lock_guard lock(core.mu);
  for (const auto& o : core.automationPickerLog) {
    log.push_back(base::OrderedJson{{"title", o.title},
                                    {"defaultDirectory", o.defaultDirectory},
                                    {"showHiddenFiles", o.showHiddenFiles},
                                    {"canCreateDirectories", o.canCreateDirectories}});
  }
  return base::Marshal(log);
}

void handleMessage(Core& core, const base::OrderedJson& msg, const Reply& reply) {
  std::string kind = stringMember(msg, "kind");
  if (kind == "call") {
    auto args = msg.find("args");
    // Absent or null arguments become an empty list; anything else is passed on as JSON text in
    // the form the page sent it.
    std::string argsText = args == msg.end() || args->is_null() ? "[]" : base::Marshal(*args);
    if (!core.ui) return;
    startCall(core, stringMember(msg, "name"), std::move(argsText), reply);
  } else if (kind == "ready") {
    // Set before the delivery so that later drains go straight to the page; what was held until
    // now is sent before the notice itself is answered.
    if (core.ui) core.ui->pageReady = true;
    core.DeliverHeldEvents();
    reply->Result("null");
  } else if (kind == "clipboardSetText") {
    std::string text = stringMember(msg, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    reply->Result("true");
  } else if (kind == "clipboardGetText") {
    // A C callback can carry only a raw pointer, so the shared pointer travels in a heap box whose
    // ownership passes to onClipboardText.
    auto box = std::make_unique<Reply>(reply);
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText, box.release());
  } else if (kind == "window") {
    windowAction(core, stringMember(msg, "action"), reply);
  } else if (kind == "openURL") {
    std::string url = stringMember(msg, "url");
    if (!IsWebLink(url)) {
      reply->Error(fmt::format("window shell: not a web link: {}", base::Quote(url)));
      return;
    }
    core.OpenExternal(url);
    reply->Result("null");
  } else if (kind == "quit") {
    // Answered before the quit is requested, so that the answer does not depend on the view
    // outliving the shutdown.
    reply->Result("null");
    core.RequestQuit();
  } else if (core.opts.automation.enabled && kind == "automation.queueFolder") {
    std::string path = stringMember(msg, "path");
    {
      std::lock_guard lock(core.mu);
      core.automationFolders.push_back(std::move(path));
    }
    reply->Result("null");
  } else if (core.opts.automation.enabled && kind == "automation.pickerLog") {
    reply->Result(automationPickerLog(core));
  } else {
    reply->Error(fmt::format("window shell: unknown message kind {}", base::Quote(kind)));
  }
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<Core*>(data);
  auto r = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  // The page must send JSON as a string: a plain object would be converted to "[object Object]"
  // and fail to parse. The converted text belongs to the caller, hence g_free.
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = base::ParseJSON(text);
  if (!msg || !msg->is_object()) {
    r->Error(fmt::format("window shell: unreadable message from the page: {}",
                         msg ? std::string("not an object") : msg.error().message()));
    return TRUE;
  }
  handleMessage(*core, *msg, r);
  // TRUE tells WebKit the message is taken, even when the answer comes later through the reference
  // held by the reply.
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Core*>(data)->PageLoadStarted();
}

}  // namespace

void WindowShell::Core::InstallBridge() {
  std::string signal = fmt::format("script-message-with-reply-received::{}", kHandlerName);
  // Connected before the handler is registered, so no message can arrive without a listener. The
  // signal's detail limits it to the "tolvo" handler.
  g_signal_connect(ui->content, signal.c_str(), G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ui->content, kHandlerName, nullptr);
  g_signal_connect(ui->view, "load-changed", G_CALLBACK(onLoadChanged), this);
}

void WindowShell::Core::PageLoadStarted() {
  // A new load discards the old page's script, so events are held again until the next "ready"
  // message.
  if (ui) ui->pageReady = false;
}

void WindowShell::Core::Emit(PageEvent ev) {
  bool schedule = false;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    incoming.push_back(std::move(ev));
    // Only the first event since the last drain posts one: three quick calls to Emit queue three
    // events but a single DrainEvents. The post itself happens after the lock is released.
    schedule = !drainScheduled;
    drainScheduled = true;
  }
  if (schedule) {
    PostToUI([weak = weak_from_this()] {
      if (auto core = weak.lock()) core->DrainEvents();
    });
  }
}

void WindowShell::Core::DrainEvents() {
  std::vector<PageEvent> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(incoming);
    // Cleared under the same lock as the swap, so an event arriving afterwards schedules a drain
    // of its own and is not stranded.
    drainScheduled = false;
  }
  if (!ui) return;  // no window: nobody to tell
  for (auto& ev : batch) ui->held.push_back(std::move(ev));
  if (ui->held.size() > kMaxHeldEvents) {
    if (!ui->heldOverflowLogged) base::LogPrint("window shell: the page is not ready; dropping its oldest events");
    ui->heldOverflowLogged = true;
    // Keeps the newest events: with 1003 held, the first 3 go. The log line appears once per
    // overflow, until a delivery resets the flag.
    ui->held.erase(ui->held.begin(), ui->held.end() - kMaxHeldEvents);
  }
  if (ui->pageReady) DeliverHeldEvents();
}

// Does not look at pageReady itself; callers must have established it. All held events go out as
// one script, and with no completion callback a failure in that script is not noticed here.
void WindowShell::Core::DeliverHeldEvents() {
  if (!ui || ui->held.empty()) return;
  std::string script = EventScript(ui->held);
  ui->held.clear();
  ui->heldOverflowLogged = false;
  webkit_web_view_evaluate_javascript(ui->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tolvo::app::shell
