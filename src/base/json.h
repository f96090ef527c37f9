// JSON written byte for byte as the phone, the page and the stored files expect it, and
// read strictly. Its bytes and error texts follow the Go format (encoding/json) that the
// phone and the existing stored files were written with, since that defines the wire format.
//
// Values are nlohmann documents: `OrderedJson` for records (fields in declared order, the
// wire order), `Json` for maps (keys in byte order). A missing list is a null value, an
// empty list an empty array; callers choose which each answer needs.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvo::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact. Strings escape '"', '\\', control bytes (\n \r \t, others \u00XX),
// '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and write
// invalid UTF-8 bytes as "\ufffd", one per byte; \b and \f as \u0008 and \u000c (as the
// stored files have them). Integers as integers; floats as shortest digits, plain below
// 1e21 and from 1e-6, exponent form otherwise ("1e+21", "1e-7"), -0 as "-0".
// NaN and infinities, which JSON cannot hold, are written as null.
std::string Marshal(const Json& v);
std::string Marshal(const OrderedJson& v);

// A 32-bit float field for the writer: the double whose shortest digits are the float's own
// 32-bit shortest digits (0.1f is written 0.1, not 0.10000000149011612), as fields typed
// float32 are written. NaN and infinities stay what they are.
double Float32(float f);

// Two-space indent, no final line end (the file form).
// Empty objects and arrays stay "{}" and "[]".
std::string MarshalIndent(const Json& v);
std::string MarshalIndent(const OrderedJson& v);

// Compact plus "\n" (the HTTP answer form).
std::string Encode(const Json& v);
std::string Encode(const OrderedJson& v);

// Parses one JSON value; trailing non-blank text is an error. Object members keep their
// document order (a repeated key keeps its first place and takes the last value). Strings
// come out valid UTF-8: invalid bytes and lone surrogate escapes become U+FFFD. Integers
// stay integers (int64, else uint64); numbers with a fraction or exponent are doubles.
// A syntax error is found at the first byte that cannot continue the text and has a fixed
// text ("unexpected end of JSON input", "invalid character 'x' looking for beginning of
// value", "invalid character ' ' in literal true (expecting 'e')" for a cut "tru");
// nesting deeper than 10000 is refused.
Result<OrderedJson> ParseJSON(std::string_view text);

// The kind word that type errors name for a parsed value: "string", "number", "bool",
// "array" or "object" ("null" for null, which those errors never name). The type errors
// of settings, registries and page calls all read "json: cannot unmarshal <kind> into ...".
std::string KindOf(const OrderedJson& v);

// A map document (keys in byte order) as an ordered document that keeps that order, all the
// way down: for answers built as maps but written where records are expected.
OrderedJson ToOrdered(const Json& v);

// Decodes the members of a JSON object into typed fields: a member is matched to its key
// ASCII case-insensitively, and when several match, the last in the document wins (each in
// turn overwrites the one field); a missing member or a null leaves the field as it is (a
// null list empties it); a value of the wrong type (a string for an integer, a fraction or
// exponent for an integer, a number for a text) is an error ("json: cannot unmarshal
// number into Go struct field SettingsFile.basePath of type string"; "number 1.5" for a
// number an integer field cannot take, the number in its shortest form). Error texts name
// the field by its key as declared here. The first error in call order is kept and later
// fields are still read; the caller decides whether to keep anything when status() fails.
class ObjectDecoder {
 public:
  // structName is the record's type name with its package, as the error texts give it
  // ("config.SettingsFile"); field errors use the part after the package
  // ("SettingsFile.basePath").
  ObjectDecoder(const OrderedJson& obj, std::string structName);

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, int64_t& out);
  void Field(std::string_view key, int& out);
  void Field(std::string_view key, double& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, std::vector<std::string>& out);
  // The raw member matched as Field matches it, or nullptr when absent.
  const OrderedJson* Raw(std::string_view key) const;

  // Not an object at all gives "json: cannot unmarshal <kind> into Go value of type
  // <structName>" (kind "array", "string", "number" or "bool"); a null document is no error.
  // Ok while every field decoded, else the first error.
  Status status() const;

 private:
  const OrderedJson& obj_;
  std::string struct_;
  Status err_;
};

}  // namespace tolvo::base
