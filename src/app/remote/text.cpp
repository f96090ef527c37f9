/*
 * Cuts UTF-8 text at character boundaries by stepping over it with base::DecodeRune, and turns a
 * JSON value into text by recursion.
 */
#include "app/remote/text.h"

#include <algorithm>
#include <vector>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tolvo::app::remote {

std::string CutRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // A step is at least one byte, so the loop moves on even if the decoder reports size 0.
  for (size_t count = 0; count < n && at < s.size(); ++count) at += std::max<size_t>(1, base::DecodeRune(s.substr(at)).size);
  return std::string(s.substr(0, at));
}

std::string CutBytesAtRune(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t at = 0;
  while (at < s.size()) {
    const size_t len = std::max<size_t>(1, base::DecodeRune(s.substr(at)).size);
    // With n = 4, "aéé" (5 bytes) is cut after byte 3, because the second é would end at 5.
    if (at + len > n) break;
    at += len;
  }
  return std::string(s.substr(0, at));
}

std::string GoValueText(const base::OrderedJson& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatFloatG(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : " ") + GoValueText(v[i]);
    return out + "]";
  }
  // Sorting makes the text independent of the member order: {"b":"x","a":[true]} gives
  // map[a:[true] b:x].
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i == 0 ? "" : " ") + keys[i] + ":" + GoValueText(v.at(keys[i]));
  return out + "]";
}

}  // namespace tolvo::app::remote
