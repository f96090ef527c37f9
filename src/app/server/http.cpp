/*
 * Turns the raw parts of an HTTP request into the Request that handlers read, and provides the
 * common forms of answer they send back. Request::Make splits and decodes the target once and
 * stores the results, while the body is pulled from its reader only when ReadAll is called. The
 * answer helpers set their headers first, then send the status, then the body, and callers that
 * add headers must do so before calling them. Header names are matched without regard to case,
 * query keys exactly. Content sniffing stands apart and works on the leading bytes alone.
 */
#include "app/server/http.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"

namespace tolvo::app::server {

const base::ErrorId errBadRequestBody{"malformed request body"};
const base::ErrorId errBodyRead{"unexpected EOF"};
// ReadAll raises this one itself; errors from the body reader pass through it unchanged.
const base::ErrorId errBodyTooLarge{"http: request body too large"};

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper-case letters onto lower-case ones, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of the list, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, and "+" as a blank when plusIsBlank (query parts). False on a bad
// or cut escape.
bool Unescape(std::string_view s, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" is
      // refused as cut.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The decoded byte is not examined again, so
      // "%2541" gives "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once everything has been handed out k is 0, which is how a reader reports the end of the
    // body. The position never moves back, so a body can be read only once.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

void WriteEncoded(ResponseWriter& w, const std::string& body, int status) {
  // A type the handler has already set wins, which lets it send JSON under a more specific type.
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

// ---- Headers ----------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with a character that is not allowed in a token is kept exactly as given, with no
  // change of case.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter is raised at the start and after each hyphen and lowered elsewhere, so
    // "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

// The first matching entry wins, and "" stands both for a missing header and for an empty value;
// Has tells the two apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every entry of that name goes, repeated ones included, so exactly one remains; it moves to the
  // end of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

// ---- Request ----------------------------------------------------------------

std::unique_ptr<BodyReader> StringBody(std::string data) {
  return std::make_unique<StringBodyReader>(std::move(data));
}

// Pairs keep their order and repeated keys stay separate, which QueryAll relies on. "a=1&b&a=2"
// gives a = "1", b = "" and a = "2". A malformed pair is dropped by itself and does not fail the
// whole query.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b". The split comes before
    // decoding, so an escaped "%3D" or "%26" stays part of its key or value.
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

base::Result<Request> Request::Make(RequestInit init) {
  Request r;
  r.method_ = std::move(init.method);
  r.target_ = std::move(init.target);
  r.proto_ = std::move(init.proto);
  r.headers_ = std::move(init.headers);
  r.remoteAddr_ = std::move(init.remoteAddr);
  // A missing body becomes an empty one, so ReadAll can use the reader without a null test.
  r.body_ = init.body ? std::move(init.body) : StringBody({});
  r.contentLength_ = init.contentLength;
  r.context_ = init.context;
  r.foreignOrigin_ = init.foreignOrigin;
  // This must come before the absolute-form handling below, where a host named in the target
  // replaces the header's.
  r.host_ = r.headers_.Get("Host");

  std::string_view t = r.target_;
  // The asterisk form names the server as a whole and has no path or query to split.
  if (t == "*") {
    r.path_ = r.requestURI_ = "*";
    return r;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::HasPrefix(base::ToLowerASCII(t.substr(0, scheme.size())), scheme)) {
      std::string_view rest = t.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      r.host_ = std::string(rest.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      break;
    }
  }
  if (!t.empty() && t[0] != '/') return base::Fail("invalid request URI " + r.target_);
  r.requestURI_ = t.empty() ? "/" : std::string(t);
  // The query is cut off before the path is decoded, so "/a%3Fb" yields the path "/a?b" and no
  // query.
  size_t q = t.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery_ = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  // In a path "+" is an ordinary character, hence false here, whereas ParseQuery turns it into a
  // blank. A bad escape in the path fails the whole request.
  if (!Unescape(t, false, r.path_)) return base::Fail("invalid URL escape in " + r.target_);
  if (r.path_.empty() && !r.target_.empty() && r.target_[0] != '/') r.path_ = "/";
  r.query_ = ParseQuery(r.rawQuery_);
  return r;
}

// Returns the first value of a repeated key; a missing key and an empty value both give "", so use
// HasQuery where that matters.
std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Consumes the body, so a second call does not deliver the same bytes again.
base::Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = body_->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // The test precedes the append, so out never grows past limit. With a limit of 20000, reads of
    // 16384 and 3616 bytes pass, but one byte more fails and the part already read is discarded.
    if (out.size() + *n > limit) return base::Fail(errBodyTooLarge);
    out.append(buf.data(), *n);
  }
}

// ---- Answer forms -------------------------------------------------------------

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // Callers get an empty text for any status not listed, not an error.
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length set earlier for the intended answer would not fit this body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared plain text instead of guessing a type from the body.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void MethodNotAllowed(ResponseWriter& w) { Error(w, "Method not allowed", 405); }

// On false the 405 answer has already been written, so the handler must return at once. Method
// names are compared exactly, including case.
bool AllowMethods(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods) {
  if (std::find(methods.begin(), methods.end(), r.method()) != methods.end()) return true;
  MethodNotAllowed(w);
  return false;
}

void WriteJSON(ResponseWriter& w, const base::Json& v, int status) { WriteEncoded(w, base::Encode(v), status); }
void WriteJSON(ResponseWriter& w, const base::OrderedJson& v, int status) {
  WriteEncoded(w, base::Encode(v), status);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  Headers& h = w.header();
  // Remembered before this function sets a type of its own; otherwise the later test could not
  // tell the handler's type from this one, and the link body would never be written.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", url);
  if (!hadType && (r.method() == "GET" || r.method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadType && r.method() == "GET") {
    // The address goes into HTML here and is therefore escaped, while the Location header carries
    // it as given. HEAD gets the type but no body.
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", base::EscapeHTML(url), StatusText(status)));
  }
}

// Works on single bytes, so a UTF-8 "é" becomes "%C3%A9" and a blank "%20". Slashes stay, which
// keeps a path's segments apart, while "?" and "%" are escaped so that they are not read as a
// query or an escape.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // strchr matches the zero byte against the list's terminator, so it is excluded here and comes
    // out as "%00".
    if (plain && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Content sniffing --------------------------------------------------------------

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: case-insensitive, after leading white space, then a tag end.
bool MatchHTML(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char db = static_cast<unsigned char>(data[i]);
    unsigned char sb = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 raises a lower-case letter of the data; it is done only where the
    // signature has a letter, so "<" and "!" must match exactly.
    if (sb >= 'A' && sb <= 'Z') db &= 0xDF;
    if (sb != db) return false;
  }
  // The byte after the signature must end the tag name: "<a href" and "<B>" match, but "<abbr>"
  // does not match "<A". The size test at the top guarantees that this byte exists.
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// A masked signature: data & mask == pattern over the pattern's length.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // A zero mask byte accepts any data where the pattern is zero as well. The mask must be at
    // least as long as the pattern, since its length is not checked.
    if ((data[i] & mask[i]) != pat[i]) return false;
  }
  return true;
}

// An MP4 file opens with a box: a big-endian length, "ftyp", then four-byte brand names. A box
// longer than the bytes at hand is refused, which also keeps every substr below in range.
bool MatchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint32_t(uint8_t(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < box; st += 4) {
    // Bytes 12 to 15 hold the minor version, not a brand. For a box of 24 bytes the brands looked
    // at start at 8, 16 and 20.
    if (st == 12) continue;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text may
  // contain them; bytes from 0x7F up count as text too.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};

}  // namespace

// The first match wins, so the order of the tests is part of the result. Only the HTML and XML
// tests and the final scan skip leading white space; the other signatures must begin at the first
// byte.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);
  for (std::string_view sig : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv,
                               "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv,
                               "<P"sv, "<!--"sv}) {
    if (MatchHTML(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (base::HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  static constexpr ExactSig kBefore[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
  };
  for (const auto& s : kBefore) {
    if (base::HasPrefix(data, s.prefix)) return std::string(s.type);
  }
  // The last two bytes are masked out, so they may hold anything but must be present: the mark FE
  // FF alone, without two more bytes, does not match.
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  // The sv suffix keeps zero bytes in the length. As a plain C string the icon prefix would be
  // empty and match all data.
  static constexpr ExactSig kExact[] = {
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
  };
  for (const auto& s : kExact) {
    if (base::HasPrefix(data, s.prefix)) return std::string(s.type);
  }
  // Covers a container's name, its four length bytes, which may have any value, and the four-byte
  // form type behind them.
  const auto riff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // WebP has a mask of its own because its pattern runs to 14 bytes, two more than the shared one
  // covers.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (base::HasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (base::HasPrefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (base::HasPrefix(data, ".snd"sv)) return "audio/basic";
  // The literal is split because "A" is a hex digit and would otherwise be taken into the \x00
  // escape before it; the AVI pattern needs the same.
  if (MatchMasked(data, riff, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (base::HasPrefix(data, "ID3"sv)) return "audio/mpeg";
  if (base::HasPrefix(data, "OggS\x00"sv)) return "application/ogg";
  if (base::HasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (MatchMasked(data, riff, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (MatchMasked(data, riff, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (MatchMP4(data)) return "video/mp4";
  static constexpr ExactSig kAfter[] = {
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  for (const auto& s : kAfter) {
    if (base::HasPrefix(data, s.prefix)) return std::string(s.type);
  }
  // With no signature found, a single binary control byte decides for octet-stream. Empty data has
  // none and is reported as plain text.
  for (unsigned char c : trimmed) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tolvo::app::server
