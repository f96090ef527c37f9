// Pieces of the crash log shared between its source files and its tests: the record text,
// the report object, the stack trace and the descriptor the fatal-signal handler writes to.
// Pure functions except SetSignalLogFd, which is lock-free and async-signal-safe to read.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace tolvo::crashlog::internal {

// The block appended for one record: "\n========== <local RFC 3339 nano> ==========\n",
// the title and a line end, then the detail (when not empty) ending in exactly one line end.
std::string FormatRecord(base::SystemTime now, std::string_view title, std::string_view detail);

// The back-office report of one record ("source" "process", UTC whole-second "crashed_at").
base::Json ReportBody(base::SystemTime now, std::string_view deviceId, std::string_view title,
                      std::string_view detail);

// "scope: <scope>\nerror: <message>" and "scope: <scope>\npanic".
std::string ErrorTitle(std::string_view scope, std::string_view message);
std::string PanicTitle(std::string_view scope);

// The calling thread's stack trace, one frame a line, ending with a line end.
std::string CurrentStackTrace();

// The crash log descriptor the fatal-signal handler appends to; -1 when none is open.
void SetSignalLogFd(int fd);

}  // namespace tolvo::crashlog::internal
