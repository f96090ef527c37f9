// The choice of back-end: the system's avahi-daemon is the Linux convention, so it is asked
// first; only when it does not answer does the process run a stack of its own. A daemon
// that answers but refuses the registration is an error, never a reason to start a second
// responder next to it on UDP 5353.
#include <avahi-common/alternative.h>
#include <avahi-common/malloc.h>

#include "base/log.h"
#include "mdns/avahi_util.h"
#include "mdns/backends.h"

namespace tolvo::mdns {

const base::ErrorId kErrNoDaemon{"avahi-daemon not answering"};

std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::kDaemon: return "avahi-daemon";
    case Backend::kEmbedded: return "embedded";
    case Backend::kAuto: break;
  }
  return "auto";
}

base::Result<std::unique_ptr<Responder>> Register(const ServiceInfo& service,
                                                  const std::vector<NetInterface>& interfaces,
                                                  const Options& options) {
  if (auto valid = detail::ValidateService(service); !valid) return base::Fail(valid.error());
  if (options.backend != Backend::kEmbedded) {
    auto viaDaemon = detail::RegisterWithDaemon(service, interfaces);
    if (viaDaemon || options.backend == Backend::kDaemon || !viaDaemon.error().Is(kErrNoDaemon)) {
      return viaDaemon;
    }
    base::Logf("mDNS: {}, using the embedded responder", viaDaemon.error());
  }
  return detail::RegisterEmbedded(service, interfaces);
}

base::Result<std::unique_ptr<Browser>> MakeBrowser(const Options& options) {
  if (options.backend != Backend::kEmbedded) {
    auto viaDaemon = detail::MakeDaemonBrowser();
    if (viaDaemon || options.backend == Backend::kDaemon || !viaDaemon.error().Is(kErrNoDaemon)) {
      return viaDaemon;
    }
  }
  return detail::MakeEmbeddedBrowser();
}

namespace detail {

std::string AlternativeServiceName(const std::string& name) {
  char* alt = avahi_alternative_service_name(name.c_str());
  if (alt == nullptr) return name + " #2";
  std::string out(alt);
  avahi_free(alt);
  return out;
}

}  // namespace detail
}  // namespace tolvo::mdns
