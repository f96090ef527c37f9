// The two Avahi stacks' libraries, loaded at first use and kept to themselves.
//
// libavahi-core and libavahi-client both export a function named avahi_entry_group_free
// (the core's is internal and takes other arguments). Linked into one program, one
// library's calls to it land in the other's and abort. Loaded with RTLD_LOCAL | RTLD_NOW,
// neither enters the global scope, so each binds its own calls to itself, once, at load;
// this program reaches them only through these tables. libavahi-common, which both share
// and which clashes with neither, is linked normally.
//
// Each library is loaded once per process (safe from any thread); a table never changes
// after its load.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "base/error.h"

namespace tolvo::mdns::detail {

#define TOLVO_AVAHI_FN(name) decltype(&::name) name = nullptr

// libavahi-core: the embedded stack.
struct CoreLib {
  TOLVO_AVAHI_FN(avahi_set_log_function);
  TOLVO_AVAHI_FN(avahi_server_config_init);
  TOLVO_AVAHI_FN(avahi_server_config_free);
  TOLVO_AVAHI_FN(avahi_server_new);
  TOLVO_AVAHI_FN(avahi_server_free);
  TOLVO_AVAHI_FN(avahi_server_errno);
  TOLVO_AVAHI_FN(avahi_server_get_host_name);
  TOLVO_AVAHI_FN(avahi_server_set_host_name);
  TOLVO_AVAHI_FN(avahi_server_add_service_strlst);
  TOLVO_AVAHI_FN(avahi_s_entry_group_new);
  TOLVO_AVAHI_FN(avahi_s_entry_group_free);
  TOLVO_AVAHI_FN(avahi_s_entry_group_reset);
  TOLVO_AVAHI_FN(avahi_s_entry_group_commit);
  TOLVO_AVAHI_FN(avahi_s_entry_group_is_empty);
  TOLVO_AVAHI_FN(avahi_s_service_browser_new);
  TOLVO_AVAHI_FN(avahi_s_service_browser_free);
  TOLVO_AVAHI_FN(avahi_s_service_resolver_prepare);
  TOLVO_AVAHI_FN(avahi_s_service_resolver_start);
  TOLVO_AVAHI_FN(avahi_s_service_resolver_free);
};

// libavahi-client: the system daemon over D-Bus.
struct ClientLib {
  TOLVO_AVAHI_FN(avahi_client_new);
  TOLVO_AVAHI_FN(avahi_client_free);
  TOLVO_AVAHI_FN(avahi_client_errno);
  TOLVO_AVAHI_FN(avahi_entry_group_new);
  TOLVO_AVAHI_FN(avahi_entry_group_free);
  TOLVO_AVAHI_FN(avahi_entry_group_reset);
  TOLVO_AVAHI_FN(avahi_entry_group_commit);
  TOLVO_AVAHI_FN(avahi_entry_group_is_empty);
  TOLVO_AVAHI_FN(avahi_entry_group_get_client);
  TOLVO_AVAHI_FN(avahi_entry_group_add_service_strlst);
  TOLVO_AVAHI_FN(avahi_service_browser_new);
  TOLVO_AVAHI_FN(avahi_service_browser_free);
  TOLVO_AVAHI_FN(avahi_service_resolver_new);
  TOLVO_AVAHI_FN(avahi_service_resolver_free);
};

#undef TOLVO_AVAHI_FN

// The embedded stack's table; "load libavahi-core.so.7: <why>" when it cannot be loaded.
base::Result<const CoreLib*> LoadCore();
// The client library's table; "load libavahi-client.so.3: <why>" when it cannot be loaded.
base::Result<const ClientLib*> LoadClient();

}  // namespace tolvo::mdns::detail
