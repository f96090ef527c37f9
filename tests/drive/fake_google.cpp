/*
 * Serves an in-memory imitation of Google's OAuth endpoints and Drive v3 file API over HTTP on
 * 127.0.0.1. A request first passes a common wrapper that counts it, may stall, cut or fail it,
 * and checks its bearer token; the route's own handler then reads or changes the shared state.
 * Sign-in hands out a code, the token route trades it for tokens, and the Drive routes accept
 * those access tokens. The public methods run on the caller's thread while handlers run on server
 * threads, so both sides reach the state under its single mutex. The constructor returns once the
 * server is running, and the destructor wakes stalled handlers and ends open connections before it
 * joins the thread.
 */
#include "drive/fake_google.h"

#include <unistd.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <functional>

#include <nlohmann/json.hpp>

namespace tolvo::drive::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

// EVP_EncodeBlock writes padded standard Base64 plus a terminating NUL, which is why the buffer
// has one extra byte. For a 32-byte digest the buffer is 4 * 11 + 1 = 45 bytes, the call returns
// 44, and dropping one '=' leaves 43 characters. Swapping '+' and '/' then gives the URL-safe
// alphabet.
std::string Base64URL(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Computes the PKCE S256 challenge: the token route hashes the code_verifier with this and
// compares the result with the challenge kept from sign-in.
std::string S256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64URL(digest, len);
}

std::string URLDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Form encoding writes a blank as '+', while a literal plus arrives as %2B and is restored by
    // the branch below.
    if (s[i] == '+') {
      // A '%' with fewer than two characters after it fails the next test and is copied as it
      // stands.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' before decoding, so an encoded %26 inside a value does not break a pair. "a=1&b"
// gives a -> "1" and b -> ""; empty pairs are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // With <=, an empty body or one ending in '&' gets a last round on an empty pair, which is
  // ignored; after that, start is size + 1 and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[URLDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : URLDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// Answers in Drive's error shape, an object under "error" that repeats the HTTP status as its
// code. The token route builds its own errors because OAuth uses a plain string there.
void DriveError(httplib::Response& res, int status, const std::string& message) {
  Json j;
  j["error"] = {{"code", status}, {"message", message}};
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// One clause of the query subset the program uses.
struct Clause {
  enum Kind { kParent, kName, kMime, kNotMime, kNotTrashed } kind;
  std::string value;
};

// Parses "'<id>' in parents", "name='…'", "mimeType='…'", "mimeType!='…'" and
// "trashed=false" joined by " and "; nullopt for anything else.
std::optional<std::vector<Clause>> ParseQuery(const std::string& q) {
  // The cursor shared by the three lambdas below. It does not pass q.size(), which q.compare in
  // literal relies on, since a start beyond the end would throw.
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < q.size() && q[i] == ' ') ++i;
  };
  // Reads a quoted string at the cursor and undoes its escapes, so 'it\'s' yields it's. A
  // backslash before anything but a quote or another backslash, or a missing closing quote,
  // rejects the query.
  auto quoted = [&]() -> std::optional<std::string> {
    if (i >= q.size() || q[i] != '\'') return std::nullopt;
    ++i;
    std::string out;
    while (i < q.size() && q[i] != '\'') {
      if (q[i] == '\\') {
        if (i + 1 >= q.size() || (q[i + 1] != '\\' && q[i + 1] != '\'')) return std::nullopt;
        ++i;
      }
      out.push_back(q[i++]);
    }
    if (i >= q.size()) return std::nullopt;
    ++i;
    return out;
  };
  // Moves the cursor only on a match, so the alternatives below can be tried in turn from the same
  // place.
  auto literal = [&](std::string_view word) {
    if (q.compare(i, word.size(), word) != 0) return false;
    i += word.size();
    return true;
  };
  std::vector<Clause> out;
  for (;;) {
    skipBlanks();
    if (i < q.size() && q[i] == '\'') {
      auto id = quoted();
      if (!id || !literal(" in parents")) return std::nullopt;
      out.push_back({Clause::kParent, *id});
    } else if (literal("name=")) {
      auto v = quoted();
      if (!v) return std::nullopt;
      out.push_back({Clause::kName, *v});
    } else if (literal("mimeType!=")) {
      auto v = quoted();
      if (!v) return std::nullopt;
      out.push_back({Clause::kNotMime, *v});
    } else if (literal("mimeType=")) {
      auto v = quoted();
      if (!v) return std::nullopt;
      out.push_back({Clause::kMime, *v});
    } else if (literal("trashed=false")) {
      out.push_back({Clause::kNotTrashed, ""});
    } else {
      return std::nullopt;
    }
    skipBlanks();
    // Success is possible only right after a complete clause: an empty query, or one that ends in
    // "and ", finds no clause to read and gives nullopt.
    if (i == q.size()) return out;
    if (!literal("and ")) return std::nullopt;
  }
}

}  // namespace

