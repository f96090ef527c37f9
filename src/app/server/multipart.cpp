/*
 * Splits a form body into parts while it is still arriving, using one fixed buffer that is
 * refilled and compacted as bytes are consumed. NextPart finds the boundary and parses the header
 * after it; Read then hands out part data that Scan has cleared, and stops at the next delimiter.
 * These calls share the window start_ to end_, and the scan results safe_ and boundaryNext_ are
 * counted from start_, so consuming bytes and updating those fields must stay in step. NextPart
 * has to come before Read or ReadValue, which yield nothing outside a part. ReadMultipartForm
 * drives the loop for a whole form, gathering fields and passing file parts to a callback.
 */
#include "app/server/multipart.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "base/strings.h"

namespace tolvo::app::server {

namespace {

constexpr size_t kBufferBytes = 64 << 10;
constexpr size_t kMaxBoundary = 200;

// Ties the message to errBadRequestBody, which lets a caller tell a malformed body from a
// connection error passed on by Fill.
std::unexpected<base::Error> Bad(std::string message) {
  return std::unexpected(base::Error(std::move(message), &errBadRequestBody));
}

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsLWSP(s.back())) s.remove_suffix(1);
  return s;
}

// Takes off one "\n" and then one "\r", so lines ending in "\r\n" and in bare "\n" come out the
// same.
std::string_view StripLineEnd(std::string_view line) {
  if (base::HasSuffix(line, "\n")) line.remove_suffix(1);
  if (base::HasSuffix(line, "\r")) line.remove_suffix(1);
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper-case letters to lower case: 'A' (0x41) becomes 'a' (0x61). Digits
  // have already returned above.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2231 extended value "utf-8''%E2%82%AC.jpg"; nullopt when not of that form.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // The two quotes separate charset, language and data. In "utf-8''%E2%82%AC.jpg" they sit at 5
  // and 6, so decoding starts at 7, and the language between them is ignored.
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must lie inside the value, so a trailing "%E" rejects the whole value
    // instead of yielding half a byte. For "%E2" the result is 14 * 16 + 2 = 226.
    if (i + 2 >= v.size() || HexDigit(v[i + 1]) < 0 || HexDigit(v[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(HexDigit(v[i + 1]) * 16 + HexDigit(v[i + 2])));
    i += 2;
  }
  return out;
}

// A media type with parameters ("form-data; name=\"file\"; filename=\"a.jpg\""), read
// with the type lower-cased, parameter names lower-cased, values
// as tokens or quoted strings, "name*" values decoded and preferred.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = base::ToLowerASCII(TrimLWSP(v.substr(0, semi)));
  // Extended values are held apart until the end so that "filename*" wins over "filename"
  // whichever comes first.
  std::map<std::string, std::string> extended;
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (IsLWSP(v[i]) || v[i] == ';')) ++i;
    size_t eq = v.find('=', i);
    // Text without a further "=" ends the parsing; the parameters read so far are kept.
    if (eq == std::string_view::npos) break;
    std::string key = base::ToLowerASCII(TrimLWSP(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && IsLWSP(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // A backslash in a quoted string is dropped and the next character taken literally, so \"
        // does not end the value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      ++i;  // the closing quote
    } else {
      size_t stop = v.find(';', i);
      value = std::string(TrimLWSP(v.substr(i, stop - i)));
      i = stop == std::string_view::npos ? v.size() : stop;
    }
    if (base::HasSuffix(key, "*")) {
      if (auto decoded = DecodeExtended(value)) extended[key.substr(0, key.size() - 1)] = *decoded;
    } else {
      // emplace leaves an existing entry alone, so the first of two plain parameters with the same
      // name counts.
      mt.params.emplace(std::move(key), std::move(value));
    }
  }
  for (auto& [k, val] : extended) mt.params[k] = std::move(val);
  return mt;
}

// The last element of a path with "/" or "\" separators (a client may send a Windows path).
std::string LastPathElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Both separators count on every platform: "pics\2024/a.jpg" gives "a.jpg". A name without a
  // separator is returned whole.
  size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

}  // namespace

base::Result<MultipartReader> MultipartReader::ForRequest(Request& request, MultipartLimits limits) {
  MediaType mt = ParseMediaType(request.Header("Content-Type"));
  if (mt.type != "multipart/form-data") return Bad("request Content-Type isn't multipart/form-data");
  auto b = mt.params.find("boundary");
  if (b == mt.params.end() || b->second.empty()) return Bad("no multipart boundary param in Content-Type");
  if (b->second.size() > kMaxBoundary) return Bad("multipart: boundary too long");
  // The reader keeps a pointer to the request's body, so the request must outlive it.
  return MultipartReader(request.body(), b->second, limits);
}

// The buffer is larger than the longest permitted header line plus room for a delimiter. ReadLine
// therefore reaches its limit before the buffer is full, and Fill still has space whenever a line
// is incomplete. The delimiter starts out with "\r\n"; SkipToFirstBoundary may change that.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits)
    : body_(&body),
      dashBoundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      limits_(limits),
      buf_(std::max(kBufferBytes, limits.maxPartHeaderBytes + 2 * kMaxBoundary)) {}

