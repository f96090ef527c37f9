// What the device, media, album and semantic-folder routes share: the phone's context, the
// album registries a request opens for itself, strict name checks for the names that become
// path parts, JSON bodies, and streamed file downloads that cut the connection instead of
// ending a body that came out short.
//
// Private to the route groups. Every function acts only on its arguments and may run on
// any number of request threads at once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "albumsdb/albumsdb.h"
#include "app/server/http.h"
#include "base/error.h"
#include "base/json.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::devicectx {
class Manager;
struct Ctx;
}  // namespace tolvo::devicectx

namespace tolvo::app::server::routes {

// The 400 text of the routes that take the phone from the header or the query.
inline constexpr std::string_view kDeviceIdOrQueryRequired = "X-Tolvo-Device-Id header or device query param required";

using server::AbortHandler;

// The phone's context from the manager, or null when there is none or it cannot be opened.
std::shared_ptr<devicectx::Ctx> phoneContext(devicectx::Manager& mgr, const std::string& deviceId);

// True when name can be one entry directly in a folder: not empty, not "." or "..", and
// holding no "/", "\" or NUL.
bool isSafeName(std::string_view name);

// An album registry for the length of one request: the context's own handle when it has one,
// else the file in the phone's `Albums` folder opened here and closed when this goes away.
class RequestRegistry {
 public:
  // semantic chooses semantic_folders.db over folders.db; held (the context's) may be null.
  RequestRegistry(std::shared_ptr<albumsdb::DB> held, const std::string& albumsDir, bool semantic);
  ~RequestRegistry();
  RequestRegistry(const RequestRegistry&) = delete;
  RequestRegistry& operator=(const RequestRegistry&) = delete;

  // The registry, or null when neither the context nor the file could give one.
  albumsdb::DB* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }
  albumsdb::DB* operator->() const { return db_.get(); }
  // True when this request opened the file itself.
  bool opened() const { return opened_; }

 private:
  std::shared_ptr<albumsdb::DB> db_;
  bool opened_ = false;
};

// Opens the registry file in albumsDir for one request (closed when the handle goes away);
// null when it cannot be opened.
std::shared_ptr<albumsdb::DB> openRegistryForRequest(const std::string& albumsDir, bool semantic);

// Reads the whole body and parses it as one JSON value (as the phone sends it).
base::Result<base::OrderedJson> readJSONBody(Request& r);

// {"ok": true} with Content-Type "application/json".
void writeOK(ResponseWriter& w);

// Streams the regular file path with status 200 and the given Content-Type, reading it as it
// goes. A file that cannot be opened, or is not a regular file, is answered 404 "Not found".
// A read error, or a file that ends before the size it had when opened, throws AbortHandler
// so that the client never takes a short body for the whole file. A client that goes away
// simply ends the copy.
void serveFile(ResponseWriter& w, const std::string& path, std::string_view contentType);

// serveFile for a preview: an empty or cut-off preview (thumbnail::PreviewCutOff), which a
// power loss can leave under the real name, is answered 404 "Not found" like a missing one,
// so the phone never shows it; the next re-sync makes it again.
void servePreview(ResponseWriter& w, const std::string& path, std::string_view contentType,
                  thumbnail::PreviewKind kind);

}  // namespace tolvo::app::server::routes
