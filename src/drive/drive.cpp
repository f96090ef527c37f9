#include "drive/drive.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "app/server/http.h"
#include "app/server/server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "drive/client.h"
#include "drive/internal.h"
#include "drive/sync.h"
#include "platform/platform.h"

namespace tolvo::drive {
namespace {

using namespace std::chrono_literals;

// How long a closing listener waits for a callback that is still being answered.
constexpr auto kListenerDrain = 5s;
// Random bytes of the state value (128 bits) and of the PKCE verifier (its 43-character
// form is the shortest the standard allows).
constexpr size_t kStateBytes = 16;
constexpr size_t kVerifierBytes = 32;

constexpr const char* kSuccessPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tolvo</title></head>"
    "<body><h2>Tolvo \xE2\x80\x93 Google Drive connected</h2>"
    "<p>You can close this window and return to Tolvo.</p></body></html>\n";

struct Configured {
  std::shared_mutex mu;
  Options options;
};
Configured& State() {
  static Configured s;
  return s;
}

std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  platform::RandomBytes(raw.data(), raw.size());
  return base64URL(raw);
}

// Equal texts, in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Status OpenWithXdg(const std::string& url) { return platform::StartDetached({"xdg-open", url}); }

// ---- one sign-in

// What the callback settles; written before done is raised, read after the listener ended.
struct SignIn {
  std::string state;
  std::string verifier;
  std::string redirectURI;
  Options options;
  ClientConfig config;
  base::Context ctx = base::Context::Background();
  base::CancelFunc raiseDone;

  std::mutex mu;
  bool settled = false;
  std::optional<Token> token;
  std::optional<base::Error> error;

  // Keeps the first error and raises done.
  void Fail(base::Error err) {
    {
      std::lock_guard lock(mu);
      if (!error) error = std::move(err);
    }
    raiseDone();
  }
};

void HandleCallback(SignIn& s, app::server::ResponseWriter& w, app::server::Request& r) {
  if (r.path() != kCallbackPath) {
    app::server::Error(w, "404 page not found", 404);
    return;
  }
  if (!app::server::AllowMethods(w, r, {"GET"})) return;
  {
    // The first request settles the sign-in; any later one finds nothing to settle.
    std::lock_guard lock(s.mu);
    if (s.settled) {
      app::server::Error(w, "404 page not found", 404);
      return;
    }
    s.settled = true;
  }
  std::optional<base::Error> err;
  if (!SameSecret(r.Query("state"), s.state)) {
    err = base::Error("invalid state parameter");
    app::server::Error(w, "Invalid state", 400);
  } else if (const std::string code = r.Query("code"); code.empty()) {
    err = base::Error("no authorization code in callback");
    app::server::Error(w, "No code received", 400);
  } else if (auto tok = exchangeCode(s.ctx, s.options, s.config, code, s.redirectURI, s.verifier); !tok) {
    err = base::Wrap("token exchange: ", tok.error());
    app::server::Error(w, "Token exchange failed", 500);
  } else {
    {
      std::lock_guard lock(s.mu);
      s.token = std::move(*tok);
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(kSuccessPage);
  }
  if (err) {
    s.Fail(std::move(*err));
  } else {
    s.raiseDone();
  }
}

// The loopback listener on 127.0.0.1 and ::1 (localhost may resolve to either), each
// serving in the task "drive.oauthListen" until Close.
class Listener {
 public:
  static base::Result<std::unique_ptr<Listener>> Open(std::shared_ptr<SignIn> s) {
    auto l = std::unique_ptr<Listener>(new Listener());
    auto handler = [s](app::server::ResponseWriter& w, app::server::Request& r) { HandleCallback(*s, w, r); };
    for (const char* address : {"127.0.0.1", "::1"}) {
      app::server::ServerOptions opts;
      opts.address = address;
      opts.port = s->options.callbackPort;
      auto server = app::server::Server::Listen(opts, handler);
      if (!server) {
        // A machine without IPv6 still signs in over 127.0.0.1; a port that is taken is
        // taken for both.
        if (std::string_view(address) == "::1" && server.error().message().find("in use") == std::string::npos) {
          continue;
        }
        l->Close();
        return base::Fail(server.error());
      }
      l->servers_.push_back(std::shared_ptr<app::server::Server>(std::move(*server)));
    }
    for (const auto& server : l->servers_) {
      auto ended = std::make_shared<std::promise<void>>();
      l->ended_.push_back(ended->get_future());
      crashlog::StartTask(kListenTaskName, [server, ended, s]() mutable {
        // Told last, once this task holds no server: Close then destroys each server on
        // its own thread, so the port is free when the sign-in returns.
        struct Signal {
          std::shared_ptr<std::promise<void>> p;
          ~Signal() { p->set_value(); }
        } signal{ended};
        auto serving = std::move(server);
        auto st = serving->Serve();
        serving.reset();
        if (!st && !st.error().Is(app::server::errServerClosed)) s->Fail(st.error());
      });
    }
    return l;
  }

  ~Listener() { Close(); }

  // Shuts every server down and waits for its task to end.
  void Close() {
    for (const auto& server : servers_) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kListenerDrain);
      (void)server->Shutdown(ctx);
      cancel();
    }
    for (auto& f : ended_) f.wait();
    ended_.clear();
    servers_.clear();
  }

