// Plain value records that cross more than one seam: smoke-test outcomes, model-pack checks
// and the HTTP exchange of the routes that later subsystems serve.
// Values only; copy them freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tolvo::app::seams {

// The outcome of a model smoke test: passed, or not with a message for the user.
struct SmokeTestResult {
  bool passed = false;
  std::string message;
};

// One required file of a model pack.
struct FileStatus {
  std::string name;
  bool present = false;
  std::string purpose;
};

// The result of a model-pack check (the SigLIP2 and the Buffalo_L pack).
struct PackStatus {
  bool dirSet = false;  // a folder was given
  std::string dir;      // the folder as passed
  bool dirExists = false;
  std::vector<FileStatus> files;  // the pack's required files, in the pack's order
  bool manifestValid = false;
  bool ready = false;  // every file present and the manifest valid
  std::string id;      // id, display name and size come from a valid manifest only
  std::string displayName;
  int64_t embeddingDim = 0;
  std::vector<std::string> issues;  // problems for the user, in the order found
};

// The pack check's JSON form: "dirSet", "dir", "dirExists", "files" ("name", "present",
// "purpose"), "manifestValid", "ready", "id", "displayName", "embeddingDim", "issues";
// an empty file or issue list is written as null.
base::OrderedJson ToJSON(const PackStatus& s);

// Name/value pairs in arrival order; a name may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request of the local server, handed whole to a route served by a later subsystem.
struct RouteRequest {
  std::string method;
  std::string path;  // the URL path, percent-decoded
  Pairs query;       // decoded query parameters
  Pairs headers;     // header names as received
  std::string body;
  std::string remoteAddr;  // the client's address, "ip:port"
  // The phone as the server's phone checks named it (header, else query, or the path for
  // routes that carry it); empty when none was given or the id is not usable.
  std::string deviceId;
};

// The answer of such a route, written as it stands by the local server.
struct RouteAnswer {
  int status = 200;
  Pairs headers;  // Content-Type among them
  std::string body;
  // A success the route table writes without its CORS header (the person routes' empty
  // lists given in place of a store failure).
  bool bare = false;
};

// A plain-text error answer as the local server writes one: the text plus a line end,
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
RouteAnswer PlainErrorAnswer(int status, std::string_view text);

}  // namespace tolvo::app::seams
