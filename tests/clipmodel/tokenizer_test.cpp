// The tokenizer over the test vocabulary and merge list (scripts/make-clip-fixture.py): the
// byte characters, their "</w>" forms, a few merged words ("photo", "of", "cat", "'s", "it",
// "and", "the") and the specials; the merge "x y</w>" makes a symbol the vocabulary lacks.
#include "clipmodel/tokenizer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "clipmodel/clip_assets.h"
#include "testutil/status.h"

namespace tolvo::clipmodel {
namespace {

// Makes a view, not a copy, so the characters must outlive the call that reads the span; callers
// here pass literals or named strings.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class TokenizerTest : public ::testing::Test {
 protected:
  // Runs before each test body. ASSERT_OK leaves SetUp on an error, so tok_ is filled from a good
  // result.
  void SetUp() override {
    const CLIPAssets assets = CarriedCLIP();
    auto tok = clipTokenizer::New(assets.vocab, assets.merges);
    ASSERT_OK(tok);
    tok_.emplace(std::move(*tok));
    // The vocabulary is parsed again here, apart from the tokenizer, so expected ids are looked up
    // in the asset and no test fixes a number.
    vocab_ = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(assets.vocab.data()),
                                                    assets.vocab.size()));
  }
  // The ids of the symbols, between the two specials.
  std::vector<int64_t> Ids(const std::vector<std::string>& symbols) {
    std::vector<int64_t> ids{vocab_.at("<|startoftext|>").get<int64_t>()};
    for (const auto& s : symbols) ids.push_back(vocab_.at(s).get<int64_t>());
    // The lookup throws on a symbol the vocabulary lacks, so a mistyped expectation fails instead
    // of vanishing the way Encode drops unknown symbols.
    ids.push_back(vocab_.at("<|endoftext|>").get<int64_t>());
    return ids;
  }
  std::optional<clipTokenizer> tok_;
  nlohmann::json vocab_;
};

// Bytes that are not kept take code points from U+0100 up, in byte order. 0 to 0x20 are the first
// 33, so the blank gets 0x100 + 32 = U+0120 and 0x7F follows with U+0121; 0x7F to 0xA0 are 34
// more, so 0xAD gets 0x100 + 67 = U+0143.
TEST(BytesToUnicode, PrintableBytesStayAndTheRestMoveAbove255) {
  auto table = bytesToUnicode();
  EXPECT_EQ(table['a'], "a");
  EXPECT_EQ(table[0xA1], "\u00A1");
  EXPECT_EQ(table[0], "\u0100");
  EXPECT_EQ(table[' '], "\u0120");
  EXPECT_EQ(table[0x7F], "\u0121");
  EXPECT_EQ(table[0xAD], "\u0143");
}

TEST_F(TokenizerTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // The "</w>" ending marks the last symbol of a piece, so the list also shows where the text
    // was split.
    std::vector<std::string> symbols;
  };
  // Characters outside ASCII appear as their UTF-8 bytes sent through the byte table: U+3000 is E3
  // 80 80, which gives U+00E3, U+0122, U+0122. In "'said" the contraction is taken first and
  // leaves "aid". The typed end-of-text marker has one "</w>" at its very end, so it is a single
  // piece, yet it is spelled out and does not get the special id.
  const std::vector<Case> cases = {
      {"prompt", "a photo of cat.", {"a</w>", "photo</w>", "of</w>", "cat</w>", ".</w>"}},
      {"upper case and runs of blanks", "  A  PHOTO \t\n of   Cat. ", {"a</w>", "photo</w>", "of</w>", "cat</w>", ".</w>"}},
      {"contraction after a word", "it's", {"it</w>", "'s</w>"}},
      {"contraction before a word", "'said", {"'s</w>", "a", "i", "d</w>"}},
      {"long s folds to s", "'\u017F", {"'", "\u00C5", "\u00BF</w>"}},
      {"digits one by one", "cat 2024", {"cat</w>", "2</w>", "0</w>", "2</w>", "4</w>"}},
      {"typed end of text is one piece",
       "<|endoftext|>",
       {"<", "|", "e", "n", "d", "o", "f", "t", "e", "x", "t", "|", "></w>"}},
      {"other characters run together", "cat!?", {"cat</w>", "!", "?</w>"}},
      {"vertical tab is no blank", "cat\vthe", {"cat</w>", "\u010B</w>", "the</w>"}},
      {"no-break space is no blank", "cat\u00A0the", {"cat</w>", "\u00C2", "\u0142</w>", "the</w>"}},
      {"ideographic space inside is no blank, at the ends it is trimmed",
       "\u3000cat\u3000the\u3000",
       {"cat</w>", "\u00E3", "\u0122", "\u0122</w>", "the</w>"}},
      {"ypogegrammeni joins the letter run", "a\u0345", {"a", "\u00CD", "\u0127</w>"}},
      {"dotted capital I lowers to i", "\u0130t", {"it</w>"}},
      {"an invalid byte becomes U+FFFD", "\xFF" "cat", {"\u00EF", "\u00BF", "\u00BD</w>", "cat</w>"}},
      {"symbols missing from the vocabulary are dropped", "xy and", {"and</w>"}},
      {"blank", "   ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tok_->Encode(c.text), Ids(c.symbols)) << c.name;
  }
}