// What the server remembers, shared by handler threads and the test's thread. The helper methods
// below take no lock themselves; their callers must already hold mu, except that NewId, NewSecret
// and the others may call each other freely within that lock.
struct FakeGoogle::State {
  mutable std::mutex mu;
  AuthMode authMode = AuthMode::kGood;
  bool refreshRotates = false;
  // Only reported as expires_in. No timer ends a token; ExpireAccessToken does that.
  int accessLifetime = 3599;
  std::string lastState, lastChallenge, lastRedirect;
  std::map<std::string, std::string> codes;  // code -> challenge
  std::map<std::string, bool> access;        // token -> still accepted
  std::set<std::string> refresh;
  // Each code and token handed out by NewSecret, kept after it is spent or expired, for
  // AllSecrets.
  std::vector<std::string> secrets;
  // One counter for file ids, secrets and upload sessions, so a number used for one is not used
  // again for another.
  int serial = 0;

  std::string email = "user@example.com";
  std::vector<File> files;  // creation order; deleted ones removed
  std::map<std::string, int> counts;
  std::map<std::string, std::pair<int, int>> failNext;  // kind -> (status, n)
  std::vector<std::string> queries;
  std::set<int> clientPorts;  // one per connection that sent a request
  bool recording = false;
  std::vector<Recorded> recorded;
  std::map<std::string, std::chrono::milliseconds> stallNext;
  std::set<std::string> cutNext;
  std::condition_variable stallEnd;
  // Set once by the destructor; it ends waits in progress and makes later stalls return at once.
  bool closing = false;
  std::string clock = "2026-01-01T00:00:00.000Z";
  std::map<std::string, std::string> sessions;  // resumable upload id -> metadata

  // The counter makes the result unique: if serial was 0, the prefix "code-" gives "code-1-7919",
  // and a following "access-" gives "access-2-15838".
  std::string NewSecret(const std::string& prefix) {
    const int n = ++serial;
    std::string s = prefix + std::to_string(n) + "-" + std::to_string(n * 7919);
    secrets.push_back(s);
    return s;
  }
  std::string NewId() { return "id" + std::to_string(++serial); }
  // The pointer leads into the files vector, so adding or removing an item can invalidate it. Use
  // it only while mu is held and before such a change.
  File* Find(const std::string& id) {
    for (auto& f : files) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }
  // Stamps the new item with the current clock value and appends it, which keeps files in creation
  // order. The parent is not checked here; the routes do that before they call.
  std::string AddItem(const std::string& name, const std::string& mime, const std::string& parent,
                      const std::string& content, const std::string& mediaType = "") {
    File f{NewId(), name, mime, parent, content, mediaType, clock};
    files.push_back(f);
    return f.id;
  }
  void RemoveTree(const std::string& id) {
    // The children's ids are copied first because each recursive call erases from files, which
    // would invalidate an iteration still under way.
    std::vector<std::string> kids;
    for (const auto& f : files) {
      if (f.parent == id) kids.push_back(f.id);
    }
    for (const auto& k : kids) RemoveTree(k);
    std::erase_if(files, [&](const File& f) { return f.id == id; });
  }
};

