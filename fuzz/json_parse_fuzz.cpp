// The strict JSON reader that every stored file, page call and peer answer goes through.
// Any text either parses or fails with an error; what parses writes back out as JSON that
// parses again to the same value, and its strings are valid UTF-8.
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tolvo::base::ParseJSON(text);
  if (!doc) {
    if (doc.error().message().empty()) std::abort();
    return 0;
  }
  (void)tolvo::base::KindOf(*doc);
  std::string compact = tolvo::base::Marshal(*doc);
  auto again = tolvo::base::ParseJSON(compact);
  if (!again) std::abort();
  // Numbers compare by value: a float may come back as an integer ("1e2" is written 100,
  // "-0e5" as -0, which reads back as the integer 0).
  if (*again != *doc) std::abort();
  auto indented = tolvo::base::ParseJSON(tolvo::base::MarshalIndent(*doc));
  if (!indented || *indented != *doc) std::abort();
  return 0;
}
