// Path helpers. Paths are byte strings with "/" separators (Linux). Cleaning, joining and
// splitting give the results of Go's path/filepath, the forms that the phone and the
// existing stored files were written with, since stored paths are compared byte for byte.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::base {

// Lexical cleaning, so no file system access and no link is followed: "" -> ".", repeated
// "/" folded, "." dropped, ".." resolved against the previous element, a leading "/.."
// stays "/", no trailing "/".
std::string CleanPath(std::string_view p);

// The absolute, cleaned form: an absolute path cleaned, else the working folder joined with
// it. Fails only when the working folder cannot be read.
Result<std::string> AbsPath(std::string_view p);

// The path that, joined to base, names the same place as target, lexically ("." when they
// are equal). Fails when one is absolute and the other not, or when the answer would have
// to know the name of the folder above base ("Rel: can't make <target> relative to <base>").
Result<std::string> RelPath(std::string_view base, std::string_view target);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// BaseName: the last element, trailing "/" dropped ("." for "", "/" for "/"). DirName:
// everything up to the last "/", cleaned ("." without one). Ext: the last element's
// extension from its final ".", dot included ("" without one).
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
std::string Ext(std::string_view p);

// A device id or album name used as one folder name: not empty, not "." or "..", holds no
// "/", "\" or NUL.
bool IsSafePathComponent(std::string_view name);

// True when child is parent itself or lies below it, compared on cleaned paths.
bool IsWithin(std::string_view parent, std::string_view child);

}  // namespace tolvo::base
