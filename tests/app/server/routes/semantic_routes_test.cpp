// The phone's semantic-folder route over real HTTP: the listing, each action, the refusal of
// a parent that would close a cycle, and trees that already hold one.
#include "app/server/routes/semantic_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/phone/protocol.h"
#include "app/server/routes/routes_fixture.h"

namespace tolvo::app::server::testing {
namespace {

// Drives the folder tree as one device, dev1, and checks both the JSON answers and the rows behind
// them. Actions go through Post or Act; Act returns the parsed listing, from which Folder picks
// one entry. ctx_ reaches the same device's databases directly, for rows the route would refuse or
// label differently (a stored cycle, a desktop folder) and for columns the listing leaves out. The
// semantic tree is empty when a test starts, so parents have to be created before their children.
class SemanticRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    ctx_ = PhoneCtx("dev1");
    // Trip exists in AlbumsDB but not yet in the semantic tree. The size 12 and the media text are
    // compared again after add_album has copied the row.
    ASSERT_TRUE(ctx_->AlbumsDB->UpsertFolder("Trip", albumDir("dev1", "Trip"), "Trip", "", 12, "0 videos, 1 photos"));
  }

  Client::Response Post(const std::string& body) { return Phone("POST", "/memory_folders", "dev1", body); }
  // The listing after a successful action.
  base::OrderedJson Act(const std::string& body) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
    return Parse(r.body);
  }
  void Create(const std::string& id, const std::string& title, const std::string& parent = "") {
    // Values are pasted in unescaped, so ids and titles must hold no quotes or backslashes. An
    // empty parentId means top level.
    Act(R"({"action":"create","id":")" + id + R"(","title":")" + title + R"(","parentId":")" + parent + R"("})");
  }
  // The folder item of id in a listing (null when absent).
  static base::OrderedJson Folder(const base::OrderedJson& listing, const std::string& id) {
    for (const auto& f : listing["folders"]) {
      if (f["id"] == id) return f;
    }
    return nullptr;
  }
  // Takes the first row, which is right while Trip is the one album in AlbumsDB; a failed or empty
  // listing gives an empty string.
  std::string TripId() {
    auto rows = ctx_->AlbumsDB->ListFolders();
    return rows && !rows->empty() ? (*rows)[0].ID : std::string();
  }

  std::shared_ptr<devicectx::Ctx> ctx_;
};

TEST_F(SemanticRoutesTest, CreateAndRenameAnswerTheWholeTree) {
  EXPECT_EQ(Phone("GET", "/memory_folders", "dev1").body, "{\"folders\":[],\"items\":[]}\n");
  auto listing = Act(R"({"action":"  CREATE ","title":" Family ","id":" f1 "})");
  ASSERT_EQ(listing["folders"].size(), 1u);
  const auto& f1 = listing["folders"][0];
  // OrderedJson keeps the order of the keys, so this comparison pins their order on the wire and
  // fails on an extra field.
  std::vector<std::string> keys;
  for (auto it = f1.begin(); it != f1.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "parentId", "createdBy", "sortOrder", "updatedAt"}));
  EXPECT_EQ(f1["id"], "f1");
  EXPECT_EQ(f1["title"], "Family");
  EXPECT_EQ(f1["parentId"], "");
  EXPECT_EQ(f1["createdBy"], "mobile");
  EXPECT_EQ(f1["sortOrder"], 0);
  EXPECT_EQ(listing["items"], base::OrderedJson::array()) << "a virtual folder is no album";

  Create("f2", "Kids", "f1");
  auto renamed = Act(R"({"action":"rename","folderId":"f2","title":"Children"})");
  EXPECT_EQ(Folder(renamed, "f2")["title"], "Children");
  EXPECT_EQ(Folder(renamed, "f2")["parentId"], "f1");
  // Children sorts before Family, so an order by title would put f2 at 0. Staying at 1 shows that
  // a rename leaves the sort name alone.
  EXPECT_EQ(Folder(renamed, "f2")["sortOrder"], 1) << "rows come by name, not by title";
  auto unknown = Post(R"({"action":"rename","folderId":"nope","title":"X"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(Parse(unknown.body), renamed);
}

