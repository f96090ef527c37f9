// The two Avahi back-ends behind Register and MakeBrowser; Register and MakeBrowser choose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "mdns/mdns.h"

namespace tolvo::mdns::detail {

// Registers through the system's avahi-daemon; kErrNoDaemon when it does not answer.
base::Result<std::unique_ptr<Responder>> RegisterWithDaemon(const ServiceInfo& service,
                                                            const std::vector<NetInterface>& interfaces);
// Registers on an in-process Avahi stack restricted to the interfaces (all when empty).
base::Result<std::unique_ptr<Responder>> RegisterEmbedded(const ServiceInfo& service,
                                                          const std::vector<NetInterface>& interfaces);

// A browser on the daemon; kErrNoDaemon when it does not answer.
base::Result<std::unique_ptr<Browser>> MakeDaemonBrowser();
// A browser on an in-process stack of its own that publishes nothing.
base::Result<std::unique_ptr<Browser>> MakeEmbeddedBrowser();

// Avahi's next name for an instance whose name another host holds ("X" -> "X #2").
std::string AlternativeServiceName(const std::string& name);

}  // namespace tolvo::mdns::detail