FakeGoogle::FakeGoogle() : s_(std::make_unique<State>()) {
  // Counts the request, waits when a stall is asked for, answers an injected failure or a
  // refused bearer token, and runs the route otherwise.
  auto route = [this](std::string kind, bool authorized,
                      std::function<void(const httplib::Request&, httplib::Response&)> body) {
    // The kind string is the key under which counts, failures, stalls and cuts are kept, so it
    // must match what tests pass to Count, FailNext, StallNext and CutNext.
    return [this, kind, authorized, body](const httplib::Request& req, httplib::Response& res) {
      {
        // This lock covers the checks only and is released before body runs, since the handlers
        // lock the same non-recursive mutex again.
        std::unique_lock lock(s_->mu);
        s_->clientPorts.insert(req.remote_port);
        // Counting and recording come before any injected fault or token check, so stalled, cut,
        // failed and refused requests show up in both.
        ++s_->counts[kind];
        if (s_->recording) {
          s_->recorded.push_back({req.method, req.target, req.get_header_value("Content-Type"),
                                  req.get_header_value("Authorization"), req.body});
        }
        if (auto stall = s_->stallNext.find(kind); stall != s_->stallNext.end()) {
          // The duration is copied and the entry erased before the wait, so one request alone is
          // stalled. wait_for gives up the mutex meanwhile, letting other requests and the test's
          // calls proceed.
          const auto wait = stall->second;
          s_->stallNext.erase(stall);
          s_->stallEnd.wait_for(lock, wait, [this] { return s_->closing; });
        }
        // Announces a body of 1000 bytes, then the provider returns false without sending one, so
        // the client sees the connection break off mid-answer. A failure pending for the same kind
        // is not used up by this.
        if (s_->cutNext.erase(kind) > 0) {
          res.set_content_provider(
              1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
          return;
        }
        // A kind not seen before gets {0, 0} here, which means no failure. After FailNext("list",
        // 503, 2), two list requests get 503 and the third goes on to the token check.
        auto& fail = s_->failNext[kind];
        if (fail.second > 0) {
          --fail.second;
          DriveError(res, fail.first, "injected failure");
          return;
        }
        if (authorized) {
          const std::string auth = req.get_header_value("Authorization");
          const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
          auto it = s_->access.find(token);
          // A token that was not issued and one marked expired get the same 401.
          if (it == s_->access.end() || !it->second) {
            DriveError(res, 401, "Request had invalid authentication credentials.");
            return;
          }
        }
      }
      body(req, res);
    };
  };

  http_.Get("/o/oauth2/auth", route("auth", false, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s_->mu);
    s_->lastState = req.get_param_value("state");
    s_->lastChallenge = req.get_param_value("code_challenge");
    s_->lastRedirect = req.get_param_value("redirect_uri");
    // The code is minted in all three modes, so it appears in AllSecrets even when the redirect
    // leaves it out.
    const std::string code = s_->NewSecret("code-");
    // Ties the code to its PKCE challenge, which the token route looks up by code.
    s_->codes[code] = s_->lastChallenge;
    std::string location = s_->lastRedirect + "?";
    switch (s_->authMode) {
      case AuthMode::kGood:
        location += "state=" + s_->lastState + "&code=" + code;
        break;
      case AuthMode::kWrongState:
        location += "state=not-" + s_->lastState + "&code=" + code;
        break;
      case AuthMode::kNoCode:
        location += "state=" + s_->lastState;
        break;
    }
    res.status = 302;
    res.set_header("Location", location);
  }));

  http_.Post("/token", route("token", false, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s_->mu);
    auto form = ParseForm(req.body);
    auto refuse = [&](const char* code) {
      res.status = 400;
      res.set_content(Json{{"error", code}, {"error_description", "Bad Request"}}.dump(), "application/json");
    };
    // operator[] on the parsed form turns a missing field into an empty string, so absent and
    // wrong credentials take the same path.
    if (form["client_id"] != clientId || form["client_secret"] != clientSecret) return refuse("invalid_client");
    Json answer;
    if (form["grant_type"] == "authorization_code") {
      auto it = s_->codes.find(form["code"]);
      // Three things must hold: the code is outstanding, the redirect address equals that of the
      // latest sign-in request, and the verifier hashes to the stored challenge.
      if (it == s_->codes.end() || form["redirect_uri"] != s_->lastRedirect || S256(form["code_verifier"]) != it->second) {
        return refuse("invalid_grant");
      }
      // A code works once. A refused attempt returns earlier and leaves it usable.
      s_->codes.erase(it);
      const std::string refresh = s_->NewSecret("refresh-");
      s_->refresh.insert(refresh);
      answer["refresh_token"] = refresh;
    } else if (form["grant_type"] == "refresh_token") {
      if (!s_->refresh.contains(form["refresh_token"])) return refuse("invalid_grant");
      // With rotation on, the answer carries an additional refresh token; the one just used stays
      // in the set and is still accepted. With rotation off, the answer has no refresh_token
      // field.
      if (s_->refreshRotates) {
        const std::string refresh = s_->NewSecret("refresh-");
        s_->refresh.insert(refresh);
        answer["refresh_token"] = refresh;
      }
    } else {
      return refuse("unsupported_grant_type");
    }
    const std::string access = s_->NewSecret("access-");
    s_->access[access] = true;
    answer["access_token"] = access;
    answer["expires_in"] = s_->accessLifetime;
    answer["scope"] = "https://www.googleapis.com/auth/drive.file";
    answer["token_type"] = "Bearer";
    res.set_content(answer.dump(), "application/json");
  }));

  http_.Get("/drive/v3/about", route("about", true, [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("fields") != "user(emailAddress)") return DriveError(res, 400, "Invalid field selection");
    std::lock_guard lock(s_->mu);
    Json user = Json::object();
    // An empty email leaves the field out, so the answer holds an empty user object.
    if (!s_->email.empty()) user["emailAddress"] = s_->email;
    res.set_content(Json{{"user", user}}.dump(), "application/json");
  }));

  http_.Get("/drive/v3/files", route("list", true, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string q = req.get_param_value("q");
    const std::string fields = req.get_param_value("fields");
    auto clauses = ParseQuery(q);
    if (!clauses) return DriveError(res, 400, "Invalid Value");
    const int pageSize = req.has_param("pageSize") ? std::stoi(req.get_param_value("pageSize")) : 100;
    // The page token is simply the offset of the next hit in decimal, matching the one written
    // below.
    const size_t offset = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    if (pageSize < 1 || pageSize > 1000) return DriveError(res, 400, "Invalid Value");
    std::lock_guard lock(s_->mu);
    // Reached only by queries that parsed and had a valid page size, so Queries() does not list
    // refused ones.
    s_->queries.push_back(q);
    // Pointers into files, valid because the lock is held until the answer is built.
    std::vector<const File*> hits;
    for (const auto& f : s_->files) {
      bool ok = true;
      for (const auto& c : *clauses) {
        switch (c.kind) {
          case Clause::kParent: ok = ok && f.parent == c.value; break;
          case Clause::kName: ok = ok && f.name == c.value; break;
          case Clause::kMime: ok = ok && f.mimeType == c.value; break;
          case Clause::kNotMime: ok = ok && f.mimeType != c.value; break;
          // Holds for each stored item, since deletion removes items outright and there is no
          // trash.
          case Clause::kNotTrashed: break;
        }
      }
      if (ok) hits.push_back(&f);
    }
    Json out = Json::object();
    Json arr = Json::array();
    for (size_t i = offset; i < hits.size() && i < offset + static_cast<size_t>(pageSize); ++i) {
      Json f = Json::object();
      // Only the fields asked for, as Drive answers.
      for (const char* key : {"id", "name", "mimeType", "webViewLink", "createdTime"}) {
        if (fields.find(key) == std::string::npos) continue;
        const File& h = *hits[i];
        std::string k = key;
        f[k] = k == "id" ? h.id : k == "name" ? h.name : k == "mimeType" ? h.mimeType
             : k == "webViewLink" ? "https://drive.example/open?id=" + h.id : h.createdTime;
      }
      arr.push_back(f);
    }
    // With 250 hits and a page size of 100, the pages carry tokens "100" and "200", and the third
    // has 50 items and no token because 200 + 100 is not below 250. The token is also left out
    // when fields does not ask for it.
    if (offset + static_cast<size_t>(pageSize) < hits.size() && fields.find("nextPageToken") != std::string::npos) {
      out["nextPageToken"] = std::to_string(offset + static_cast<size_t>(pageSize));
    }
    out["files"] = arr;
    res.set_content(out.dump(), "application/json");
  }));

  http_.Post("/drive/v3/files", route("create", true, [this](const httplib::Request& req, httplib::Response& res) {
    auto meta = Json::parse(req.body, nullptr, false);
    // Unparsable JSON comes back as a discarded value instead of an exception, and is_object()
    // rejects it. A missing name becomes null through operator[] and fails is_string().
    if (!meta.is_object() || !meta["name"].is_string()) return DriveError(res, 400, "Invalid metadata");
    std::string parent;
    if (meta.contains("parents")) {
      if (!meta["parents"].is_array() || meta["parents"].size() != 1) return DriveError(res, 400, "Invalid parents");
      parent = meta["parents"][0].get<std::string>();
    }
    std::lock_guard lock(s_->mu);
    // The parent may be omitted, which leaves it empty, but one that is named must exist.
    if (!parent.empty() && s_->Find(parent) == nullptr) return DriveError(res, 404, "File not found: " + parent);
    const std::string id = s_->AddItem(meta["name"].get<std::string>(), meta.value("mimeType", ""), parent, "");
    res.set_content(Json{{"id", id}}.dump(), "application/json");
  }));

  http_.Get("/drive/v3/files/([^/]+)", route("get", true, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s_->mu);
    File* f = s_->Find(req.matches[1]);
    if (f == nullptr) return DriveError(res, 404, "File not found: " + std::string(req.matches[1]));
    // alt=media returns the stored bytes; otherwise the answer is JSON, with the link only if
    // fields asks for it.
    if (req.get_param_value("alt") == "media") return res.set_content(f->content, "application/octet-stream");
    Json out = Json::object();
    if (req.get_param_value("fields").find("webViewLink") != std::string::npos) {
      out["webViewLink"] = "https://drive.example/open?id=" + f->id;
    }
    res.set_content(out.dump(), "application/json");
  }));

  http_.Delete("/drive/v3/files/([^/]+)", route("delete", true, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s_->mu);
    if (s_->Find(req.matches[1]) == nullptr) return DriveError(res, 404, "File not found: " + std::string(req.matches[1]));
    // Deleting a folder takes everything beneath it along.
    s_->RemoveTree(req.matches[1]);
    res.status = 204;
  }));

  http_.Post("/upload/drive/v3/files", route("upload", true, [this](const httplib::Request& req, httplib::Response& res) {
    // First step of a resumable upload: only the metadata is kept, and the Location header tells
    // the client where to PUT the bytes. The parent is not looked up until then. Both steps count
    // as "upload", so one resumable upload adds 2 to that count.
    if (req.get_param_value("uploadType") == "resumable") {
      auto meta = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
      if (!meta.is_object()) return DriveError(res, 400, "Invalid metadata");
      std::lock_guard lock(s_->mu);
      const std::string session = std::to_string(++s_->serial);
      s_->sessions[session] = meta.dump();
      res.set_header("Location", url() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + session);
      return;
    }
    if (req.get_param_value("uploadType") != "multipart") return DriveError(res, 400, "Unsupported upload type");
    const std::string type = req.get_header_value("Content-Type");
    const std::string marker = "boundary=";
    const size_t at = type.find(marker);
    if (!type.starts_with("multipart/related") || at == std::string::npos) return DriveError(res, 400, "Bad content type");
    // Takes the rest of the header as the boundary, so boundary must be the last parameter and
    // unquoted.
    const std::string delim = "--" + type.substr(at + marker.size());
    // --B\r\n<head>\r\n\r\n<json>\r\n--B\r\n<head>\r\n\r\n<media>\r\n--B--\r\n
    const std::string& b = req.body;
    // Reads one part whose delimiter starts at from, and returns where the next delimiter starts,
    // or npos. With boundary B, head "H: 1" and content "{}", headStart is 5, headEnd 9, the
    // content begins at 13, next is 15, and 17 is returned, just past the CRLF that belongs to the
    // delimiter.
    auto part = [&](size_t from, std::string& head, std::string& content) -> size_t {
      if (b.compare(from, delim.size() + 2, delim + "\r\n") != 0) return std::string::npos;
      const size_t headStart = from + delim.size() + 2;
      const size_t headEnd = b.find("\r\n\r\n", headStart);
      if (headEnd == std::string::npos) return std::string::npos;
      head = b.substr(headStart, headEnd - headStart);
      const size_t next = b.find("\r\n" + delim, headEnd + 4);
      if (next == std::string::npos) return std::string::npos;
      content = b.substr(headEnd + 4, next - headEnd - 4);
      return next + 2;
    };
    std::string metaHead, metaText, mediaHead, media;
    const size_t second = part(0, metaHead, metaText);
    // A failed first part passes its npos on, so the single check below covers both parts and the
    // closing delimiter.
    const size_t end = second == std::string::npos ? second : part(second, mediaHead, media);
    if (end == std::string::npos || b.compare(end, delim.size() + 4, delim + "--\r\n") != 0) {
      return DriveError(res, 400, "Malformed multipart body");
    }
    auto meta = Json::parse(metaText, nullptr, false);
    if (!meta.is_object() || !meta["name"].is_string() || !meta["parents"].is_array()) {
      return DriveError(res, 400, "Invalid metadata");
    }
    std::string mediaType;
    // 14 is the length of "Content-Type: ". The remainder of the head is taken whole, so this
    // expects it to be the part's only header line.
    if (mediaHead.starts_with("Content-Type: ")) mediaType = mediaHead.substr(14);
    std::lock_guard lock(s_->mu);
    const std::string parent = meta["parents"][0].get<std::string>();
    // Unlike the create route, a multipart upload needs an existing parent.
    if (s_->Find(parent) == nullptr) return DriveError(res, 404, "File not found: " + parent);
    const std::string id = s_->AddItem(meta["name"].get<std::string>(), meta.value("mimeType", ""), parent, media, mediaType);
    res.set_content(Json{{"id", id}}.dump(), "application/json");
  }));

  // The second step of a resumable upload: the bytes, to the session's address.
  http_.Put("/upload/drive/v3/files", route("upload", true, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s_->mu);
    auto it = s_->sessions.find(req.get_param_value("upload_id"));
    if (req.get_param_value("uploadType") != "resumable" || it == s_->sessions.end()) {
      return DriveError(res, 404, "No such upload session");
    }
    // Parsed before the erase, which destroys the stored text. The session is spent from here on,
    // even if the parent turns out to be gone and the answer is 404.
    auto meta = Json::parse(it->second);
    s_->sessions.erase(it);
    const std::string parent = meta.contains("parents") ? meta["parents"][0].get<std::string>() : "";
    if (!parent.empty() && s_->Find(parent) == nullptr) return DriveError(res, 404, "File not found: " + parent);
    const std::string id = s_->AddItem(meta.value("name", ""), meta.value("mimeType", ""), parent, req.body,
                                       req.get_header_value("Content-Type"));
    res.set_content(Json{{"id", id}}.dump(), "application/json");
  }));

  http_.Patch("/upload/drive/v3/files/([^/]+)", route("update", true, [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("uploadType") != "media") return DriveError(res, 400, "Unsupported upload type");
    std::lock_guard lock(s_->mu);
    File* f = s_->Find(req.matches[1]);
    if (f == nullptr) return DriveError(res, 404, "File not found: " + std::string(req.matches[1]));
    // Replaces the bytes and media type in place; id, name, parent and creation time stay as they
    // were.
    f->content = req.body;
    f->mediaType = req.get_header_value("Content-Type");
    res.set_content(Json{{"id", f->id}}.dump(), "application/json");
  }));

  // Like Google's front ends: one connection carries any number of requests, and small
  // answers are not held back waiting for an acknowledgement.
  http_.set_keep_alive_max_count(1 << 30);
  http_.set_tcp_nodelay(true);
  // Port 0 is not exposed: the system picks a free port, and the destructor later uses port_ to
  // recognise the server's connections. The routes are all registered by now, before the listening
  // thread starts reading them.
  port_ = http_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Google: no free port");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
  {
    // Changed under the mutex so that a handler about to wait cannot miss it. Stalls must end
    // first, because the server finishes its running handlers before it stops.
    std::lock_guard lock(s_->mu);
    s_->closing = true;
  }
  s_->stallEnd.notify_all();
  // The program keeps its connections alive, and the server would wait out each one's
  // keep-alive time before it stops: end them first. They are this process's sockets whose
  // own address is the server's port and that do not listen.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    // Descriptors that are closed or not sockets make getsockname fail and are skipped. A client's
    // socket has the server's port as its peer, not as its own address, so it is passed over too.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port_) {
      continue;
    }
    // The connection is shut down but not closed: the descriptor still belongs to the server,
    // which sees the end of input and closes it itself. The listening socket is left to stop().
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening == 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  http_.stop();
  // stop() makes listen_after_bind return, so the join can finish; destroying a thread that is
  // still joinable would end the process.
  thread_.join();
}

