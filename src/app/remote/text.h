// Texts of the remote link's log lines: cuts that keep whole characters, and the generic
// value text the phone's probes are logged with. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvo::app::remote {

// The first n characters of s (a byte that is not valid UTF-8 counts as one).
std::string CutRunes(std::string_view s, size_t n);
// The first n bytes of s, moved back to the start of a character so none is split.
std::string CutBytesAtRune(std::string_view s, size_t n);
// A JSON value as the generic value form writes it: a string as it is, numbers in their
// shortest form, "true"/"false", "<nil>" for null, "[a b]" for an array and "map[k:v]" with
// the keys in byte order for an object.
std::string GoValueText(const base::OrderedJson& v);

}  // namespace tolvo::app::remote
