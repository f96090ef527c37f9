/*
 * Turns JSON documents into text and text back into documents, and reads typed fields out of a
 * parsed object. Writing is one recursive walk that appends to a single string. In reading,
 * ParseJSON feeds each byte to Scanner, which checks the syntax and tells where literals and
 * containers begin and end; Builder follows with a stack of open containers. A literal is
 * converted only after the scanner has passed it whole, so the converters do not check its form
 * again. ObjectDecoder works on a finished document and keeps the first type error while it goes
 * on with later fields.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tolvo::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ---- Writing ---------------------------------------------------------------------------

// A string with '<', '>' and '&' escaped as well, as the phone and the stored files have
// them. \b and \f are written as \u0008 and \u000c, as the stored files have them.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // ASCII bytes are handled one at a time; anything from 0x80 up goes through DecodeRune, so
    // that a multi-byte character is copied whole.
    const auto b = static_cast<uint8_t>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kLowerHex[b >> 4];
          out += kLowerHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kLowerHex[b >> 4];
            out += kLowerHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(s);
    // A kRuneError of size 1 marks an invalid byte. A U+FFFD that really stands in the text is
    // three bytes long in UTF-8, fails the size test and is copied as it is.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // JSON allows these two separators raw in a string, but older JavaScript ends a line at
      // them, so they go out as escapes.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

// A double in the ES6 number form: exponent below 1e-6 and from 1e21 with
// a one-digit negative exponent written without its leading zero ("1e-7", "1e+21").
std::string FloatText(double f) {
  const double abs = std::fabs(f);
  // Zero needs its own test because its magnitude is below 1e-6 as well; it takes the 'f' form,
  // which keeps the sign of a negative zero.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string text = FormatFloat(f, 'e');
    const size_t n = text.size();
    // For 1e-7 the text is "1e-07": 'e', '-' and '0' stand at n-4, n-3 and n-2, and erasing the
    // '0' gives "1e-7". "1e-10" has a '1' there and "1e+21" a '+', so both stay.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return text;
  }
  return FormatFloat(f, 'f');
}

// One walker for both document kinds; `indent` gives the two-space file form.
template <typename J>
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  std::string Take() { return std::move(out_); }

  // depth is the number of containers around v and serves only the indentation. Each nested
  // container adds one round of recursion, so stack use grows with the nesting of the document.
  void Value(const J& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; break;
      case value_t::number_integer: out_ += std::to_string(v.template get<int64_t>()); break;
      case value_t::number_unsigned: out_ += std::to_string(v.template get<uint64_t>()); break;
      // A float without a fraction loses its mark here: 2.0 is written as 2, and ParseJSON reads
      // that back as an integer.
      case value_t::number_float: Float(v.template get<double>()); break;
      case value_t::string: AppendString(out_, v.template get_ref<const std::string&>()); break;
      case value_t::array: Array(v, depth); break;
      case value_t::object: Object(v, depth); break;
      default: out_ += "null"; break;  // null, and binary or discarded values we never make
    }
  }

 private:
  void Float(double f) {
    // JSON has no notation for NaN or infinity, so both become null.
    if (std::isnan(f) || std::isinf(f)) {
      out_ += "null";
    } else {
      out_ += FloatText(f);
    }
  }

  void Newline(int depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void Array(const J& v, int depth) {
    // Returning early keeps an empty container on one line in the indented form, too.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += ',';
      first = false;
      // Each item gets its line break before it, one level deeper, and the closing bracket gets
      // one at the container's own depth. [1,2] at depth 0 thus takes four lines; in compact form
      // Newline does nothing and the same loop gives [1,2].
      Newline(depth + 1);
      Value(item, depth + 1);
    }
    Newline(depth);
    out_ += ']';
  }

  void Object(const J& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    // Members come out in the order in which the document's own container iterates; nothing is
    // sorted here.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      AppendString(out_, it.key());
      out_ += indent_ ? ": " : ":";
      Value(it.value(), depth + 1);
    }
    Newline(depth);
    out_ += '}';
  }

  bool indent_;
  std::string out_;
};

template <typename J>
std::string Write(const J& v, bool indent) {
  Writer<J> w(indent);
  w.Value(v, 0);
  return w.Take();
}

// ---- Reading ---------------------------------------------------------------------------

// A JSON scanner fed one byte at a time that says what each byte did. Its states decide
// what may come next, so a syntax error is found at its first byte, with a fixed text.
enum class Op {
  // kContinue means that the byte belongs to the literal being read. Any other verdict while a
  // literal is open says that the literal ended just before this byte. There is no separate
  // verdict for a literal's end, because a number shows its end only through the byte after it.
  kContinue, kBeginLiteral, kBeginObject, kObjectKey, kObjectValue, kEndObject,
  kBeginArray, kArrayValue, kEndArray, kSkipSpace, kEnd, kError,
};

class Scanner {
 public:
  Op Step(uint8_t c);
  // The end of the input: a complete value or "unexpected end of JSON input".
  Op Eof();
  const std::string& err() const { return err_; }

 private:
  enum class St {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123, kNeg, kOne, kZero, kDot,
    kDot0, kE, kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError,
  };
  // One entry per open container: whether the value being read is a key, a member's value or an
  // array element. EndValue uses it to choose which of ':', ',', '}' and ']' may follow.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  static bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
  static bool IsHex(uint8_t c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Op Fail(uint8_t c, std::string_view context);
  Op Push(uint8_t c, Parse p, Op success);
  void Pop();
  Op Goto(St st, Op op) {
    st_ = st;
    return op;
  }
  Op Expect(uint8_t c, char want, St next, std::string_view context) {
    return c == want ? Goto(next, Op::kContinue) : Fail(c, context);
  }
  Op EscapeHex(uint8_t c, St next) {
    return IsHex(c) ? Goto(next, Op::kContinue) : Fail(c, "in \\u hexadecimal character escape");
  }
  Op BeginValueOrEmpty(uint8_t c);
  Op BeginValue(uint8_t c);
  Op BeginStringOrEmpty(uint8_t c);
  Op BeginString(uint8_t c);
  Op EndValue(uint8_t c);
  Op EndTop(uint8_t c);
  Op InString(uint8_t c);
  Op InStringEsc(uint8_t c);
  Op One(uint8_t c);
  Op Zero(uint8_t c);
  Op Dot0(uint8_t c);
  Op ESign(uint8_t c);

  St st_ = St::kBeginValue;
  std::vector<Parse> parse_;
  // Set once the outermost value is complete, by Pop for a container and by EndValue for a scalar;
  // Eof reads it to tell a whole document from one cut short.
  bool end_top_ = false;
  std::string err_;
};

// The byte as a rune in single quotes for error texts, Quote's escapes inside.
std::string QuoteChar(uint8_t c) {
  // Quote escapes the double quote and leaves the single one alone, the reverse of what text in
  // single quotes needs, so these two bytes are answered directly.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  // The byte is taken as a code point of its own, so 0xE9 shows as 'é' even when it was part of a
  // longer UTF-8 sequence.
  AppendRune(utf8, c);
  const std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Op Scanner::Fail(uint8_t c, std::string_view context) {
  // No state leads out of kError: Step answers kError from then on, and err_ keeps the message of
  // the first failure.
  st_ = St::kError;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  return Op::kError;
}

Op Scanner::Push(uint8_t c, Parse p, Op success) {
  // The entry is pushed before the check, so 10000 open containers pass and the next one is
  // refused. BeginValue sets st_ before it calls Push, and that order matters: a failure here must
  // leave kError in st_, not have it overwritten.
  parse_.push_back(p);
  if (parse_.size() <= kMaxDepth) return success;
  return Fail(c, "exceeded max depth");
}

void Scanner::Pop() {
  parse_.pop_back();
  // A closed container is itself a value in the one around it, so scanning goes on as after any
  // other value. With nothing around it the document is complete and only white space may follow.
  if (parse_.empty()) {
    st_ = St::kEndTop;
    end_top_ = true;
  } else {
    st_ = St::kEndValue;
  }
}

Op Scanner::Step(uint8_t c) {
  switch (st_) {
    case St::kBeginValueOrEmpty: return BeginValueOrEmpty(c);
    case St::kBeginValue: return BeginValue(c);
    case St::kBeginStringOrEmpty: return BeginStringOrEmpty(c);
    case St::kBeginString: return BeginString(c);
    case St::kEndValue: return EndValue(c);
    case St::kEndTop: return EndTop(c);
    case St::kInString: return InString(c);
    case St::kInStringEsc: return InStringEsc(c);
    case St::kEscU: return EscapeHex(c, St::kEscU1);
    case St::kEscU1: return EscapeHex(c, St::kEscU12);
    case St::kEscU12: return EscapeHex(c, St::kEscU123);
    case St::kEscU123: return EscapeHex(c, St::kInString);
    case St::kNeg:
      if (c == '0') return Goto(St::kZero, Op::kContinue);
      if (c >= '1' && c <= '9') return Goto(St::kOne, Op::kContinue);
      return Fail(c, "in numeric literal");
    case St::kOne: return One(c);
    case St::kZero: return Zero(c);
    case St::kDot:
      if (IsDigit(c)) return Goto(St::kDot0, Op::kContinue);
      return Fail(c, "after decimal point in numeric literal");
    case St::kDot0: return Dot0(c);
    case St::kE:
      // The sign is optional: a byte that is no sign is judged at once as the first exponent
      // digit, and at least one digit is required either way.
      if (c == '+' || c == '-') return Goto(St::kESign, Op::kContinue);
      return ESign(c);
    case St::kESign: return ESign(c);
    case St::kE0:
      if (IsDigit(c)) return Op::kContinue;
      return EndValue(c);
    case St::kT: return Expect(c, 'r', St::kTr, "in literal true (expecting 'r')");
    case St::kTr: return Expect(c, 'u', St::kTru, "in literal true (expecting 'u')");
    case St::kTru: return Expect(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
    case St::kF: return Expect(c, 'a', St::kFa, "in literal false (expecting 'a')");
    case St::kFa: return Expect(c, 'l', St::kFal, "in literal false (expecting 'l')");
    case St::kFal: return Expect(c, 's', St::kFals, "in literal false (expecting 's')");
    case St::kFals: return Expect(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
    case St::kN: return Expect(c, 'u', St::kNu, "in literal null (expecting 'u')");
    case St::kNu: return Expect(c, 'l', St::kNul, "in literal null (expecting 'l')");
    case St::kNul: return Expect(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
    case St::kError: return Op::kError;
  }
  return Op::kError;
}

Op Scanner::Eof() {
  if (!err_.empty()) return Op::kError;
  if (end_top_) return Op::kEnd;
  // A number at top level has no closing mark, so a space is fed in to end it: "12" then counts as
  // complete. An open "[1" accepts the space but stays open and gets the fixed text below. In
  // "tru" the space itself is refused, and that message is kept.
  Step(' ');
  if (end_top_) return Op::kEnd;
  if (err_.empty()) err_ = "unexpected end of JSON input";
  return Op::kError;
}

Op Scanner::BeginValueOrEmpty(uint8_t c) {
  if (IsSpace(c)) return Op::kSkipSpace;
  // Only the state right after '[' accepts ']' here. After a comma the state is kBeginValue, so
  // "[1,]" fails at the bracket.
  if (c == ']') return EndValue(c);
  return BeginValue(c);
}

Op Scanner::BeginValue(uint8_t c) {
  if (IsSpace(c)) return Op::kSkipSpace;
  switch (c) {
    case '{': st_ = St::kBeginStringOrEmpty; return Push(c, Parse::kObjectKey, Op::kBeginObject);
    case '[': st_ = St::kBeginValueOrEmpty; return Push(c, Parse::kArrayValue, Op::kBeginArray);
    case '"': return Goto(St::kInString, Op::kBeginLiteral);
    case '-': return Goto(St::kNeg, Op::kBeginLiteral);
    case '0': return Goto(St::kZero, Op::kBeginLiteral);
    case 't': return Goto(St::kT, Op::kBeginLiteral);
    case 'f': return Goto(St::kF, Op::kBeginLiteral);
    case 'n': return Goto(St::kN, Op::kBeginLiteral);
    default: break;
  }
  if (c >= '1' && c <= '9') return Goto(St::kOne, Op::kBeginLiteral);
  return Fail(c, "looking for beginning of value");
}

Op Scanner::BeginStringOrEmpty(uint8_t c) {
  if (IsSpace(c)) return Op::kSkipSpace;
  if (c == '}') {
    // An empty object closes while a key is expected, where EndValue would take only ':'. Changing
    // the entry first lets it accept the '}' and pop the container.
    parse_.back() = Parse::kObjectValue;
    return EndValue(c);
  }
  return BeginString(c);
}

Op Scanner::BeginString(uint8_t c) {
  if (IsSpace(c)) return Op::kSkipSpace;
  if (c == '"') return Goto(St::kInString, Op::kBeginLiteral);
  return Fail(c, "looking for beginning of object key string");
}

Op Scanner::EndValue(uint8_t c) {
  // With no container open, the value just ended was the whole document. In "12 " the space ends
  // the number, sets end_top_ and is then judged by EndTop as a byte after the document.
  if (parse_.empty()) {
    st_ = St::kEndTop;
    end_top_ = true;
    return EndTop(c);
  }
  // st_ may still be a number state at this point. Moving to kEndValue closes the number, so in
  // "[1 2]" the 2 is refused after the element and does not continue the 1.
  if (IsSpace(c)) return Goto(St::kEndValue, Op::kSkipSpace);
  switch (parse_.back()) {
    case Parse::kObjectKey:
      if (c == ':') {
        parse_.back() = Parse::kObjectValue;
        return Goto(St::kBeginValue, Op::kObjectKey);
      }
      return Fail(c, "after object key");
    case Parse::kObjectValue:
      if (c == ',') {
        parse_.back() = Parse::kObjectKey;
        // The next state is kBeginString, not its OrEmpty form, so a key must follow the comma and
        // {"a":1,} is refused.
        return Goto(St::kBeginString, Op::kObjectValue);
      }
      if (c == '}') {
        Pop();
        return Op::kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case Parse::kArrayValue:
      if (c == ',') return Goto(St::kBeginValue, Op::kArrayValue);
      if (c == ']') {
        Pop();
        return Op::kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "after array element");
}

Op Scanner::EndTop(uint8_t c) {
  if (!IsSpace(c)) return Fail(c, "after top-level value");
  return Op::kEnd;
}

Op Scanner::InString(uint8_t c) {
  if (c == '"') return Goto(St::kEndValue, Op::kContinue);
  if (c == '\\') return Goto(St::kInStringEsc, Op::kContinue);
  // JSON requires control bytes to be escaped. Bytes from 0x80 up pass without a UTF-8 check;
  // Unquote replaces the invalid ones.
  if (c < 0x20) return Fail(c, "in string literal");
  return Op::kContinue;
}

Op Scanner::InStringEsc(uint8_t c) {
  switch (c) {
    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
      return Goto(St::kInString, Op::kContinue);
    case 'u':
      return Goto(St::kEscU, Op::kContinue);
    default:
      return Fail(c, "in string escape code");
  }
}

Op Scanner::One(uint8_t c) {
  if (IsDigit(c)) return Op::kContinue;
  // After its digits, a number that began with 1 to 9 goes on like one that began with 0. A
  // leading 0 does not get the digit loop above, so the 1 in "01" reaches EndValue and is refused.
  return Zero(c);
}

Op Scanner::Zero(uint8_t c) {
  if (c == '.') return Goto(St::kDot, Op::kContinue);
  if (c == 'e' || c == 'E') return Goto(St::kE, Op::kContinue);
  return EndValue(c);
}

Op Scanner::Dot0(uint8_t c) {
  if (IsDigit(c)) return Op::kContinue;
  if (c == 'e' || c == 'E') return Goto(St::kE, Op::kContinue);
  return EndValue(c);
}

Op Scanner::ESign(uint8_t c) {
  if (IsDigit(c)) return Goto(St::kE0, Op::kContinue);
  return Fail(c, "in exponent of numeric literal");
}

// The four hex digits after "\u", or -1 when s does not start with a "\uXXXX" escape.
int GetU4(std::string_view s) {
  // The length test also covers an empty or short rest, so Unquote can probe for a second escape
  // without looking at what is left.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int r = 0;
  for (char c : s.substr(2, 4)) {
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return -1;
    r = r * 16 + v;
  }
  return r;
}

// Decodes a string literal the scanner accepted: escapes resolved, a surrogate
// escape that is not half of a valid pair and every invalid UTF-8 byte become U+FFFD.
std::string Unquote(std::string_view lit) {
  // ParseJSON ends lit right after the closing quote, so both outer bytes are quotes. The scanner
  // has also checked each escape, which is why s[1] and the four hex digits can be read below
  // without a length test.
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const char c = s[0];
    if (c != '\\') {
      DecodedRune r = DecodeRune(s);
      if (r.rune == kRuneError && r.size == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(s.substr(0, r.size));
      }
      s.remove_prefix(r.size);
      continue;
    }
    const char e = s[1];
    if (e != 'u') {
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;  // '"', '\\', '/'
      }
      s.remove_prefix(2);
      continue;
    }
    auto r = static_cast<char32_t>(GetU4(s));
    s.remove_prefix(6);
    if (r >= 0xD800 && r <= 0xDFFF) {
      const int r2 = GetU4(s);
      if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
        s.remove_prefix(6);
      } else {
        r = kRuneError;
      }
    }
    AppendRune(out, r);
  }
  return out;
}

// For a number the library reports out of range: whether it is too large (else too
// small, which reads as zero). The power of ten of its first non-zero digit decides.
bool Overflows(std::string_view lit) {
  if (lit[0] == '-') lit.remove_prefix(1);
  const size_t mantissa_end = std::min(lit.find_first_of("eE"), lit.size());
  const std::string_view mantissa = lit.substr(0, mantissa_end);
  const auto int_digits = static_cast<long long>(std::min(mantissa.find('.'), mantissa.size()));
  long long pos = 0;
  std::optional<long long> power;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      // pos counts digits without the point. In 0.001 int_digits is 1 and the first non-zero digit
      // has pos 3, so the power is -3; in 250 it is 3 - 0 - 1 = 2.
      power = int_digits - pos - 1;
      break;
    }
    ++pos;
  }
  // A mantissa of zeros is zero whatever its exponent, so it is not too large.
  if (!power) return false;
  long long exp = 0;
  if (mantissa_end < lit.size()) {
    std::string_view t = lit.substr(mantissa_end + 1);
    const bool neg = t[0] == '-';
    if (t[0] == '-' || t[0] == '+') t.remove_prefix(1);
    // The cap keeps a long run of exponent digits from overflowing exp, and it lies far beyond the
    // range of a double.
    for (char c : t) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // 1e400 gives 0 + 400 and is too large; 1e-400 gives -400 and is too small. The sign is enough
  // because values of moderate size are not reported out of range and do not get here.
  return *power + exp >= 0;
}

Result<OrderedJson> NumberValue(std::string_view lit) {
  const char* begin = lit.data();
  const char* end = begin + lit.size();
  // int64 is tried first, so unsigned storage results only for 9223372036854775808 to
  // 18446744073709551615. Integers outside both ranges fall through to double and may lose digits.
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(begin, end, i); r.ec == std::errc{}) return OrderedJson(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(begin, end, u); r.ec == std::errc{}) return OrderedJson(u);
  }
  double f = 0;
  auto r = std::from_chars(begin, end, f);
  // from_chars reports the same error for both directions and leaves f unchanged, so the literal
  // itself has to tell which one it was.
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(lit)) {
      return Fail("json: cannot unmarshal number " + std::string(lit) +
                  " into Go value of type float64");
    }
    f = lit[0] == '-' ? -0.0 : 0.0;
  }
  return OrderedJson(f);
}

Result<OrderedJson> LiteralValue(std::string_view lit) {
  // The first byte settles the kind, since the scanner has already matched the rest; whatever is
  // left is a number.
  switch (lit[0]) {
    case '"': return OrderedJson(Unquote(lit));
    case 't': return OrderedJson(true);
    case 'f': return OrderedJson(false);
    case 'n': return OrderedJson(nullptr);
    default: return NumberValue(lit);
  }
}

// Builds the document from the scanner's verdicts:
// a container per open bracket, literals taken whole once the scanner has passed them.
class Builder {
 public:
  void Literal(OrderedJson v) {
    // In an object without a waiting key the next literal is the key, and the scanner lets only a
    // string stand there. Otherwise the literal is a value and goes to the innermost container.
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
      stack_.back().key = v.get<std::string>();
      return;
    }
    Attach(std::move(v));
  }
  void Open(OrderedJson v) { stack_.push_back(Frame{std::move(v), std::nullopt, {}}); }
  void Close() {
    // A container joins its parent only when it closes, so children are added to the frame on the
    // stack and no pointer into a growing parent is held. The frame must be popped first, or
    // Attach would add the value to itself.
    OrderedJson v = std::move(stack_.back().value);
    stack_.pop_back();
    Attach(std::move(v));
  }
  OrderedJson Take() { return std::move(root_); }

 private:
  struct Frame {
    OrderedJson value;
    std::optional<std::string> key;               // the member waiting for its value
    std::unordered_map<std::string, size_t> index;  // member positions: a repeated key
                                                    // keeps its place and takes the new value
  };

  void Attach(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
      return;
    }
    auto& members = top.value.get_ref<OrderedJson::object_t&>();
    // The index spares a search through all members for each new one. For {"a":1,"b":2,"a":3} the
    // second "a" finds position 0, and the result is a = 3, then b = 2. Positions stay valid
    // because members are only appended.
    auto [it, added] = top.index.try_emplace(*top.key, members.size());
    if (added) {
      members.emplace_back(std::move(*top.key), std::move(v));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
    }
    // Clearing the key tells Literal that the next string in this object is a key again.
    top.key.reset();
  }

  std::vector<Frame> stack_;
  OrderedJson root_;
};

// ---- Struct decoding -------------------------------------------------------------------

// The number as a field error names it ("number 1.5"). The literal is no longer at hand: a
// float member is shown in its shortest form, so "1e2" is named "number 100".
std::string NumberText(const OrderedJson& v) {
  if (v.is_number_unsigned()) return "number " + std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return "number " + std::to_string(v.get<int64_t>());
  return "number " + FloatText(v.get<double>());
}

}  // namespace

std::string Marshal(const Json& v) { return Write(v, false); }
std::string Marshal(const OrderedJson& v) { return Write(v, false); }
std::string MarshalIndent(const Json& v) { return Write(v, true); }
std::string MarshalIndent(const OrderedJson& v) { return Write(v, true); }
// The compact form holds no raw line feed, since AppendString escapes those in strings and keys,
// so the one added here ends a single line.
std::string Encode(const Json& v) { return Write(v, false) + "\n"; }
std::string Encode(const OrderedJson& v) { return Write(v, false) + "\n"; }

Result<OrderedJson> ParseJSON(std::string_view text) {
  Scanner scan;
  Builder build;
  std::optional<Error> value_err;  // the whole input's syntax is checked first
  std::optional<size_t> literal_start;
  auto finish_literal = [&](size_t end) {
    auto v = LiteralValue(text.substr(*literal_start, end - *literal_start));
    literal_start.reset();
    if (!v) {
      if (!value_err) value_err = v.error();
      // Null fills the place so that Builder keeps keys and values paired while the rest is
      // scanned. The finished document is not returned, because value_err is set.
      v = OrderedJson(nullptr);
    }
    build.Literal(std::move(*v));
  };
  // The extra round, with i equal to the size, runs Eof; it also finishes a number that reaches
  // the end of the text.
  for (size_t i = 0; i <= text.size(); ++i) {
    const Op op = i < text.size() ? scan.Step(static_cast<uint8_t>(text[i])) : scan.Eof();
    // Returning here at once puts syntax before values: "[1e999,}" reports the '}', although the
    // number was out of range earlier.
    if (op == Op::kError) return Fail(scan.err());
    // This must come before the switch: at the ']' of "[1]" the 1 has to be in the array before
    // Close takes the array off the stack.
    if (literal_start && op != Op::kContinue) finish_literal(i);
    switch (op) {
      case Op::kBeginLiteral: literal_start = i; break;
      case Op::kBeginObject: build.Open(OrderedJson::object()); break;
      case Op::kBeginArray: build.Open(OrderedJson::array()); break;
      case Op::kEndObject:
      case Op::kEndArray: build.Close(); break;
      default: break;
    }
  }
  if (value_err) return Fail(*value_err);
  return build.Take();
}

std::string KindOf(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

ObjectDecoder::ObjectDecoder(const OrderedJson& obj, std::string structName)
    : obj_(obj), struct_(std::move(structName)) {
  // Null passes like an object without members. For any other kind the error is recorded here, Raw
  // finds nothing, and the Field calls leave their outputs alone.
  if (!obj_.is_object() && !obj_.is_null()) {
    err_ = Fail("json: cannot unmarshal " + KindOf(obj_) + " into Go value of type " + struct_);
  }
}

const OrderedJson* ObjectDecoder::Raw(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  // The loop does not stop at a match, so among keys that differ only in case the last one wins:
  // {"Name":"a","name":"b"} read as "name" gives "b".
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

namespace {

// Field errors name the record without its package ("SettingsFile.basePath").
std::string_view ShortName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// An integer member as int64, or nullopt for a fraction, an exponent form or a value out
// of range (an integer field takes none of them).
std::optional<int64_t> AsInt64(const OrderedJson& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading one above the int64 maximum as int64 would give a wrong number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Records a field's type error unless an earlier one is kept: the first is reported and
// reading goes on.
void FieldError(Status& err, std::string_view struct_name, std::string_view key,
                std::string_view what, std::string_view go_type) {
  if (!err) return;
  err = Fail("json: cannot unmarshal " + std::string(what) + " into Go struct field " +
             std::string(ShortName(struct_name)) + "." + std::string(key) + " of type " +
             std::string(go_type));
}

}  // namespace

void ObjectDecoder::Field(std::string_view key, std::string& out) {
  const OrderedJson* v = Raw(key);
  // An absent member and a null one both leave out as the caller set it, so defaults survive; the
  // other scalar overloads do the same.
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    FieldError(err_, struct_, key, KindOf(*v), "string");
  }
}

void ObjectDecoder::Field(std::string_view key, int64_t& out) {
  const OrderedJson* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (auto n = AsInt64(*v)) {
    out = *n;
  } else if (v->is_number()) {
    FieldError(err_, struct_, key, NumberText(*v), "int64");
  } else {
    FieldError(err_, struct_, key, KindOf(*v), "int64");
  }
}

// An int field holds 32 bits: a value beyond them is refused as out of range.
void ObjectDecoder::Field(std::string_view key, int& out) {
  const OrderedJson* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  // 3000000000 fits int64 but not a 32-bit int, so it falls to the number branch and is named with
  // its value, while a non-number is named by its kind alone.
  if (auto n = AsInt64(*v);
      n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(*n);
  } else if (v->is_number()) {
    FieldError(err_, struct_, key, NumberText(*v), "int");
  } else {
    FieldError(err_, struct_, key, KindOf(*v), "int");
  }
}

void ObjectDecoder::Field(std::string_view key, double& out) {
  const OrderedJson* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number()) {
    // Integers are accepted as well; one beyond 2^53 may be rounded in the conversion.
    out = v->get<double>();
  } else {
    FieldError(err_, struct_, key, KindOf(*v), "float64");
  }
}

void ObjectDecoder::Field(std::string_view key, bool& out) {
  const OrderedJson* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    FieldError(err_, struct_, key, KindOf(*v), "bool");
  }
}

// Elements decode over the list's existing ones, so a null element keeps what was
// there; a null list empties the list.
void ObjectDecoder::Field(std::string_view key, std::vector<std::string>& out) {
  const OrderedJson* v = Raw(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) {
    FieldError(err_, struct_, key, KindOf(*v), "[]string");
    return;
  }
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    // The old text at the same position is the starting value. With out holding "x" and "y", the
    // list [null,"z",null] gives "x", "z" and an empty text. The new list is built apart so that
    // the old elements stay readable until the end.
    std::string text = items.size() < out.size() ? out[items.size()] : std::string();
    if (item.is_string()) {
      text = item.get<std::string>();
    } else if (!item.is_null()) {
      // An element of the wrong kind is recorded as an error but still takes its place, with the
      // old or empty text, so later elements keep their positions.
      FieldError(err_, struct_, key, KindOf(item), "string");
    }
    items.push_back(std::move(text));
  }
  out = std::move(items);
}

Status ObjectDecoder::status() const { return err_; }

OrderedJson ToOrdered(const Json& v) {
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : v.items()) out[key] = ToOrdered(value);
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(ToOrdered(item));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // As in AsInt64, unsigned has to be asked before integer, or large unsigned values would be read
  // as int64.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

double Float32(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  // Going through the shortest decimal text gives the double nearest to what the float prints as:
  // 0.1f becomes 0.1, where a plain cast gives 0.10000000149011612. Values that are not finite
  // skip this and are returned as they are.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

}  // namespace tolvo::base
