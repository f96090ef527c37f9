// The space of the volume that holds a path, for the snapshot's disk gauges.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::app::core {

// Bytes of one volume: used is total minus free, and free counts every free block, not
// only those open to an unprivileged user.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;
};

// The volume of path, made absolute; a path that does not exist yet (a new phone's folder)
// is measured at its nearest existing ancestor. nullopt when anything fails.
std::optional<DiskSpace> getDiskSpace(const std::string& path);

}  // namespace tolvo::app::core
