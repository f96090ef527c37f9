// The album list and hierarchy routes over real HTTP: the album list with its figures, the
// phone's display-name change, both trees as stored, and the restore of the phone's tree.
#include "app/server/routes/albums_routes.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/seams/albums.h"
#include "app/server/phone/protocol.h"
#include "app/server/routes/routes_fixture.h"

namespace tolvo::app::server::testing {
namespace {

namespace fs = std::filesystem;
using testutil::WriteAll;

// Has the length of a SHA-256 in hex. Just one row of the fixture carries it, which gives the
// sha256Count of 1 in the folder list.
const std::string kHash(64, 'a');

// Album management whose memory albums have one source folder, or a missing one.
class FakeAlbums : public seams::AlbumManagement {
 public:
  FakeAlbums(std::string source, bool missing) : source_(std::move(source)), missing_(missing) {}
  // The arguments are ignored, so every album asked about gets the same answer. An empty source
  // means that no source folder was found.
  std::string recoverSubfolderSourcePath(const std::string&, const std::string&, const std::string&) override {
    return source_;
  }
  bool albumSourcePathMissing(const std::string&, const std::string&) override { return missing_; }

 private:
  std::string source_;
  bool missing_;
};

// Takes the fake out again when the test ends, also when a failed ASSERT leaves it early. The
// installed object would otherwise stay in place for the tests that run after it.
struct AlbumsSeamGuard {
  ~AlbumsSeamGuard() { seams::Install(std::shared_ptr<seams::AlbumManagement>()); }
};

// Returns the keys in document order, which OrderedJson preserves, so comparing the result also
// checks the order of the fields.
std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class AlbumRoutesTest : public RoutesTest {
 protected:
  // Seeds phone dev1 for each test. The base SetUp must run first, since the context and the
  // directories used here come from that fixture.
  void SetUp() override {
    RoutesTest::SetUp();
    ctx_ = PhoneCtx("dev1");
    ASSERT_TRUE(ctx_->DB->InsertWithSHA256("IMG_0.jpg", "IMG_0.jpg", 10, 1, 0, 0, ""));
    // Trip: a folder with a row; Ghost: a row without a folder; Loose: a folder without a row.
    ASSERT_TRUE(ctx_->AlbumsDB->UpsertFolder("Trip", albumDir("dev1", "Trip"), "Trip Display", "", 0, ""));
    // Ghost and Loose are the two halves of a registered album. Ghost has to stay out of the
    // folder list but still show up in the stored trees.
    ASSERT_TRUE(ctx_->AlbumsDB->UpsertFolder("Ghost", albumDir("dev1", "Ghost"), "", "", 0, ""));
    MakeAlbum("dev1", "Trip");
    MakeAlbum("dev1", "Loose");
    WriteAll(albumDir("dev1", "Trip") + "/IMG_1.jpg", "1");
    WriteAll(albumDir("dev1", "Trip") + "/clip.mp4", "2");
    auto trip = deviceMgr_->GetSubfolder("dev1", "Trip");
    ASSERT_TRUE(trip.has_value());
    // Three rows stand against two files on disk, as IMG_2.jpg was never written, so counts from
    // the database (3) and from the directory (2) can be told apart. The sizes add up to 100 + 50
    // + 1000 = 1150.
    ASSERT_TRUE((*trip)->DB->InsertWithSHA256("IMG_1.jpg", "IMG_1.jpg", 100, 0, 0, 0, ""));
    ASSERT_TRUE((*trip)->DB->InsertWithSHA256("IMG_2.jpg", "IMG_2.jpg", 50, 0, 0, 0, kHash));
    ASSERT_TRUE((*trip)->DB->InsertWithSHA256("clip.mp4", "clip.mp4", 1000, 0, 0, 1000, ""));
  }

  // The camera roll's entry as exact text, key order included. Its size of 10 and its single photo
  // come from the IMG_0.jpg row in SetUp, so a change there must be repeated here.
  std::string DefaultEntry() const {
    return R"({"name":"default","path":")" + phoneDir("dev1") +
           R"(","count":1,"photoCount":1,"videoCount":0,"faceCount":0,"uniqueFaceCount":0,"vectorCount":0,)"
           R"("sha256Count":0,"sizeBytes":10,"totalDirCount":1,"driveSynced":false})";
  }

  std::shared_ptr<devicectx::Ctx> ctx_;
};