TEST_F(SemanticRoutesTest, CreateWithAnExistingIdKeepsItsCreatorAndTakesTheNewParent) {
  Create("f1", "Family");
  Create("f2", "Kids");
  ASSERT_TRUE(ctx_->SemanticFoldersDB->UpsertFolderWithID("d1", "Desk", "/p/Desk", "Desk", "", 0, ""));
  auto listing = Act(R"({"action":"create","id":"d1","title":"Now virtual","parentId":"f2"})");
  auto d1 = Folder(listing, "d1");
  EXPECT_EQ(d1["title"], "Now virtual");
  EXPECT_EQ(d1["parentId"], "f2");
  EXPECT_EQ(d1["createdBy"], "desktop");
  // The listing has no path, so the row is read. Creating over d1 replaced /p/Desk with a virtual
  // path ending in the id.
  auto row = ctx_->SemanticFoldersDB->GetFolderByID("d1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->FullPath, "semantic://virtual/d1");
}

TEST_F(SemanticRoutesTest, AddAlbumCopiesAnAlbumKnownOnlyToTheDesktop) {
  Create("f1", "Family");
  // The action has to copy Trip into SemanticFoldersDB before it can hang it below f1. The copy
  // keeps its AlbumsDB id, which is why TripId finds it in the listing.
  auto listing = Act(R"({"action":"add_album","folderId":"f1","albumName":" Trip "})");
  const std::string trip = TripId();
  ASSERT_FALSE(trip.empty());
  EXPECT_EQ(Folder(listing, trip)["parentId"], "f1");
  EXPECT_EQ(Folder(listing, trip)["createdBy"], "desktop");
  // An item's folderId is the album's own id; the folder holding it, f1, shows up as parentId in
  // the folders list.
  ASSERT_EQ(listing["items"].size(), 1u);
  EXPECT_EQ(listing["items"][0]["folderId"], trip);
  EXPECT_EQ(listing["items"][0]["albumName"], "Trip");
  auto copied = ctx_->SemanticFoldersDB->GetFolderByID(trip);
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ((*copied)->SizeBytes, 12);
  EXPECT_EQ((*copied)->MediaInfo, "0 videos, 1 photos");

  auto unknown = Post(R"({"action":"add_album","folderId":"f1","albumName":"Nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, ErrorBody("album not found"));
  auto wrongCase = Post(R"({"action":"add_album","folderId":"f1","albumName":"trip"})");
  EXPECT_EQ(wrongCase.status, 404);
}

TEST_F(SemanticRoutesTest, SetParentMovesFoldersButNeverUnderTheirOwnDescendants) {
  Create("a", "A");
  Create("b", "B", "a");
  Create("c", "C", "b");
  auto before = Phone("GET", "/memory_folders", "dev1").body;

  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  };
  // Here a holds b and b holds c, so putting a below b or c would close a loop. A missing folderId
  // gives 400, an id that names no folder 404. The last row matters because create on an existing
  // id also sets the parent and has to pass the same check as set_parent.
  for (const auto& c : std::vector<Refusal>{
           {R"({"action":"set_parent","folderId":"a","parentId":"c"})", 400, "parentId cannot be a descendant of folderId"},
           {R"({"action":"set_parent","folderId":"a","parentId":"b"})", 400, "parentId cannot be a descendant of folderId"},
           {R"({"action":"set_parent","folderId":"a","parentId":"a"})", 400, "folderId cannot equal parentId"},
           {R"({"action":"set_parent","parentId":"a"})", 400, "folderId required"},
           {R"({"action":"set_parent","folderId":"c","parentId":"nope"})", 404, "parent folder not found"},
           {R"({"action":"set_parent","folderId":"nope","parentId":"a"})", 404, "folder not found"},
           {R"({"action":"create","id":"a","title":"A","parentId":"c"})", 400, "parentId cannot be a descendant of folderId"},
       }) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.answer)) << c.body;
  }
  EXPECT_EQ(Phone("GET", "/memory_folders", "dev1").body, before) << "a refused move changed the tree";

  // The order matters: once c is at the top, a no longer lies above it, and the move refused
  // earlier becomes legal.
  auto top = Act(R"({"action":"set_parent","folderId":"c","parentId":""})");
  EXPECT_EQ(Folder(top, "c")["parentId"], "");
  auto moved = Act(R"({"action":"set_parent","folderId":"a","parentId":"c"})");
  EXPECT_EQ(Folder(moved, "a")["parentId"], "c");
}

