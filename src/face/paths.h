// Names of an album's face files for one face model: the face database and the crop folder.
// Pure functions of their arguments (no disk access); safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::face {

// The album folder joined with "faces-" + the model id (every "/", "\" and blank turned
// into "-") + ".db".
std::string DBPath(std::string_view albumDir, std::string_view modelID);

// The album's crop folder for the model: the album folder joined with ".faces-" + the same
// safe model id. It holds the folders "all" and "unique".
std::string FacesDirPath(std::string_view albumDir, std::string_view modelID);

}  // namespace tolvo::face
