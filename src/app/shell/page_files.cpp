/*
 * Answers requests for page URLs and builds the JavaScript texts that join page and program.
 * PagePath reduces a URL to a relative path; PageFiles::Serve matches it against the two generated
 * scripts first, then searches the sorted embedded files. HTML goes out through WithRuntimeTags,
 * which loads the runtime before the bindings, an order the stubs need because they read
 * window.__tolvo.call as they load. In the other direction, EventScript turns program events into
 * calls of window.__tolvo.event. Names and payloads placed in generated script go through
 * JSLiteral.
 */
#include "app/shell/page_files.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tolvo::app::shell {
namespace {

// The page runtime. Calls and window requests travel as one JSON message to the "tolvo"
// script message handler, whose reply is {"result": ...} or {"error": "text"}; the error
// text becomes the promise's rejection value, as pages written for the original shell expect.
constexpr std::string_view kRuntime = R"JS(// The window shell's page runtime: bound calls, events, clipboard and window functions.
(() => {
  "use strict";
  if (window.__tolvo) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tolvo;
  const post = (msg) =>
    handler ? handler.postMessage(JSON.stringify(msg)) : Promise.reject("window shell: no bridge to the program");
  const answer = (text) => {
    const reply = JSON.parse(text);
    if (reply.error !== undefined) throw reply.error;
    return reply.result;
  };
  const send = (msg) => post(msg).then(answer);

  const listeners = new Map();
  const remove = (name, entry) => {
    const list = listeners.get(name);
    if (!list) return;
    const i = list.indexOf(entry);
    if (i >= 0) list.splice(i, 1);
    if (list.length === 0) listeners.delete(name);
  };
  const on = (name, callback, max) => {
    const entry = { callback, left: max };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    return () => remove(name, entry);
  };
  const dispatch = (name, data) => {
    const list = listeners.get(name);
    if (!list) return;
    for (const entry of list.slice()) {
      if (entry.left !== -1) {
        entry.left -= 1;
        if (entry.left <= 0) remove(name, entry);
      }
      try {
        entry.callback(...data);
      } catch (e) {
        console.error(e);
      }
    }
  };

  window.__tolvo = {
    call: (name, args) => send({ kind: "call", name, args }),
    event: (name, payloadText) => dispatch(name, payloadText === undefined ? [] : [JSON.parse(payloadText)]),
  };
  window.runtime = {
    EventsOn: (name, callback) => on(name, callback, -1),
    EventsOnMultiple: (name, callback, maxCallbacks) => on(name, callback, maxCallbacks),
    EventsOnce: (name, callback) => on(name, callback, 1),
    EventsOff: (name, ...more) => {
      for (const n of [name, ...more]) listeners.delete(n);
    },
    EventsOffAll: () => listeners.clear(),
    EventsEmit: (name, ...data) => dispatch(name, data),
    ClipboardSetText: (text) => send({ kind: "clipboardSetText", text: String(text) }),
    ClipboardGetText: () => send({ kind: "clipboardGetText" }),
    WindowShow: () => send({ kind: "window", action: "show" }),
    WindowHide: () => send({ kind: "window", action: "hide" }),
    WindowMinimise: () => send({ kind: "window", action: "minimise" }),
    WindowUnminimise: () => send({ kind: "window", action: "unminimise" }),
    BrowserOpenURL: (url) => send({ kind: "openURL", url: String(url) }),
    Quit: () => send({ kind: "quit" }),
  };

  // Events wait in the program until the page's own scripts have run and subscribed.
  const ready = () => post({ kind: "ready" });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }
})();
)JS";

// ext is lower case with its leading dot, because ContentTypeFor matches it as a suffix of a
// lowered path.
struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

