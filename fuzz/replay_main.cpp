// The replay driver of the normal build: runs one fuzz target's entry point over every file
// of the folders it is given (the target's checked-in corpus and the crash inputs ever
// found), so that the test suite, under its sanitizers, keeps every fixed crash fixed
// without the fuzzing toolchain. A folder that is missing or empty fails the run: a corpus
// that vanished must not pass as a clean replay.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MORE_DIRS...]\n", argv[0]);
    return 2;
  }
  size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::string dir = argv[i];
    // A leading "?" marks a folder that may be absent or empty (no crash found yet).
    bool optional = !dir.empty() && dir.front() == '?';
    if (optional) dir.erase(0, 1);
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename().string().front() != '.') files.push_back(it->path());
    }
    if (files.empty() && !optional) {
      std::fprintf(stderr, "replay: no inputs in %s\n", dir.c_str());
      return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 1;
      }
      std::fprintf(stderr, "replay: %s\n", f.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++total;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs, no failure\n", total);
  return 0;
}
