// The phone's semantic-folder route "/memory_folders": the phone reads its own album tree
// (virtual folders it creates, names and nests, with the desktop's albums placed in them,
// kept in its semantic_folders.db) and changes it with a small set of actions; every change
// answers with the whole tree again.
//
// The handler keeps no state and takes no lock of its own: two requests on one tree
// interleave call by call, each call one transaction of the registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "albumsdb/albumsdb.h"
#include "app/server/router.h"

namespace tolvo::devicectx {
class Manager;
}

namespace tolvo::devices {
class Registry;
}  // namespace tolvo::devices

namespace tolvo::app::server::routes {

// What the semantic-folder route works with; it outlives the router.
struct SemanticRouteDeps {
  const devices::Registry& devices;  // the dropped phones, which get 410
  std::shared_ptr<devicectx::Manager> deviceMgr;
};

// Registers "/memory_folders".
void RegisterSemanticRoutes(Router& router, SemanticRouteDeps deps);

// True when ancestor is id itself or lies above it through the stored parent links (every
// parent of a row followed). Links that already form a cycle end the walk, never loop it.
bool isSelfOrAncestor(const std::vector<albumsdb::FolderMember>& links, const std::string& ancestor,
                      const std::string& id);

}  // namespace tolvo::app::server::routes
