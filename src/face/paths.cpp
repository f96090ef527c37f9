#include "face/paths.h"

#include "base/paths.h"

namespace tolvo::face {
namespace {

// The model id as one file-name element: each "/", "\" and blank on its own becomes "-",
// so an id can never climb out of the album folder or split into folders.
std::string safeModelID(std::string_view modelID) {
  std::string out(modelID);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ' ') c = '-';
  }
  return out;
}

}  // namespace

std::string DBPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(albumDir, "faces-" + safeModelID(modelID) + ".db");
}

std::string FacesDirPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(albumDir, ".faces-" + safeModelID(modelID));
}

}  // namespace tolvo::face
