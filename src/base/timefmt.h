// Time texts: RFC 3339 as Go's time package writes and reads it, and the ring-line clock.
// Pure functions (they read the process's local time zone).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-03-01T09:30:00Z": UTC, whole seconds (Go's t.UTC().Format(time.RFC3339)).
std::string FormatRFC3339UTC(SystemTime t);
// Local time with fractional seconds, trailing zeros dropped, and the zone offset ("+01:00",
// or "Z" when the local zone is UTC) (Go's t.Format(time.RFC3339Nano)).
std::string FormatRFC3339NanoLocal(SystemTime t);
// Local time as RFC 3339 with whole seconds and offset (Go's t.Format(time.RFC3339)).
std::string FormatRFC3339Local(SystemTime t);
// Parses RFC 3339 with optional fraction and "Z" or an offset as Go's time.Parse does;
// nullopt when malformed or outside what SystemTime holds (about 1678..2262).
std::optional<SystemTime> ParseRFC3339(std::string_view s);

// "HH:MM:SS.mmm" in local time (the ring lines' clock, without brackets).
std::string ClockMillis(SystemTime t);
// "2006/01/02 15:04:05" in local time (Go's log package prefix, without the blank).
std::string LogStamp(SystemTime t);

int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixSeconds(int64_t s);

}  // namespace tolvo::base