 private:
  Listener() = default;
  std::vector<std::shared_ptr<app::server::Server>> servers_;
  std::vector<std::future<void>> ended_;
};

}  // namespace

void Configure(Options options) {
  auto& s = State();
  std::unique_lock lock(s.mu);
  s.options = std::move(options);
}

Options CurrentOptions() {
  auto& s = State();
  Options o;
  {
    std::shared_lock lock(s.mu);
    o = s.options;
  }
  if (o.configDir.empty()) o.configDir = config::DefaultConfigDir();
  if (o.clientConfigPath.empty()) o.clientConfigPath = base::JoinPath(o.configDir, kClientConfigFileName);
  if (o.apiBase.empty()) o.apiBase = kDefaultAPIBase;
  if (o.uploadBase.empty()) o.uploadBase = kDefaultUploadBase;
  if (!o.openBrowser) o.openBrowser = OpenWithXdg;
  return o;
}

std::string TokenPathForDevice(const std::string& deviceId) {
  const std::string dir = CurrentOptions().configDir;
  if (deviceId.empty()) return base::JoinPath(dir, "drive_token.json");
  std::string safe;
  std::string_view rest = deviceId;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    const char32_t c = r.rune;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    // An invalid byte is one code point of its own (U+FFFD), as a rune walk reads it.
    safe.push_back(keep && r.size == 1 ? static_cast<char>(c) : '_');
    rest.remove_prefix(std::max<size_t>(r.size, 1));
  }
  return base::JoinPath(dir, "drive_token_" + safe + ".json");
}

base::Result<Token> AuthBridge(const base::Context& ctx, const std::string& tokenPath, bool force) {
  auto s = std::make_shared<SignIn>();
  s->options = CurrentOptions();
  auto cfg = loadClientConfig(s->options);
  if (!cfg) return base::FailWrap("parse credentials: ", cfg.error());
  s->config = std::move(*cfg);

  if (!force) {
    if (auto stored = tokenFromFile(tokenPath); stored && tokenValid(*stored, std::chrono::system_clock::now())) {
      return *stored;
    }
  }

  // The sign-in's own limit frees the port even when the user walks away from the page.
  auto [signInCtx, cancelSignIn] = base::Context::WithTimeout(ctx, s->options.signInLimit);
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancelSignIn};
  auto [doneCtx, raiseDone] = base::Context::WithCancel(signInCtx);
  s->ctx = signInCtx;
  s->raiseDone = raiseDone;
  s->state = RandomToken(kStateBytes);
  s->verifier = RandomToken(kVerifierBytes);
  s->redirectURI = fmt::format("http://localhost:{}{}", s->options.callbackPort, kCallbackPath);
  const std::string url = authCodeURL(s->config, s->redirectURI, s->state, pkceChallenge(s->verifier));

  auto listener = Listener::Open(s);
  if (!listener) return base::Fail(listener.error());
  if (auto st = s->options.openBrowser(url); !st) {
    (*listener)->Close();
    return base::FailWrap("open browser: ", st.error());
  }

  doneCtx.Wait();
  (*listener)->Close();
  // Only now are the holders final: the listener's tasks and handlers have ended.
  std::lock_guard lock(s->mu);
  if (!s->settled && !s->error) {
    if (auto st = signInCtx.Err(); !st) return base::Fail(st.error());
  }
  if (s->error) return base::Fail(*s->error);
  if (!s->token) return base::Fail("no token received");
  if (auto st = saveToken(tokenPath, *s->token); !st) {
    base::Logf("drive: failed to save token: {}", st.error().message());
    return base::FailWrap("save token: ", st.error());
  }
  return *s->token;
}

base::Status Connect(const base::Context& ctx, const std::string& deviceId) {
  auto tok = AuthBridge(ctx, TokenPathForDevice(deviceId), true);
  if (!tok) return base::Fail(tok.error());
  return {};
}

std::string GetStatus(const base::Context& ctx, const std::string& deviceId) {
  auto client = clientWithTokenRefresh(ctx, TokenPathForDevice(deviceId));
  if (!client) return "Not Connected";
  Service service(*client);
  auto email = service.AboutEmail(ctx);
  if (email && !email->empty()) return "Connected (" + *email + ")";
  return "Connected";
}

base::Status Disconnect(const base::Context& ctx, const std::string& deviceId) {
  const std::string path = TokenPathForDevice(deviceId);
  if (auto client = clientWithTokenRefresh(ctx, path); client) {
    SyncService sync(Service(*client), deviceId);
    if (auto folder = sync.EnsureFolder(ctx); folder) (void)sync.DeleteAll(ctx);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::FailWrap("drive: remove token: ", base::PathError("remove", path, errno));
  }
  return {};
}

}  // namespace tolvo::drive
