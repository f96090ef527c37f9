// The legacy folder manager: one open media database per named folder of the legacy list
// (`folders.json`). Built once at start-up; its databases stay open for the life of the
// manager. Every method may be called from any thread (one reader-writer lock).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "folders/folders.h"

namespace tolvo::folderctx {

// One legacy folder.
struct Ctx {
  std::string Path;             // the folder, absolute
  std::shared_ptr<db::DB> DB;   // its tolvo.db
  std::string ThumbDir;         // Path/.thumbnails
};

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes every database.
  ~Manager();

  // The context stored under name, or nullptr.
  std::shared_ptr<const Ctx> Get(const std::string& name) const;
  // The stored names, sorted.
  std::vector<std::string> Names() const;

 private:
  friend std::unique_ptr<Manager> NewManager(const std::vector<folders::Folder>& list);
  void Put(const std::string& name, std::shared_ptr<const Ctx> ctx);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Ctx>> folders_;
};

// Opens the media database of every listed folder in order (made absolute first); a folder
// that fails is logged ("folderctx: skip folder %s: %v") and skipped; a later entry of the
// same name replaces (and closes) an earlier one.
std::unique_ptr<Manager> NewManager(const std::vector<folders::Folder>& list);

}  // namespace tolvo::folderctx
