/*
 * Turns a token record into JSON text and back, and keeps it in a file. saveToken encodes the
 * record and replaces the whole file under that path's lock; tokenFromFile takes no lock, since an
 * atomic replace shows a reader either the old record or the new one. An unset expiry travels as a
 * fixed zero time, which decodeToken turns back into unset.
 */
#include "drive/token.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::drive {
namespace {

using namespace std::chrono_literals;

constexpr auto kExpiryMargin = 10s;
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// One lock per token file path, for the life of the process (a phone has one file; the
// map stays as small as the number of phones).
std::mutex& PathLock(const std::string& path) {
  // Guards the map alone and is released on return; the reference handed out stays good because no
  // slot is ever erased.
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mapMu);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

bool tokenValid(const Token& t, base::SystemTime now) {
  if (t.accessToken.empty()) return false;
  // With now at 12:00:00, an expiry of 12:00:10 still passes and one of 12:00:09 does not.
  return !t.expiry || *t.expiry - kExpiryMargin >= now;
}

std::string encodeToken(const Token& t) {
  base::OrderedJson j;
  j["access_token"] = t.accessToken;
  if (!t.tokenType.empty()) j["token_type"] = t.tokenType;
  if (!t.refreshToken.empty()) j["refresh_token"] = t.refreshToken;
  j["expiry"] = t.expiry ? base::FormatRFC3339NanoLocal(*t.expiry) : std::string(kZeroTime);
  if (t.expiresIn != 0) j["expires_in"] = t.expiresIn;
  return base::Marshal(j);
}

base::Result<Token> decodeToken(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  Token t;
  std::string expiry;
  base::ObjectDecoder d(*doc, "oauth2.Token");
  d.Field("access_token", t.accessToken);
  d.Field("token_type", t.tokenType);
  d.Field("refresh_token", t.refreshToken);
  d.Field("expiry", expiry);
  d.Field("expires_in", t.expiresIn);
  if (auto st = d.status(); !st) return base::Fail(st.error());
  // A missing or empty expiry and the zero time all leave t.expiry unset, so such a token does not
  // run out.
  if (!expiry.empty() && expiry != kZeroTime) {
    auto when = base::ParseRFC3339(expiry);
    if (!when) return base::Fail("parsing time " + base::Marshal(base::Json(expiry)) + ": not an RFC 3339 time");
    t.expiry = *when;
  }
  return t;
}

base::Result<Token> tokenFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return decodeToken(*text);
}

base::Status saveToken(const std::string& path, const Token& t) {
  // The folder has to exist before the write, because the temporary file is staged in it.
  if (auto st = base::MkdirAll(base::DirName(path), base::kPrivateDirMode); !st) return st;
  std::lock_guard lock(PathLock(path));
  return base::WriteFileAtomic(path, encodeToken(t) + "\n", base::kTokenMode);
}

}  // namespace tolvo::drive
