/*
 * Builds a map from folder name to open database, which lookups then read until the destructor
 * closes every database. NewManager fills the map before its caller receives the manager, so later
 * calls need only the shared lock.
 */
#include "folderctx/folderctx.h"

#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "base/log.h"
#include "base/paths.h"

namespace tolvo::folderctx {
namespace {

// The absolute form of p: a relative path is joined to the working folder, then cleaned.
base::Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[4096];
  // Fails when the working folder's path, with its final null, exceeds 4096 bytes.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail("getwd: " + base::ErrnoText(errno));
  return base::JoinPath(buf, p);
}

void closeCtx(const Ctx& c) {
  if (c.DB) (void)c.DB->Close();
}

}  // namespace

Manager::~Manager() {
  std::unique_lock lock(mu_);
  // A Ctx still held by a caller outlives the manager, but its database is closed here.
  for (const auto& [name, c] : folders_) closeCtx(*c);
}

std::shared_ptr<const Ctx> Manager::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = folders_.find(name);
  return it == folders_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : folders_) names.push_back(name);
  return names;
}

void Manager::Put(const std::string& name, std::shared_ptr<const Ctx> ctx) {
  std::unique_lock lock(mu_);
  // A new name gets an empty slot, so a non-null one means a duplicate.
  auto& slot = folders_[name];
  if (slot) closeCtx(*slot);
  slot = std::move(ctx);
}

std::unique_ptr<Manager> NewManager(const std::vector<folders::Folder>& list) {
  auto m = std::make_unique<Manager>();
  for (const auto& f : list) {
    auto path = absPath(f.Path);
    if (!path) {
      base::Logf("folderctx: skip folder {}: {}", f.Name, path.error());
      continue;
    }
    auto media = db::DB::New(*path);
    if (!media) {
      base::Logf("folderctx: skip folder {}: {}", f.Name, media.error());
      // Put is not reached, so a failed duplicate leaves the earlier entry open.
      continue;
    }
    auto ctx = std::make_shared<Ctx>(Ctx{*path, std::move(*media), base::JoinPath(*path, ".thumbnails")});
    m->Put(f.Name, std::move(ctx));
  }
  return m;
}

}  // namespace tolvo::folderctx
