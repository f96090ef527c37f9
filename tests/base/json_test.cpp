/*
 * Pins the JSON layer to exact output bytes and error texts, in both directions. Value trees go
 * through Marshal, MarshalIndent or Encode and are compared as text; text goes through ParseJSON,
 * whose tree is marshalled back, inspected, or handed to ObjectDecoder to fill C++ fields by key.
 * DecodeSettings chains the parse and decode stages, so the table tests see one Result whichever
 * stage failed. Expected values follow Go's encoding/json, so a change in key order, escaping,
 * number form or wording fails here.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tolvo::base {
namespace {

// Both members are std::string rather than char pointers, because some rows hold NUL bytes or
// broken UTF-8 and need an explicit length.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(JsonTest, MarshalEscapesStringsLikeGo) {
  const TextCase cases[] = {
      {"plain /text/ 'q'", R"("plain /text/ 'q'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {std::string("\x00\x01\x1f\n\r\t\b\f", 8), R"("\u0000\u0001\u001f\n\r\t\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"é日\U0001F600\u00a0", "\"é日\U0001F600\u00a0\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe3\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.want) << Quote(c.in);
}

TEST(JsonTest, MarshalWritesFloatsInGoForm) {
  struct Case {
    double f;
    const char* want;
  };
  // The rows sit on both sides of each switch of notation: 1e20 is still written out in full and
  // 1e21 takes an exponent, 0.000001 stays plain and 1e-7 does not. Exponents carry no padding
  // zero. NaN and infinity have no JSON spelling and become null, and negative zero keeps its
  // sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.23, "0.23"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e300, "1e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.f)), c.want) << c.want;
}

TEST(JsonTest, Float32FieldsAreWrittenWithTheirOwnShortestDigits) {
  // Widening 0.1f to double keeps the float's rounding error, and the shortest text that
  // identifies that double is long. The Float32 wrapper makes Marshal pick digits that identify
  // the value among floats instead, giving 0.1 below.
  EXPECT_EQ(Marshal(Json(static_cast<double>(0.1f))), "0.10000000149011612");
  const struct {
    float in;
    const char* out;
  } cases[] = {{0.1f, "0.1"}, {127.5f, "127.5"}, {-0.3f, "-0.3"}, {1e-7f, "1e-7"}, {3e21f, "3e+21"},
               {16777216.0f, "16777216"}, {0.0f, "0"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(Float32(c.in))), c.out) << c.out;
  EXPECT_EQ(Marshal(Json(Float32(std::numeric_limits<float>::quiet_NaN()))), "null");
}

TEST(JsonTest, MarshalRecordsInOrderMapsSortedNullAndEmptyLists) {
  // OrderedJson writes keys in the order they were inserted. The keys are deliberately not
  // alphabetical, so sorting would change the text. The size value is the top of uint64_t and
  // would be damaged by a detour through a signed integer or a double.
  OrderedJson record;
  record["ok"] = true;
  record["message"] = "saved";
  record["count"] = -3;
  record["size"] = std::numeric_limits<uint64_t>::max();
  record["items"] = nullptr;
  record["list"] = OrderedJson::array();
  // A brace list of pairs that each start with a string becomes an object, here with z staying
  // ahead of a; array() states the other kind outright.
  record["nested"] = OrderedJson{{"z", 1}, {"a", OrderedJson::array({1, "x"})}};
  EXPECT_EQ(Marshal(record),
            R"({"ok":true,"message":"saved","count":-3,"size":18446744073709551615,)"
            R"("items":null,"list":[],"nested":{"z":1,"a":[1,"x"]}})");

  // The plain Json type sorts its keys by byte value, whatever the insertion order: Z (0x5a) comes
  // before message and ok because capitals precede small letters in ASCII.
  Json map;
  map["ok"] = true;
  map["message"] = "saved";
  map["Z"] = 1;
  map["\xc3\xa9"] = 2;  // sorts by bytes: after every ASCII key
  EXPECT_EQ(Marshal(map), R"({"Z":1,"message":"saved","ok":true,"é":2})");
  EXPECT_EQ(Marshal(Json::object()), "{}");
  EXPECT_EQ(Marshal(Json()), "null");
}

TEST(JsonTest, MarshalIndentUsesTwoSpacesAndNoFinalLineEnd) {
  OrderedJson v;
  v["a"] = 1;
  v["b"] = OrderedJson::array({1, OrderedJson{{"c", "x<"}}});
  v["e"] = OrderedJson::object();
  v["f"] = OrderedJson::array();
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"x\\u003c\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(MarshalIndent(Json::array()), "[]");
  EXPECT_EQ(MarshalIndent(Json(1.5)), "1.5");
}

TEST(JsonTest, EncodeAddsOneLineEnd) {
  EXPECT_EQ(Encode(OrderedJson{{"a", 1}}), "{\"a\":1}\n");
  EXPECT_EQ(Encode(Json()), "null\n");
}

TEST(JsonTest, ParseKeepsOrderAndNumberKinds) {
  // The keys are out of alphabetical order and blanks surround the object, so the round trip shows
  // that order is kept and outer white space is dropped.
  auto doc = ParseJSON(R"( {"b":1,"a":[true,false,null,"x"],"c":1.5,"d":{}} )");
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // called on a good result.
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(Marshal(*doc), R"({"b":1,"a":[true,false,null,"x"],"c":1.5,"d":{}})");

  // The spelling decides the number kind: 1e2 is a float although its value is whole, and -0 is an
  // integer because it has neither fraction nor exponent. The first two entries are the ends of
  // uint64_t and int64_t and must arrive exact. 1e-400 underflows quietly to zero, whereas the
  // overflowing 1e400 is an error in ParseErrorsAreGoTexts.
  auto nums = ParseJSON("[18446744073709551615, -9223372036854775808, 1e2, -0, 1e-400]");
  ASSERT_TRUE(nums) << nums.error().message();
  EXPECT_TRUE((*nums)[0].is_number_unsigned());
  EXPECT_EQ((*nums)[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*nums)[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE((*nums)[2].is_number_float());
  EXPECT_EQ((*nums)[2].get<double>(), 100.0);
  EXPECT_TRUE((*nums)[3].is_number_integer());
  EXPECT_EQ((*nums)[4].get<double>(), 0.0);
}

TEST(JsonTest, ParseRepeatedKeyKeepsPlaceTakesLastValue) {
  // The second a overwrites the value in the slot of the first, so a stays ahead of b.
  auto doc = ParseJSON(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Marshal(*doc), R"({"a":3,"b":2})");
}

TEST(JsonTest, ParseStringsLikeGo) {
  const std::string r = "\uFFFD";
  // A valid surrogate pair joins into one character: d83d gives 0x3d << 10 = 0xf400, de00 adds
  // 0x200, and with 0x10000 the result is U+1F600. Escapes that form no pair become U+FFFD one by
  // one, and raw broken bytes are replaced byte by byte.
  const TextCase cases[] = {
      {R"("\u00e9\ud83d\ude00\n\t\/\\\"\b\f\r")", "é\U0001F600\n\t/\\\"\b\f\r"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud800x")", r + "x"},       // lone high surrogate
      {R"("\udc00")", r},              // lone low surrogate
      {R"("\ud800\u0041")", r + "A"},  // not a pair: the second escape stands alone
      {R"("\ud800\ud800")", r + r},
      {"\"a\xff" "b\"", "a" + r + "b"},
      {"\"\xe3\x80\"", r + r},
      {"\"\u2028\"", "\u2028"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().message();
    EXPECT_EQ(doc->get<std::string>(), c.want) << c.in;
  }
}

TEST(JsonTest, ParseErrorsAreGoTexts) {
  // The end of input behaves like one more blank. Where a blank is acceptable, as after "[1,2" or
  // inside an open string, the text is "unexpected end"; where it is not, as in "tru" or "1e", the
  // error names ' ' as the bad character. A bad byte is shown as the code point of the same value,
  // so the first byte of a byte order mark, 0xef, prints as ï. In "01" the zero is already a
  // complete number, which makes the 1 trailing text.
  const TextCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", R"(invalid character '\'' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1e400", "unexpected end of JSON input"},  // the syntax is checked first
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.in);
    // This must be an ASSERT, since the next line reads error(), which is meaningful only after a
    // failed parse.
    ASSERT_FALSE(doc) << Quote(c.in);
    EXPECT_EQ(doc.error().message(), c.want) << Quote(c.in);
  }
}

TEST(JsonTest, ParseRefusesNestingBeyondGoLimit) {
  // Exactly 10000 open brackets are accepted and 10001 refused. The accepted document is also
  // marshalled back, so the writer has to cope with the same depth as the parser.
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  auto ok = ParseJSON(deepest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Marshal(*ok), deepest);
  auto doc = ParseJSON(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "invalid character '[' exceeded max depth");
}

// The settings record of the config package, as a decoding fixture.
struct Settings {
  // Except for on, the defaults differ from the zero value of their type, so a field that was left
  // alone can be told from one that was reset.
  std::string basePath = "keep";
  int64_t count = 7;
  int small = 8;
  double score = 0.5;
  bool on = false;
  std::vector<std::string> tags = {"a", "b"};
};

// The caller's s supplies the starting values, and keys absent from the text leave them in place.
// Field calls return nothing to check; the decoder holds on to an error, so one look at status()
// after the last call is enough. On failure the partly filled record is discarded.
Result<Settings> DecodeSettings(std::string_view text, Settings s = {}) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  // Errors about the whole value print this name in full, while errors about a field print only
  // the part after the dot, as in SettingsFile.count.
  ObjectDecoder d(*doc, "config.SettingsFile");
  d.Field("basePath", s.basePath);
  d.Field("count", s.count);
  d.Field("small", s.small);
  d.Field("score", s.score);
  d.Field("on", s.on);
  d.Field("tags", s.tags);
  if (auto st = d.status(); !st) return Fail(st.error());
  return s;
}

TEST(JsonTest, ObjectDecoderReadsFields) {
  // The key "other" has no matching Field call and is ignored, and the whole number 2 is accepted
  // for a double.
  auto s = DecodeSettings(
      R"({"basePath":"/p","count":-12,"small":3,"score":2,"on":true,"tags":["x"],"other":1})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->basePath, "/p");
  EXPECT_EQ(s->count, -12);
  EXPECT_EQ(s->small, 3);
  EXPECT_EQ(s->score, 2.0);
  EXPECT_TRUE(s->on);
  EXPECT_EQ(s->tags, std::vector<std::string>{"x"});
}

TEST(JsonTest, ObjectDecoderTakesUnsignedMembersOfBuiltDocuments) {
  // The u suffix stores these members as unsigned numbers, which the signed and floating targets
  // must accept too.
  OrderedJson doc{{"count", 5u}, {"small", 6u}, {"score", 7u}};
  int64_t count = 0;
  int small = 0;
  double score = 0;
  ObjectDecoder d(doc, "SettingsFile");
  d.Field("count", count);
  d.Field("small", small);
  d.Field("score", score);
  ASSERT_TRUE(d.status());
  EXPECT_EQ(count, 5);
  EXPECT_EQ(small, 6);
  EXPECT_EQ(score, 7.0);
}

TEST(JsonTest, ObjectDecoderMissingAndNullKeepFieldsButNullListEmpties) {
  auto missing = DecodeSettings("{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->basePath, "keep");
  EXPECT_EQ(missing->tags.size(), 2u);

  // A null leaves strings, numbers and bools as they were, but it empties a list; that is why tags
  // differs from its neighbours below.
  auto nulls = DecodeSettings(
      R"({"basePath":null,"count":null,"small":null,"score":null,"on":null,"tags":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->basePath, "keep");
  EXPECT_EQ(nulls->count, 7);
  EXPECT_EQ(nulls->small, 8);
  EXPECT_EQ(nulls->score, 0.5);
  EXPECT_TRUE(nulls->tags.empty());

  // Elements decode into the list's old values, so a null element keeps what was there.
  auto elems = DecodeSettings(R"({"tags":[null,"y",null]})");
  ASSERT_TRUE(elems);
  // The old list was {"a", "b"}: the first null keeps "a", "y" replaces "b", and the third element
  // has no old value, so its null leaves an empty string.
  EXPECT_EQ(elems->tags, (std::vector<std::string>{"a", "y", ""}));

  EXPECT_TRUE(DecodeSettings("null"));
}

TEST(JsonTest, ObjectDecoderMatchesKeysCaseInsensitivelyLastWins) {
  auto s = DecodeSettings(R"({"BASEPATH":"x","ON":true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->basePath, "x");
  EXPECT_TRUE(s->on);

  // The two spellings are different keys to the parser, so both reach the decoder. Position in the
  // document decides, not exactness: the later BasePath beats the exact match before it.
  auto both = DecodeSettings(R"({"basePath":"a","BasePath":"b"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->basePath, "b");
}

TEST(JsonTest, ObjectDecoderTypeErrorsAreGoTexts) {
  const std::string field = "json: cannot unmarshal ";
  // The literal is quoted only when the kind fits but the value does not, as with 1.5 or
  // 3000000000 for an integer; a number meant for a string is just "number". The field name is the
  // one passed to Field, so a BasePath key is still reported as basePath. A bad list element is
  // reported against string, a bad list against []string.
  const TextCase cases[] = {
      {R"({"basePath":5})", field + "number into Go struct field SettingsFile.basePath of type string"},
      {R"({"basePath":{}})", field + "object into Go struct field SettingsFile.basePath of type string"},
      {R"({"basePath":[]})", field + "array into Go struct field SettingsFile.basePath of type string"},
      {R"({"BasePath":true})", field + "bool into Go struct field SettingsFile.basePath of type string"},
      {R"({"count":"5"})", field + "string into Go struct field SettingsFile.count of type int64"},
      {R"({"count":1.5})", field + "number 1.5 into Go struct field SettingsFile.count of type int64"},
      {R"({"count":18446744073709551615})",
       field + "number 18446744073709551615 into Go struct field SettingsFile.count of type int64"},
      {R"({"small":3000000000})", field + "number 3000000000 into Go struct field SettingsFile.small of type int"},
      {R"({"small":-2.5})", field + "number -2.5 into Go struct field SettingsFile.small of type int"},
      {R"({"score":"x"})", field + "string into Go struct field SettingsFile.score of type float64"},
      {R"({"on":1})", field + "number into Go struct field SettingsFile.on of type bool"},
      {R"({"tags":"a"})", field + "string into Go struct field SettingsFile.tags of type []string"},
      {R"({"tags":{}})", field + "object into Go struct field SettingsFile.tags of type []string"},
      {R"({"tags":["x",1]})", field + "number into Go struct field SettingsFile.tags of type string"},
      {"[]", field + "array into Go value of type config.SettingsFile"},
      {R"("x")", field + "string into Go value of type config.SettingsFile"},
      {"1", field + "number into Go value of type config.SettingsFile"},
  };
  for (const auto& c : cases) {
    auto s = DecodeSettings(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), c.want) << c.in;
  }
}

TEST(JsonTest, ObjectDecoderKeepsFirstErrorAndReadsOn) {
  auto doc = ParseJSON(R"({"basePath":1,"count":"x","on":true})");
  ASSERT_TRUE(doc);
  Settings s;
  ObjectDecoder d(*doc, "SettingsFile");
  // Two of these three fields fail. The error from basePath stays in status() and the one from
  // count does not replace it, yet on is still decoded after both and count keeps its default of
  // 7.
  d.Field("basePath", s.basePath);
  d.Field("count", s.count);
  d.Field("on", s.on);
  ASSERT_FALSE(d.status());
  EXPECT_EQ(d.status().error().message(),
            "json: cannot unmarshal number into Go struct field SettingsFile.basePath of type string");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, 7);
  // Raw folds case like Field does and still works after an error. It returns a pointer, null for
  // an absent key, so the check has to come before the dereference below.
  ASSERT_NE(d.Raw("COUNT"), nullptr);
  EXPECT_EQ(*d.Raw("COUNT"), "x");
  EXPECT_EQ(d.Raw("absent"), nullptr);
}

}  // namespace
}  // namespace tolvo::base