// 100 words and two specials would make 102 ids. The cut keeps the start id, 75 words at indexes 1
// to 75, and the end id at index 76, so index 75 must still be a word.
TEST_F(TokenizerTest, ALongPromptIsCutTo77WithEndOfTextLast) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "a ";
  auto ids = tok_->Encode(text);
  ASSERT_EQ(ids.size(), kContextLength);
  EXPECT_EQ(ids.front(), tok_->bos());
  EXPECT_EQ(ids.back(), tok_->eos());
  EXPECT_EQ(ids[75], vocab_.at("a</w>").get<int64_t>());
}

TEST(Tokenizer, AssetErrors) {
  const std::string merges = "#version: 0.2\nc a\n";
  struct Case {
    std::string vocab, merges, error;
  };
  const std::vector<Case> cases = {
      {"", merges, "clipmodel: tokenizer assets unavailable on this platform"},
      {R"({"<|startoftext|>": 1, "<|endoftext|>": 2})", "", "clipmodel: tokenizer assets unavailable on this platform"},
      {"{not json", merges, "clipmodel: parse vocab: "},
      {R"({"<|endoftext|>": 2})", merges, "clipmodel: vocab missing <|startoftext|>"},
      {R"({"<|startoftext|>": 1})", merges, "clipmodel: vocab missing <|endoftext|>"},
      {R"({"<|startoftext|>": 1, "<|endoftext|>": 2})", "c a\n" + std::string(1 << 20, 'x') + " y\n",
       "clipmodel: read merges: bufio.Scanner: token too long"},
  };
  // Messages are compared as prefixes, because the parser's own text may follow "parse vocab: ".
  for (const Case& c : cases) {
    auto tok = clipTokenizer::New(Bytes(c.vocab), Bytes(c.merges));
    ASSERT_FALSE(tok) << c.error;
    EXPECT_EQ(tok.error().message().substr(0, c.error.size()), c.error);
  }
  // The longest line the reader takes.
  const std::string longest = "c a\r\n" + std::string((1 << 20) - 1, 'x');
  // This last line is 1048575 bytes, has no line end and holds no blank. It must be accepted
  // although it names no pair.
  EXPECT_OK(clipTokenizer::New(Bytes(R"({"<|startoftext|>": 1, "<|endoftext|>": 2})"), Bytes(longest)));
}

TEST(Tokenizer, MergesRankInFileOrderLeftmostOnATie) {
  const std::string vocab = R"({"<|startoftext|>": 0, "<|endoftext|>": 1})";
  // Ranks here are "b c</w>", then "a b", then "a a". The lines end in CR LF and one is blank; a
  // carriage return left on the first pair would keep it from matching "c</w>".
  auto tok = clipTokenizer::New(Bytes(vocab), Bytes("#version: 0.2\r\nb c</w>\r\n\r\na b\r\na a\r\n"));
  ASSERT_OK(tok);
  EXPECT_EQ(tok->bpe("abc"), (std::vector<std::string>{"a", "bc</w>"}));  // the better rank, not the leftmost
  // The pair "a a" occurs at positions 0 and 1 with the same rank. Merging at 0 leaves "aa", "a",
  // "a</w>", and no listed pair joins those; merging at 1 would give "a", "aa", "a</w>".
  EXPECT_EQ(tok->bpe("aaaa"), (std::vector<std::string>{"aa", "a", "a</w>"}));  // a tie: the leftmost
  EXPECT_EQ(tok->bpe("a"), (std::vector<std::string>{"a</w>"}));
  EXPECT_TRUE(tok->bpe("").empty());
}

TEST(Pieces, SplitAndClean) {
  EXPECT_EQ(cleanText("  Hello\t\tWORLD  "), "hello world");
  // The vertical tab stays, and so does the blank after it, since the tab does not count as part
  // of a run of blanks.
  EXPECT_EQ(cleanText("a\v b"), "a\v b");
  EXPECT_EQ(splitPieces("it's 'said <|startoftext|>x"),
            (std::vector<std::string>{"it", "'s", "'s", "aid", "<|startoftext|>", "x"}));
}

}  // namespace
}  // namespace tolvo::clipmodel
