// A phone's Drive token file as the program finds it: any bytes in the file. Reading either
// takes the record or reports why not; a record it took says whether it is usable now
// without failing, and writing it back (as the authorised client does with the token it
// takes into use) gives a file that reads back as the same record.
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "drive/token.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"

namespace drive = tolvo::drive;

namespace {

bool Same(const drive::Token& a, const drive::Token& b) {
  return a.accessToken == b.accessToken && a.tokenType == b.tokenType && a.refreshToken == b.refreshToken &&
         a.expiry == b.expiry && a.expiresIn == b.expiresIn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  const std::string path = tolvo::base::JoinPath(tolvo::fuzz::ScratchDir(), "drive_token_phone.json");
  if (!tolvo::base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();

  auto token = drive::tokenFromFile(path);
  if (!token) return 0;
  (void)drive::tokenValid(*token, std::chrono::system_clock::now());
  if (!drive::saveToken(path, *token)) std::abort();
  auto back = drive::tokenFromFile(path);
  if (!back || !Same(*token, *back)) std::abort();
  return 0;
}
