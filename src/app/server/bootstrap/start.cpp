// startServer and stopServer. The start-up steps run on the caller's thread in their fixed
// order; the server's own tasks (size cache, serving, idle watch) are counted so that the
// LocalServer can wait for them before anything they use goes away.
#include "app/server/bootstrap/start.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/request_log.h"
#include "app/server/server.h"
#include "app/storage/storage_cache.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "diag/debuglog.h"
#include "ffmpeg/ffmpeg.h"
#include "mdns/selftest.h"

namespace tolvo::app::server::bootstrap {

namespace {

// Counts the tasks still running, so that their owner can wait for the last one.
class TaskCount {
 public:
  // Counted before the task is handed over, so a Wait running meanwhile cannot see zero while a
  // body is still about to begin.
  void Add() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    --running_;
    done_.notify_all();  // under the lock: the waiter cannot free this before we let go
  }
  // Returns at once when nothing runs. The predicate is checked again after each wake-up, since
  // Done notifies on every decrement and not just the last.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

// Fills only the empty members. The order matters for startTask: it must be set before selfTest,
// which copies it.
void fillDefaults(ServerStartOptions& o, const ffmpeg::Tools& tools) {
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!o.ffmpegPath) o.ffmpegPath = [&tools] { return tools.FFmpegPath(); };
  if (!o.activeInterfaces) o.activeInterfaces = [] { return mdns::findAllActiveInterfaces(); };
  if (!o.registerService) {
    o.registerService = [](const mdns::ServiceInfo& s, const std::vector<mdns::NetInterface>& ifs) {
      return mdns::Register(s, ifs);
    };
  }
  if (!o.startTask) o.startTask = [](std::string name, std::function<void()> fn) {
    crashlog::StartTask(std::move(name), std::move(fn));
  };
  if (!o.selfTest) {
    // Holds its own copy of startTask, because the self-test may still be running after
    // startServer has returned and its options are gone.
    o.selfTest = [startTask = o.startTask](const std::string& type) {
      mdns::SelfTestOptions st;
      st.startTask = startTask;
      st.debugLog = [](std::string_view m) { tolvo::diag::addDebugLogMessage(m); };
      mdns::RunSelfTest(type, st);
    };
  }
}

// How texts name the listen address: ":8765" for every interface (an empty address).
std::string listenAddrText(const ServerStartOptions& o) { return o.address + ":" + std::to_string(o.port); }

// Step 1: the FFmpeg tools are set up now; video previews fail later without them.
void prepareFFmpeg(const ServerStartOptions& o) {
  // A failure here is logged and start-up goes on; nothing is reported to the caller.
  auto path = o.ffmpegPath();
  if (!path) {
    base::Logf("FFmpeg init: {} (video thumbnails will fail)", path.error());
    tolvo::diag::addDebugLog("FFmpeg init failed: {}", path.error());
    return;
  }
  tolvo::diag::addDebugLog("FFmpeg ready: {}", *path);
}

// Step 2: where the advertisement goes.
std::vector<mdns::NetInterface> chooseInterfaces(const ServerStartOptions& o) {
  auto interfaces = o.activeInterfaces();
  // The empty list is returned as it is: it makes the registration use the default interface and
  // tells advertise that no fallback is left to try.
  if (interfaces.empty()) {
    base::LogPrint("mDNS: No active interfaces found, using system default multicast interface");
    tolvo::diag::addDebugLogMessage("mDNS: No active interfaces found, using system default");
    return interfaces;
  }
  std::string line = fmt::format("mDNS: Binding to {} interface(s): {}", interfaces.size(),
                                 base::FormatList(mdns::InterfaceNames(interfaces)));
  base::LogPrint(line);
  tolvo::diag::addDebugLogMessage(line);
  return interfaces;
}

// Step 4: the advertisement on the chosen interfaces, once more on the default ones when
// that fails.
base::Result<std::unique_ptr<mdns::Responder>> advertise(const ServerStartOptions& o, const mdns::ServiceInfo& service,
                                                         const std::vector<mdns::NetInterface>& interfaces) {
  auto responder = o.registerService(service, interfaces);
  // With an empty list the first attempt already was the default one, so a second would only
  // repeat it.
  if (!responder && !interfaces.empty()) {
    base::Logf("mDNS: Multi-interface bind failed, trying system default: {}", responder.error());
    tolvo::diag::addDebugLog("mDNS: Multi-interface bind failed, fallback to default: {}", responder.error());
    // Replaces the first result, so when both attempts fail the caller gets the second error; the
    // first is found only in the log.
    responder = o.registerService(service, {});
  }
  if (!responder) return responder;
  base::Logf("mDNS: Registered {} as {} in {} on port {} ({})", service.instance, service.type, service.domain,
             service.port, mdns::BackendName((*responder)->backend()));
  tolvo::diag::addDebugLog("mDNS: Advertising {} on {}, listening on 224.0.0.251:5353", service.instance, service.type);
  return responder;
}

// Step 7: listening, with a pause after every failed attempt.
base::Result<std::unique_ptr<Server>> listenWithRetries(const ServerStartOptions& o, const Handler& handler) {
  ServerOptions so;
  so.address = o.address;
  so.port = o.port;
  so.uiOrigins = o.uiOrigins;
  so.onPanic = [](std::string_view what) { crashlog::ReportPanic("http.Serve", what); };
  base::Error last;
  // The pause also follows the last attempt: with 10 attempts and a delay of 1 s, the failure is
  // returned after ten pauses, about 10 s. A success returns at once.
  for (int attempt = 1; attempt <= o.listenAttempts; ++attempt) {
    auto server = Server::Listen(so, handler);
    if (server) return server;
    last = server.error();
    base::Logf("HTTP listen {}: {} — retrying in {}... ({}/{})", listenAddrText(o), last,
               base::FormatDuration(o.listenRetryDelay), attempt, o.listenAttempts);
    o.sleep(o.listenRetryDelay);
  }
  return std::unexpected(last);
}

// The IPv4 text of an address, "" for anything else (an IPv4 address in IPv6 form counts).
std::string ipv4Text(std::string_view address) {
  // Copied because inet_pton needs a terminated string, which a string_view does not promise.
  std::string a(address);
  if (base::HasPrefix(a, "::ffff:")) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) != 1) return {};
  return a;
}

}  // namespace

