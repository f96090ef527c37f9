// The name of an album's embedding store for one search model.
// A pure function of its arguments (no disk access); safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::vectordb {

// The album folder (the one holding tolvo.db, not a memory album's source folder) joined
// with "vector-" + the model id (every "/", "\" and blank turned into "-") + ".db".
std::string DBPath(std::string_view albumDir, std::string_view modelID);

}  // namespace tolvo::vectordb
