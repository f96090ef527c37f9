/*
 * Drives the folder registry through its public calls and checks what reaches the file, read back
 * through a second plain handle. Most cases live in a table whose entries share one open registry,
 * so the loop empties it before each entry runs its set-up, its call and the comparison of error
 * text and picture. The separate tests cover what a picture leaves out: ids, timestamps, listing
 * order, and behaviour when the registry is closed or used by several threads at once.
 */
#include "albumsdb/albumsdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "registry_fixture.h"

namespace tolvo::albumsdb::test {
namespace {

using ::testing::ElementsAre;

class AlbumsTest : public RegistryTest {};

// One scenario: set-up calls, then the call under test, whose error text (or "") and the
// resulting file are checked. Picture lines: full_path|name|display|by|origin|size|media|state.
struct Scenario {
  // Only a label: the loop puts it in the trace, so a failed check tells which entry it belongs
  // to.
  const char* name;
  // Returns nothing, so set-up calls must check their own status, as Up does with EXPECT_OK.
  std::function<void(DB&)> setup;
  std::function<base::Status(DB&)> act;
  // Compared for equality with the whole message, not as a substring.
  const char* wantError;
  const char* wantPicture;
};

// Passes an empty display name, so rows made here show their name in both the display and the
// origin column of a picture. A failed write is reported but does not stop the set-up.
void Up(DB& db, std::string_view name, std::string_view fullPath = "", std::string_view parent = "",
        int64_t size = 0, std::string_view media = "") {
  EXPECT_OK(db.UpsertFolder(name, fullPath, "", parent, size, media));
}

// Reduces the per-item results of a batch to the single status a scenario returns. An empty list
// counts as success.
base::Status FirstFailure(const std::vector<base::Status>& all) {
  for (const auto& st : all) {
    if (!st) return st;
  }
  return {};
}

// In the expected pictures, rows come first, sorted by full path, and sorted "parent>child" lines
// follow. A row written without a full path uses its name there, so "p>c" is a link between the
// rows named p and c. A child that has lost its parent shows only as a missing link line, since
// the row itself holds no parent.
const Scenario kScenarios[] = {
    {"EmptyFullPathUsesTheTrimmedName", [](DB&) {},
     [](DB& db) { return db.UpsertFolder("  trip ", " ", "", "", 10, " 3 photos "); }, "",
     "trip|trip|trip|desktop|trip|10|3 photos|active\n"},
    {"SameFullPathOtherNameRenamesAndKeepsFirstSizeAndMedia",
     [](DB& db) { EXPECT_OK(db.UpsertFolder("trip", "/p/trip", "Trip", "", 10, "m1")); },
     [](DB& db) { return db.UpsertFolder("holiday", "/p/trip", "Holiday", "", 99, "m2"); }, "",
     "/p/trip|holiday|Holiday|desktop|Trip|10|m1|active\n"},
    {"KnownNameNewFullPathMakesASecondRowAndTheNewerOneIsTheParent",
     [](DB& db) {
       // A parent is given by name alone, and here two rows answer to "trip". The expected link
       // "/b/trip>/day" pins the choice to the row written later.
       Up(db, "trip", "/a/trip");
       Up(db, "trip", "/b/trip");
     },
     [](DB& db) { return db.UpsertFolder("day", "/day", "", "trip", 0, ""); }, "",
     "/a/trip|trip|trip|desktop|trip|0||active\n"
     "/b/trip|trip|trip|desktop|trip|0||active\n"
     "/day|day|day|desktop|day|0||active\n"
     "/b/trip>/day\n"},
    {"TombstonedParentLeavesTopLevelAndDropsTheOldLink",
     [](DB& db) {
       // c starts under p1, so the absence of both "p1>c" and "p2>c" proves two things: the
       // deleted p2 is not taken as a parent, and the former link does not survive the failed
       // lookup.
       Up(db, "p1");
       Up(db, "p2");
       Up(db, "c", "", "p1");
       EXPECT_OK(db.MarkFoldersDeleted({"p2"}));
     },
     [](DB& db) { return db.UpsertFolder("c", "", "", "p2", 0, ""); }, "",
     "c|c|c|desktop|c|0||active\np1|p1|p1|desktop|p1|0||active\np2|p2|p2|desktop|p2|0||deleted\n"},
    {"UnknownParentLeavesTopLevel",
     [](DB& db) {
       // The link to p must exist first; otherwise the picture could not tell a dropped link from
       // one that was never there.
       Up(db, "p");
       Up(db, "c", "", "p");
     },
     [](DB& db) { return db.UpsertFolder("c", "", "", "nobody", 0, ""); }, "",
     "c|c|c|desktop|c|0||active\np|p|p|desktop|p|0||active\n"},
    {"SelfAsParentLeavesNoParent",
     [](DB& db) {
       // As c names itself, the result must hold neither "c>c" nor the earlier "p>c".
       Up(db, "p");
       Up(db, "c", "", "p");
     },
     [](DB& db) { return db.UpsertFolder("c", "", "", "c", 0, ""); }, "",
     "c|c|c|desktop|c|0||active\np|p|p|desktop|p|0||active\n"},
    {"PreservingParentKeepsTheExistingParent",
     [](DB& db) {
       // q is a live row that could take c, so "p>c" staying shows that the existing link wins.
       // The call still changes the display name to C2, while size 5 and media "x" are ignored
       // because the row already exists.
       Up(db, "p");
       Up(db, "q");
       Up(db, "c", "", "p");
     },
     [](DB& db) { return db.UpsertFolderPreservingParent("c", "", "C2", "q", 5, "x"); }, "",
     "c|c|C2|desktop|c|0||active\np|p|p|desktop|p|0||active\nq|q|q|desktop|q|0||active\np>c\n"},
    {"PreservingParentLinksTheNamedParentWhenThereIsNone", [](DB& db) { Up(db, "p"); },
     [](DB& db) { return db.UpsertFolderPreservingParent("c", "", "", "p", 5, "x"); }, "",
     "c|c|c|desktop|c|5|x|active\np|p|p|desktop|p|0||active\np>c\n"},
    {"BatchWritesInOrderSoAChildFindsTheParentWrittenBeforeIt", [](DB&) {},
     [](DB& db) {
       // The third item has a blank name. It must yield success and write no row, or FirstFailure
       // or the picture would show it.
       return FirstFailure(
           db.UpsertFolders({{"p", "/p", "P", "", 3, "m"}, {"c", "/p/c", "", "p", 5, "x"}, {" "}}, false));
     },
     "", "/p|p|P|desktop|P|3|m|active\n/p/c|c|c|desktop|c|5|x|active\n/p>/p/c\n"},
    {"BatchReplacesParentsOrKeepsThemWhenAskedToPreserve",
     [](DB& db) {
       // c and d both start under p, to be sent to q with opposite settings of the flag. With
       // true, c stays under p, while e, which is new and has no parent, is linked to q. With
       // false, d moves from p to q.
       Up(db, "p");
       Up(db, "q");
       Up(db, "c", "", "p");
       Up(db, "d", "", "p");
     },
     [](DB& db) -> base::Status {
       if (auto st = FirstFailure(db.UpsertFolders({{"c", "", "C2", "q", 5, "x"}, {"e", "", "", "q", 1, ""}}, true));
           !st) {
         return st;
       }
       return FirstFailure(db.UpsertFolders({{"d", "", "", "q", 0, ""}}, false));
     },
     "",
     "c|c|C2|desktop|c|0||active\nd|d|d|desktop|d|0||active\ne|e|e|desktop|e|1||active\n"
     "p|p|p|desktop|p|0||active\nq|q|q|desktop|q|0||active\np>c\nq>d\nq>e\n"},
    {"MoveFromAnUnknownNameUpsertsWithSizeZero", [](DB& db) { Up(db, "p"); },
     [](DB& db) { return db.MoveFolder("ghost", "new", "/n", "", "p"); }, "",
     "/n|new|new|desktop|new|0||active\np|p|p|desktop|p|0||active\np>/n\n"},
    {"MoveRenamesInPlaceKeepsChildrenAndReplacesTheParent",
     [](DB& db) {
       // p is the old parent and q the new one, so a move that added a link without removing the
       // old one would show both "p>/b" and "q>/b".
       Up(db, "p");
       Up(db, "q");
       // The display name "A" differs from the folder name, which lets the picture separate the
       // two columns. After the move the display name falls back to the new name b, while origin
       // A, size 7 and media m stay. The link to the child survives because links refer to ids,
       // which a rename leaves alone.
       EXPECT_OK(db.UpsertFolder("a", "/a", "A", "p", 7, "m"));
       Up(db, "kid", "/kid", "a");
     },
     [](DB& db) { return db.MoveFolder(" a ", "b", "/b", "", "q"); }, "",
     "/b|b|b|desktop|A|7|m|active\n/kid|kid|kid|desktop|kid|0||active\n"
     "p|p|p|desktop|p|0||active\nq|q|q|desktop|q|0||active\n/b>/kid\nq>/b\n"},
    {"MoveOntoATakenFullPathFailsAndChangesNothing",
     [](DB& db) {
       // The move asks for the new name c and the occupied path "/b" together. As the path is
       // refused, the name must stay a as well.
       Up(db, "a", "/a");
       Up(db, "b", "/b");
     },
     [](DB& db) { return db.MoveFolder("a", "c", "/b", "", ""); }, "UNIQUE constraint failed: folders.full_path",
     "/a|a|a|desktop|a|0||active\n/b|b|b|desktop|b|0||active\n"},
    {"MoveRevivesATombstoneFoundByItsOldName",
     [](DB& db) {
       // The empty full path of the move falls back to the new name, giving "b", and the origin
       // column still says a, which shows that the old row was reused.
       Up(db, "a");
       EXPECT_OK(db.MarkFoldersDeleted({"a"}));
     },
     [](DB& db) { return db.MoveFolder("a", "b", "", "", ""); }, "", "b|b|b|desktop|a|0||active\n"},
    {"UpsertRevivesATombstoneAtItsFullPath",
     [](DB& db) {
       // The row is found by "/a" although the name given is a2, so it returns to active under the
       // new name and keeps its origin a.
       Up(db, "a", "/a");
       EXPECT_OK(db.MarkFoldersDeleted({"a"}));
     },
     [](DB& db) { return db.UpsertFolder("a2", "/a", "", "", 0, ""); }, "", "/a|a2|a2|desktop|a|0||active\n"},
    {"DeleteOfAParentLeavesItsChildrenAtTheTop",
     [](DB& db) {
       // g hangs below c to show that only links touching p go: "c>g" has to remain.
       Up(db, "p");
       Up(db, "c", "", "p");
       Up(db, "g", "", "c");
     },
     [](DB& db) { return db.DeleteFolder(" p "); }, "",
     "c|c|c|desktop|c|0||active\ng|g|g|desktop|g|0||active\nc>g\n"},
    {"PurgeWithNamesRemovesOnlyTheirTombstones",
     [](DB& db) {
       // Each name tests a different rule: a is deleted and listed, b is deleted but not listed, c
       // is listed but active. The blank entry in the list must be skipped and not be read as a
       // request to purge everything, which would take b too.
       Up(db, "a");
       Up(db, "b");
       Up(db, "c");
       EXPECT_OK(db.MarkFoldersDeleted({"a", "b"}));
     },
     [](DB& db) { return db.PurgeDeletedFolders({" a ", " ", "c"}); }, "",
     "b|b|b|desktop|b|0||deleted\nc|c|c|desktop|c|0||active\n"},
    {"PurgeWithAnEmptyListRemovesEveryTombstone",
     [](DB& db) {
       // c stays active to show that even a purge without names touches tombstones only.
       Up(db, "a");
       Up(db, "b");
       Up(db, "c");
       EXPECT_OK(db.MarkFoldersDeleted({"a", "b"}));
     },
     [](DB& db) { return db.PurgeDeletedFolders({}); }, "", "c|c|c|desktop|c|0||active\n"},
    {"DisplayNameChangesEveryRowOfTheNameTombstonesToo",
     [](DB& db) {
       // The order matters: deletion works by name, so the first row must be tombstoned before the
       // second one with the same name is written, or both would end up deleted.
       Up(db, "a", "/1");
       EXPECT_OK(db.MarkFoldersDeleted({"a"}));
       Up(db, "a", "/2");
     },
     [](DB& db) { return db.UpdateFolderDisplayName(" a ", " New "); }, "",
     "/1|a|New|desktop|a|0||deleted\n/2|a|New|desktop|a|0||active\n"},
    {"EmptyRequiredArgumentsAreSilentNoOps", [](DB& db) { Up(db, "a"); },
     [](DB& db) -> base::Status {
       // The braced list makes all ten calls before the loop looks at the first status, so a
       // failure does not keep the later calls from running. Deleting "nobody" is the one case
       // with a usable argument: an unknown name counts as success too.
       for (auto st : {db.UpsertFolder(" \t", "/x", "X", "", 1, ""), db.UpsertFolderPreservingParent("", "/y", "", "", 0, ""),
                       db.MoveFolder("a", " ", "", "", ""), db.MoveFolder("", "", "", "", ""), db.DeleteFolder(" "),
                       db.DeleteFolder("nobody"), db.MarkFoldersDeleted({}), db.MarkFoldersDeleted({" ", ""}),
                       db.UpdateFolderDisplayName("a", " "), db.UpdateFolderDisplayName("", "x")}) {
         if (!st) return st;
       }
       return {};
     },
     "", "a|a|a|desktop|a|0||active\n"},
};

TEST_F(AlbumsTest, Scenarios) {
  for (const auto& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // The fixture opens one registry for the whole test, so rows would leak from one scenario into
    // the next without this. An empty snapshot leaves no rows and no links.
    ASSERT_OK(db_->ReplaceSnapshot({}, {}));
    sc.setup(*db_);
    auto st = sc.act(*db_);
    // The status is true on success, and its error is read only when it is false.
    EXPECT_EQ(st ? "" : st.error().message(), sc.wantError);
    // Checked after failures as well, which is how a refused call is shown to have left the file
    // alone.
    EXPECT_EQ(Picture(), sc.wantPicture);
  }
}

TEST_F(AlbumsTest, UpsertByFullPathKeepsIdAndCreationTime) {
  ASSERT_OK(db_->UpsertFolder("trip", "/p/trip", "", "", 0, ""));
  // Taken before the rename, because the lookup further down must find the same row by its first
  // id.
  std::string id = IDOf("/p/trip");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  // Small made-up stamps replace the real ones, so the test need not wait for the clock to
  // advance. An unchanged 5 shows the creation time was kept, and any present-day time is greater
  // than 6.
  ASSERT_OK(Raw().Exec("UPDATE folders SET created_at = 5, updated_at = 6"));
  ASSERT_OK(db_->UpsertFolder("holiday", "/p/trip", "", "", 0, ""));
  auto f = Get(db_->GetFolderByID(id));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Name, "holiday");
  EXPECT_EQ(f->CreatedAt, 5);
  EXPECT_GT(f->UpdatedAt, 6);
}

TEST_F(AlbumsTest, ListsReadDefaultsInOrder) {
  // Written as b, A, c, so a list in order of insertion would fail the check below.
  Up(*db_, "b");
  Up(*db_, "A", "", "b");
  Up(*db_, "c", "", "b");
  Up(*db_, "gone");
  ASSERT_OK(db_->MarkFoldersDeleted({"gone"}));
  // Written past the registry to store a value with blanks and capitals; the list must hand it
  // back as "mobile".
  ASSERT_OK(Raw().Exec("UPDATE folders SET created_by = ' MOBILE ' WHERE name = 'c'"));

  auto folders = Get(db_->ListFolders());
  std::vector<std::string> got;
  for (const auto& f : folders) got.push_back(f.Name + ":" + f.CreatedBy + ":" + f.State);
  EXPECT_THAT(got, ElementsAre("A:desktop:active", "b:desktop:active", "c:mobile:active"));
  EXPECT_EQ(Get(db_->CountActive()), 3);

  auto members = Get(db_->ListFolderMembers());
  ASSERT_EQ(members.size(), 2u);
  // Ids are drawn at random, so the test cannot say which child comes first, only that the
  // sub-folder ids ascend.
  EXPECT_LT(members[0].SubFolderID, members[1].SubFolderID);
  for (const auto& m : members) EXPECT_EQ(m.FolderID, IDOf("b"));
}

// Every row of a tombstoned name loses its links, not only one of them: otherwise the
// children of the other rows would stay under a parent that nobody can see.
TEST_F(AlbumsTest, MarkFoldersDeletedDropsTheLinksOfEveryRowOfEveryName) {
  // Because a parent name resolves to the newest row, the order of these calls gives each "trip"
  // its own child: d1 is written while only "/a/trip" exists, d2 after "/b/trip" has been added.
  // The keep folder under root shows that unrelated links survive.
  Up(*db_, "root");
  Up(*db_, "trip", "/a/trip", "root");
  Up(*db_, "d1", "/a/trip/d1", "trip");
  Up(*db_, "trip", "/b/trip", "root");
  Up(*db_, "d2", "/b/trip/d2", "trip");
  Up(*db_, "x", "/x");
  Up(*db_, "kid", "/kid", "x");
  Up(*db_, "keep", "/keep", "root");

  ASSERT_OK(db_->MarkFoldersDeleted({"trip", " x "}));
  EXPECT_EQ(Picture(),
            "/a/trip|trip|trip|desktop|trip|0||deleted\n"
            "/a/trip/d1|d1|d1|desktop|d1|0||active\n"
            "/b/trip|trip|trip|desktop|trip|0||deleted\n"
            "/b/trip/d2|d2|d2|desktop|d2|0||active\n"
            "/keep|keep|keep|desktop|keep|0||active\n"
            "/kid|kid|kid|desktop|kid|0||active\n"
            "/x|x|x|desktop|x|0||deleted\n"
            "root|root|root|desktop|root|0||active\n"
            "root>/keep\n");
  // Eight rows were written and three are now tombstones, both "trip" rows and x, which leaves
  // five.
  EXPECT_EQ(Get(db_->CountActive()), 5);
}

TEST_F(AlbumsTest, ClosedRegistryAnswersErrors) {
  Up(*db_, "a");
  ASSERT_OK(db_->Close());
  // Closing twice must succeed; the fixture's TearDown closes the registry once more after this.
  ASSERT_OK(db_->Close());
  const std::string closed = "sql: database is closed";
  // The calls are gathered with their names, so a mismatch reports the operation. Folder names are
  // not blank here, because blank ones are silent no-ops on an open registry and would say nothing
  // about the closed state.
  std::vector<std::pair<const char*, std::string>> got = {
      {"UpsertFolder", ErrorText(db_->UpsertFolder("b", "", "", "", 0, ""))},
      {"UpsertFolderPreservingParent", ErrorText(db_->UpsertFolderPreservingParent("b", "", "", "", 0, ""))},
      {"MoveFolder", ErrorText(db_->MoveFolder("a", "b", "", "", ""))},
      {"DeleteFolder", ErrorText(db_->DeleteFolder("a"))},
      {"MarkFoldersDeleted", ErrorText(db_->MarkFoldersDeleted({"a"}))},
      {"PurgeDeletedFolders", ErrorText(db_->PurgeDeletedFolders({}))},
      {"UpdateFolderDisplayName", ErrorText(db_->UpdateFolderDisplayName("a", "b"))},
      {"CountActive", ErrorText(db_->CountActive())},
      {"ListFolders", ErrorText(db_->ListFolders())},
      {"ListFolderMembers", ErrorText(db_->ListFolderMembers())},
      {"UpsertFolderWithID", ErrorText(db_->UpsertFolderWithID("i", "n", "", "", "", 0, ""))},
      {"GetFolderByID", ErrorText(db_->GetFolderByID("i"))},
      {"UpdateFolderDisplayNameByID", ErrorText(db_->UpdateFolderDisplayNameByID("i", "d"))},
      {"EnsureSingleParentByID", ErrorText(db_->EnsureSingleParentByID("i", "p"))},
      {"RemoveParentEdgeByIDs", ErrorText(db_->RemoveParentEdgeByIDs("p", "i"))},
      {"DeleteMobileVirtualFolderByID", ErrorText(db_->DeleteMobileVirtualFolderByID("i"))},
      {"DeleteVirtualFolderSubtreeByID", ErrorText(db_->DeleteVirtualFolderSubtreeByID("i"))},
      {"ReplaceSnapshot", ErrorText(db_->ReplaceSnapshot({}, {}))},
  };
  for (const auto& [op, err] : got) EXPECT_EQ(err, closed) << op;
}

// Threads that still hold the registry when another closes it get errors, not a crash.
TEST_F(AlbumsTest, CloseWhileOtherThreadsWrite) {
  // Counts the threads that have finished their first round. It is captured by reference, so it
  // has to outlive the threads, which the joins at the end ensure.
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &done] {
      for (int i = 0;; ++i) {
        // In the first round the parent is "t0--1" for thread 0, a name nobody has, so that row
        // simply stays at the top level. Later rounds name the row written just before.
        auto st = db_->UpsertFolder(fmt::format("t{}-{}", t, i), "", "", fmt::format("t{}-{}", t, i - 1), 0, "");
        auto list = db_->ListFolders();
        // Counted before the statuses are checked. If a thread returned on an early error without
        // counting, the waiting loop below would spin for ever.
        if (i == 0) ++done;
        // The loop has no other end than an error from the write or the list, so the joins also
        // depend on Close making these calls fail.
        if (!st) {
          EXPECT_EQ(st.error().message(), "sql: database is closed");
          return;
        }
        if (!list) {
          EXPECT_EQ(list.error().message(), "sql: database is closed");
          return;
        }
      }
    });
  }
  while (done.load() < 4) std::this_thread::yield();
  ASSERT_OK(db_->Close());
  for (auto& th : threads) th.join();
}

