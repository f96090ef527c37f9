// The debug log and the action log: two rings of the newest 200 diagnostic lines.
//
// The debug log also writes each line to the process log; the action log keeps what the
// phones asked for and what the server did about it. Both live only in memory.
//
// Both rings are process-wide: they are the in-memory tail of the one process log, written
// from every package (server, re-sync, registration, start-up) and read by the diagnostics
// routes, so like the log itself they are not handed around. Clearing them is what the
// diagnostics page asks for. Any thread may call every function; each ring has its own
// reader-writer lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvo::diag {

inline constexpr size_t kRingLines = 200;

// Appends "[HH:MM:SS.mmm] message" to the debug ring and writes "[Tolvo] message" to the
// process log.
void addDebugLogMessage(std::string_view message);
template <typename... Args>
void addDebugLog(fmt::format_string<Args...> f, Args&&... args) {
  addDebugLogMessage(fmt::format(f, std::forward<Args>(args)...));
}
// The debug ring, oldest first.
std::vector<std::string> getDebugLogs();
void clearDebugLogs();

// Appends "[HH:MM:SS.mmm] message" to the action ring only.
void addActionLogMessage(std::string_view message);
template <typename... Args>
void addActionLog(fmt::format_string<Args...> f, Args&&... args) {
  addActionLogMessage(fmt::format(f, std::forward<Args>(args)...));
}
// The action ring, oldest first.
std::vector<std::string> getActionLogs();
void clearActionLogs();

}  // namespace tolvo::diag
