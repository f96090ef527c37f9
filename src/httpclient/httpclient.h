// The program's one HTTP client, over libcurl: the crash reports, the back-office
// registration, the self-update's checks and installer download and the tray's re-sync
// post all go through Send.
//
// Every request checks the server's certificate and host name, speaks http or https only
// (https only when asked), follows no redirect unless asked (and then only to https
// addresses), raises no signals and ends within its time limit when it has one. libcurl's
// process-wide set-up runs once, before the first request. Nothing here logs.
//
// Thread safety: Send and ParseURL may be called from any number of threads at once; each
// request runs a transfer of its own (requests that reuse connections share one locked
// process-wide cache of them). A request's callbacks run on the thread that called
// Send, before Send returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::httpclient {

// The scheme and host of an address, which callers check before they send to it, as
// libcurl reads them (compare them without regard to case).
struct URLParts {
  std::string scheme;
  std::string host;  // "" when the address has none
};

// Reads url as Send will. An address that cannot be read fails with
// `parse "<url>": <cause>` (the cause in libcurl's words).
base::Result<URLParts> ParseURL(const std::string& url);

// Receives the answer's body chunk by chunk with the status of the answer it belongs to;
// false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;
// Fills buf with at most max bytes of the request body: the count placed, 0 at the end, -1
// to abort the transfer.
using BodySource = std::function<int64_t(char* buf, size_t max)>;
// Receives each header line of the answer as it arrives, without its line end: status lines
// ("HTTP/1.1 200 OK", also of interim answers), fields, and the empty line that ends a block.
using HeaderSink = std::function<void(std::string_view line)>;
// Asked now and then while a transfer runs, with the body bytes received so far and the
// expected total (0 while unknown); false aborts the transfer.
using ProgressFn = std::function<bool(int64_t received, int64_t total)>;

struct Request {
  // "GET"; "POST", which sends body; "HEAD", which reads no body; any other method is sent
  // as given, without a body unless bodySource is set.
  std::string method = "GET";
  std::string url;
  // Header lines sent as given ("Authorization: Bearer x"); "Name:" drops a header that
  // would otherwise be sent ("Expect:").
  std::vector<std::string> headers;
  std::string body;
  // When set, the body is read from here instead (bodySize bytes, announced as the length),
  // with any method.
  BodySource bodySource;
  int64_t bodySize = 0;
  // For the whole exchange, connection included; zero sets no limit.
  std::chrono::milliseconds timeout{0};
  // For making the connection alone; zero leaves libcurl's own limit.
  std::chrono::milliseconds connectTimeout{0};
  // Aborts once fewer than lowSpeedLimit bytes a second have moved for lowSpeedTime (a
  // stalled upload); zero in either sets no such limit.
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  // Takes a kept-alive connection from the process's one connection cache and leaves it
  // there afterwards, so a run of calls to one service does not connect anew each time.
  bool reuseConnections = false;
  bool httpsOnly = false;
  // Up to 10 redirects, each to an https address; otherwise a redirect is the answer.
  bool followRedirects = false;
  // Without a sink, how much of the answer's body Response::body keeps; the rest is read
  // and dropped.
  size_t keepBody = 0;
  ProgressFn progress;  // empty: not asked
  HeaderSink headerSink;  // empty: not told
  // Never through a proxy named by the environment (for this machine's own server).
  bool noProxy = false;
  // How many body bytes the sink gets at most at a time; 0 leaves libcurl's default.
  size_t bufferSize = 0;
};

struct Response {
  long status = 0;         // of the last answer received; 0 when none arrived
  std::string statusLine;  // that answer's status line after the version: "204 No Content"
  std::string body;        // the first keepBody bytes, when no sink was given
  bool stopped = false;    // the sink stopped the transfer
  // Why the transfer failed, in libcurl's words ("Connection refused", "Operation timed
  // out after ..."); "" when it completed or the sink stopped it.
  std::string error;
};

// Sends req and reads the answer, handing its body to sink when one is given. Fails only
// when the request cannot be made ("curl: cannot make a transfer handle", "curl: cannot
// add a header"); a transfer that fails comes back with Response::error set and the
// status of whatever answer had arrived.
base::Result<Response> Send(const Request& req, const BodySink& sink = {});

}  // namespace tolvo::httpclient
