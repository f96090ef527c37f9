// Names of an album's face files for one face model: the face database, the crop folder
// with its "all" and "unique" folders, and the relative crop names stored in the database.
// Pure functions of their arguments (no disk access, except ResolveThumbPath, which looks at
// its candidates); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::face {

// The album folder joined with "faces-" + the model id (every "/", "\" and blank turned
// into "-") + ".db".
std::string DBPath(std::string_view albumDir, std::string_view modelID);

// The album's crop folder for the model: the album folder joined with ".faces-" + the same
// safe model id. It holds the folders "all" and "unique".
std::string FacesDirPath(std::string_view albumDir, std::string_view modelID);
// The "all" folder of FacesDirPath: one crop per stored face.
std::string AllFacesDirPath(std::string_view albumDir, std::string_view modelID);
// The "unique" folder of FacesDirPath: one copy per visible person and presentable
// unclustered face, rebuilt whole by every unique sync.
std::string UniqueFacesDirPath(std::string_view albumDir, std::string_view modelID);

// "unique/person_%04d.jpg" of a cluster id (at least four digits: 0007, 12345).
std::string UniquePersonThumbRel(int64_t clusterID);
// "unique/singleton_%d.jpg" of a face id.
std::string UniqueSingletonThumbRel(int64_t faceID);

// A crop name as the database and the routes use it: trimmed, every "\" turned into "/",
// and "all/" in front unless it already begins with "all/" or "unique/". "" stays "".
std::string NormalizeThumbRel(std::string_view name);

// Where a crop name lies in the crop folder facesDir: the first of facesDir/name,
// facesDir/all/<last element of name> and facesDir/<last element> that exists and is not a
// folder, else the first of them. A "\" in the name counts as "/". Stored names ("all/x.jpg"),
// unique names and bare file names all resolve.
// "" when facesDir or name is empty, and for a name that could leave the crop folder: an
// absolute name, one holding a NUL, or one with an empty, "." or ".." element. The face
// routes pass names taken from request paths, so nothing outside facesDir may ever come back.
std::string ResolveThumbPath(std::string_view facesDir, std::string_view name);

}  // namespace tolvo::face
