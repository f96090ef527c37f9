// Where the library lives when the user has chosen no base folder: the folder `Tolvo` in
// the user's Pictures folder. Stateless; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvo::devicectx {

// The folder name of the library inside the Pictures folder.
inline constexpr const char* kDefaultLibraryName = "Tolvo";

// The user's Pictures folder: what `xdg-user-dir PICTURES` names when that is an absolute
// folder other than the home folder (the tool falls back to the home folder when the user
// has none), else $HOME/Pictures. An error only when $HOME is not set.
base::Result<std::string> UserPicturesDir();

// The default base folder: UserPicturesDir() joined with "Tolvo".
base::Result<std::string> DefaultBasePath();

}  // namespace tolvo::devicectx
