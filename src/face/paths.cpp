#include "face/paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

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

std::string slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A crop name that stays inside the folder it is joined to: relative, no NUL, and every
// element a real name (not empty, "." or "..").
bool staysInside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (const std::string& elem : base::Split(name, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

bool isRegularish(const std::string& path) {
  auto exists = base::PathExists(path);
  return exists && *exists && !base::IsDir(path);
}

}  // namespace

std::string DBPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(albumDir, "faces-" + safeModelID(modelID) + ".db");
}

std::string FacesDirPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(albumDir, ".faces-" + safeModelID(modelID));
}

std::string AllFacesDirPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(FacesDirPath(albumDir, modelID), "all");
}

std::string UniqueFacesDirPath(std::string_view albumDir, std::string_view modelID) {
  return base::JoinPath(FacesDirPath(albumDir, modelID), "unique");
}

std::string UniquePersonThumbRel(int64_t clusterID) { return fmt::format("unique/person_{:04d}.jpg", clusterID); }

std::string UniqueSingletonThumbRel(int64_t faceID) { return fmt::format("unique/singleton_{}.jpg", faceID); }

std::string NormalizeThumbRel(std::string_view name) {
  std::string out = slashed(base::TrimSpace(name));
  if (out.empty() || base::HasPrefix(out, "all/") || base::HasPrefix(out, "unique/")) return out;
  return "all/" + out;
}

std::string ResolveThumbPath(std::string_view facesDir, std::string_view name) {
  if (facesDir.empty() || name.empty()) return "";
  const std::string rel = slashed(name);
  if (!staysInside(rel)) return "";
  const std::string last = base::BaseName(rel);
  const std::string candidates[] = {
      base::JoinPath(facesDir, rel),
      base::JoinPath(facesDir, "all", last),
      base::JoinPath(facesDir, last),
  };
  for (const std::string& c : candidates) {
    if (isRegularish(c)) return c;
  }
  return candidates[0];
}

}  // namespace tolvo::face
