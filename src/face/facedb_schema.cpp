/*
 * Runs the table statements before the index statements, since an index needs its table.
 */
#include "face/facedb_schema.h"

namespace tolvo::face {

base::Status CreateSchema(sqlite::Conn& c) {
  for (const char* ddl : {kTablesDDL, kIndexesDDL}) {
    auto r = c.Exec(ddl);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace tolvo::face
