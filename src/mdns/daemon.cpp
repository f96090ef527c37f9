// The daemon back-end: the system's avahi-daemon over D-Bus (libavahi-client), the way
// Linux programs advertise services. The daemon owns UDP 5353, probing and goodbyes; this
// side only holds an entry group, one service entry per chosen interface.
//
// The responder's fields are touched only under the loop's lock (or before the loop runs).
#include <net/if.h>

#include <optional>

#include <avahi-common/error.h>

#include "base/log.h"
#include "mdns/avahi_libs.h"
#include "mdns/avahi_util.h"
#include "mdns/backends.h"
#include "mdns/browse.h"

namespace tolvo::mdns::detail {
namespace {

// "avahi-daemon not answering: <Avahi's reason>", comparable as kErrNoDaemon.
base::Error NoDaemon(const std::string& why) {
  return base::Error(std::string(kErrNoDaemon.text) + ": " + why, &kErrNoDaemon);
}

// Keeps one service published for as long as it lives. Avahi's state callbacks drive it: a running
// client leads to Publish, a host name change empties the group, and a name collision renames the
// service and publishes again. Start and Shutdown frame this from the owner's side.
class DaemonResponder final : public Responder {
 public:
  DaemonResponder(const ClientLib& lib, ServiceInfo service, std::vector<AvahiIfIndex> indices,
                  std::unique_ptr<PollThread> poll)
      : lib_(lib),
        service_(std::move(service)), name_(service_.instance), indices_(std::move(indices)), poll_(std::move(poll)) {}
  ~DaemonResponder() override { Shutdown(); }

  // Connects (the first publication happens inside, when the daemon is running) and starts
  // the loop; an error the daemon gave to that first publication is returned.
  base::Status Start() {
    int err = 0;
    // avahi_client_new calls OnClientState before it returns. The flag tells Report and the
    // failure case that Start is still there to hand the error back.
    starting_ = true;
    client_ = lib_.avahi_client_new(poll_->api(), AvahiClientFlags(0), &DaemonResponder::OnClientState, this, &err);
    starting_ = false;
    if (client_ == nullptr) return base::Fail(NoDaemon(ErrorText(err)));
    // The loop is not running yet, so first_error_ can be read without the lock.
    if (first_error_) return base::Fail(*first_error_);
    return poll_->Start();
  }

  void Shutdown() override {
    {
      PollLock lock(*poll_);
      // The destructor calls Shutdown as well, so a second pass must find nothing left to do.
      if (shut_) return;
      shut_ = true;
      if (group_ != nullptr) lib_.avahi_entry_group_free(group_);  // the daemon sends the goodbyes
      group_ = nullptr;
    }
    // Stopping joins the loop thread, which may be waiting for the lock, so the lock is released
    // first. The client is freed only afterwards, when no callback can still use it, and before
    // poll_ goes, since it was made on that loop.
    poll_->Stop();
    if (client_ != nullptr) lib_.avahi_client_free(client_);
    client_ = nullptr;
  }

  Backend backend() const override { return Backend::kDaemon; }

 private:
  static void OnClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<DaemonResponder*>(userdata);
    const ClientLib& lib = self->lib_;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // This state can come again, for instance after the daemon has settled its host name;
        // Publish then refills a group that was reset and leaves a filled one alone.
        self->Report(self->Publish(c));
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name is not settled in these states, so the entries are withdrawn
        // until the client is running again. The group is still null if this comes before the
        // first publication.
        if (self->group_ != nullptr) lib.avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        // During Start the same failure comes back as a null client with an error code, so logging
        // it here would report it twice.
        if (!self->starting_) {
          base::Logf("mDNS: avahi-daemon connection failed: {}", ErrorText(lib.avahi_client_errno(c)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void OnGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<DaemonResponder*>(userdata);
    const ClientLib& lib = self->lib_;
    // The client is taken from the group because client_ is still null while avahi_client_new
    // runs.
    AvahiClient* c = lib.avahi_entry_group_get_client(g);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // The new name is kept in name_, so a further collision counts on from it: "X" becomes "X
      // #2", and the next attempt starts from "X #2".
      self->name_ = AlternativeServiceName(self->name_);
      base::Logf("mDNS: service name taken on the network, advertising as {}", self->name_);
      // Publish returns early on a group that has entries, so without this reset the new name
      // would never be sent.
      lib.avahi_entry_group_reset(g);
      self->Report(self->Publish(c));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      base::Logf("mDNS: registration failed: {}", ErrorText(lib.avahi_client_errno(c)));
    }
  }

  // Keeps the first publication's error for Start; logs later ones.
  void Report(base::Status st) {
    if (st) return;
    if (starting_) {
      // The first error wins, as it is the one Start returns.
      if (!first_error_) first_error_ = st.error();
    } else {
      base::Logf("mDNS: registration failed: {}", st.error());
    }
  }

  // Adds one service entry per chosen interface (one for all when none) and commits.
  base::Status Publish(AvahiClient* c) {
    // A callback can still run between Shutdown releasing the lock and the loop stopping; without
    // this test it would create a new group and advertise again.
    if (shut_) return {};
    // The group is created once and reused; later rounds reset it instead of replacing it.
    if (group_ == nullptr) group_ = lib_.avahi_entry_group_new(c, &DaemonResponder::OnGroupState, this);
    if (group_ == nullptr) return base::Fail("avahi-daemon: " + ErrorText(lib_.avahi_client_errno(c)));
    // Entries already present mean the service is published or on its way, and adding them again
    // would clash with themselves.
    if (!lib_.avahi_entry_group_is_empty(group_)) return {};
    StrList txt = MakeTxtList(service_.txt);
    // With indices 2 and 3 the loop adds two entries; with none it adds a single entry that covers
    // all interfaces.
    std::vector<AvahiIfIndex> targets = indices_.empty() ? std::vector<AvahiIfIndex>{AVAHI_IF_UNSPEC} : indices_;
    for (AvahiIfIndex idx : targets) {
      // The unspecified protocol covers IPv4 and IPv6, and the null host stands for the daemon's
      // own host name.
      int rc = lib_.avahi_entry_group_add_service_strlst(group_, idx, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                    name_.c_str(), service_.type.c_str(), service_.domain.c_str(),
                                                    nullptr, service_.port, txt.get());
      if (rc < 0) return base::Fail("avahi-daemon: " + ErrorText(rc));
    }
    // Nothing is announced before the commit. Success here only means the daemon took the request;
    // a collision or failure arrives later in OnGroupState.
    if (int rc = lib_.avahi_entry_group_commit(group_); rc < 0) return base::Fail("avahi-daemon: " + ErrorText(rc));
    return {};
  }

  const ClientLib& lib_;
  ServiceInfo service_;
  // The name currently advertised, while service_.instance stays as requested. It must be declared
  // after service_, from which the constructor initialises it.
  std::string name_;
  std::vector<AvahiIfIndex> indices_;
  std::unique_ptr<PollThread> poll_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool shut_ = false;
  bool starting_ = false;
  std::optional<base::Error> first_error_;
};

// Fits the client library to the Api shape that AvahiBrowser expects. It is a plain value holding
// a pointer to the process-wide table, which it does not own.
struct ClientApi {
  using Host = AvahiClient;
  using ServiceBrowser = AvahiServiceBrowser;
  using Resolver = AvahiServiceResolver;
  const ClientLib* lib;

