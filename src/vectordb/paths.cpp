#include "vectordb/paths.h"

#include "base/paths.h"

namespace tolvo::vectordb {

std::string DBPath(std::string_view albumDir, std::string_view modelID) {
  // Each separator and blank on its own becomes "-": the id stays one file-name element.
  std::string safe(modelID);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == ' ') c = '-';
  }
  return base::JoinPath(albumDir, "vector-" + safe + ".db");
}

}  // namespace tolvo::vectordb