TEST_F(SemanticRoutesTest, TreesThatAlreadyHoldACycleAreStillReadAndEdited) {
  Create("a", "A");
  Create("b", "B", "a");
  Create("c", "C");
  ASSERT_TRUE(ctx_->SemanticFoldersDB->EnsureSingleParentByID("a", "b"));  // a <-> b, stored as asked
  auto listing = Phone("GET", "/memory_folders", "dev1");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(Folder(Parse(listing.body), "a")["parentId"], "b");
  // Going up from a gives b, then a again, and the walk has to stop there. It never meets c, so
  // the move is allowed; afterwards a lies above c and the reverse move is refused.
  EXPECT_EQ(Act(R"({"action":"set_parent","folderId":"c","parentId":"a"})")["folders"].size(), 3u);
  EXPECT_EQ(Post(R"({"action":"set_parent","folderId":"a","parentId":"c"})").status, 400);
}

TEST_F(SemanticRoutesTest, DeleteFolderRemovesOnlyThePhonesOwnFolders) {
  Create("f1", "Family");
  Create("f2", "Kids", "f1");
  Act(R"({"action":"add_album","folderId":"f1","albumName":"Trip"})");
  const std::string trip = TripId();

  auto desk = Post(R"({"action":"delete_folder","folderId":")" + trip + R"("})");
  EXPECT_EQ(desk.status, 403);
  EXPECT_EQ(desk.body, ErrorBody("folder is desktop-created and cannot be deleted from mobile"));
  auto before = Phone("GET", "/memory_folders", "dev1").body;
  EXPECT_EQ(Post(R"({"action":"delete_folder","folderId":"nope"})").body, before);

  // f1 stood at the top, so its parent is the empty id. The album moves up like the subfolder and
  // keeps its row.
  auto deleted = Act(R"({"action":"delete_folder","folderId":"f1"})");
  EXPECT_TRUE(Folder(deleted, "f1").is_null());
  EXPECT_EQ(Folder(deleted, "f2")["parentId"], "") << "children move up to the deleted folder's parent";
  EXPECT_EQ(Folder(deleted, trip)["parentId"], "");
}

TEST_F(SemanticRoutesTest, AlbumsLeaveFoldersByActionOrByDelete) {
  Create("f1", "Family");
  Create("f2", "Kids");
  Act(R"({"action":"add_album","folderId":"f1","albumName":"Trip"})");
  const std::string trip = TripId();

  // Trip is in f1, so naming f2 leaves it there, still with a 200. The next request's %20f1%20
  // decodes to a padded id, which is trimmed.
  auto notThere = Phone("DELETE", "/memory_folders?folderId=f2&albumName=Trip", "dev1");
  EXPECT_EQ(notThere.status, 200);
  EXPECT_EQ(Folder(Parse(notThere.body), trip)["parentId"], "f1");
  auto removed = Phone("DELETE", "/memory_folders?folderId=%20f1%20&albumName=Trip", "dev1");
  EXPECT_EQ(Folder(Parse(removed.body), trip)["parentId"], "");

  Act(R"({"action":"add_album","folderId":"f2","albumName":"Trip"})");
  EXPECT_EQ(Folder(Act(R"({"action":"remove_album","folderId":"f2","albumName":"Trip"})"), trip)["parentId"], "");
  // Unlike in add_album, an unknown album is no 404 here. The three folders are f1, f2 and Trip.
  // The DELETE below, lacking an albumName, removes the folder itself.
  EXPECT_EQ(Act(R"({"action":"remove_album","folderId":"f2","albumName":"Nope"})")["folders"].size(), 3u);

  auto gone = Phone("DELETE", "/memory_folders?folderId=f2", "dev1");
  EXPECT_TRUE(Folder(Parse(gone.body), "f2").is_null());
}