TEST_F(AlbumRoutesTest, FoldersListsTheCameraRollAndTheRegisteredAlbumFolders) {
  auto r = Phone("GET", "/folders", "dev1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Trip is the only album listed, because Ghost lacks the folder and Loose the row. The path lies
  // directly under the phone's directory, while managedPath is the folder under the albums
  // directory.
  EXPECT_EQ(r.body, R"({"folders":[)" + DefaultEntry() + R"(,{"name":"Trip","displayName":"Trip Display","path":")" +
                        phoneDir("dev1") + R"(/Trip","managedPath":")" + albumDir("dev1", "Trip") +
                        R"(","count":3,"photoCount":2,"videoCount":1,"faceCount":0,"uniqueFaceCount":0,)"
                        R"("vectorCount":0,"sha256Count":1,"sizeBytes":1150,"totalDirCount":2,"driveSynced":false}]})"
                        "\n");
}

TEST_F(AlbumRoutesTest, FoldersShowsAMemoryAlbumsSourceFolderOrThatItIsMissing) {
  AlbumsSeamGuard guard;
  // One file in the source against two in the managed folder: the totalDirCount of 1 below can
  // only come from the source.
  WriteAll(dir_ / "source/a.jpg", "a");
  seams::Install(std::make_shared<FakeAlbums>(dir_ / "source", false));
  // Index 0 is the camera roll, so index 1 is Trip.
  auto found = Parse(Phone("GET", "/folders", "dev1").body)["folders"][1];
  EXPECT_EQ(found["path"], dir_ / "source");
  EXPECT_EQ(found["sourcePath"], dir_ / "source");
  EXPECT_EQ(found["managedPath"], albumDir("dev1", "Trip"));
  EXPECT_EQ(found["totalDirCount"], 1) << "the media of a memory album are counted in its source folder";
  EXPECT_FALSE(found.contains("sourceMissing"));

  // Replaces the first fake; the one guard above clears whichever is installed last. With no
  // source found, path falls back to the value it has for an ordinary album.
  seams::Install(std::make_shared<FakeAlbums>("", true));
  auto missing = Parse(Phone("GET", "/folders", "dev1").body)["folders"][1];
  EXPECT_EQ(missing["path"], phoneDir("dev1") + "/Trip");
  EXPECT_FALSE(missing.contains("sourcePath"));
  EXPECT_EQ(missing["sourceMissing"], true);
  // The flag follows name, displayName, path and managedPath, hence index 4.
  EXPECT_EQ(Keys(missing)[4], "sourceMissing");
}

TEST_F(AlbumRoutesTest, FoldersRegistersThePhoneAndNeedsAnId) {
  auto none = Do("GET", "/folders");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, ErrorBody("X-Tolvo-Device-Id header or device query param required"));
  EXPECT_FALSE(none.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(Do("GET", "/folders?device=..").status, 400);
  EXPECT_EQ(Do("POST", "/folders").status, 405);

  // Listing the folders is enough to register the phone, under the name from its header. The list
  // holds one phone, so the refused requests above registered nothing.
  Do("GET", "/folders", "X-Tolvo-Device-Id: dev1\r\nX-Tolvo-Device: Pixel 8\r\n");
  ASSERT_EQ(devices_.List().size(), 1u);
  EXPECT_EQ(devices_.List()[0].Name, "Pixel 8");

  // A phone without albums gets the camera roll alone.
  auto fresh = Do("GET", "/folders?device=dev3");
  EXPECT_EQ(Parse(fresh.body)["folders"].size(), 1u);
  EXPECT_EQ(Parse(fresh.body)["folders"][0]["name"], "default");
}

