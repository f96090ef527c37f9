// The legacy folder list: named folders from `folders.json` in the configuration folder,
// read once at start-up and never written. main loads it and hands the list to the folder
// context manager; of it the rest of the system needs only the reserved album name
// "default". Load keeps no state and is safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::folders {

inline constexpr const char* kFoldersFileName = "folders.json";

// One legacy folder; JSON "name", "path".
struct Folder {
  std::string Name;
  std::string Path;

  bool operator==(const Folder&) const = default;
};

// The file's record; JSON "folders".
struct Config {
  std::vector<Folder> Folders;
};

// The folders of `folders.json` in configDir, in file order. A missing file is an empty
// list; a read or parse failure is returned.
base::Result<std::vector<Folder>> Load(const std::string& configDir);

// The reserved album name of a phone's own folder: "default".
inline std::string DefaultFolderName() { return "default"; }

}  // namespace tolvo::folders
