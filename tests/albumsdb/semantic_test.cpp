/*
 * Checks the album registry through its DB calls: the name and path builders, upserts by id,
 * parent links, deletion of virtual folders and snapshot replacement. A table of scenarios pairs a
 * set-up and a call under test with the expected error, row paths and links. One test runs the
 * whole table on the same database, so it empties the registry before each entry. Separate tests
 * cover column values, tombstones and times, which the path and link text does not show.
 */
#include "albumsdb/albumsdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "registry_fixture.h"

namespace tolvo::albumsdb::test {
namespace {

class SemanticTest : public RegistryTest {
 protected:
  SemanticTest() : RegistryTest(/*semantic=*/true) {}
};

// Leaves State, the size and both times at the defaults of Folder, so a snapshot built from it
// also goes through the registry's own defaults. A test that needs a deleted row or fixed times
// sets those fields afterwards.
Folder F(std::string id, std::string name, std::string fullPath, std::string createdBy = "desktop") {
  Folder f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.FullPath = std::move(fullPath);
  f.CreatedBy = std::move(createdBy);
  return f;
}

// A phone virtual folder as the phone creates it.
Folder V(const std::string& id) { return F(id, BuildSemanticVirtualName(id), BuildSemanticVirtualPath(id), "mobile"); }

FolderMember M(std::string parent, std::string child) { return {std::move(parent), std::move(child), 0, 0}; }

TEST(SemanticNames, BuildersTrimAndNormalise) {
  EXPECT_EQ(BuildSemanticVirtualName("  abc \t"), "__semantic__abc");
  EXPECT_EQ(BuildSemanticVirtualPath("  abc \t"), "semantic://virtual/abc");

  // Blanks and letter case are dropped and then the whole word must match: " MOBILE\n" gives
  // "mobile", but "mobiles" falls back to "desktop", as does the empty string. The bytes C2 A0 are
  // a UTF-8 no-break space, so trimming has to cover more than ASCII blanks.
  const std::pair<const char*, const char*> creators[] = {
      {"mobile", "mobile"}, {" MOBILE\n", "mobile"}, {"MoBiLe", "mobile"}, {"\xC2\xA0mobile", "mobile"},
      {"desktop", "desktop"}, {"", "desktop"}, {"mobiles", "desktop"}, {"phone", "desktop"}};
  for (const auto& [in, want] : creators) EXPECT_EQ(NormalizeCreatedBy(in), want) << in;

  // The prefix must stand at the start once blanks are trimmed, in any letter case. Nothing needs
  // to follow it, but a single missing letter, as in "virtua/", makes the path an ordinary one.
  const std::pair<const char*, bool> paths[] = {{"semantic://virtual/x", true},
                                                {"  SEMANTIC://VIRTUAL/x", true},
                                                {"Semantic://Virtual/", true},
                                                {"semantic://virtua/x", false},
                                                {"/albums/semantic://virtual/x", false},
                                                {"", false}};
  for (const auto& [in, want] : paths) EXPECT_EQ(IsVirtualPath(in), want) << in;
}

// Set-up calls, the call under test, its error text ("" for none), then the rows' full
// paths and the links (ends by full path; "?id" for an id without a row).
struct Scenario {
  const char* name;
  std::function<void(DB&)> setup;
  std::function<base::Status(DB&)> act;
  const char* wantError;
  const char* wantPaths;
  const char* wantLinks;
};

void Snap(DB& db, std::vector<Folder> folders, std::vector<FolderMember> members) {
  EXPECT_OK(db.ReplaceSnapshot(folders, members));
}

// P holds the phone folder V, which holds the albums A and B; A is also under Q.
void VUnderPWithAAndB(DB& db) {
  // A has two parents on purpose. Deleting V makes P the single parent of each child, so the
  // expected links are /p>/a and /p>/b, and the link from Q to A is gone as well.
  Snap(db, {F("p", "P", "/p"), F("q", "Q", "/q"), V("v"), F("a", "A", "/a"), F("b", "B", "/b")},
       {M("p", "v"), M("v", "a"), M("v", "b"), M("q", "a")});
}

// A refused call is compared in the same way as a successful one, so its entry also proves that
// nothing was written. For example, upserting b onto /a with a as its parent must leave both rows
// and no link. An upsert with its own id as parent drops the earlier link from p to a and does not
// store a link from a to itself.
const Scenario kScenarios[] = {
    {"UpsertWritesTheParentIdAsGiven", [](DB&) {},
     [](DB& db) {
       // The expected link starts with "?p": the parent id loses its blanks and is stored although
       // no row p exists, so a child can be written before its parent.
       return db.UpsertFolderWithIDCreatedBy(" v1 ", BuildSemanticVirtualName("v1"), BuildSemanticVirtualPath("v1"),
                                             "Trips", " p ", " Mobile ", 0, "");
     },
     "", "semantic://virtual/v1", "?p>semantic://virtual/v1\n"},
    {"UpsertWithItsOwnIdAsParentHasNoParent", [](DB& db) { Snap(db, {F("p", "P", "/p")}, {M("p", "a")}); },
     [](DB& db) { return db.UpsertFolderWithID("a", "A", "/a", "", "a", 0, ""); }, "", "/a /p", ""},
    {"UpsertRefusesAnEmptyId", [](DB&) {}, [](DB& db) { return db.UpsertFolderWithID(" ", "A", "/a", "", "", 0, ""); },
     "id and name required", "", ""},
    {"UpsertRefusesAnEmptyName", [](DB&) {},
     [](DB& db) { return db.UpsertFolderWithIDCreatedBy("a", "\t", "/a", "", "", "mobile", 0, ""); },
     "id and name required", "", ""},
    {"UpsertOntoAnotherRowsFullPathFails", [](DB& db) { Snap(db, {F("a", "A", "/a"), F("b", "B", "/b")}, {}); },
     [](DB& db) { return db.UpsertFolderWithID("b", "B", "/a", "", "a", 0, ""); },
     "UNIQUE constraint failed: folders.full_path", "/a /b", ""},
    {"EnsureSingleParentReplacesEveryParent",
     [](DB& db) { Snap(db, {F("a", "A", "/a"), F("p", "P", "/p"), F("q", "Q", "/q")}, {M("p", "a"), M("q", "a")}); },
     [](DB& db) { return db.EnsureSingleParentByID(" a ", " q "); }, "", "/a /p /q", "/q>/a\n"},
    {"EnsureSingleParentWithoutParentGoesToTheTop",
     [](DB& db) { Snap(db, {F("a", "A", "/a"), F("p", "P", "/p")}, {M("p", "a")}); },
     [](DB& db) { return db.EnsureSingleParentByID("a", " "); }, "", "/a /p", ""},
    {"EnsureSingleParentStoresACycle", [](DB& db) { Snap(db, {F("a", "A", "/a"), F("b", "B", "/b")}, {M("a", "b")}); },
     [](DB& db) { return db.EnsureSingleParentByID("a", "b"); }, "", "/a /b", "/a>/b\n/b>/a\n"},
    {"RemoveParentEdgeRemovesOnlyThatLink",
     [](DB& db) { Snap(db, {F("a", "A", "/a"), F("b", "B", "/b"), F("p", "P", "/p")}, {M("p", "a"), M("p", "b")}); },
     [](DB& db) -> base::Status {
       if (auto st = db.RemoveParentEdgeByIDs("b", "p"); !st) return st;  // no such link: fine
       return db.RemoveParentEdgeByIDs(" p", "a ");
     },
     "", "/a /b /p", "/p>/b\n"},
    {"DeletingAVirtualFolderMovesItsChildrenUpOneLevel", VUnderPWithAAndB,
     [](DB& db) { return db.DeleteMobileVirtualFolderByID(" v "); }, "", "/a /b /p /q", "/p>/a\n/p>/b\n"},
    {"DeletingATopLevelVirtualFolderLeavesItsChildrenAtTheTop",
     [](DB& db) { Snap(db, {V("v"), V("w"), F("a", "A", "/a")}, {M("v", "w"), M("w", "a")}); },
     [](DB& db) { return db.DeleteMobileVirtualFolderByID("v"); }, "", "/a semantic://virtual/w",
     "semantic://virtual/w>/a\n"},
    {"AVirtualPrefixInCapitalsCounts",
     [](DB& db) { Snap(db, {F("v", "V", "SEMANTIC://Virtual/v", "MOBILE"), F("a", "A", "/a")}, {M("v", "a")}); },
     [](DB& db) { return db.DeleteMobileVirtualFolderByID("v"); }, "", "/a", ""},
    {"DeletingADesktopAlbumIsRefused", VUnderPWithAAndB,
     [](DB& db) { return db.DeleteMobileVirtualFolderByID("a"); }, "folder not mobile-created",
     "/a /b /p /q semantic://virtual/v",
     "/p>semantic://virtual/v\n/q>/a\nsemantic://virtual/v>/a\nsemantic://virtual/v>/b\n"},
    {"DeletingAMobileAlbumThatIsNotVirtualIsRefused",
     [](DB& db) { Snap(db, {F("m", "M", "/m", "mobile"), F("a", "A", "/a")}, {M("m", "a")}); },
     [](DB& db) { return db.DeleteMobileVirtualFolderByID("m"); }, "folder is not virtual semantic folder", "/a /m",
     "/m>/a\n"},
    {"DeletingAnUnknownIdChangesNothing", [](DB& db) { Snap(db, {F("a", "A", "/a")}, {M("x", "a")}); },
     [](DB& db) { return db.DeleteMobileVirtualFolderByID("nobody"); }, "", "/a", "?x>/a\n"},
    // V holds W and the album Y; W holds the album X and, closing a cycle, V again.
    {"SubtreeDeleteWalksACycleOnce",
     [](DB& db) {
       // Deleting V also deletes the virtual W below it, while the albums stay: Y from the first
       // level and X from the second both end directly under P. The link from W back to V would
       // keep a walk going for ever if it did not remember the folders it has seen.
       Snap(db, {F("p", "P", "/p"), V("v"), V("w"), F("x", "X", "/x"), F("y", "Y", "/y")},
            {M("p", "v"), M("v", "w"), M("v", "y"), M("w", "x"), M("w", "v")});
     },
     [](DB& db) { return db.DeleteVirtualFolderSubtreeByID("v"); }, "", "/p /x /y", "/p>/x\n/p>/y\n"},
    {"SubtreeDeleteOfAnAlbumOnlyDropsItsParentLinks",
     [](DB& db) { Snap(db, {F("p", "P", "/p"), F("a", "A", "/a"), F("k", "K", "/k")}, {M("p", "a"), M("a", "k")}); },
     [](DB& db) { return db.DeleteVirtualFolderSubtreeByID("a"); }, "", "/a /k /p", "/a>/k\n"},
    {"SnapshotSkipsFoldersWithoutIdOrNameAndLinksToThemselves", [](DB& db) { Snap(db, {F("old", "Old", "/old")}, {}); },
     [](DB& db) {
       // Two folders and one link survive. The first is trimmed to id a and name A, and its blank
       // path becomes the name, hence the path "A"; b has no name and the third folder no id. The
       // self link and the link with a blank parent are dropped, and " a" to "d " is trimmed
       // before it is stored.
       return db.ReplaceSnapshot({F(" a ", " A ", " "), F("b", "", "/b"), F("", "C", "/c"), F("d", "D", "/d")},
                                 {M("a", "a"), M(" ", "d"), M(" a", "d ")});
     },
     "", "/d A", "A>/d\n"},
    {"SnapshotWithARepeatedIdChangesNothing", [](DB& db) { Snap(db, {F("old", "Old", "/old")}, {}); },
     [](DB& db) { return db.ReplaceSnapshot({F("a", "A", "/a"), F("a", "B", "/b")}, {}); },
     "UNIQUE constraint failed: folders.id", "/old", ""},
};

TEST_F(SemanticTest, Scenarios) {
  for (const auto& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // ASSERT ends the whole table here, since rows left from one scenario would falsify the next.
    ASSERT_OK(db_->ReplaceSnapshot({}, {}));
    sc.setup(*db_);
    auto st = sc.act(*db_);
    EXPECT_EQ(st ? "" : st.error().message(), sc.wantError);
    EXPECT_EQ(Paths(), sc.wantPaths);
    EXPECT_EQ(Links(), sc.wantLinks);
  }
}

TEST_F(SemanticTest, UpsertByIdKeepsWhatTheFirstWriteSet) {
  ASSERT_OK(db_->UpsertFolderWithIDCreatedBy("a", "a", "/a", "A", "", "mobile", 5, "m"));
  // A fixed early time, because two writes within the same second would carry equal times and hide
  // an overwrite.
  ASSERT_OK(Raw().Exec("UPDATE folders SET created_at = 7"));
  // The id " a" finds row a. The name and the empty path become b, while mobile, A, 5 and m from
  // the first write stay; 9 and n are not taken.
  ASSERT_OK(db_->UpsertFolderWithID(" a", "b", "", "", "", 9, "n"));
  EXPECT_EQ(Picture(), "b|b|b|mobile|A|5|m|active\n");
  EXPECT_EQ(Get(db_->GetFolderByID("a"))->CreatedAt, 7);

  ASSERT_OK(db_->UpdateFolderDisplayNameByID(" a ", " Shown "));
  ASSERT_OK(db_->UpdateFolderDisplayNameByID("a", " "));  // no-op
  EXPECT_EQ(Picture(), "b|b|Shown|mobile|A|5|m|active\n");
}

TEST_F(SemanticTest, GetFolderByIDSeesTombstones) {
  Folder gone = F("g", "gone", "/g", " Mobile");
  gone.State = "deleted";
  gone.SizeBytes = 3;
  gone.CreatedAt = 11;
  gone.UpdatedAt = 12;
  ASSERT_OK(db_->ReplaceSnapshot({gone}, {}));

  auto f = Get(db_->GetFolderByID(" g "));
  ASSERT_TRUE(f.has_value());
  // F left two text fields unset, and the snapshot filled them with the name; " Mobile" came out
  // normalised, and the non-zero times were kept.
  EXPECT_EQ(*f, (Folder{"g", "gone", "/g", "gone", "mobile", "gone", 3, "", "deleted", 11, 12}));
  EXPECT_EQ(Get(db_->ListFolders()).size(), 0u);
  EXPECT_FALSE(Get(db_->GetFolderByID("nobody")).has_value());
  EXPECT_FALSE(Get(db_->GetFolderByID(" ")).has_value());
}

TEST_F(SemanticTest, SnapshotTimesDefaultToNow) {
  Folder kept = F("a", "A", "/a");
  kept.CreatedAt = 1;
  kept.UpdatedAt = 2;
  // The link sets one time and leaves the other 0, which shows that each is filled in by itself: 3
  // stays and 0 becomes the present.
  ASSERT_OK(db_->ReplaceSnapshot({kept, F("b", "B", "/b")}, {{"a", "b", 3, 0}}));
  auto folders = Get(db_->ListFolders());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].CreatedAt, 1);
  EXPECT_EQ(folders[0].UpdatedAt, 2);
  // A Unix time in seconds from 2020, far above the times set by hand and below a current clock.
  EXPECT_GT(folders[1].CreatedAt, 1'600'000'000);
  auto members = Get(db_->ListFolderMembers());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].CreatedAt, 3);
  EXPECT_GT(members[0].UpdatedAt, 1'600'000'000);
}

}  // namespace
}  // namespace tolvo::albumsdb::test
