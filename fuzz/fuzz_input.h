// What every fuzz target shares: the entry point's signature, a quiet process log (the
// readers log what they refuse, and a line per input would slow the run to a crawl), and a
// small cursor that takes the target's own switches (chunk sizes, options) from the front
// of an input before the rest goes to the reader.
//
// Each target is built twice: with libFuzzer in the fuzz build, and with the replay driver
// of replay_main.cpp in the normal build, which feeds it every checked-in corpus and
// regression input. Entry points run on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tolvo::fuzz {

// Sends the process log to /dev/null once per process.
inline void QuietLog() {
  static const bool done = [] {
    (void)base::SetLogFile("/dev/null", false);
    return true;
  }();
  (void)done;
}

// Reads switches off the front of an input; what is left is the reader's input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the first "\n" (not included), which is consumed; the whole rest when none.
  std::string_view Line() {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return line;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace tolvo::fuzz
