// The embedded back-end: Avahi's mDNS stack (libavahi-core) inside this process, on an
// event-loop thread of its own. It is what runs when no avahi-daemon answers.
//
// The service is published once the stack has claimed its host name (state RUNNING) and
// withdrawn while the stack renames itself after a host-name collision, as Avahi expects.
// The responder's fields are touched only under the loop's lock.
#include <net/if.h>

#include <mutex>
#include <string_view>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "base/log.h"
#include "mdns/avahi_libs.h"
#include "mdns/avahi_util.h"
#include "mdns/backends.h"
#include "mdns/browse.h"

namespace tolvo::mdns::detail {
namespace {

// Freeing the entry group queues its goodbye packets for "now"; the loop runs this much
// longer so they leave before the stack is freed (which need not flush them).
constexpr std::chrono::milliseconds kGoodbyeFlush{50};

// Warnings and errors only. The warning about "another mDNS stack" on this host is
// dropped: the self-test's own browser is such a stack, so it would be logged every start.
void ForwardAvahiLog(AvahiLogLevel level, const char* text) {
  if (level > AVAHI_LOG_WARN || std::string_view(text).find("Detected another") != std::string_view::npos) return;
  base::Logf("mDNS (avahi): {}", text);
}

// Loads the stack and routes its own warnings and errors into the process log.
base::Result<const CoreLib*> Core() {
  auto core = LoadCore();
  if (!core) return core;
  static std::once_flag once;
  std::call_once(once, [&] { (*core)->avahi_set_log_function(ForwardAvahiLog); });
  return core;
}

// A stack configuration that publishes only what is asked: no HINFO, no workstation
// service, no browse-domain records.
AvahiServerConfig BaseConfig(const CoreLib& core) {
  AvahiServerConfig cfg;
  core.avahi_server_config_init(&cfg);
  cfg.publish_hinfo = 0;
  cfg.publish_workstation = 0;
  cfg.publish_domain = 0;
  return cfg;
}

class EmbeddedResponder final : public Responder {
 public:
  EmbeddedResponder(const CoreLib& core, ServiceInfo service, std::unique_ptr<PollThread> poll)
      : core_(core), service_(std::move(service)), name_(service_.instance), poll_(std::move(poll)) {}
  ~EmbeddedResponder() override { Shutdown(); }

  // Creates the stack restricted to names (all interfaces when empty) and starts its loop.
  base::Status Start(const std::vector<std::string>& names) {
    AvahiServerConfig cfg = BaseConfig(core_);
    for (const auto& n : names) cfg.allow_interfaces = avahi_string_list_add(cfg.allow_interfaces, n.c_str());
    int err = 0;
    server_ = core_.avahi_server_new(poll_->api(), &cfg, &EmbeddedResponder::OnServerState, this, &err);
    core_.avahi_server_config_free(&cfg);
    if (server_ == nullptr) return base::Fail("avahi: " + ErrorText(err));
    return poll_->Start();
  }

  void Shutdown() override {
    {
      PollLock lock(*poll_);
      if (shut_) return;
      shut_ = true;
      if (group_ != nullptr) core_.avahi_s_entry_group_free(group_);  // queues the goodbyes
      group_ = nullptr;
    }
    poll_->Flush(kGoodbyeFlush);
    poll_->Stop();
    if (server_ != nullptr) core_.avahi_server_free(server_);
    server_ = nullptr;
  }

  Backend backend() const override { return Backend::kEmbedded; }

 private:
  static void OnServerState(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* self = static_cast<EmbeddedResponder*>(userdata);
    const CoreLib& core = self->core_;
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        self->Publish(s);
        break;
      case AVAHI_SERVER_COLLISION: {
        char* alt = avahi_alternative_host_name(core.avahi_server_get_host_name(s));
        base::Logf("mDNS: host name taken on the network, renaming this host to {}", alt);
        core.avahi_server_set_host_name(s, alt);
        avahi_free(alt);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (self->group_ != nullptr) core.avahi_s_entry_group_reset(self->group_);
        break;
      case AVAHI_SERVER_FAILURE:
        base::Logf("mDNS: embedded responder failed: {}", ErrorText(core.avahi_server_errno(s)));
        break;
      case AVAHI_SERVER_INVALID:
        break;
    }
  }

