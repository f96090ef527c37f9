// The crash log: every panic (an exception escaping a task's function) and every fatal
// start-up error is appended to exceptions.log, copied to standard error and, when a report
// address is set, sent to the back-office. It also owns the one way to start background work.
//
// Process-wide state behind one mutex, opened once by main. It stays process-wide rather than
// an object handed around because the process truly has one crash log: every package starts
// its tasks here, a panic can happen on any thread before or after anything else exists, and
// the fatal-signal handler must reach the file with nothing but a descriptor. Every function
// is safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::crashlog {

// Opens the crash log once per process: exceptions.log in configDir (created with its
// parents when configDir is not empty), else Tolvo-exceptions.log in the temporary folder.
// Later calls keep the first file. With no usable file, records go to stderr and reports only.
void Init(const std::string& configDir);

// Replaces the report address (empty: no reports), bearer token (may be empty) and desktop id.
void SetReporter(std::string url, std::string token, std::string deviceId);

// Records and reports err under scope ("scope: <scope>\nerror: <message>"); returns err.
base::Error ReportError(base::Error err, std::string_view scope);

// Records and reports r's error when it holds one; an ok result writes nothing.
// Returns r unchanged, so a caller can report and pass the error on in one step.
template <typename T>
base::Result<T> ReportError(base::Result<T> r, std::string_view scope) {
  if (!r.has_value()) ReportError(r.error(), scope);
  return r;
}

// Records and reports a panic with the current thread's stack trace; an empty value does nothing.
void ReportPanic(std::string_view scope, std::string_view panicValue);

// Runs body as the process's outermost guard. When an exception escapes it, reports it as a
// panic under scope, waits up to 5 s for the reports in flight and rethrows it, so the
// process ends abnormally when nothing above catches it.
void CatchPanic(std::string_view scope, const std::function<void()>& body);

// Runs fn on a detached thread of its own named name. An exception escaping fn is reported
// as a panic under name and ends only that task. Throws std::system_error when the system
// cannot start a thread.
void StartTask(std::string name, std::function<void()> fn);

// Waits until no report is in flight or limit has passed, whichever comes first.
void Drain(std::chrono::milliseconds limit);

// Sends one crash report: a POST of Marshal(body) with Content-Type "application/json" and,
// when token is not empty, "Authorization: Bearer <token>". Blocks for at most timeout; the
// answer and every failure are ignored. Shared with the launcher's report of a crashed child.
void PostReport(const std::string& url, const std::string& token, const base::Json& body,
                std::chrono::milliseconds timeout);

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (on an alternate stack
// for the calling thread) that append a short "fatal signal" record to the crash log and to
// stderr, then let the signal end the process. Call once from main after Init.
void InstallFatalSignalHandler();

// Reports in flight now.
int ReportsInFlight();

// For tests, whose cases must each start like a fresh process: waits (at most 10 s) for the
// reports in flight, closes the crash log file and clears the reporter values, so that the
// next Init opens a file again (the signal handlers stay installed). The program never calls
// it: its crash log stays open until the process ends.
void ResetForTest();

}  // namespace tolvo::crashlog
