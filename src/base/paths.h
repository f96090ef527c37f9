// Path helpers. Paths are byte strings with "/" separators (Linux).
#pragma once

#include <string>
#include <string_view>

namespace tolvo::base {

// Go's filepath.Clean on Linux: lexical, "" -> ".", repeated "/" folded, "." dropped, ".."
// resolved against the previous element, a leading "/.." stays "/", no trailing "/".
std::string CleanPath(std::string_view p);

// Go's filepath.Join: joins the non-empty elements with "/" and cleans the result; all
// empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// Go's filepath.Base and filepath.Dir and filepath.Ext.
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
std::string Ext(std::string_view p);

// A device id or album name used as one folder name: not empty, not "." or "..", holds no
// "/", "\" or NUL.
bool IsSafePathComponent(std::string_view name);

// True when child is parent itself or lies below it, compared on cleaned paths.
bool IsWithin(std::string_view parent, std::string_view child);

}  // namespace tolvo::base
