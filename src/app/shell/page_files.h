// The page as the web view sees it: the embedded files plus the two scripts the shell writes
// itself (the page runtime and the stubs of the bound operations), and the small texts that
// carry calls and events between page and program. Pure functions over immutable data: safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/embedded_files.h"

namespace tolvo::app::shell {

// The page's origin: a URI scheme of the shell's own, so no other site shares it.
inline constexpr std::string_view kPageScheme = "tolvo";
inline constexpr std::string_view kPageOrigin = "tolvo://app";
inline constexpr std::string_view kPageStartURL = "tolvo://app/";
// The two scripts the shell writes; every HTML file it serves loads them first in its head.
inline constexpr std::string_view kPageRuntimePath = "shell/runtime.js";
inline constexpr std::string_view kPageBindingsPath = "shell/bindings.js";

// One answer to a request of the page's scheme.
struct PageResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The file a URL of the page's origin names: query and fragment dropped, percent escapes
// decoded, the leading "/" removed, and "" or a folder path naming its "index.html".
// nullopt when url lies outside the origin.
std::optional<std::string> PagePath(std::string_view url);

// The MIME type served for a path, by its extension; "application/octet-stream" otherwise.
std::string_view ContentTypeFor(std::string_view path);

// The page runtime: window.__tolvo (the bridge), window.runtime (events, clipboard, window
// functions) and the page-ready notice the shell waits for before it delivers events.
std::string PageRuntimeScript();

// The generated stubs: window.go.main.App.<name>(...args) for every name, each returning a
// promise of the operation's result that is rejected with the error text.
std::string BindingsScript(const std::vector<std::string>& names);

// html with the two shell scripts loaded at the start of its head (or of the document when
// it has no head), so they run before any script of the page.
std::string WithRuntimeTags(std::string_view html);

// The script that hands events to the page's listeners, in order; a payload is JSON text.
struct PageEvent {
  std::string name;
  std::optional<std::string> payloadJSON;
};
std::string EventScript(std::span<const PageEvent> events);

// Whether url is a web link (http, https or mailto) that the system browser should open.
bool IsWebLink(std::string_view url);

// text as a JavaScript string literal (invalid UTF-8 becomes U+FFFD).
std::string JSLiteral(std::string_view text);

// The served file set: the embedded files, the runtime and the stubs generated from the
// operation names at each request (so operations registered late are still bound).
class PageFiles {
 public:
  PageFiles(std::vector<EmbeddedFile> files, std::function<std::vector<std::string>()> operationNames);

  // The answer for a path as PagePath gives it: the file (HTML with the runtime tags), or a
  // 404 answer when there is no such file.
  PageResponse Serve(std::string_view path) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
  std::function<std::vector<std::string>()> names_;
};

}  // namespace tolvo::app::shell
