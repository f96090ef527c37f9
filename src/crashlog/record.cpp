// The texts of a crash record and of its back-office report.
#include "crashlog/internal.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace tolvo::crashlog::internal {

std::string FormatRecord(base::SystemTime now, std::string_view title, std::string_view detail) {
  std::string out = fmt::format("\n========== {} ==========\n{}\n", base::FormatRFC3339NanoLocal(now), title);
  if (!detail.empty()) {
    out += detail;
    // Only the last character is checked: "a" becomes "a\n", while "a\n" stays as it is. Calling
    // back() on an empty view is undefined, so this test has to stay inside the non-empty branch.
    if (detail.back() != '\n') out += '\n';
  }
  return out;
}

base::Json ReportBody(base::SystemTime now, std::string_view deviceId, std::string_view title,
                      std::string_view detail) {
  base::Json body = base::Json::object();
  body["source"] = "process";
  // The views are copied into owned strings, so the body stays valid after the caller's buffers
  // are gone.
  body["device_id"] = std::string(deviceId);
  body["title"] = std::string(title);
  body["detail"] = std::string(detail);
  body["crashed_at"] = base::FormatRFC3339UTC(now);
  return body;
}

std::string ErrorTitle(std::string_view scope, std::string_view message) {
  return fmt::format("scope: {}\nerror: {}", scope, message);
}

std::string PanicTitle(std::string_view scope) { return fmt::format("scope: {}\npanic", scope); }

std::string CurrentStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  // Stacks deeper than 64 frames lose their outermost callers.
  const int n = backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one malloc'd block, so a single free of the array also releases the
  // strings it points to.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function; the trace starts at its caller.
  for (int i = 1; i < n; ++i) {
    // The symbol array is null when its allocation failed; raw addresses are written instead.
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tolvo::crashlog::internal
