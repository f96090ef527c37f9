/*
 * Pins the file name built from a folder and a model ID.
 */
#include "vectordb/paths.h"

#include <gtest/gtest.h>

namespace tolvo::vectordb {
namespace {

TEST(PathsTest, ModelIDSeparatorsAndBlanksBecomeHyphens) {
  EXPECT_EQ(DBPath("/album", "clip-vit-b32-quantized-v1"), "/album/vector-clip-vit-b32-quantized-v1.db");
  EXPECT_EQ(DBPath("/album", "siglip2-large-patch16-256"), "/album/vector-siglip2-large-patch16-256.db");
  // Each blank gives its own hyphen, so two give "--"; the trailing slash isn't doubled.
  EXPECT_EQ(DBPath("/album/", "org/model\\v 2  x"), "/album/vector-org-model-v-2--x.db");
}

}  // namespace
}  // namespace tolvo::vectordb
