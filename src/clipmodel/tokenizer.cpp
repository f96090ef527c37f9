/*
 * Turns a search text into the token ids that the text encoder reads. New loads the vocabulary and
 * the merge ranks, and Encode then works from them without changing them. A text is cleaned and
 * split into pieces; each piece is respelled byte by byte in visible characters, joined into
 * symbols by the ranked merges, and looked up in the vocabulary. The spelling from bytesToUnicode
 * has to agree with that of both assets, or merges and lookups find nothing.
 */
#include "clipmodel/tokenizer.h"

#include <unicode/uchar.h>

#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tolvo::clipmodel {
namespace {

// The longest merge line the reader accepts, newline excluded.
constexpr size_t kMaxMergeLine = 1 << 20;

std::string_view View(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The pattern's \s: ASCII blanks only, so \v, U+00A0 and U+3000 inside a query are not
// blanks and fall into a run of other characters.
bool isPatternSpace(char32_t r) { return r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == ' '; }

// Combining marks are not letters here, so an e followed by a separate U+0301 accent splits into a
// letter run and a run of other characters.
bool isLetter(char32_t r) {
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return true;
    default: return false;
  }
}

// Takes in letter-like and other numbers such as Roman numeral signs and fractions, not just
// decimal digits.
bool isNumber(char32_t r) {
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

char32_t fold(char32_t r) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)); }

// The case-insensitive pattern's classes also hold the characters whose case folding is in
// them: U+0345 (a combining mark that folds to iota) joins a letter run.
bool isLetterFolded(char32_t r) { return isLetter(r) || isLetter(fold(r)); }
bool isNumberFolded(char32_t r) { return isNumber(r) || isNumber(fold(r)); }
bool isOther(char32_t r) { return !isPatternSpace(r) && !isLetterFolded(r) && !isNumberFolded(r); }

// The runes of s (s is valid UTF-8 here: cleanText made it so).
struct Rune {
  char32_t r;
  // Offset and length in bytes, so that a match counted in runes can be cut out of the UTF-8 text.
  size_t pos;
  size_t size;
};
std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    out.push_back({d.rune, i, d.size});
    i += d.size;
  }
  return out;
}

// The number of runes of lit that match at runes[i], or 0; letters compared by simple case
// folding ("'ſ" matches "'s").
size_t matchLiteral(const std::vector<Rune>& runes, size_t i, std::u32string_view lit) {
  // i must not exceed runes.size(), since the unsigned subtraction would wrap.
  if (runes.size() - i < lit.size()) return 0;
  for (size_t k = 0; k < lit.size(); ++k) {
    char32_t r = runes[i + k].r;
    if (r != lit[k] && fold(r) != fold(lit[k])) return 0;
  }
  return lit.size();
}

// Tried in this order before the character classes, so that "don't" splits into "don" and "'t".
// They match only where a piece starts: in "!'s" the run of other characters takes "!'" first and
// leaves "s".
constexpr std::u32string_view kLiterals[] = {U"<|startoftext|>", U"<|endoftext|>", U"'s", U"'t", U"'re",
                                             U"'ve",             U"'m",            U"'ll", U"'d"};

// The runes of the match at runes[i], 0 when no alternative matches there.
size_t matchAt(const std::vector<Rune>& runes, size_t i) {
  for (std::u32string_view lit : kLiterals) {
    if (size_t n = matchLiteral(runes, i, lit)) return n;
  }
  size_t j = i;
  while (j < runes.size() && isLetterFolded(runes[j].r)) ++j;
  if (j > i) return j - i;
  // A number is a piece of its own, so "2024" gives four pieces.
  if (isNumberFolded(runes[i].r)) return 1;
  while (j < runes.size() && isOther(runes[j].r)) ++j;
  return j - i;
}

std::string StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

base::Result<std::unordered_map<std::string, int>> ReadMerges(std::string_view text) {
  std::unordered_map<std::string, int> ranks;
  int rank = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The length is taken before a trailing \r is stripped. 1048575 bytes pass and 1048576 are
    // refused.
    if (end - start >= kMaxMergeLine) {
      return base::Fail(std::string("clipmodel: read merges: bufio.Scanner: token too long"));
    }
    std::string line = StripLineEnd(text.substr(start, end - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Skipped lines use up no rank, so the first real merge has rank 0 even below a version line.
    if (line.empty() || base::HasPrefix(line, "#version")) continue;
    ranks[std::move(line)] = rank++;  // a repeated line takes its later rank
  }
  return ranks;
}

base::Result<std::unordered_map<std::string, int64_t>> ParseVocab(std::string_view text) {
  std::unordered_map<std::string, int64_t> vocab;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an error.
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(std::string("clipmodel: parse vocab: invalid JSON"));
  if (!j.is_object()) return base::Fail(std::string("clipmodel: parse vocab: the vocabulary is not an object"));
  for (const auto& [token, id] : j.items()) {
    if (!id.is_number_integer()) {
      return base::Fail(fmt::format("clipmodel: parse vocab: the id of {} is not an integer", token));
    }
    vocab[token] = id.get<int64_t>();
  }
  return vocab;
}

}  // namespace

