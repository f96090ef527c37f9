/*
 * Checks how new folder ids are drawn by replacing the random source with a scripted one that can
 * repeat a used id or fail. Each case reopens the registry with its script, plants the used id,
 * makes one write that needs a new id, then compares error, number of draws and file content.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

#include "registry_fixture.h"

namespace tolvo::albumsdb::test {
namespace {

// Hands out `taken` draws of the used id "0a0b0c0d", then fresh ids "ab01ff" + the draw
// number; counts the draws.
struct Script {
  int taken = 0;
  bool fail = false;
  std::atomic<int> draws{0};
};

// The returned function shares ownership of the script, so the test can still read the count after
// handing the source to the registry.
RandomSource Scripted(std::shared_ptr<Script> s) {
  return [s](std::span<uint8_t> out) -> base::Status {
    // Counts from zero and before a failure is reported. With taken = 9, draws 0 to 8 repeat the
    // used id and draw 9, the tenth, gives "ab01ff09".
    int n = s->draws++;
    if (s->fail) return base::Fail("boom");
    std::array<uint8_t, 4> d = n < s->taken ? std::array<uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x0d}
                                            : std::array<uint8_t, 4>{0xab, 0x01, 0xff, static_cast<uint8_t>(n)};
    std::copy(d.begin(), d.end(), out.begin());
    return {};
  };
}

class FolderIDTest : public RegistryTest {};

TEST_F(FolderIDTest, TakenIdsAreDrawnAgainUpToTenTimes) {
  struct Case {
    int taken;
    bool fail;
    const char* wantError;
    int wantDraws;
    const char* wantID;  // of the new row; "" when none is written
  };
  const Case cases[] = {
      {0, false, "", 1, "ab01ff00"},
      {9, false, "", 10, "ab01ff09"},
      {10, false, "generate folder id: failed to allocate unique short folder id after retries", 10, ""},
      {0, true, "generate folder id: boom", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "taken " << c.taken << " fail " << c.fail);
    auto script = std::make_shared<Script>();
    script->taken = c.taken;
    script->fail = c.fail;
    Reopen(Scripted(script));
    // Rows written by id draw nothing.
    ASSERT_OK(db_->ReplaceSnapshot({}, {}));
    ASSERT_OK(db_->UpsertFolderWithID("0a0b0c0d", "taken", "/taken", "", "", 0, ""));
    ASSERT_OK(db_->UpsertFolderWithID("p", "parent", "/parent", "", "", 0, ""));
    std::string before = Picture();

    auto st = db_->UpsertFolder("new", "/new", "", "parent", 0, "");
    EXPECT_EQ(st ? "" : st.error().message(), c.wantError);
    EXPECT_EQ(script->draws.load(), c.wantDraws);
    EXPECT_EQ(IDOf("/new"), c.wantID);
    if (st) {
      EXPECT_EQ(Links(), "/parent>/new\n");
    } else {
      // A failed draw must leave neither a row nor a link behind.
      EXPECT_EQ(Picture(), before);
    }
  }
}

TEST_F(FolderIDTest, ExhaustedDrawsKeepTheirIdentity) {
  auto script = std::make_shared<Script>();
  script->taken = 100;
  Reopen(Scripted(script));
  ASSERT_OK(db_->UpsertFolderWithID("0a0b0c0d", "taken", "/taken", "", "", 0, ""));
  // Moving an unknown name creates a row, so it needs an id as well.
  auto st = db_->MoveFolder("ghost", "new", "", "", "");
  ASSERT_FALSE(st);
  // The error can still be recognised by identity, not just by its text.
  EXPECT_TRUE(st.error().Is(kErrIDAllocation));
}

}  // namespace
}  // namespace tolvo::albumsdb::test
