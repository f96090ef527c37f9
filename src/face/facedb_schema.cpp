#include "face/facedb_schema.h"

namespace tolvo::face {

base::Status CreateSchema(sqlite::Conn& c) {
  auto r = c.Exec(kSchemaDDL);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tolvo::face
