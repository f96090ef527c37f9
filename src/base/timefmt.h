// Time texts: RFC 3339 and the log stamp, and the ring-line clock. They follow the Go time
// formats that the phone and the existing stored files were written with, since stored
// times and answers are compared as texts. Pure functions (they read the process's local
// time zone).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-03-01T09:30:00Z": UTC, whole seconds.
std::string FormatRFC3339UTC(SystemTime t);
// Local time with fractional seconds, trailing zeros dropped, and the zone offset ("+01:00",
// or "Z" when the local zone is UTC): "2025-03-01T10:30:00.25+01:00".
std::string FormatRFC3339NanoLocal(SystemTime t);
// Local time as RFC 3339 with whole seconds and offset ("Z" for UTC).
std::string FormatRFC3339Local(SystemTime t);
// Parses RFC 3339 with optional fraction and "Z" or an offset (also a one-digit hour and a
// "," before the fraction); nullopt when malformed or outside what SystemTime holds (about
// 1678..2262).
std::optional<SystemTime> ParseRFC3339(std::string_view s);

// "HH:MM:SS.mmm" in local time (the ring lines' clock, without brackets).
std::string ClockMillis(SystemTime t);
// "2006/01/02 15:04:05" in local time (the log line's prefix, without the blank).
std::string LogStamp(SystemTime t);
// "2006-01-02 15:04:05.000" in local time (the request log's and the sniffer's entries).
std::string LocalMillisStamp(SystemTime t);

int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixSeconds(int64_t s);

}  // namespace tolvo::base
