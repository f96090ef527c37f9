// Loading the Avahi libraries apart from each other (see avahi_libs.h for why).
#include "mdns/avahi_libs.h"

#include <dlfcn.h>

#include <string>

namespace tolvo::mdns::detail {
namespace {

// Debian 12's sonames of the runtime packages libavahi-core7 and libavahi-client3.
constexpr const char* kCoreSoname = "libavahi-core.so.7";
// The number after .so is the library's ABI version and has to fit the Avahi client headers whose
// prototypes shape ClientLib. As the name has no slash, dlopen searches the system's library paths
// for it.
constexpr const char* kClientSoname = "libavahi-client.so.3";

// Opens soname with its symbols kept local; fills missing with what went wrong.
void* Open(const char* soname, std::string& missing) {
  // RTLD_NOW also makes a library with unresolvable functions fail here rather than at some later
  // call into it.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; a second call could
    // return null.
    const char* why = dlerror();
    missing = why != nullptr ? why : "dlopen failed";
  }
  return h;
}

template <typename F>
void Bind(void* h, const char* name, F& fn, std::string& missing) {
  // F is deduced from the table's member, so the untyped address from dlsym takes the prototype
  // that the Avahi header declares.
  fn = reinterpret_cast<F>(dlsym(h, name));
  // Only the first absent symbol is recorded. Binding carries on after it, and the caller tests
  // missing once at the end.
  if (fn == nullptr && missing.empty()) missing = std::string("no symbol ") + name;
}

// The one identifier serves as both member name and symbol string, so the two cannot drift apart.
// It expects h and missing in the enclosing scope.
#define TOLVO_BIND(lib, name) Bind(h, #name, lib.name, missing)

base::Result<CoreLib> OpenCore() {
  std::string missing;
  void* h = Open(kCoreSoname, missing);
  if (h == nullptr) return base::Fail(std::string("load ") + kCoreSoname + ": " + missing);
  CoreLib lib;
  TOLVO_BIND(lib, avahi_set_log_function);
  TOLVO_BIND(lib, avahi_server_config_init);
  TOLVO_BIND(lib, avahi_server_config_free);
  TOLVO_BIND(lib, avahi_server_new);
  TOLVO_BIND(lib, avahi_server_free);
  TOLVO_BIND(lib, avahi_server_errno);
  TOLVO_BIND(lib, avahi_server_get_host_name);
  TOLVO_BIND(lib, avahi_server_set_host_name);
  TOLVO_BIND(lib, avahi_server_add_service_strlst);
  TOLVO_BIND(lib, avahi_s_entry_group_new);
  TOLVO_BIND(lib, avahi_s_entry_group_free);
  TOLVO_BIND(lib, avahi_s_entry_group_reset);
  TOLVO_BIND(lib, avahi_s_entry_group_commit);
  TOLVO_BIND(lib, avahi_s_entry_group_is_empty);
  TOLVO_BIND(lib, avahi_s_service_browser_new);
  TOLVO_BIND(lib, avahi_s_service_browser_free);
  TOLVO_BIND(lib, avahi_s_service_resolver_prepare);
  TOLVO_BIND(lib, avahi_s_service_resolver_start);
  TOLVO_BIND(lib, avahi_s_service_resolver_free);
  // A table with a null slot never leaves this function: one absent symbol fails the whole load.
  if (!missing.empty()) return base::Fail(std::string("load ") + kCoreSoname + ": " + missing);
  return lib;  // the library stays loaded for the life of the process
}

base::Result<ClientLib> OpenClient() {
  std::string missing;
  void* h = Open(kClientSoname, missing);
  if (h == nullptr) return base::Fail(std::string("load ") + kClientSoname + ": " + missing);
  ClientLib lib;
  TOLVO_BIND(lib, avahi_client_new);
  TOLVO_BIND(lib, avahi_client_free);
  TOLVO_BIND(lib, avahi_client_errno);
  TOLVO_BIND(lib, avahi_entry_group_new);
  TOLVO_BIND(lib, avahi_entry_group_free);
  TOLVO_BIND(lib, avahi_entry_group_reset);
  TOLVO_BIND(lib, avahi_entry_group_commit);
  TOLVO_BIND(lib, avahi_entry_group_is_empty);
  TOLVO_BIND(lib, avahi_entry_group_get_client);
  TOLVO_BIND(lib, avahi_entry_group_add_service_strlst);
  TOLVO_BIND(lib, avahi_service_browser_new);
  TOLVO_BIND(lib, avahi_service_browser_free);
  TOLVO_BIND(lib, avahi_service_resolver_new);
  TOLVO_BIND(lib, avahi_service_resolver_free);
  if (!missing.empty()) return base::Fail(std::string("load ") + kClientSoname + ": " + missing);
  return lib;
}

#undef TOLVO_BIND

}  // namespace

base::Result<const CoreLib*> LoadCore() {
  // The static's initialiser runs once even when threads race here. A failure is remembered too,
  // so later calls return the same error without trying again.
  static const base::Result<CoreLib> loaded = OpenCore();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

base::Result<const ClientLib*> LoadClient() {
  static const base::Result<ClientLib> loaded = OpenClient();
  if (!loaded) return base::Fail(loaded.error());
  // The pointer refers into the static, so callers may keep it and must not free it.
  return &*loaded;
}

}  // namespace tolvo::mdns::detail
