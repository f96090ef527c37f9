/*
 * Carries HTTP requests that a phone sends as JSON frames to one local origin and returns the
 * replies as frames. handleRelayH1FromMobile gathers the "start", "data" and "end" frames of a
 * request in an Accum, keyed by phone and rid; "end" hands it to a task running execute, which
 * checks the phone, builds the request and streams the reply through a Transfer. Reply frames
 * leave through sendRelayH1ResToMobile, on the phone's data channel when that is open, else over
 * signaling. mu_ guards the accumulators and the per-phone counts, channelsMu_ the channels; mu_
 * is not held while a request runs.
 */
#include "app/remote/relay.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/remote/device_id.h"
#include "app/remote/text.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "diag/debuglog.h"
#include "httpclient/httpclient.h"

namespace tolvo::app::remote {

using diag::addDebugLog;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request while its frames arrive. Its body lives either in memory or in the spool file, not
// in both, and size counts the decoded bytes in either place, so it is also the offset where the
// next piece belongs. It belongs to the accumulator map until "end", then to the executing task.
struct Relay::Accum {
  std::string method, path, query;
  std::map<std::string, std::vector<std::string>> hdrs;  // canonical name -> values in arrival order
  std::string body;                                     // while the body is small
  int spool = -1;                                       // unlinked file once it is not
  size_t size = 0;
  bool broken = false;  // a piece of the body could not be decoded
  // Set again by each later frame of the request; sweepIdle measures the idle time from here.
  std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();
  // The spool file has no name, so closing its descriptor also frees its disk space.
  ~Accum() {
    if (spool >= 0) ::close(spool);
  }
};

namespace {

// Largest number of raw body bytes in one "data" frame. Base64 turns a full piece of 16384 bytes
// into 21848 characters.
constexpr size_t kReadSize = 16384;

// Fields that concern the connection or the body's framing on the phone's side; the local client
// makes its own. In compares exactly, so names must be canonical before they are looked up here.
const char* const kRequestSkip[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection",
                                    "Upgrade",        "Te",                "Trailer",    "Expect",     "Host"};
// The reply's body is cut into frames anew, so the length and transfer fields of the local
// connection would no longer describe it.
const char* const kResponseSkip[] = {"Transfer-Encoding", "Content-Length", "Connection", "Keep-Alive", "Trailer"};

template <size_t N>
bool In(const char* const (&list)[N], const std::string& name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Characters that HTTP allows in a method or a field name: printable ASCII without blanks and
// separators.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Bytes that a request line can carry in its target: no blanks, controls or fragment mark.
bool IsTargetSafe(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f && c != '#';
  });
}

// A line break in a value would end the header line early. The view's explicit length of 3 makes
// the NUL part of the set instead of its terminator.
bool IsValueSafe(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

std::string EncodeB64(std::string_view in) {
  // Four characters for each three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard Base64 with padding, strictly: anything else is not a piece of the body.
bool DecodeB64(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  // Each group of four characters makes a 24-bit number, and padding drops its low bytes. "TWE="
  // has the values 19, 22 and 4 and one pad, giving 0x4D6100, of which the bytes "Ma" are kept.
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // Padding counts only as the third or fourth character of the last group; elsewhere '=' is
      // not found in the alphabet and the decoding fails.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const auto at = alphabet.find(c);
      // The check on pad refuses a letter after padding, as in "TQ=A".
      if (at == std::string::npos || pad > 0) return false;
      v = (v << 6) | static_cast<uint32_t>(at);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

// A JSON null becomes an empty value; other values take the text that GoValueText gives them.
std::string PairValueText(const base::OrderedJson& v) { return v.is_null() ? "" : GoValueText(v); }

// A missing member and one that is not a string both read as empty, so callers need only test for
// empty.
std::string StringMember(const base::OrderedJson& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Decodes form-style: '+' is a blank and "%41" is "A". A '%' without two hex digits after it stays
// as it is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of the query parameter "device", as the server reads it.
std::string DeviceQuery(const std::string& query) {
  size_t start = 0;
  // Without a further '&', amp becomes the query's length, so start passes the end and the loop
  // stops. In "a=1&device=p%31" the first part is "a=1", the second starts at 4 and gives "p1".
  while (start <= query.size()) {
    const size_t amp = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, amp - start);
    const size_t eq = part.find('=');
    // The first match decides, even when its value is empty; the name is unescaped too before it
    // is compared.
    if (Unescape(part.substr(0, eq)) == "device") return eq == std::string::npos ? "" : Unescape(part.substr(eq + 1));
    start = amp + 1;
  }
  return "";
}

// A boundary that is no token must be quoted, with quotes and backslashes escaped: a b becomes "a
// b" in quotes.
std::string MultipartType(const std::string& boundary) {
  if (IsToken(boundary)) return "multipart/form-data; boundary=" + boundary;
  std::string quoted = "\"";
  for (const char c : boundary) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "multipart/form-data; boundary=" + quoted + "\"";
}

// One local request's transfer: the body it sends and the frames it produces.
struct Transfer {
  Relay* relay;
  std::function<void(long, const Pairs&)> onHead;
  std::function<void(std::string_view)> onData;
  const Relay::Accum* req;
  size_t sent = 0;
  long status = 0;
  Pairs headers;
  bool headSent = false;
  size_t bodyBytes = 0;
};

// The next piece of the request body, from memory or the spool file: -1 aborts the request.
int64_t ReadBody(Transfer& t, char* buf, size_t max) {
  // size is final by now, because the accumulator left the map before the task started. Once all
  // of it is sent, want is 0 and the returned 0 ends the body.
  const size_t want = std::min(max, t.req->size - t.sent);
  if (want == 0) return 0;
  if (t.req->spool >= 0) {
    const ssize_t got = ::pread(t.req->spool, buf, want, static_cast<off_t>(t.sent));
    // want is not 0 here, so reading nothing means that the file is shorter than size; that aborts
    // the request like a read error does.
    if (got <= 0) return -1;
    t.sent += static_cast<size_t>(got);
    return got;
  }
  std::copy_n(t.req->body.data() + t.sent, want, buf);
  t.sent += want;
  return static_cast<int64_t>(want);
}

// Collects the final answer's status and fields; the blank line after them sends "head".
void OnHeaderLine(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer, so the fields of an interim one must not mix with the
    // final one's.
    t.headers.clear();
    const auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the blank is at 8 and the three characters from 9 give 200.
    t.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    // The blank line after a "100 Continue" sends nothing, because the final answer is still to
    // come. headSent keeps later blank lines, such as one after trailers, from sending a second
    // head.
    if (t.status >= 200 && !t.headSent) {
      t.headSent = true;
      t.onHead(t.status, t.headers);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = CanonicalHeaderKey(std::string(line.substr(0, colon)));
    if (!In(kResponseSkip, name)) t.headers.emplace_back(name, base::TrimSpace(line.substr(colon + 1)));
  }
}

void OnBody(Transfer& t, std::string_view chunk) {
  // The phone needs the head before any data, so body bytes arriving first send it with what has
  // been collected.
  if (!t.headSent) {
    t.headSent = true;
    t.onHead(t.status, t.headers);
  }
  // The client hands at most its buffer size at a time, which is the frame size.
  for (size_t at = 0; at < chunk.size(); at += kReadSize) t.onData(chunk.substr(at, kReadSize));
  t.bodyBytes += chunk.size();
}

// An unlinked file only this process can reach, 0600; -1 when none can be made, and the
// body then stays in memory.
int OpenSpool(const std::string& dir) {
  // O_TMPFILE makes a file without a name. Where that fails, a named file is created and unlinked
  // at once, and the open descriptor keeps it usable.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/.relay-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

// Upper case at the start and after each '-', lower case elsewhere: "x-TOLVO-device-id" becomes
// "X-Tolvo-Device-Id". A name that is no token is returned unchanged, and execute later refuses it
// unless it is in the skip list.
std::string CanonicalHeaderKey(const std::string& name) {
  if (!IsToken(name)) return name;
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Takes the boundary from the body's first line: "--abc\r\n" gives "abc". Without a line feed in
// the text passed in, or with nothing after the dashes, it returns false.
bool inferMultipartBoundary(const std::string& body, std::string& boundary) {
  if (body.size() <= 3 || !body.starts_with("--")) return false;
  const auto lf = body.find('\n');
  if (lf == std::string::npos) return false;
  std::string line = body.substr(0, lf);
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() <= 1) return false;
  boundary = base::TrimSpace(line.substr(2));
  return !boundary.empty();
}

Relay::Relay(SignalingClient& signaling, const devices::Registry& phones, RelayOptions options)
    : signaling_(signaling), phones_(phones), options_(std::move(options)) {}

// Defined here because destroying the accumulators needs the complete Accum type.
Relay::~Relay() = default;

// A null channel removes the phone's entry, and its replies then go over signaling.
void Relay::setOffererRelayDataChannel(const std::string& phoneId, std::shared_ptr<RelayChannel> channel) {
  std::lock_guard lock(channelsMu_);
  if (channel) {
    relayChannels_[phoneId] = std::move(channel);
  } else {
    relayChannels_.erase(phoneId);
  }
}

// Returns a shared pointer so that the caller can send after channelsMu_ is released; SendText may
// wait for the buffer to drain, and other phones' lookups must not wait with it.
std::shared_ptr<RelayChannel> Relay::channelOf(const std::string& phoneId) {
  std::lock_guard lock(channelsMu_);
  const auto it = relayChannels_.find(phoneId);
  return it == relayChannels_.end() ? nullptr : it->second;
}

// Call with mu_ held. It drops requests whose "end" has not come within options_.idle and gives
// back their places in busy_. Requests already executing have left the map and are not touched. It
// runs on incoming frames, not on a timer.
void Relay::sweepIdle() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = relayAccumulators_.begin(); it != relayAccumulators_.end();) {
    if (now - it->second->touched < options_.idle) {
      ++it;
      continue;
    }
    // The key is the phone's id, a NUL and the rid, so the part before the first NUL names the
    // phone.
    const std::string phone = it->first.substr(0, it->first.find('\0'));
    if (--busy_[phone] == 0) busy_.erase(phone);
    it = relayAccumulators_.erase(it);
  }
}

void Relay::handleRelayH1FromMobile(const std::string& phoneId, const base::OrderedJson& frame) {
  if (!frame.is_object()) return;
  const std::string rid = StringMember(frame, "rid");
  if (rid.empty()) return;
  const std::string phase = StringMember(frame, "phase");
  const std::string key = phoneId + std::string(1, '\0') + rid;
  std::unique_lock lock(mu_);
  // Sweeping before the lookup means that a late frame of an expired request finds no accumulator
  // and is ignored, and that expired requests do not count against the limit below.
  sweepIdle();
  if (phase == "start") {
    const bool replacing = relayAccumulators_.contains(key);
    // The limit covers requests being collected and those executing. With a limit of 2 and one of
    // each, a third rid gets 503, but a new "start" for the rid still being collected is accepted,
    // as it reuses that place.
    if (!replacing && busy_[phoneId] >= options_.maxPerPhone) {
      lock.unlock();
      answerOnly(phoneId, rid, 503, "");
      return;
    }
    auto acc = std::make_unique<Accum>();
    acc->method = StringMember(frame, "method");
    acc->path = StringMember(frame, "path");
    acc->query = StringMember(frame, "query");
    if (const auto h = frame.find("headers"); h != frame.end() && h->is_array()) {
      for (const auto& pair : *h) {
        // A malformed header pair is skipped without failing the request.
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || pair[0].get_ref<const std::string&>().empty()) continue;
        acc->hdrs[CanonicalHeaderKey(pair[0].get<std::string>())].push_back(PairValueText(pair[1]));
      }
    }
    std::string shownQuery;
    if (!acc->query.empty()) shownQuery = "?" + (acc->query.size() > 80 ? acc->query.substr(0, 80) + "…" : acc->query);
    addDebugLog("relay_h1 start mobile={} rid={} {} {}{}", phoneId, rid, acc->method, acc->path, shownQuery);
    if (!replacing) ++busy_[phoneId];
    // When the rid was already being collected, this destroys the old Accum with its partial body
    // and spool file.
    relayAccumulators_[key] = std::move(acc);
    return;
  }
  const auto it = relayAccumulators_.find(key);
  if (it == relayAccumulators_.end()) return;
  Accum& acc = *it->second;
  acc.touched = std::chrono::steady_clock::now();
  if (phase == "data") {
    const std::string b64 = StringMember(frame, "chunkB64");
    if (b64.empty()) return;
    std::string bytes;
    if (!DecodeB64(b64, bytes)) {
      // The request is not answered yet: it stays until "end", when execute replies 400.
      acc.broken = true;
      return;
    }
    // Moves the body to a file as soon as this piece would take it over the threshold. With 10
    // bytes in memory and a piece of 5, the 10 are written at offset 0 and the piece at offset 10,
    // and size becomes 15. If no file can be made, the piece is kept in memory and the next one
    // tries again.
    if (acc.spool < 0 && acc.size + bytes.size() > options_.spoolAbove && !options_.spoolDir.empty()) {
      acc.spool = OpenSpool(options_.spoolDir);
      if (acc.spool >= 0 && ::write(acc.spool, acc.body.data(), acc.body.size()) != static_cast<ssize_t>(acc.body.size())) {
        acc.broken = true;
      }
      if (acc.spool >= 0) std::string().swap(acc.body);
    }
    if (acc.spool >= 0) {
      if (::pwrite(acc.spool, bytes.data(), bytes.size(), static_cast<off_t>(acc.size)) != static_cast<ssize_t>(bytes.size())) {
        acc.broken = true;
      }
    } else {
      acc.body += bytes;
    }
    acc.size += bytes.size();
    return;
  }
  if (phase == "end") {
    // The request leaves the map here, so the sweep can no longer drop it and the phone may use
    // the rid again. Its place in busy_ stays taken until finished runs.
    std::shared_ptr<Accum> req(std::move(it->second));
    relayAccumulators_.erase(it);
    // mu_ is released before the task starts, because finished locks it again.
    lock.unlock();
    // The task holds the relay by shared pointer, so it cannot be destroyed while a request runs.
    auto self = shared_from_this();
    crashlog::StartTask("relay_h1.execute", [self, phoneId, rid, req] {
      // Gives the phone's place back on each way out of execute, including its early returns and
      // an exception that unwinds.
      struct Done {
        Relay& r;
        const std::string& phone;
        ~Done() { r.finished(phone); }
      } done{*self, phoneId};
      self->execute(phoneId, rid, req);
    });
  }
}

void Relay::finished(const std::string& phoneId) {
  std::lock_guard lock(mu_);
  if (auto it = busy_.find(phoneId); it != busy_.end() && --it->second == 0) busy_.erase(it);
}

// A complete reply without a body. A non-empty error makes the head's status 502, whatever status
// is passed; the 0 given with "end" is not sent.
void Relay::answerOnly(const std::string& phoneId, const std::string& rid, long status, const std::string& error) {
  sendRelayH1ResToMobile(phoneId, rid, "head", status, "", {}, error);
  sendRelayH1ResToMobile(phoneId, rid, "end", 0, "", {}, "");
}

void Relay::execute(const std::string& phoneId, const std::string& rid, const std::shared_ptr<Accum>& req) {
  // A body with a lost piece would reach the server shortened: the phone hears so instead.
  if (req->broken) return answerOnly(phoneId, rid, 400, "");
  // Only phones this desktop knows are served, and each only for itself.
  bool known = phones_.IsDropped(phoneId);
  for (const auto& d : phones_.List()) known = known || d.ID == phoneId;
  std::string claimed;
  // The header is asked first and the query parameter only when it gives nothing. A request that
  // names no device passes on the connection's phoneId alone; one that names another phone gets
  // 403.
  if (auto h = req->hdrs.find("X-Tolvo-Device-Id"); h != req->hdrs.end() && !h->second.empty()) claimed = h->second.front();
  if (claimed.empty()) claimed = DeviceQuery(req->query);
  if (!known || (!claimed.empty() && claimed != phoneId)) return answerOnly(phoneId, rid, 403, "");

  const std::string method = req->method.empty() ? "GET" : req->method;
  if (!IsToken(method)) return answerOnly(phoneId, rid, 502, fmt::format("net/http: invalid method {}", base::Quote(method)));
  // The path must start with '/' because it is joined directly to the origin; anything else could
  // change the host part of the URL.
  if (!req->path.starts_with("/") || !IsTargetSafe(req->path) || !IsTargetSafe(req->query)) {
    return answerOnly(phoneId, rid, 502,
                      fmt::format("invalid request target {}", base::Quote(req->path + (req->query.empty() ? "" : "?" + req->query))));
  }
  const std::string url = options_.origin + req->path + (req->query.empty() ? "" : "?" + req->query);

  std::vector<std::string> lines;
  bool hasType = false;
  std::string type;
  for (const auto& [name, values] : req->hdrs) {
    if (In(kRequestSkip, name)) continue;
    if (!IsToken(name)) return answerOnly(phoneId, rid, 502, fmt::format("net/http: invalid header field name {}", base::Quote(name)));
    for (const auto& v : values) {
      if (!IsValueSafe(v)) return answerOnly(phoneId, rid, 502, fmt::format("net/http: invalid header field value for {}", base::Quote(name)));
      // The client drops a header line with an empty value; "Name;" sends it empty.
      lines.push_back(v.empty() ? name + ";" : name + ": " + v);
    }
    if (name == "Content-Type" && !values.empty()) {
      hasType = true;
      type = values.front();
    }
  }
  std::string head;
  // Only the first 4096 bytes are looked at to infer a boundary, so the body's first line must end
  // within them.
  if (req->spool < 0) head = req->body.substr(0, 4096);
  else {
    head.resize(std::min<size_t>(req->size, 4096));
    // A failed read only switches the inference off; the request itself goes on.
    if (::pread(req->spool, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) head.clear();
  }
  std::string boundary;
  // The inference applies when the phone sent no type or one that is not multipart; a multipart
  // type it sent is kept.
  if ((!hasType || !base::ToLowerASCII(base::TrimSpace(type)).starts_with("multipart/")) && inferMultipartBoundary(head, boundary)) {
    if (!IsValueSafe(boundary)) return answerOnly(phoneId, rid, 502, "net/http: invalid header field value for \"Content-Type\"");
    // The old type is taken out before the inferred one is added, since the server needs the
    // boundary to split the body.
    std::erase_if(lines, [](const std::string& l) { return base::ToLowerASCII(l).starts_with("content-type"); });
    lines.push_back("Content-Type: " + MultipartType(boundary));
    hasType = true;
    addDebugLog("relay_h1 inferred Content-Type multipart boundary={} path={}", boundary, req->path);
  }
  // The server sees only the phone's headers: the client's own defaults are taken out.
  if (!hasType) lines.push_back("Content-Type:");
  if (!req->hdrs.contains("Accept")) lines.push_back("Accept:");
  lines.push_back("Expect:");

  // The callbacks below capture t, phoneId and rid by reference, so they are valid only during
  // this call.
  Transfer t{this, nullptr, nullptr, req.get()};
  t.onHead = [&](long status, const Pairs& pairs) { sendRelayH1ResToMobile(phoneId, rid, "head", status, "", pairs, ""); };
  t.onData = [&](std::string_view chunk) { sendRelayH1ResToMobile(phoneId, rid, "data", 0, EncodeB64(chunk), {}, ""); };
  httpclient::Request local;
  local.method = method;
  local.url = url;
  local.headers = std::move(lines);
  local.noProxy = true;
  local.bufferSize = kReadSize;
  local.headerSink = [&t](std::string_view line) { OnHeaderLine(t, line); };
  // POST, PUT and PATCH get a body source even when the body is empty, with a stated size of 0.
  if (req->size > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    local.bodySource = [&t](char* buf, size_t max) { return ReadBody(t, buf, max); };
    local.bodySize = static_cast<int64_t>(req->size);
  }
  auto sent = httpclient::Send(local, [&t](long, std::string_view chunk) {
    OnBody(t, chunk);
    return true;
  });
  if (!sent) return answerOnly(phoneId, rid, 502, sent.error().message());
  const bool failed = !sent->error.empty();
  const std::string& why = sent->error;
  // As long as no head has gone out, a failure can still be reported as 502 with its message.
  // After that the status is already with the phone, so the failure is logged and "end" closes the
  // reply.
  if (!t.headSent && failed) {
    addDebugLog("relay_h1 local HTTP failed mobile={} rid={} {} {}: {}", phoneId, rid, method, req->path, why);
    return answerOnly(phoneId, rid, 502, why);
  }
  if (!t.headSent) t.onHead(t.status, t.headers);
  if (failed) base::Logf("[Tolvo relay] body read error mobile={} rid={}: {}", phoneId, rid, why);
  sendRelayH1ResToMobile(phoneId, rid, "end", 0, "", {}, "");
  // Looked up after the last frame and only for the log; each frame chose its own path when it was
  // sent.
  const auto ch = channelOf(phoneId);
  const std::string transport = ch && ch->IsOpen() ? "webrtc-dc" : "signaling-ws";
  addDebugLog("relay_h1 done mobile={} rid={} status={} bodyBytes={} transport={} path={}", phoneId, rid, t.status,
              t.bodyBytes, transport, req->path);
}

void Relay::sendRelayH1ResToMobile(const std::string& phoneId, const std::string& rid, const std::string& phase, long status,
                                   const std::string& chunkB64, const Pairs& headers, const std::string& error) {
  base::OrderedJson f = base::OrderedJson::object();
  f["rid"] = rid;
  f["phase"] = phase;
  if (phase == "head") {
    // An error text overrides the status given, so a head that carries a message has status 502.
    f["status"] = error.empty() ? status : 502;
    if (!error.empty()) f["message"] = error;
    if (!headers.empty()) {
      base::OrderedJson arr = base::OrderedJson::array();
      for (const auto& [n, v] : headers) arr.push_back(base::OrderedJson::array({n, v}));
      f["headers"] = std::move(arr);
    }
  } else if (phase == "data" && !chunkB64.empty()) {
    f["chunkB64"] = chunkB64;
  }
  // The path is chosen anew for each frame, so a reply that began on the data channel goes on over
  // signaling if the channel closes or a send fails.
  if (const auto ch = channelOf(phoneId); ch && ch->IsOpen()) {
    if (auto st = ch->SendText(base::Marshal(f)); st) return;
    else addDebugLog("relay_h1_res DC SendText failed (fallback WS): {}", st.error());
  }
  // The last resort: when this fails too, the frame is logged and dropped, and the caller is not
  // told.
  if (auto st = signaling_.signalingConnWriteJSON(signalingMessage("relay_h1_res", getSignalingDeviceID(), phoneId, f)); !st) {
    base::Logf("[Tolvo relay] relay_h1_res WebSocket WriteJSON failed rid={} phase={}: {}", rid, phase, st.error());
  }
}

}  // namespace tolvo::app::remote