// Carries the same client id and secret that the token route compares, and points the client at
// this server's own addresses.
std::string FakeGoogle::ClientConfigJSON() const {
  Json j;
  j["installed"] = {{"client_id", clientId},
                    {"project_id", "fake-project"},
                    {"auth_uri", authURI()},
                    {"token_uri", tokenURI()},
                    {"auth_provider_x509_cert_url", url() + "/certs"},
                    {"client_secret", clientSecret},
                    {"redirect_uris", Json::array({"http://localhost"})}};
  return j.dump();
}

void FakeGoogle::SetAuthMode(AuthMode m) {
  std::lock_guard lock(s_->mu);
  s_->authMode = m;
}
void FakeGoogle::SetRefreshRotates(bool on) {
  std::lock_guard lock(s_->mu);
  s_->refreshRotates = on;
}
void FakeGoogle::SetAccessLifetime(int seconds) {
  std::lock_guard lock(s_->mu);
  s_->accessLifetime = seconds;
}
std::string FakeGoogle::lastState() const {
  std::lock_guard lock(s_->mu);
  return s_->lastState;
}
std::string FakeGoogle::lastChallenge() const {
  std::lock_guard lock(s_->mu);
  return s_->lastChallenge;
}
// Gives a usable token without going through sign-in; the wrapper accepts it like one from the
// token route.
std::string FakeGoogle::IssueAccessToken() {
  std::lock_guard lock(s_->mu);
  std::string t = s_->NewSecret("access-");
  s_->access[t] = true;
  return t;
}
std::string FakeGoogle::IssueRefreshToken() {
  std::lock_guard lock(s_->mu);
  std::string t = s_->NewSecret("refresh-");
  s_->refresh.insert(t);
  return t;
}
void FakeGoogle::ExpireAccessToken(const std::string& token) {
  std::lock_guard lock(s_->mu);
  // The entry stays with the value false, which the wrapper answers with 401.
  s_->access[token] = false;
}
// Secrets in order of issue, with the client secret last.
std::vector<std::string> FakeGoogle::AllSecrets() const {
  std::lock_guard lock(s_->mu);
  auto out = s_->secrets;
  out.push_back(clientSecret);
  return out;
}
void FakeGoogle::SetEmail(std::string email) {
  std::lock_guard lock(s_->mu);
  s_->email = std::move(email);
}
std::string FakeGoogle::AddFolder(const std::string& name, const std::string& parent) {
  std::lock_guard lock(s_->mu);
  return s_->AddItem(name, kFolderType, parent, "");
}
std::string FakeGoogle::AddFile(const std::string& name, const std::string& parent, const std::string& content) {
  std::lock_guard lock(s_->mu);
  return s_->AddItem(name, "", parent, content);
}
// Returns a copy, which stays valid after the lock is released, unlike the pointer from
// State::Find.
std::optional<FakeGoogle::File> FakeGoogle::Get(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  for (const auto& f : s_->files) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}
// Copies of the direct children only, in creation order.
std::vector<FakeGoogle::File> FakeGoogle::Children(const std::string& parent) const {
  std::lock_guard lock(s_->mu);
  std::vector<File> out;
  for (const auto& f : s_->files) {
    if (f.parent == parent) out.push_back(f);
  }
  return out;
}
std::vector<std::string> FakeGoogle::ChildNames(const std::string& parent) const {
  std::vector<std::string> out;
  // Children takes the lock itself, so this method and FoldersNamed must not hold it when calling.
  // Duplicate names are kept, and sorting makes the result independent of creation order.
  for (const auto& f : Children(parent)) out.push_back(f.name);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<FakeGoogle::File> FakeGoogle::FoldersNamed(const std::string& name, const std::string& parent) const {
  std::vector<File> out;
  for (const auto& f : Children(parent)) {
    if (f.name == name && f.mimeType == kFolderType) out.push_back(f);
  }
  return out;
}
int FakeGoogle::Count(const std::string& kind) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->counts.find(kind);
  return it == s_->counts.end() ? 0 : it->second;
}
int FakeGoogle::TotalDriveRequests() const {
  int n = 0;
  // Leaves out "auth" and "token". Count locks anew for each kind, so the sum is not one snapshot
  // while requests are still arriving.
  for (const char* k : {"about", "list", "create", "get", "delete", "upload", "update"}) n += Count(k);
  return n;
}
void FakeGoogle::FailNext(const std::string& kind, int status, int n) {
  std::lock_guard lock(s_->mu);
  // Replaces what was pending for this kind, so n = 0 cancels it.
  s_->failNext[kind] = {status, n};
}
void FakeGoogle::StallNext(const std::string& kind, std::chrono::milliseconds wait) {
  std::lock_guard lock(s_->mu);
  s_->stallNext[kind] = wait;
}
void FakeGoogle::CutNext(const std::string& kind) {
  std::lock_guard lock(s_->mu);
  // Being a set, it holds at most one pending cut per kind, however often this is called.
  s_->cutNext.insert(kind);
}
void FakeGoogle::SetClock(std::string rfc3339) {
  std::lock_guard lock(s_->mu);
  // Affects items added from now on; existing ones keep their time.
  s_->clock = std::move(rfc3339);
}
int FakeGoogle::Connections() const {
  std::lock_guard lock(s_->mu);
  // Counts distinct client ports, so many requests over one kept-alive connection count as 1.
  return static_cast<int>(s_->clientPorts.size());
}
void FakeGoogle::SetRecording(bool on) {
  std::lock_guard lock(s_->mu);
  // Switching off keeps what was recorded, and switching on again appends to it.
  s_->recording = on;
}
std::vector<FakeGoogle::Recorded> FakeGoogle::Recording() const {
  std::lock_guard lock(s_->mu);
  return s_->recorded;
}
std::vector<std::string> FakeGoogle::Queries() const {
  std::lock_guard lock(s_->mu);
  return s_->queries;
}

}  // namespace tolvo::drive::testing