// What the request handlers, the counted tasks and Stop work on together. app and status are plain
// references, so both must outlive the LocalServer. responder and http start out null; startServer
// sets both before it makes a LocalServer, and Stop uses them without a check.
struct LocalServer::State {
  State(core::App& a, core::DeviceStatusBook& s, std::shared_ptr<devicectx::Manager> mgr)
      : app(a), status(s), deviceMgr(std::move(mgr)) {}

  // Starts a counted task; a task that cannot be started is not counted.
  void startTask(const ServerStartOptions& o, std::string name, std::function<void()> fn) {
    tasks.Add();
    try {
      // Captures a bare this: the State stays alive because ~LocalServer waits for the count to
      // reach zero before it lets go of it.
      o.startTask(std::move(name), [this, fn = std::move(fn)] {
        // A destructor does the counting down, so the task is also counted off when fn throws;
        // otherwise the wait in ~LocalServer would never end.
        struct Done {
          TaskCount& t;
          ~Done() { t.Done(); }
        } done{tasks};
        fn();
      });
    } catch (...) {
      tasks.Done();
      throw;
    }
  }

  void serve() {
    base::Status st = http->Serve();
    // errServerClosed is the ordinary end after a shutdown and is no error to show.
    if (st || st.error().Is(errServerClosed)) return;
    base::Logf("HTTP server error: {}", st.error());
    auto phones = app.deviceRegistry().List();
    // Statuses are kept per device, so the error goes to the first one the registry lists; with no
    // devices it is only logged.
    if (!phones.empty()) status.SetStatus(phones.front().ID, "Error: " + st.error().message());
  }

  core::App& app;
  core::DeviceStatusBook& status;
  std::shared_ptr<devicectx::Manager> deviceMgr;
  std::shared_ptr<NetworkLog> requests = std::make_shared<NetworkLog>();
  std::shared_ptr<diag::UdpSniffer> sniffer = std::make_shared<diag::UdpSniffer>();
  std::unique_ptr<mdns::Responder> responder;
  std::unique_ptr<Server> http;
  // Does nothing until startServer puts the real cancel here, so it can be called without a check.
  base::CancelFunc cancelTasks = [] {};
  std::mutex stopMu;  // stopped
  bool stopped = false;
  TaskCount tasks;
};