TEST_F(AlbumRoutesTest, FolderDisplayNameChangesOnlyThePhonesTree) {
  // The phone's tree needs its own Trip row first, because SetUp fills only the desktop's
  // AlbumsDB.
  ASSERT_TRUE(ctx_->SemanticFoldersDB->UpsertFolder("Trip", albumDir("dev1", "Trip"), "Trip Display", "", 0, ""));
  // Both values are sent with blanks around them: " Trip " must still find Trip, and the name is
  // stored as "Holiday".
  auto ok = Phone("POST", "/folder_display_name", "dev1", R"({"folder":" Trip ","displayName":" Holiday "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto phoneRows = ctx_->SemanticFoldersDB->ListFolders();
  ASSERT_TRUE(phoneRows.has_value());
  ASSERT_EQ(phoneRows->size(), 1u);
  EXPECT_EQ((*phoneRows)[0].DisplayName, "Holiday");
  // The folder list takes its display name from the desktop's tree, so the phone's new name must
  // not show here.
  EXPECT_EQ(Parse(Phone("GET", "/folders", "dev1").body)["folders"][1]["displayName"], "Trip Display");
}

TEST_F(AlbumRoutesTest, FolderDisplayNameRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {"{", 400, "Invalid JSON body"},
           {R"({"folder":1})", 400, "Invalid JSON body"},
           {R"({"folder":"default","displayName":"X"})", 400, "valid non-default folder required"},
           {R"({"folder":"  ","displayName":"X"})", 400, "valid non-default folder required"},
           {R"({"folder":"Trip","displayName":" "})", 400, "displayName required"},
           {R"({"folder":"a/b","displayName":"X"})", 404, "folder not found"},
           {R"({"folder":"a\\b","displayName":"X"})", 404, "folder not found"},
           {R"({"folder":"a\u0000b","displayName":"X"})", 404, "folder not found"},
           {R"({"folder":"..","displayName":"X"})", 404, "folder not found"},
           {R"({"folder":"Ghost","displayName":"X"})", 404, "folder not found"},
       }) {
    auto r = Phone("POST", "/folder_display_name", "dev1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.answer)) << c.body;
  }
  EXPECT_EQ(Do("GET", "/folder_display_name").status, 405);
  EXPECT_EQ(Do("POST", "/folder_display_name", "", "{}").status, 400);
}

