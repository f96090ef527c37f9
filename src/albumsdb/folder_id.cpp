// Folder ids made by the desktop: 4 random bytes as 8 lower-case hexadecimal digits. Short
// enough for the phone to show and send back; a collision is simply drawn again.
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "albumsdb/rows.h"
#include "base/strings.h"

namespace tolvo::albumsdb::internal {

base::Status SystemRandom(std::span<uint8_t> out) {
  if (out.size() > static_cast<size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail("albumsdb: read random bytes failed");
  }
  return {};
}

base::Result<std::string> NewFolderID(sqlite::Conn& c, const RandomSource& random) {
  for (int draw = 0; draw < kMaxIDDraws; ++draw) {
    std::array<uint8_t, 4> b{};
    if (auto st = random(b); !st) return base::Fail(st.error());
    std::string id = base::HexLower(b);
    auto taken = c.QueryValue<int64_t>("SELECT 1 FROM folders WHERE id = ?", id);
    if (taken) continue;
    if (taken.error().Is(sqlite::kErrNoRows)) return id;
    return base::Fail(taken.error());
  }
  return base::Fail(kErrIDAllocation);
}

}  // namespace tolvo::albumsdb::internal