TEST_F(SemanticRoutesTest, RefusalsAndMethods) {
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string answer;
  };
  const std::string id = "X-Tolvo-Device-Id: dev1\r\n";
  // The rows fix the order of the checks. PUT with an unusable device id gets 400, with a good one
  // 405: the device comes before the method. Folder x does not exist, yet the answers are 400 and
  // not 404: required fields come before lookups. A folderId of two spaces is trimmed and counts
  // as missing.
  for (const auto& c : std::vector<Case>{
           {"GET", "/memory_folders", "", "", 400, "X-Tolvo-Device-Id header or device query param required"},
           {"PUT", "/memory_folders?device=a%00b", "", "", 400,
            "X-Tolvo-Device-Id header or device query param required"},
           {"PUT", "/memory_folders", id, "", 405, "Method not allowed"},
           {"POST", "/memory_folders", id, "{", 400, "Invalid JSON body"},
           {"POST", "/memory_folders", id, R"({"action":1})", 400, "Invalid JSON body"},
           {"POST", "/memory_folders", id, R"({"action":"move"})", 400, "unsupported action"},
           {"POST", "/memory_folders", id, R"({"action":"create","id":"x"})", 400, "title and id required"},
           {"POST", "/memory_folders", id, R"({"action":"rename","title":"x"})", 400, "folderId and title required"},
           {"POST", "/memory_folders", id, R"({"action":"add_album","folderId":"x"})", 400,
            "folderId and albumName required"},
           {"POST", "/memory_folders", id, R"({"action":"remove_album","albumName":"x"})", 400,
            "folderId and albumName required"},
           {"POST", "/memory_folders", id, R"({"action":"delete_folder","folderId":"  "})", 400, "folderId required"},
           {"DELETE", "/memory_folders?albumName=Trip", id, "", 400, "folderId required"},
       }) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.answer)) << c.method << " " << c.target << " " << c.body;
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  }
  ASSERT_TRUE(devices_.Drop("gone"));
  auto dropped = Do("PUT", "/memory_folders?device=gone");
  EXPECT_EQ(dropped.status, 410);
  EXPECT_EQ(dropped.body, phone::kDroppedBody);
}

TEST(IsSelfOrAncestorTest, FollowsEveryParentAndEndsOnStoredCycles) {
  // Each link is a parent and its child; the call asks whether the second argument lies at or
  // above the third. Going up from b meets a, then c, then b and x, so x is found, and b must not
  // be followed twice. For q the walk has to run out of new folders before it can answer false.
  std::vector<albumsdb::FolderMember> links = {{"a", "b"}, {"b", "c"}, {"x", "c"}, {"c", "a"}, {" y ", " z "}};
  EXPECT_TRUE(routes::isSelfOrAncestor(links, "a", "a"));
  EXPECT_TRUE(routes::isSelfOrAncestor(links, "a", "c"));
  EXPECT_TRUE(routes::isSelfOrAncestor(links, "x", "b")) << "b lies below x through c's second parent";
  EXPECT_TRUE(routes::isSelfOrAncestor(links, "y", "z"));
  EXPECT_FALSE(routes::isSelfOrAncestor(links, "z", "y"));
  EXPECT_FALSE(routes::isSelfOrAncestor(links, "q", "a"));
}

}  // namespace
}  // namespace tolvo::app::server::testing
