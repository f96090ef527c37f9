// Small helpers shared by the App files; not part of App's interface. Pure functions.
#pragma once

#include <optional>
#include <string>

namespace tolvo::app::core::internal {

// The absolute form of a path: a relative path is joined to the working folder, then cleaned;
// nullopt when the working folder cannot be read.
std::optional<std::string> absPath(const std::string& p);

}  // namespace tolvo::app::core::internal
