// The bound-operation registry: operation name -> a call that takes the page's JSON
// arguments (an array) and gives a JSON result or an error text. The window shell binds
// every registered name to the page; later subsystems register their own operations when
// they are installed. Register and Call may run on any threads at once; a call runs on the
// caller's thread (the shell runs bound calls off its UI thread, as some take minutes).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::core {

class App;

// One bound operation: the page's arguments (always an array) to a result or an error.
using BoundCall = std::function<base::Result<base::OrderedJson>(const base::OrderedJson& args)>;

namespace binding {

// Decodes one argument by the page protocol's rules for the parameter type: a wrong kind is
// "json: cannot unmarshal <kind> into Go value of type <type>" (the page shows that text as
// it is); null gives the zero value.
base::Result<std::string> decodeString(const base::OrderedJson& v);
base::Result<bool> decodeBool(const base::OrderedJson& v);
base::Result<int64_t> decodeInt(const base::OrderedJson& v, std::string_view typeName, int64_t min, int64_t max);
base::Result<double> decodeFloat(const base::OrderedJson& v);

template <typename T>
base::Result<T> decode(const base::OrderedJson& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(v);
  } else if constexpr (std::is_same_v<T, int>) {
    auto n = decodeInt(v, "int", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) return std::unexpected(n.error());
    return static_cast<int>(*n);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return decodeInt(v, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  } else if constexpr (std::is_same_v<T, double>) {
    return decodeFloat(v);
  } else {
    static_assert(std::is_same_v<T, base::OrderedJson>, "no decoder for this parameter type");
    return v;
  }
}

// Encodes a result: documents as they are, plain values as JSON values, records by their
// ToJSON (found next to the record's type).
template <typename T>
base::OrderedJson encode(const T& v) {
  if constexpr (std::is_same_v<T, base::OrderedJson>) {
    return v;
  } else if constexpr (std::is_same_v<T, base::Json>) {
    return base::ToOrdered(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return base::OrderedJson(v);
  } else {
    return ToJSON(v);
  }
}

// The arity error of a call with the wrong number of arguments.
base::Error arityError(std::string_view name, size_t got, size_t want);

}  // namespace binding

class Bindings {
 public:
  // Adds the operation, replacing one of the same name.
  void Register(std::string name, BoundCall call);

  // Adds an operation with typed parameters A...: the arguments are decoded to A... (their
  // count must match) and fn's result is encoded: nothing gives null, a Status null or its
  // error, a Result its value or its error, any other value itself.
  template <typename... A, typename F>
  void Bind(std::string name, F fn) {
    Register(name, [name, fn = std::move(fn)](const base::OrderedJson& args) -> base::Result<base::OrderedJson> {
      if (args.size() != sizeof...(A)) return std::unexpected(binding::arityError(name, args.size(), sizeof...(A)));
      return invokeDecoded<A...>(fn, args, std::index_sequence_for<A...>{});
    });
  }

  // Whether an operation of that name is registered.
  bool Has(std::string_view name) const;
  // The registered names in byte order.
  std::vector<std::string> Names() const;
  // Calls the operation with args (an array; null counts as no arguments). An unknown name,
  // arguments that are not an array and an exception escaping the call are errors too.
  base::Result<base::OrderedJson> Call(std::string_view name, const base::OrderedJson& args) const;
  // The same with JSON texts: args parsed strictly, the result written in the page's JSON
  // form (base::Marshal: HTML characters escaped, fields in declared order).
  base::Result<std::string> CallJSON(std::string_view name, std::string_view argsJSON) const;

 private:
  template <typename... A, typename F, size_t... I>
  static base::Result<base::OrderedJson> invokeDecoded(const F& fn, const base::OrderedJson& args,
                                                       std::index_sequence<I...>) {
    if constexpr (sizeof...(A) == 0) {
      return encodeResult([&] { return fn(); });
    } else {
      std::tuple<base::Result<A>...> decoded{binding::decode<A>(args[I])...};
      const base::Error* err = nullptr;
      ((err = (err == nullptr && !std::get<I>(decoded)) ? &std::get<I>(decoded).error() : err), ...);
      if (err != nullptr) return std::unexpected(*err);
      return encodeResult([&] { return fn(*std::get<I>(decoded)...); });
    }
  }

  template <typename G>
  static base::Result<base::OrderedJson> encodeResult(G&& call) {
    using R = std::invoke_result_t<G>;
    if constexpr (std::is_void_v<R>) {
      call();
      return base::OrderedJson(nullptr);
    } else if constexpr (std::is_same_v<R, base::Status>) {
      base::Status st = call();
      if (!st) return std::unexpected(st.error());
      return base::OrderedJson(nullptr);
    } else if constexpr (requires {
                           typename R::value_type;
                           typename R::error_type;
                         }) {
      R r = call();
      if (!r) return std::unexpected(r.error());
      return binding::encode(*r);
    } else {
      return binding::encode(call());
    }
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, BoundCall, std::less<>> calls_;
};

// Registers every operation of App whose owner has landed: App's own, the status snapshot,
// the two diagnostics operations, the folder scan's progress and the re-sync operations. app must outlive the
// registry's calls.
void RegisterAppOperations(Bindings& bindings, App& app);

// Registers the album operations that the page calls: GetFolders, GetAlbumsHierarchy,
// OpenFolder, OpenFolderPath, RelocateFolderSource, AddFolder, the duplicate review's
// PrepareAlbumImport, StartAlbumImportExamination, GetAlbumImportProgress,
// CancelAlbumImportExamination and ResolveAlbumImport, and StartAlbumScan and StopAlbumScan. Each call goes to album management
// in force at that moment (app/seams/albums.h), so the registry may be filled before it is
// installed.
void RegisterAlbumOperations(Bindings& bindings);

// Registers the operations of the per-device status and the receive monitor, which the
// local server calls through the book (the book must outlive the registry's callers).
class DeviceStatusBook;
void RegisterDeviceStatusOperations(Bindings& b, DeviceStatusBook& book);


}  // namespace tolvo::app::core
