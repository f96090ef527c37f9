// The process log: one line per message with the date and time in front
// ("2006/01/02 15:04:05 message"), local time. Standard error until SetLogFile.
//
// Process-wide, as the process has one log (tolvo.log of this start, which main opens):
// every package writes to it from any thread, also before and after anything could hand
// it a log object. Safe from any thread; lines never interleave.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include <fmt/format.h>

#include "base/error.h"

namespace tolvo::base {

// Writes one line: the stamp, a blank, msg, and a line end unless msg already ends with one.
void LogPrint(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogPrint(fmt::format(f, std::forward<Args>(args)...));
}

// Sends the log to a file (created with mode, truncated when asked); errors leave the
// output as it was.
Status SetLogFile(const std::string& path, bool truncate, mode_t mode = 0600);
// Sends the log back to standard error.
void SetLogStderr();
// For tests, which check the lines a call writes: while on, lines are kept in memory
// instead of written out; TakeLogCapture returns what was kept since the last call.
void SetLogCapture(bool on);
std::string TakeLogCapture();

}  // namespace tolvo::base