// Moves the unread bytes to the front and then does one read into the free space. Views into buf_
// are stale afterwards, but safe_ stays valid because it counts from start_. A read of zero bytes
// sets eof_, after which the body is not read again.
base::Status MultipartReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size() || eof_) return {};
  auto n = body_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

// Returns a copy that includes the "\n", since a later Fill moves the buffered bytes. The limit
// counts the line end too. A result without "\n" tells the caller that the body ended.
base::Result<std::string> MultipartReader::ReadLine(size_t limit) {
  for (;;) {
    std::string_view view(buf_.data() + start_, end_ - start_);
    size_t nl = view.find('\n');
    if (nl != std::string_view::npos) {
      if (nl + 1 > limit) return Bad("multipart: part header too large");
      start_ += nl + 1;
      return std::string(view.substr(0, nl + 1));
    }
    if (view.size() >= limit) return Bad("multipart: part header too large");
    if (eof_) {
      start_ = end_;
      return std::string(view);  // the last, unterminated line
    }
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
}

// Skips the preamble up to the first boundary line; true when that line closes the body.
base::Result<bool> MultipartReader::SkipToFirstBoundary() {
  for (;;) {
    auto line = ReadLine(limits_.maxPartHeaderBytes);
    if (!line) return std::unexpected(line.error());
    std::string_view l = *line;
    bool terminated = base::HasSuffix(l, "\n");
    // The first boundary may open the body with no line end before it, so this compares with
    // dashBoundary_ and not delimiter_. A line that merely starts like the boundary, such as
    // "--abcd" for "abc", is passed over as preamble.
    if (base::HasPrefix(l, dashBoundary_)) {
      std::string_view rest = l.substr(dashBoundary_.size());
      if (base::HasPrefix(rest, "--") && TrimLWSP(StripLineEnd(rest.substr(2))).empty()) return true;
      std::string_view stripped = rest;
      while (!stripped.empty() && IsLWSP(stripped.front())) stripped.remove_prefix(1);
      if (stripped == "\r\n") return false;
      if (stripped == "\n") {
        delimiter_ = "\n" + dashBoundary_;  // the body's line ends are bare "\n"
        return false;
      }
    }
    if (!terminated) return Bad("multipart: NextPart: EOF");
  }
}

// Reads the rest of a boundary line after its delimiter; true when it closes the body.
base::Result<bool> MultipartReader::AfterDelimiter() {
  // Two bytes are needed to tell a closing "--" from a line end, and a single Fill may deliver
  // fewer. After the closing mark the rest of the body is left unread.
  while (end_ - start_ < 2 && !eof_) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
  if (end_ - start_ >= 2 && buf_[start_] == '-' && buf_[start_ + 1] == '-') return true;
  auto line = ReadLine(limits_.maxPartHeaderBytes);
  if (!line) return std::unexpected(line.error());
  std::string_view rest = *line;
  while (!rest.empty() && IsLWSP(rest.front())) rest.remove_prefix(1);
  // The line end is the part of delimiter_ before dashBoundary_: for "\r\n--abc" that is 7 - 5 = 2
  // characters. The boundary line must end in the same style as the first one did.
  std::string_view nl(delimiter_.data(), delimiter_.size() - dashBoundary_.size());
  if (rest.empty()) return Bad("multipart: NextPart: EOF");
  if (rest != nl) return Bad("multipart: unexpected line after boundary");
  return false;
}

base::Result<MultipartPart> MultipartReader::ReadPartHeader() {
  MultipartPart part;
  size_t used = 0;
  for (;;) {
    if (used >= limits_.maxPartHeaderBytes) return Bad("multipart: part header too large");
    // The header block shares one budget: with 16384 bytes allowed and 100 used, the next line may
    // take 16284.
    auto line = ReadLine(limits_.maxPartHeaderBytes - used);
    if (!line) return std::unexpected(line.error());
    used += line->size();
    if (!base::HasSuffix(*line, "\n")) return Bad("multipart: NextPart: EOF");
    std::string_view l = StripLineEnd(*line);
    if (l.empty()) break;
    if (IsLWSP(l.front()) && !part.headers.entries().empty()) {  // a folded continuation
      // Copied, not referenced, because Set modifies the entries that this value comes from.
      auto last = part.headers.entries().back();
      part.headers.Set(last.first, last.second + " " + std::string(TrimLWSP(l)));
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Bad("malformed MIME header line: " + std::string(l));
    }
    part.headers.Add(TrimLWSP(l.substr(0, colon)), TrimLWSP(l.substr(colon + 1)));
  }
  MediaType disp = ParseMediaType(part.headers.Get("Content-Disposition"));
  if (disp.type == "form-data") part.formName = disp.params["name"];
  if (auto f = disp.params.find("filename"); f != disp.params.end()) {
    // isFile() tests the raw name, so a filename of "/" still marks a file part although its last
    // path element is empty.
    part.rawFileName = f->second;
    part.fileName = LastPathElement(f->second);
  }
  part.contentType = part.headers.Get("Content-Type");
  return part;
}

base::Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (finished_) return std::nullopt;
  bool final = false;
  if (!started_) {
    started_ = true;
    auto r = SkipToFirstBoundary();
    if (!r) return std::unexpected(r.error());
    final = *r;
  } else {
    // Reading to the part's end discards leftover data and also consumes the delimiter, which
    // leaves start_ where AfterDelimiter expects it. If the caller already read to the end, the
    // first Read returns 0.
    std::array<char, 16384> sink;
    for (;;) {  // skip what the caller left of the current part
      auto n = Read(sink.data(), sink.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
    auto r = AfterDelimiter();
    if (!r) return std::unexpected(r.error());
    final = *r;
  }
  if (final) {
    finished_ = true;
    inPart_ = false;
    return std::nullopt;
  }
  // The closing boundary has returned above and does not count, so with a limit of 64 the 65th
  // part fails before its header is parsed.
  if (++parts_ > limits_.maxParts) return Bad("multipart: too many parts");
  auto part = ReadPartHeader();
  if (!part) return std::unexpected(part.error());
  inPart_ = true;
  partDone_ = false;
  // Clearing the scan results makes the first Read of the new part scan the bytes after its
  // header.
  safe_ = 0;
  boundaryNext_ = false;
  return std::optional<MultipartPart>(std::move(*part));
}

// Finds how much of the buffered data surely belongs to the current part: safe_ bytes,
// followed by the delimiter when boundaryNext_.
void MultipartReader::Scan() {
  std::string_view view(buf_.data() + start_, end_ - start_);
  size_t from = 0;
  for (;;) {
    size_t pos = view.find(delimiter_, from);
    if (pos == std::string_view::npos) {
      // With the 7-byte delimiter "\r\n--abc" and 100 bytes buffered, 94 are released and 6 held
      // back. At the end of the body nothing can complete a delimiter, so the whole rest is
      // released.
      size_t keep = delimiter_.size() - 1;  // a delimiter may begin in the last bytes
      safe_ = eof_ ? view.size() : (view.size() > keep ? view.size() - keep : 0);
      return;
    }
    size_t after = pos + delimiter_.size();
    if (after == view.size() && !eof_) {  // the byte that decides is not here yet
      safe_ = pos;
      return;
    }
    // For "abc", the text "\r\n--abcd" is data because "d" cannot follow a boundary. This looks at
    // one byte; AfterDelimiter checks the rest of the line, so "--abc-x" ends the part and then
    // fails there.
    if (after == view.size() || std::strchr("- \t\r\n", view[after]) != nullptr) {
      safe_ = pos;
      boundaryNext_ = true;
      return;
    }
    from = pos + 1;  // the boundary's text inside the data, not a delimiter
  }
}

base::Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (!inPart_ || partDone_ || n == 0) return 0;
  for (;;) {
    // Scans again once the released bytes are used up, unless a delimiter is known to be next.
    if (safe_ == 0 && !boundaryNext_) Scan();
    if (safe_ > 0) {
      size_t k = std::min(n, safe_);
      std::memcpy(buf, buf_.data() + start_, k);
      start_ += k;
      safe_ -= k;
      return k;
    }
    if (boundaryNext_) {
      // The delimiter, including its leading line end, is consumed here and is not part of the
      // data. Later calls return 0 through partDone_.
      start_ += delimiter_.size();
      boundaryNext_ = false;
      partDone_ = true;
      return 0;
    }
    if (eof_) return Bad("multipart: unexpected EOF in part");
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
}

base::Result<std::string> MultipartReader::ReadValue() {
  std::string value;
  std::array<char, 4096> chunk;
  for (;;) {
    auto n = Read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return value;
    // This total runs across the reader's fields and is not reset per part: at the default limits,
    // 16 fields of 65536 bytes reach 1 MiB exactly. Both limits are checked before appending, so
    // an oversized chunk is not stored.
    fieldsBytes_ += *n;
    if (value.size() + *n > limits_.maxFieldBytes) return Bad("multipart: field too large");
    if (fieldsBytes_ > limits_.maxFieldsBytes) return Bad("multipart: form fields too large");
    value.append(chunk.data(), *n);
  }
}

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return v;
  }
  return {};
}

bool MultipartForm::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& kv) { return kv.first == name; });
}

// Alternates NextPart with a consumer of the part's data until the closing boundary. Skipped parts
// and data that onFile leaves unread need no handling here, because the next NextPart drains them.
// On an error the fields gathered so far are dropped, while effects of earlier onFile calls remain
// for the caller to undo.
base::Result<MultipartForm> ReadMultipartForm(MultipartReader& reader, const FilePartFn& onFile) {
  MultipartForm form;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return std::unexpected(part.error());
    if (!*part) return form;
    const MultipartPart& p = **part;
    if (p.formName.empty()) continue;
    if (p.isFile()) {
      if (auto st = onFile(p, reader); !st) return std::unexpected(st.error());
      continue;
    }
    auto value = reader.ReadValue();
    if (!value) return std::unexpected(value.error());
    form.Add(p.formName, std::move(*value));
  }
}

}  // namespace tolvo::app::server
