// The CLIP byte-pair tokenizer of the built-in text model: a query is cleaned (trimmed,
// lower-cased, runs of blanks folded), split into words, numbers and runs of other
// characters, each piece's UTF-8 bytes mapped to the byte table's characters, merged by the
// ranked merge list and looked up in the vocabulary.
//
// A clipTokenizer is immutable once built; Encode may run from any threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tolvo::clipmodel {

// The most token ids one prompt gives the text model, both specials included.
inline constexpr size_t kContextLength = 77;

class clipTokenizer {
 public:
  // Builds the tokenizer from the vocabulary JSON (token text to id) and the merge list
  // (one "left right" pair per line, best first; "#version" lines and blank lines skipped;
  // lines of 1 MiB or more are refused). Errors: "clipmodel: tokenizer assets unavailable on
  // this platform" for an empty block, "clipmodel: parse vocab: <cause>", "clipmodel: vocab
  // missing <|startoftext|>", "clipmodel: vocab missing <|endoftext|>", "clipmodel: read
  // merges: <cause>".
  static base::Result<clipTokenizer> New(std::span<const std::byte> vocab, std::span<const std::byte> merges);

  // The ids of text: bos, the pieces' tokens (symbols missing from the vocabulary dropped),
  // eos; at most kContextLength ids, eos always last.
  std::vector<int64_t> Encode(std::string_view text) const;

  // The symbols that byte-pair merging leaves of one piece (the last one ends in "</w>").
  std::vector<std::string> bpe(const std::string& piece) const;

  int64_t bos() const { return bos_; }
  int64_t eos() const { return eos_; }

 private:
  clipTokenizer() = default;

  std::unordered_map<std::string, int64_t> vocab_;
  std::unordered_map<std::string, int> bpeRanks_;
  std::array<std::string, 256> byteEncoder_;
  int64_t bos_ = 0;
  int64_t eos_ = 0;
};

// The byte table: bytes 33..126, 161..172 and 174..255 as the character of the same code,
// the other 68 bytes in increasing order as U+0100..U+0143; each entry in UTF-8.
std::array<std::string, 256> bytesToUnicode();

// The cleaned text: trimmed (Unicode white space), lower-cased rune by rune (each invalid
// UTF-8 byte first becoming U+FFFD), every run of \t \n \f \r and space made one blank, and
// trimmed again.
std::string cleanText(std::string_view text);

// The pieces of cleaned text, in order: the leftmost match at each place of, in this order,
// "<|startoftext|>", "<|endoftext|>", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d" (the
// literals compared by simple case folding), a run of letters, one number character, a run
// of characters that are neither \t \n \f \r space nor letters nor numbers. Letters and
// numbers are those of Unicode 15.0 and, for the folding match, the characters that fold to
// one (U+0345). What no alternative matches is dropped.
std::vector<std::string> splitPieces(std::string_view cleaned);

}  // namespace tolvo::clipmodel
