// JSON written exactly as the Go runtime's encoding/json writes it, and read strictly.
//
// Values are nlohmann documents: `OrderedJson` for records (fields in declared order, the
// wire order), `Json` for maps (keys in byte order, as Go sorts map keys). A nil list is a
// null value, an empty list an empty array; callers choose which each answer needs.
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

// json.Marshal: compact. Strings escape '"', '\\', control bytes (\n \r \t, others \u00XX),
// '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and write
// invalid UTF-8 bytes as U+FFFD. Integers as integers; floats in Go's form: shortest
// digits, plain below 1e21 and from 1e-6, exponent form otherwise ("1e+21", "1e-7").
// NaN and infinities, which Go refuses, are written as null.
std::string Marshal(const Json& v);
std::string Marshal(const OrderedJson& v);

// json.MarshalIndent(v, "", "  "): two-space indent, no final line end (the file form).
// Empty objects and arrays stay "{}" and "[]".
std::string MarshalIndent(const Json& v);
std::string MarshalIndent(const OrderedJson& v);

// json.NewEncoder(w).Encode(v): compact plus "\n" (the HTTP answer form).
std::string Encode(const Json& v);
std::string Encode(const OrderedJson& v);

// Parses one JSON value; trailing non-blank text is an error. Object members keep their
// document order. Error texts follow Go's ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value").
Result<OrderedJson> ParseJSON(std::string_view text);

// Decodes the members of a JSON object into typed fields with Go's struct rules: a member
// is matched to its key exactly, else ASCII case-insensitively; a missing member or a null
// leaves the field as it is; a value of the wrong type (a string for an integer, a fraction
// or exponent for an integer, a number for a text) is an error
// ("json: cannot unmarshal number into Go struct field SettingsFile.basePath of type string").
// The first error is kept and later fields are still read, as Go does; the caller decides
// whether to keep anything when err() is set.
class ObjectDecoder {
 public:
  // structName names the record in error texts ("SettingsFile").
  ObjectDecoder(const OrderedJson& obj, std::string structName);

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, int64_t& out);
  void Field(std::string_view key, int& out);
  void Field(std::string_view key, double& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, std::vector<std::string>& out);
  // The raw member (exact, else case-insensitive match), or nullptr when absent.
  const OrderedJson* Raw(std::string_view key) const;

  // Not an object at all gives "json: cannot unmarshal <kind> into Go value of type <struct>".
  Status err() const;

 private:
  const OrderedJson& obj_;
  std::string struct_;
  Status err_;
};

}  // namespace tolvo::base
