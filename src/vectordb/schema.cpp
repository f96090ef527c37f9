/*
 * Applies the schema batch to the caller's connection, dropping Exec's success value.
 */
#include "vectordb/schema.h"

namespace tolvo::vectordb {

base::Status CreateSchema(sqlite::Conn& c) {
  auto r = c.Exec(kSchemaDDL);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace tolvo::vectordb
