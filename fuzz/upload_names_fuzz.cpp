// The names a phone sends with an upload and on every request: the multipart file name
// that becomes the stored file's name, and the device id (header or query) that becomes a
// folder name. Input: four bytes of time, the file name up to the first line end, the
// X-Tolvo-Device-Id header up to the next, and the query after that. Whatever the phone
// sends, the stored name must be one safe name within the file system's limit, and a device
// id must be either refused or usable as one folder name.
#include <cstdlib>
#include <string>

#include "app/server/http.h"
#include "app/server/phone/protocol.h"
#include "app/server/phone/upload_name.h"
#include "base/paths.h"
#include "fuzz_input.h"

namespace server = tolvo::app::server;
namespace phone = tolvo::app::server::phone;

namespace {

bool HasSeparatorOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  tolvo::fuzz::Input in(data, size);
  int64_t nanos = 0;
  for (int i = 0; i < 4; ++i) nanos = (nanos << 8) | in.Byte();
  nanos *= 1'000'003;  // spans the lengths a real nanosecond clock gives
  std::string_view rawName = in.Line();
  std::string_view headerId = in.Line();
  std::string_view query = in.rest();

  std::string phoneName = phone::cleanPhoneFileName(rawName);
  if (HasSeparatorOrControl(phoneName)) std::abort();
  std::string stored = phone::storedUploadName(phoneName, nanos);
  if (stored.size() > phone::kMaxStoredNameBytes) std::abort();
  if (!tolvo::base::IsSafePathComponent(stored) || HasSeparatorOrControl(stored)) std::abort();

  server::RequestInit init;
  init.method = "POST";
  init.target = "/upload?" + std::string(query);
  init.headers.Set("Host", "127.0.0.1:8765");
  if (!headerId.empty()) init.headers.Set(phone::kDeviceIdHeader, headerId);
  auto req = server::Request::Make(std::move(init));
  if (!req) return 0;
  for (const std::string& id : {phone::getDeviceId(*req), phone::headerDeviceId(*req)}) {
    if (id.empty()) continue;
    if (!phone::isUsableDeviceId(id) || id == "." || id == ".." ||
        id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
  (void)phone::parseTotalCount(*req);
  (void)phone::parseBackedUpCount(*req);
  (void)phone::leadingIntOrZero(req->Query("media_id"));
  return 0;
}