// The order of rows does not matter: each ext has its one dot at the front, so no entry is a
// suffix of another (".js" does not match "a.mjs"). The array size is written out and must change
// together with the rows.
constexpr std::array<TypeByExtension, 20> kTypes{{
    {".html", "text/html"},          {".htm", "text/html"},
    {".js", "text/javascript"},      {".mjs", "text/javascript"},
    {".css", "text/css"},            {".json", "application/json"},
    {".map", "application/json"},    {".txt", "text/plain"},
    {".png", "image/png"},           {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
    {".svg", "image/svg+xml"},       {".ico", "image/x-icon"},
    {".webp", "image/webp"},         {".woff", "font/woff"},
    {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
    {".otf", "font/otf"},            {".wasm", "application/wasm"},
}};

// The value 0 to 15 of a hex digit in either case, or -1 for another character, which
// percentDecode takes as "not an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A broken or cut-off
// escape such as "%zz" or a final "%2" is copied through unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over the two digits; the loop's own increment then moves past the last of them.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Where the runtime tags go: just after the opening <head ...> tag, else after <html ...>,
// else at the very start.
size_t tagInsertPoint(std::string_view html) {
  // Lowering ASCII letters keeps the length, so a position found in this copy is also valid in
  // html.
  std::string lower = base::ToLowerASCII(html);
  for (std::string_view tag : {"<head", "<html"}) {
    size_t at = lower.find(tag);
    while (at != std::string::npos) {
      // The character after the name must end it, or "<header>" would be taken for "<head". A
      // match at the very end of the text reads as '\0' and is passed over.
      char next = at + tag.size() < lower.size() ? lower[at + tag.size()] : '\0';
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
        // For "<html><head>" the search finds "<head" at 6 and '>' at 11, so 12 is returned and
        // the tags land right behind the head tag.
        size_t close = lower.find('>', at);
        if (close != std::string::npos) return close + 1;
      }
      at = lower.find(tag, at + 1);
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> PagePath(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  // The cut comes before decoding, so an escaped "%3F" or "%23" stays part of the file name
  // instead of starting a query or fragment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoding comes before the leading slashes are stripped, so an escaped leading "%2F" is removed
  // as well.
  std::string path = percentDecode(rest);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path.back() == '/') path += "index.html";
  return path;
}

// The returned view points at a string literal, so it stays valid after path is gone.
std::string_view ContentTypeFor(std::string_view path) {
  std::string lower = base::ToLowerASCII(path);
  for (const auto& t : kTypes) {
    if (base::HasSuffix(lower, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::string PageRuntimeScript() { return std::string(kRuntime); }

std::string BindingsScript(const std::vector<std::string>& names) {
  std::string out =
      "// Generated by the window shell from its bound-operation registry: one stub per operation.\n"
      "(() => {\n"
      "  const call = window.__tolvo.call;\n"
      "  const App = {};\n";
  for (const auto& name : names) {
    // The literal serves as property key and as call argument, so a name need not be a JavaScript
    // identifier. "Save" gives App["Save"] = (...args) => call("Save", args);
    std::string lit = JSLiteral(name);
    out += fmt::format("  App[{0}] = (...args) => call({0}, args);\n", lit);
  }
  // Existing window.go and window.go.main objects are kept, while App is replaced as a whole.
  out +=
      "  window.go = window.go || {};\n"
      "  window.go.main = window.go.main || {};\n"
      "  window.go.main.App = App;\n"
      "})();\n";
  return out;
}

std::string WithRuntimeTags(std::string_view html) {
  // The leading "/" makes the addresses relative to the origin, so a page in a subfolder loads the
  // same scripts. PagePath strips it again, which leaves exactly the constants Serve compares
  // with. Neither tag has async or defer, so the scripts run in this order before the parser goes
  // on.
  std::string tags = fmt::format("<script src=\"/{}\"></script><script src=\"/{}\"></script>", kPageRuntimePath,
                                 kPageBindingsPath);
  size_t at = tagInsertPoint(html);
  std::string out;
  out.reserve(html.size() + tags.size());
  out.append(html.substr(0, at));
  out.append(tags);
  out.append(html.substr(at));
  return out;
}

std::string EventScript(std::span<const PageEvent> events) {
  std::string out;
  for (const auto& ev : events) {
    // The guard makes the statement do nothing in a document where the runtime has not run,
    // instead of throwing and stopping the events after it.
    out += "window.__tolvo && window.__tolvo.event(" + JSLiteral(ev.name);
    // The payload is JSON text quoted once more as a string, which the runtime's event function
    // parses back. Without a payload the argument is left out and listeners are called with no
    // data.
    if (ev.payloadJSON) out += ", " + JSLiteral(*ev.payloadJSON);
    out += ");\n";
  }
  return out;
}

bool IsWebLink(std::string_view url) {
  std::string lower = base::ToLowerASCII(url);
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

std::string JSLiteral(std::string_view text) {
  // A JSON string doubles as a JavaScript literal. The indent of -1 keeps it on one line, and
  // false leaves non-ASCII characters as UTF-8. The replace handler matters: the default one
  // throws on invalid UTF-8.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PageFiles::PageFiles(std::vector<EmbeddedFile> files, std::function<std::vector<std::string>()> operationNames)
    : files_(std::move(files)), names_(std::move(operationNames)) {
  // Serve's binary search depends on this order, and nothing changes files_ afterwards.
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

PageResponse PageFiles::Serve(std::string_view path) const {
  // The shell's own paths are tested before the files, so an embedded file with the same path
  // would never be served.
  if (path == kPageRuntimePath) return {200, "text/javascript", PageRuntimeScript()};
  if (path == kPageBindingsPath) {
    // With no names function set, the script is still valid and defines an empty App.
    return {200, "text/javascript", BindingsScript(names_ ? names_() : std::vector<std::string>{})};
  }
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, which may be a different
  // file, so equality is tested too.
  if (it == files_.end() || it->path != path) return {404, "text/plain", "404 page not found"};
  std::string_view type = ContentTypeFor(path);
  if (type == "text/html") return {200, std::string(type), WithRuntimeTags(it->data)};
  // The body is a copy, so the response does not depend on the embedded data.
  return {200, std::string(type), std::string(it->data)};
}

}  // namespace tolvo::app::shell
