// The OAuth 2.0 token record of a phone and its token file: one compact JSON object and a
// line end, mode 0600, in a folder made with mode 0700.
//
// Each write is staged (an exclusive 0600 temporary file in the same folder, renamed over
// the file) under a lock per path, so several clients of one phone that rewrite the file
// at once leave one whole record. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace tolvo::drive {

struct Token {
  std::string accessToken;
  std::string tokenType;     // "Bearer" from Google; may be empty
  std::string refreshToken;  // empty when none was given
  // When the access token stops working; none means it never does.
  std::optional<base::SystemTime> expiry;
  int64_t expiresIn = 0;  // the lifetime the token endpoint gave, in seconds; 0 when none
};

// Usable now: a non-empty access token whose expiry is unset or more than 10 s away (the
// margin keeps a request from setting out with a token that ends on the way).
bool tokenValid(const Token& t, base::SystemTime now);

// The file's JSON: "access_token" always, "token_type" and "refresh_token" when not empty,
// "expiry" always (RFC 3339 with nanoseconds and zone, "0001-01-01T00:00:00Z" for none),
// "expires_in" when not 0; compact, no line end.
std::string encodeToken(const Token& t);
// Reads the same object; a malformed one is an error.
base::Result<Token> decodeToken(const std::string& text);

// The token record at path, or the open/decode error.
base::Result<Token> tokenFromFile(const std::string& path);
// Writes the token file (the folder made first with mode 0700); the first error.
base::Status saveToken(const std::string& path, const Token& t);

}  // namespace tolvo::drive
