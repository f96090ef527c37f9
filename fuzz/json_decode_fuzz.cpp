// The struct-style decoder that the settings, the registries and the page calls read their
// records with: a parsed document decoded into fields of every kind, matched by key in any
// letter case. A wrong type must be an error, never a crash or a value outside its type.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tolvo::base::ParseJSON(text);
  if (!doc) return 0;

  auto decodeOne = [](const tolvo::base::OrderedJson& obj) {
    std::string s;
    int64_t i64 = 0;
    int i = 0;
    double d = 0;
    bool b = false;
    std::vector<std::string> list;
    tolvo::base::ObjectDecoder dec(obj, "fuzz.Record");
    dec.Field("basePath", s);
    dec.Field("id", s);
    dec.Field("firstSeen", i64);
    dec.Field("thumbnailParallelism", i);
    dec.Field("searchMinScore", d);
    dec.Field("warmModelsOnStartup", b);
    dec.Field("names", list);
    (void)dec.Raw("raw");
    auto st = dec.status();
    if (!st) (void)st.error().message();
  };
  decodeOne(*doc);
  // The records of a list or a map, as the registry files hold them.
  if (doc->is_array() || doc->is_object()) {
    for (const auto& v : *doc) decodeOne(v);
  }
  return 0;
}