TEST_F(AlbumRoutesTest, HierarchyShowsBothTreesAndTheDesktopsForAnEmptyPhoneTree) {
  // Naming Trip as the parent is what creates the single member link checked below.
  ASSERT_TRUE(ctx_->AlbumsDB->UpsertFolder("Sub", albumDir("dev1", "Sub"), "Sub", "Trip", 7, "1 videos, 2 photos"));
  auto r = Phone("GET", "/albums_hierarchy", "dev1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  auto j = Parse(r.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"folders", "foldersDbPath", "semantic", "semanticDbPath"}));
  EXPECT_EQ(j["foldersDbPath"], phoneDir("dev1") + "/Albums/folders.db");
  EXPECT_EQ(j["semanticDbPath"], phoneDir("dev1") + "/Albums/semantic_folders.db");
  // Ghost counts here although the folder list leaves it out: the trees are shown as stored,
  // whether or not a directory exists.
  ASSERT_EQ(j["folders"]["folders"].size(), 3u);
  ASSERT_EQ(j["folders"]["members"].size(), 1u);
  const auto& sub = j["folders"]["folders"][1];  // by name, letter case aside: Ghost, Sub, Trip
  // A stored folder also has a State, which the answer leaves out.
  EXPECT_EQ(Keys(sub), (std::vector<std::string>{"id", "name", "fullPath", "displayName", "createdBy",
                                                 "originDisplayName", "sizeBytes", "mediaInfo", "createdAt",
                                                 "updatedAt"}));
  EXPECT_EQ(sub["name"], "Sub");
  EXPECT_EQ(sub["sizeBytes"], 7);
  EXPECT_EQ(sub["mediaInfo"], "1 videos, 2 photos");
  const auto& link = j["folders"]["members"][0];
  EXPECT_EQ(Keys(link), (std::vector<std::string>{"folderId", "subFolderId", "createdAt", "updatedAt"}));
  EXPECT_EQ(link["subFolderId"], sub["id"]);
  EXPECT_EQ(j["semantic"], j["folders"]) << "an empty phone tree is shown as the desktop's";

  // A single row in the phone's tree ends the fallback: from then on semantic shows that row
  // alone, with none of the desktop's folders mixed in.
  ASSERT_TRUE(ctx_->SemanticFoldersDB->UpsertFolderWithIDCreatedBy("v1", "__semantic__v1", "semantic://virtual/v1",
                                                                   "Mine", "", "mobile", 0, ""));
  auto own = Parse(Phone("GET", "/albums_hierarchy", "dev1").body);
  ASSERT_EQ(own["semantic"]["folders"].size(), 1u);
  EXPECT_EQ(own["semantic"]["folders"][0]["createdBy"], "mobile");
  // A tree without links must give an empty array, not null or a missing key.
  EXPECT_EQ(own["semantic"]["members"], base::OrderedJson::array());
}

TEST_F(AlbumRoutesTest, RestoreCopiesTheDesktopTreeOnceThenHasNothingToDo) {
  ASSERT_TRUE(ctx_->AlbumsDB->UpsertFolder("Sub", albumDir("dev1", "Sub"), "Sub", "Trip", 0, ""));
  const std::string ui = "X-Tolvo-Device-Id: dev1\r\nOrigin: tolvo://app\r\n";
  auto first = Do("POST", "/albums_hierarchy_restore", ui);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  // Three folders are Trip and Ghost from SetUp plus Sub, and the one member is Sub under Trip.
  // The text comparison relies on the keys coming in alphabetical order.
  EXPECT_EQ(first.body, "{\"folders\":3,\"members\":1,\"ok\":true,\"restored\":true}\n");
  auto desktop = ctx_->AlbumsDB->ListFolders();
  auto phone = ctx_->SemanticFoldersDB->ListFolders();
  ASSERT_TRUE(desktop && phone);
  EXPECT_EQ(*phone, *desktop);

  auto second = Do("POST", "/albums_hierarchy_restore", ui);
  // The counts are reported even when nothing is copied; only restored and the message tell the
  // two outcomes apart.
  EXPECT_EQ(second.body, "{\"folders\":3,\"members\":1,\"message\":\"nothing_to_restore\",\"ok\":true,\"restored\":false}\n");

  EXPECT_EQ(Do("POST", "/albums_hierarchy_restore", "X-Tolvo-Device-Id: dev1\r\nOrigin: http://evil.example\r\n").status,
            403);
  EXPECT_EQ(Do("GET", "/albums_hierarchy_restore", ui).status, 405);
  // Without an Origin header the request is not refused as foreign; it fails for the missing
  // device id instead.
  EXPECT_EQ(Do("POST", "/albums_hierarchy_restore").status, 400);
}

TEST_F(AlbumRoutesTest, DroppedPhoneGets410FromEveryAlbumRoute) {
  ASSERT_TRUE(devices_.Drop("gone"));
  // Only the first element names std::pair, which is enough to deduce the list's type for the
  // others.
  for (auto [method, route] : {std::pair{"GET", "/folders"}, {"POST", "/folder_display_name"},
                               {"GET", "/albums_hierarchy"}, {"POST", "/albums_hierarchy_restore"}}) {
    // The empty object lacks the folder and name that the display-name route demands, so a 410
    // there shows that the dropped phone is detected before the body is judged.
    auto r = Do(method, std::string(route) + "?device=gone", "", "{}");
    EXPECT_EQ(r.status, 410) << route;
    EXPECT_EQ(r.body, phone::kDroppedBody);
  }
  // These requests carry a device id, which for other phones leads to registration, so the check
  // for a drop has to come first. No directory may be created either.
  EXPECT_TRUE(devices_.List().empty()) << "a dropped phone was registered again";
  EXPECT_FALSE(fs::exists(phoneDir("gone")));
}

TEST(HierarchyCanonicalTextTest, ComparesEveryFieldButNotOrderOrSurroundingBlanks) {
  albumsdb::Folder a{"id1", "Trip", "/p/Trip", "Trip", "desktop", "Trip", 5, "", "active", 100, 200};
  albumsdb::Folder b{"id2", "Sub", "/p/Sub", "Sub", "desktop", "Sub", 0, "", "active", 100, 200};
  albumsdb::FolderMember link{"id1", "id2", 100, 200};
  const std::string text = routes::hierarchyCanonicalText({a, b}, {link});
  // Fields are joined by "|", rows by a newline, and a "--" line parts folders from members, with
  // no newline at the end. The empty media info still keeps its place, which gives the "||" after
  // the size.
  EXPECT_EQ(text,
            "id1|Trip|/p/Trip|Trip|desktop|Trip|5||active|100|200\nid2|Sub|/p/Sub|Sub|desktop|Sub|0||active|100|200"
            "\n--\nid1|id2|100|200");
  albumsdb::Folder padded = a;
  padded.Name = " Trip ";
  // Reversed rows and a padded name must yield the same text, so a difference in either alone does
  // not make two trees unequal.
  EXPECT_EQ(routes::hierarchyCanonicalText({b, padded}, {link}), text);
  albumsdb::Folder touched = a;
  // One step in a timestamp is enough to make the texts differ.
  touched.UpdatedAt = 201;
  EXPECT_NE(routes::hierarchyCanonicalText({touched, b}, {link}), text);
  albumsdb::Folder deleted = a;
  // State takes part in the comparison even though the hierarchy route does not show it.
  deleted.State = "deleted";
  EXPECT_NE(routes::hierarchyCanonicalText({deleted, b}, {link}), text);
}

}  // namespace
}  // namespace tolvo::app::server::testing