LocalServer::LocalServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The context is cancelled beforehand, so the HTTP shutdown does not wait for requests in
// progress. After an earlier Stop that call does nothing, but the wait still takes place.
LocalServer::~LocalServer() {
  auto [now, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Stop(now);
  // Must come after Stop, which is what makes the tasks end; Stop itself does not wait for them.
  state_->tasks.Wait();
}

int LocalServer::port() const { return state_->http->port(); }

void LocalServer::Stop(const base::Context& ctx) {
  {
    // The lock covers only the flag, not the steps below: a second caller returns at once, even
    // while the first is still shutting down.
    std::lock_guard lock(state_->stopMu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  State& s = *state_;
  // Ends the size cache and the idle watch; the serving task ends through the HTTP shutdown
  // instead.
  s.cancelTasks();
  base::LogPrint("Tolvo Desktop: Graceful shutdown (sending mDNS goodbye)...");
  s.responder->Shutdown();
  // Before HTTP stops: a request still running afterwards gets its handler's error answer.
  if (s.deviceMgr) s.deviceMgr->Close();
  if (auto st = s.http->Shutdown(ctx); !st) base::Logf("HTTP server shutdown: {}", st.error());
  base::LogPrint("Tolvo Desktop: Shutdown complete");
}

base::Result<std::unique_ptr<LocalServer>> startServer(const base::Context& ctx, core::App& app, core::DeviceStatusBook& status,
                                                       std::shared_ptr<folderctx::Manager> /*folderMgr*/,
                                                       std::shared_ptr<devicectx::Manager> deviceMgr,
                                                       ServerStartOptions options) {
  ServerStartOptions& o = options;
  fillDefaults(o, app.tools());
  prepareFFmpeg(o);
  std::vector<mdns::NetInterface> interfaces = chooseInterfaces(o);
  if (o.ensureFirewall) o.ensureFirewall(o.port);

  mdns::ServiceInfo service = mdns::ProductServiceFromEnv();
  // Port 0 leaves the service's own port in place, since the port really taken is known only after
  // listening, further down.
  if (o.port > 0) service.port = static_cast<uint16_t>(o.port);
  auto responder = advertise(o, service, interfaces);
  if (!responder) return base::FailWrap("mDNS server: ", responder.error());
  // The self-test holds nothing of the server; it runs its course on its own.
  o.startTask("mdns.selfTest", [selfTest = o.selfTest, type = service.type] { selfTest(type); });

  auto state = std::make_shared<LocalServer::State>(app, status, std::move(deviceMgr));
  state->responder = std::move(*responder);
  // Built once and used for every listen attempt. It shares the request log, the sniffer and the
  // device manager with the State.
  Handler handler = buildServerHandler(
      RouteTableDeps{app, status, app.settings(), app.deviceRegistry(), app.tools(), state->deviceMgr,
                     state->requests, state->sniffer});
  auto http = listenWithRetries(o, handler);
  if (!http) {
    // No LocalServer exists yet whose destructor would withdraw the advertisement, so it is done
    // by hand.
    state->responder->Shutdown();
    return base::FailWrap("HTTP listen " + listenAddrText(o) + ": ", http.error());
  }
  state->http = std::move(*http);
  // Differs from o.port when that was 0.
  const int port = state->http->port();

  app.RecordServerStart();
  // Derived from the caller's ctx, so the two watching tasks end when either ctx or Stop cancels.
  auto [tasksCtx, cancel] = base::Context::WithCancel(ctx);
  state->cancelTasks = cancel;
  // Made before the first task starts: if starting a later one throws, its destructor stops the
  // server and waits for those already running.
  auto server = std::make_unique<LocalServer>(state);
  LocalServer::State* s = state.get();
  s->startTask(o, "storage.sizeCache", [s, tasksCtx] {
    storage::StorageWatchHooks hooks{[s] { return s->app.GetBasePath(); }, [s] { s->app.EmitUIRefresh(); }};
    storage::watchStorageSizes(tasksCtx, s->app.storageSizes(), s->app.deviceRegistry(), hooks);
  });
  logLocalIPs(port);
  base::Logf("Tolvo Desktop: Listening on port {}", port);
  s->startTask(o, "http.Serve", [s] { s->serve(); });
  // idle is copied because the options end with this function, while the task runs on.
  s->startTask(o, "idle.deviceWatch", [s, tasksCtx, idle = o.idle] {
    watchIdleDevices(tasksCtx, s->app.deviceRegistry(), s->app.deviceRecords(), s->status, idle);
  });
  return server;
}

void logLocalIPs(int port) {
  for (const mdns::NetInterface& ifc : mdns::ListInterfaces()) {
    for (const std::string& address : ifc.addresses) {
      std::string v4 = ipv4Text(address);
      if (v4.empty() || base::HasPrefix(v4, "127.")) continue;
      base::Logf("  Reachable at http://{}:{}/health (test from phone if discovery fails)", v4, port);
    }
  }
}

}  // namespace tolvo::app::server::bootstrap