TEST_F(AlbumsTest, ConcurrentWritersFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread builds its own chain, the parent being the row it has just written, so the
        // lookup does not depend on other threads.
        std::string parent = i == 0 ? "" : fmt::format("t{}-{}", t, i - 1);
        EXPECT_OK(db_->UpsertFolder(fmt::format("t{}-{}", t, i), "", "", parent, i, ""));
        // All 200 of these writes aim at one full path and must end up as a single row.
        EXPECT_OK(db_->UpsertFolder("shared", "/shared", "", "", 0, ""));
        // The id is fixed per thread, so the 25 repeats update one row and draw no random id.
        EXPECT_OK(db_->UpsertFolderWithIDCreatedBy(fmt::format("v{}", t), BuildSemanticVirtualName(fmt::format("v{}", t)),
                                                   BuildSemanticVirtualPath(fmt::format("v{}", t)), "V", "", "mobile",
                                                   0, ""));
        EXPECT_OK(db_->ListFolders());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 * 25 chain rows, one shared row and 8 rows with fixed ids make 209.
  EXPECT_EQ(Get(db_->CountActive()), kThreads * kPerThread + 1 + kThreads);
  // A chain of 25 rows has 24 links, so 8 chains give 192; the shared and fixed-id rows name no
  // parent and add none.
  EXPECT_EQ(Get(db_->ListFolderMembers()).size(), static_cast<size_t>(kThreads * (kPerThread - 1)));
}

}  // namespace
}  // namespace tolvo::albumsdb::test
