// The files carried inside the executable: the web UI of frontend/, turned into byte arrays
// at build time (embed_files.cmake). The table is constant data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tolvo::app::shell {

// One carried file: its path below frontend/ ("index.html", "assets/icon.png") and bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// Every file of frontend/ as the build found it, in path order.
std::span<const EmbeddedFile> FrontendFiles();

}  // namespace tolvo::app::shell