std::array<std::string, 256> bytesToUnicode() {
  std::array<std::string, 256> table;
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    // Bytes without a visible character take code points from 256 upwards in byte order: the
    // blank, byte 32, becomes 288, while "A" stays 65. No two bytes share a character, and no
    // symbol can contain the blank that separates the two halves of a merge.
    base::AppendRune(table[b], printable ? char32_t(b) : next++);
  }
  return table;
}

base::Result<clipTokenizer> clipTokenizer::New(std::span<const std::byte> vocab, std::span<const std::byte> merges) {
  if (vocab.empty() || merges.empty()) {
    return base::Fail(std::string("clipmodel: tokenizer assets unavailable on this platform"));
  }
  clipTokenizer tok;
  auto v = ParseVocab(View(vocab));
  if (!v) return base::Fail(v.error());
  tok.vocab_ = std::move(*v);
  // Both marks are required at load time because Encode puts them around every text.
  auto bos = tok.vocab_.find("<|startoftext|>");
  if (bos == tok.vocab_.end()) return base::Fail(std::string("clipmodel: vocab missing <|startoftext|>"));
  auto eos = tok.vocab_.find("<|endoftext|>");
  if (eos == tok.vocab_.end()) return base::Fail(std::string("clipmodel: vocab missing <|endoftext|>"));
  tok.bos_ = bos->second;
  tok.eos_ = eos->second;
  auto ranks = ReadMerges(View(merges));
  if (!ranks) return base::Fail(ranks.error());
  tok.bpeRanks_ = std::move(*ranks);
  tok.byteEncoder_ = bytesToUnicode();
  return tok;
}

std::string cleanText(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string lower;
  lower.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    base::DecodedRune d = base::DecodeRune(std::string_view(trimmed).substr(i));
    base::AppendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  std::string folded;
  folded.reserve(lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    // Going byte by byte is enough: the blanks are ASCII, and no byte of a longer UTF-8 sequence
    // can equal one. "a \t b" becomes "a b".
    if (!isPatternSpace(static_cast<unsigned char>(lower[i]))) {
      folded.push_back(lower[i]);
      continue;
    }
    folded.push_back(' ');
    while (i + 1 < lower.size() && isPatternSpace(static_cast<unsigned char>(lower[i + 1]))) ++i;
  }
  return base::TrimSpace(folded);
}

std::vector<std::string> splitPieces(std::string_view cleaned) {
  std::vector<std::string> pieces;
  const std::vector<Rune> runes = Runes(cleaned);
  for (size_t i = 0; i < runes.size();) {
    size_t n = matchAt(runes, i);
    // Only a blank matches nothing, so blanks separate pieces and never appear in one.
    if (n == 0) {
      ++i;
      continue;
    }
    const size_t begin = runes[i].pos;
    const size_t end = runes[i + n - 1].pos + runes[i + n - 1].size;
    pieces.emplace_back(cleaned.substr(begin, end - begin));
    i += n;
  }
  return pieces;
}

// Joins the neighbouring pair with the lowest rank until no pair has one. With "b c</w>" at rank 0
// and "a bc</w>" at rank 1, "abc" goes from a, b, c</w> to a, bc</w> and then to abc</w>.
std::vector<std::string> clipTokenizer::bpe(const std::string& piece) const {
  std::vector<std::string> symbols;
  for (const Rune& r : Runes(piece)) symbols.emplace_back(piece.substr(r.pos, r.size));
  if (symbols.empty()) return symbols;
  // The end mark makes a word's last symbol differ from the same letters inside a word. It also
  // keeps a typed "<|endoftext|>" from matching the special vocabulary entry.
  symbols.back() += "</w>";
  while (symbols.size() >= 2) {
    int best = std::numeric_limits<int>::max();
    size_t at = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = bpeRanks_.find(symbols[i] + " " + symbols[i + 1]);
      // The strict comparison keeps the leftmost of equal pairs. One pair is joined per round, so
      // the list shrinks each time and the loop ends.
      if (it != bpeRanks_.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == std::numeric_limits<int>::max()) break;
    symbols[at] += symbols[at + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return symbols;
}

std::vector<int64_t> clipTokenizer::Encode(std::string_view text) const {
  std::vector<int64_t> ids{bos_};
  for (const std::string& piece : splitPieces(cleanText(text))) {
    std::string mapped;
    // The byte must be unsigned: as a signed char, any byte above 127 would be a negative index.
    for (unsigned char b : piece) mapped += byteEncoder_[b];
    for (const std::string& symbol : bpe(mapped)) {
      auto it = vocab_.find(symbol);
      // A symbol that the vocabulary lacks is left out, with no id in its place. Blank text yields
      // just the start and end ids.
      if (it != vocab_.end()) ids.push_back(it->second);
    }
  }
  ids.push_back(eos_);
  // An overlong text loses its tail, and the last id kept is overwritten with the end mark, so the
  // sequence still closes properly at exactly kContextLength ids.
  if (ids.size() > kContextLength) {
    ids.resize(kContextLength);
    ids.back() = eos_;
  }
  return ids;
}

}  // namespace tolvo::clipmodel
