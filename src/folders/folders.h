// The legacy folder list: named folders from `folders.json` in the configuration folder,
// read at start-up and never written. Of it the rest of the system needs only the reserved
// album name "default". Process-wide state under one reader-writer lock; safe from any thread.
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

// Sets the path of `folders.json` in configDir and loads it. A missing file is an empty
// list; a read or parse failure is returned and the list stays empty.
base::Status Init(const std::string& configDir);

// A copy of the loaded folders in file order.
std::vector<Folder> List();

// The reserved album name of a phone's own folder: "default".
inline std::string DefaultFolderName() { return "default"; }

namespace testing_only {
// Forgets the path and the list, as at process start.
void Reset();
}  // namespace testing_only

}  // namespace tolvo::folders