  static void OnGroupState(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<EmbeddedResponder*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->name_ = AlternativeServiceName(self->name_);
      base::Logf("mDNS: service name taken on the network, advertising as {}", self->name_);
      self->core_.avahi_s_entry_group_reset(g);
      self->Publish(s);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      base::Logf("mDNS: registration failed: {}", ErrorText(self->core_.avahi_server_errno(s)));
    }
  }

  // Adds the service to the (empty) group and commits it; runs on the loop thread.
  void Publish(AvahiServer* s) {
    if (shut_) return;
    if (group_ == nullptr) group_ = core_.avahi_s_entry_group_new(s, &EmbeddedResponder::OnGroupState, this);
    if (group_ == nullptr) {
      base::Logf("mDNS: registration failed: {}", ErrorText(core_.avahi_server_errno(s)));
      return;
    }
    if (!core_.avahi_s_entry_group_is_empty(group_)) return;
    StrList txt = MakeTxtList(service_.txt);
    int rc = core_.avahi_server_add_service_strlst(s, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                             name_.c_str(), service_.type.c_str(), service_.domain.c_str(),
                                             nullptr, service_.port, txt.get());
    if (rc >= 0) rc = core_.avahi_s_entry_group_commit(group_);
    if (rc < 0) base::Logf("mDNS: registration failed: {}", ErrorText(rc));
  }

  const CoreLib& core_;
  ServiceInfo service_;
  std::string name_;
  std::unique_ptr<PollThread> poll_;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  bool shut_ = false;
};

struct CoreApi {
  using Host = AvahiServer;
  using ServiceBrowser = AvahiSServiceBrowser;
  using Resolver = AvahiSServiceResolver;
  const CoreLib* core;

  ServiceBrowser* NewBrowser(Host* h, const char* type, const char* domain, AvahiSServiceBrowserCallback cb,
                             void* userdata) const {
    return core->avahi_s_service_browser_new(h, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type, domain,
                                             AvahiLookupFlags(0), cb, userdata);
  }
  void FreeBrowser(ServiceBrowser* b) const { core->avahi_s_service_browser_free(b); }
  Resolver* NewResolver(Host* h, AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                        const char* domain, AvahiSServiceResolverCallback cb, void* userdata) const {
    // Prepared and started apart, so the resolver is recorded before any answer arrives.
    Resolver* r = core->avahi_s_service_resolver_prepare(h, iface, proto, name, type, domain, proto,
                                                         AvahiLookupFlags(0), cb, userdata);
    if (r != nullptr) core->avahi_s_service_resolver_start(r);
    return r;
  }
  void FreeResolver(Resolver* r) const { core->avahi_s_service_resolver_free(r); }
  int Errno(Host* h) const { return core->avahi_server_errno(h); }
  void FreeHost(Host* h) const { core->avahi_server_free(h); }
};

}  // namespace

base::Result<std::unique_ptr<Responder>> RegisterEmbedded(const ServiceInfo& service,
                                                          const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> names;
  for (const auto& i : interfaces) {
    if (if_nametoindex(i.name.c_str()) == 0) return base::Fail("no such network interface: " + i.name);
    names.push_back(i.name);
  }
  auto core = Core();
  if (!core) return base::Fail(core.error());
  auto poll = PollThread::Make();
  if (!poll) return base::Fail(poll.error());
  auto responder = std::make_unique<EmbeddedResponder>(**core, service, std::move(*poll));
  if (auto started = responder->Start(names); !started) return base::Fail(started.error());
  return responder;
}

base::Result<std::unique_ptr<Browser>> MakeEmbeddedBrowser() {
  auto core = Core();
  if (!core) return base::Fail(core.error());
  auto poll = PollThread::Make();
  if (!poll) return base::Fail(poll.error());
  AvahiServerConfig cfg = BaseConfig(**core);
  cfg.disable_publishing = 1;
  cfg.publish_addresses = 0;
  int err = 0;
  AvahiServer* server = (*core)->avahi_server_new((*poll)->api(), &cfg, nullptr, nullptr, &err);
  (*core)->avahi_server_config_free(&cfg);
  if (server == nullptr) return base::Fail("avahi: " + ErrorText(err));
  if (auto started = (*poll)->Start(); !started) {
    (*core)->avahi_server_free(server);
    return base::Fail(started.error());
  }
  return std::make_unique<AvahiBrowser<CoreApi>>(CoreApi{*core}, std::move(*poll), server);
}

}  // namespace tolvo::mdns::detail