  ServiceBrowser* NewBrowser(Host* h, const char* type, const char* domain, AvahiServiceBrowserCallback cb,
                             void* userdata) const {
    // Browses on every interface and over both IP versions; a null domain selects the daemon's
    // default one.
    return lib->avahi_service_browser_new(h, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type, domain, AvahiLookupFlags(0),
                                          cb, userdata);
  }
  void FreeBrowser(ServiceBrowser* b) const { lib->avahi_service_browser_free(b); }
  // The client library delivers answers from the loop later, never inside this call.
  Resolver* NewResolver(Host* h, AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                        const char* domain, AvahiServiceResolverCallback cb, void* userdata) const {
    // proto is given twice: first as the protocol to query over, then as the address family
    // wanted, so an instance found over IPv4 yields its IPv4 address.
    return lib->avahi_service_resolver_new(h, iface, proto, name, type, domain, proto, AvahiLookupFlags(0), cb,
                                           userdata);
  }
  void FreeResolver(Resolver* r) const { lib->avahi_service_resolver_free(r); }
  int Errno(Host* h) const { return lib->avahi_client_errno(h); }
  void FreeHost(Host* h) const { lib->avahi_client_free(h); }
};

}  // namespace

base::Result<std::unique_ptr<Responder>> RegisterWithDaemon(const ServiceInfo& service,
                                                            const std::vector<NetInterface>& interfaces) {
  std::vector<AvahiIfIndex> indices;
  for (const auto& i : interfaces) {
    // A positive index is preferred and the name is only looked up without one; if_nametoindex
    // returns 0 for an unknown name.
    const unsigned idx = i.index > 0 ? static_cast<unsigned>(i.index) : if_nametoindex(i.name.c_str());
    char name[IF_NAMESIZE] = {};
    // The reverse lookup confirms that a given index exists on this machine. One bad interface
    // fails the whole registration before the daemon is contacted.
    if (idx == 0 || if_indextoname(idx, name) == nullptr) return base::Fail("no such network interface: " + i.name);
    indices.push_back(static_cast<AvahiIfIndex>(idx));
  }
  auto lib = LoadClient();
  // A client library that cannot be loaded is reported as kErrNoDaemon too, so callers handle it
  // like a daemon that does not answer.
  if (!lib) return base::Fail(NoDaemon(lib.error().message()));
  auto poll = PollThread::Make();
  if (!poll) return base::Fail(poll.error());
  auto responder = std::make_unique<DaemonResponder>(**lib, service, std::move(indices), std::move(*poll));
  // On failure the responder is destroyed on return, and its destructor releases the client, group
  // and loop.
  if (auto started = responder->Start(); !started) return base::Fail(started.error());
  return responder;
}

base::Result<std::unique_ptr<Browser>> MakeDaemonBrowser() {
  auto lib = LoadClient();
  if (!lib) return base::Fail(NoDaemon(lib.error().message()));
  auto poll = PollThread::Make();
  if (!poll) return base::Fail(poll.error());
  int err = 0;
  // No state callback is given, so a later loss of the daemon is not signalled through the client.
  AvahiClient* client = (*lib)->avahi_client_new((*poll)->api(), AvahiClientFlags(0), nullptr, nullptr, &err);
  if (client == nullptr) return base::Fail(NoDaemon(ErrorText(err)));
  // No AvahiBrowser owns the client yet, so it is freed by hand here, ahead of the loop it was
  // made on.
  if (auto started = (*poll)->Start(); !started) {
    (*lib)->avahi_client_free(client);
    return base::Fail(started.error());
  }
  // The browser takes over both the running loop and the client, and frees them in its destructor.
  return std::make_unique<AvahiBrowser<ClientApi>>(ClientApi{*lib}, std::move(*poll), client);
}

}  // namespace tolvo::mdns::detail
