// The media routes over real HTTP: previews and files with their content types, a download
// cut midway, favourites, orphan deletion, the dropped phone, and the path-safety table.
#include "app/server/routes/media_routes.h"

#include <sys/socket.h>
#include <unistd.h>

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

// Album management that knows one source folder for every memory album.
class SourceFolderAlbums : public seams::AlbumManagement {
 public:
  explicit SourceFolderAlbums(std::string source) : source_(std::move(source)) {}
  // Ignores the phone, album and file it is asked about, so one source folder answers for every
  // album.
  std::string recoverSubfolderSourcePath(const std::string&, const std::string&, const std::string&) override {
    return source_;
  }

 private:
  std::string source_;
};

// Puts the inert album management back at the end of a test.
struct AlbumsSeamGuard {
  // A destructor also runs when a failed ASSERT leaves the test early, so the installed source
  // folder cannot leak into later tests.
  ~AlbumsSeamGuard() { seams::Install(std::shared_ptr<seams::AlbumManagement>()); }
};

// Preview bytes that end like a whole JPEG, as every thumbnail the routes serve must.
std::string Jpeg(std::string text) { return text + "\xFF\xD9"; }

// Every entry name directly in dir.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The directory iterator promises no order, so the names are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

class MediaRoutesTest : public RoutesTest {
 protected:
  // The base SetUp starts the server and must run first. Each file gets its own content, so that a
  // body shows which folder it was read from.
  void SetUp() override {
    RoutesTest::SetUp();
    // Makes the phone known to the same manager the routes use, before any request is sent.
    ctx_ = PhoneCtx("dev1");
    const std::string p = phoneDir("dev1");
    WriteAll(p + "/IMG_1.jpg", "camera-roll-photo");
    WriteAll(p + "/clip.mp4", "camera-roll-video");
    WriteAll(p + "/A.PNG", "png");
    WriteAll(p + "/x.gif", "gif");
    WriteAll(p + "/y.webp", "webp");
    WriteAll(p + "/.thumbnails/IMG_1.jpg.thumb", Jpeg("thumb"));
    WriteAll(p + "/.thumbnails48x48/IMG_1.jpg.thumb", Jpeg("micro"));
    WriteAll(p + "/.videothumbnails480p/clip.mp4", "proxy-480");
    WriteAll(p + "/.videothumbnails360p/clip.mp4", "proxy-360");
    const std::string trip = albumDir("dev1", "Trip");
    // The album holds the original of IMG_2 but previews of IMG_1, a name the camera roll also
    // has. A route that mixed up the two places would answer with the wrong bytes.
    WriteAll(trip + "/IMG_2.jpg", "album-photo");
    WriteAll(trip + "/.thumbnails/IMG_1.jpg.thumb", Jpeg("trip-thumb"));
    WriteAll(trip + "/.thumbnails48x48/IMG_1.jpg.thumb", Jpeg("trip-micro"));
  }

  // Lets tests write rows to the phone's database directly, and read them back, without going
  // through a route.
  std::shared_ptr<devicectx::Ctx> ctx_;
};

TEST_F(MediaRoutesTest, ServesPreviewsAndFilesWithTheirContentTypes) {
  struct Case {
    std::string target, headers;
    std::string contentType, body;
  };
  // The phone may be named by the path, the id header or the device parameter. Only micro=1 picks
  // the small preview; micro=true gives the ordinary one. File types follow the extension in
  // either case, and an extension that is not a known image, such as mp4, is sent as image/jpeg.
  const std::vector<Case> cases = {
      {"/thumbnail/dev1/IMG_1.jpg", "", "image/jpeg", Jpeg("thumb")},
      {"/thumbnail/dev1/IMG_1.jpg?micro=1", "", "image/jpeg", Jpeg("micro")},
      {"/thumbnail/dev1/IMG_1.jpg?micro=true", "", "image/jpeg", Jpeg("thumb")},
      {"/thumbnail/dev1/Trip/IMG_1.jpg", "", "image/jpeg", Jpeg("trip-thumb")},
      {"/thumbnail/dev1/Trip/IMG_1.jpg?micro=1", "", "image/jpeg", Jpeg("trip-micro")},
      {"/thumbnail/IMG_1.jpg", "X-Tolvo-Device-Id: dev1\r\n", "image/jpeg", Jpeg("thumb")},
      {"/thumbnail/IMG_1.jpg?device=dev1", "", "image/jpeg", Jpeg("thumb")},
      {"/videoproxy/dev1/clip.mp4", "", "video/mp4", "proxy-480"},
      {"/videotinyproxy/dev1/clip.mp4", "", "video/mp4", "proxy-360"},
      {"/file/dev1/IMG_1.jpg", "", "image/jpeg", "camera-roll-photo"},
      {"/file/dev1/clip.mp4", "", "image/jpeg", "camera-roll-video"},
      {"/file/dev1/A.PNG", "", "image/png", "png"},
      {"/file/dev1/x.gif", "", "image/gif", "gif"},
      {"/file/dev1/y.webp", "", "image/webp", "webp"},
      {"/file/IMG_1.jpg", "X-Tolvo-Device-Id: dev1\r\n", "image/jpeg", "camera-roll-photo"},
      {"/file/dev1/Trip/IMG_2.jpg", "", "image/jpeg", "album-photo"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target, c.headers);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // These routes answer without the header that the device routes send.
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin")) << c.target;
  }
}

TEST_F(MediaRoutesTest, MissingFilesAndUnknownPhonesAreNotFound) {
  // The reasons differ: no such file, no phone named, no such album, a photo without a video
  // proxy, and a folder where a file is expected. The answer is the same for each.
  for (std::string target : {"/thumbnail/dev1/missing.jpg", "/thumbnail/IMG_1.jpg", "/thumbnail/dev1/Nope/IMG_1.jpg",
                             "/videoproxy/dev1/IMG_1.jpg", "/file/dev1/missing.jpg", "/file/dev1/.thumbnails",
                             "/file/dev1/Nope/IMG_2.jpg"}) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, ErrorBody("Not found")) << target;
  }
  // A micro thumbnail that is missing is not replaced by the thumbnail.
  fs::remove(phoneDir("dev1") + "/.thumbnails48x48/IMG_1.jpg.thumb");
  EXPECT_EQ(Do("GET", "/thumbnail/dev1/IMG_1.jpg?micro=1").status, 404);
  EXPECT_EQ(Do("POST", "/thumbnail/dev1/IMG_1.jpg").status, 405);
  // HEAD is refused like POST and is not served as a GET without a body.
  EXPECT_EQ(Do("HEAD", "/file/dev1/IMG_1.jpg").status, 405);
}

TEST_F(MediaRoutesTest, EmptyOrCutOffPreviewsAreNotFound) {
  // What a power loss can leave under a preview's real name: the next re-sync makes these
  // again, and until then the phone is told there is none.
  using namespace std::string_literals;
  const std::string p = phoneDir("dev1");
  // The s suffix keeps the whole literal: as a plain C string it would end at the first zero byte.
  // The tail is the closing IEND chunk, by which a whole PNG is recognised.
  const std::string png = "\x89PNG\r\n\x1a\n...\x00\x00\x00\x00IEND\xAE\x42\x60\x82"s;
  struct Case {
    std::string file, bytes, target;
    int status;
  };
  // Jpeg("cut") is five bytes, so substr(0, 4) leaves the text and half of the end marker. The
  // np.png row lacks just the last byte of the PNG. The video proxies are tested only for being
  // empty.
  const std::vector<Case> cases = {
      {"/.thumbnails/e.jpg.thumb", "", "/thumbnail/dev1/e.jpg", 404},
      {"/.thumbnails/c.jpg.thumb", Jpeg("cut").substr(0, 4), "/thumbnail/dev1/c.jpg", 404},
      {"/.thumbnails/n.png.thumb", png, "/thumbnail/dev1/n.png", 200},
      {"/.thumbnails/np.png.thumb", png.substr(0, png.size() - 1), "/thumbnail/dev1/np.png", 404},
      {"/.thumbnails48x48/e.jpg.thumb", "", "/thumbnail/dev1/e.jpg?micro=1", 404},
      {"/.thumbnails48x48/c.jpg.thumb", "cut\xFF", "/thumbnail/dev1/c.jpg?micro=1", 404},
      {"/.videothumbnails480p/e.mp4", "", "/videoproxy/dev1/e.mp4", 404},
      {"/.videothumbnails360p/e.mp4", "", "/videotinyproxy/dev1/e.mp4", 404},
  };
  for (const auto& c : cases) WriteAll(p + c.file, c.bytes);
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The one row with status 200 must come back byte for byte, its zero bytes included.
    EXPECT_EQ(r.body, c.status == 404 ? ErrorBody("Not found") : c.bytes) << c.target;
  }
  // A stored file of no bytes is still the phone's file.
  WriteAll(p + "/empty.jpg", "");
  // The emptiness check belongs to the previews alone, which can be made again; an original is
  // served as it is.
  EXPECT_EQ(Do("GET", "/file/dev1/empty.jpg").status, 200);
}

TEST_F(MediaRoutesTest, NamesFromThePathAreCheckedBeforeTheyBecomePaths) {
  struct Case {
    std::string target;
    int status;
  };
  // A bad file name or a wrong number of path parts gives 400, while a bad phone or album name
  // gives 404, as if it did not exist. At most three parts are taken, phone, album and file, so
  // /file/dev1/a/b/c.jpg with its four is refused. The video routes also need the phone in the
  // path, hence the 400 for /videoproxy/clip.mp4.
  const std::vector<Case> cases = {
      {"/file/dev1/a..b.jpg", 400},          {"/file/dev1/", 400},
      {"/file/dev1/a%5Cb.jpg", 400},         {"/file/dev1/a%00b.jpg", 400},
      {"/thumbnail/dev1/a%00b.jpg", 400},    {"/thumbnail/dev1/a%5Cb.jpg", 400},
      {"/file/dev1/a/b/c.jpg", 400},         {"/thumbnail/a/b/c/d.jpg", 400},
      {"/videoproxy/clip.mp4", 400},         {"/videoproxy/a/b/c/d.mp4", 400},
      {"/videotinyproxy/dev1/", 400},        {"/file/a%00b/IMG_1.jpg", 404},
      {"/file/a%5Cb/IMG_1.jpg", 404},        {"/thumbnail/a%00b/IMG_1.jpg", 404},
      {"/file/dev1/a%00b/IMG_2.jpg", 404},   {"/file/dev1/a%5Cb/IMG_2.jpg", 404},
      {"/videoproxy/dev1/a%00b/clip.mp4", 404},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, ErrorBody(c.status == 400 ? "Bad request" : "Not found")) << c.target;
  }
  // An unclean path is sent to its clean form first, which names no phone here.
  auto dot = Do("GET", "/file/./x.jpg");
  EXPECT_EQ(dot.status, 301);
  EXPECT_EQ(dot.Header("Location"), "/file/x.jpg");
  EXPECT_EQ(Do("GET", "/file/x.jpg").status, 404);
  // Looking up a phone can create its folder, so the listing must still show dev1 alone after all
  // the refused names.
  EXPECT_EQ(Entries(basePath()), std::vector<std::string>{"dev1"}) << "a refused name made a folder";
}

TEST_F(MediaRoutesTest, MemoryAlbumFilesComeFromTheSourceFolder) {
  // Declared before the Install below, so that the reset is in place once the seam is replaced.
  AlbumsSeamGuard guard;
  WriteAll(dir_ / "source/IMG_3.jpg", "from-source");
  // The server is already running at this point, so the route has to ask for the album management
  // at each request and not once at mounting.
  seams::Install(std::make_shared<SourceFolderAlbums>(dir_ / "source"));
  auto r = Do("GET", "/file/dev1/Trip/IMG_3.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from-source");
  // The previews of a memory album stay in the album folder.
  EXPECT_EQ(Do("GET", "/thumbnail/dev1/Trip/IMG_1.jpg").body, Jpeg("trip-thumb"));
  // SetUp put IMG_2.jpg into the album folder, but the source folder lacks it: once a source is
  // known, there is no falling back to the album.
  EXPECT_EQ(Do("GET", "/file/dev1/Trip/IMG_2.jpg").status, 404);
}

TEST_F(MediaRoutesTest, LargeFilesAreStreamedWhole) {
  std::string data;
  // A repeating alphabet and not one single letter, so that a block sent twice or in the wrong
  // place is likely to show in the comparison.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  WriteAll(phoneDir("dev1") + "/big.jpg", data);
  auto r = Do("GET", "/file/dev1/big.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  // A chunked body gives no length in advance; its end is marked by the last chunk.
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_EQ(r.body, data);
}

TEST_F(MediaRoutesTest, DownloadThatFailsMidwayCutsTheConnectionWithoutTheLastChunk) {
  const std::string path = phoneDir("dev1") + "/huge.mp4";
  // 64 << 20 is 67108864 bytes.
  constexpr off_t kSize = off_t{64} << 20;  // far more than the socket buffers hold
  WriteAll(path, "");
  // Growing the empty file by truncate gives it its size without writing 64 MiB of data.
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);

  Client c(port());
  // A receive buffer of about 65536 bytes makes the server run into a full socket soon, long
  // before the whole file is sent.
  int small = 64 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.Send(Get("/file/dev1/huge.mp4")));
  auto head = c.ReadHead();
  // The head must have arrived before the file is cut: it shows that the server has accepted the
  // file and begun its answer.
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");

  // The server is held by the full socket buffers; the file loses its tail under it.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  int64_t received = 0;
  bool lastChunk = false;
  // A missing chunk is the expected way out, as the connection is cut; an empty one would be the
  // regular end of the body.
  for (;;) {
    auto chunk = c.ReadChunk();
    if (!chunk) break;
    if (chunk->empty()) {
      lastChunk = true;
      break;
    }
    received += static_cast<int64_t>(chunk->size());
  }
  // The status 200 has already gone out, so leaving out the last chunk is the only sign to the
  // client that the file is incomplete.
  EXPECT_FALSE(lastChunk) << "a short file was ended as if it were whole";
  EXPECT_LT(received, kSize);
  EXPECT_TRUE(c.AtEnd());
}

TEST_F(MediaRoutesTest, ThumbnailRequestsAloneCountAsContact) {
  // Making the context does not itself count as contact, which the first GetLastClientSeen below
  // confirms: it still gives the default time.
  PhoneCtx("dev2");
  EXPECT_EQ(Do("GET", "/file/dev2/x.jpg").status, 404);
  EXPECT_EQ(Do("GET", "/videoproxy/dev2/x.mp4").status, 404);
  EXPECT_EQ(status_->GetLastClientSeen("dev2"), std::chrono::system_clock::time_point{});
  // Must come after the other requests, since from here on the phone has been seen. The preview is
  // missing, yet the 404 counts as contact too.
  EXPECT_EQ(Do("GET", "/thumbnail/dev2/x.jpg").status, 404);
  EXPECT_NE(status_->GetLastClientSeen("dev2"), std::chrono::system_clock::time_point{});
}

TEST_F(MediaRoutesTest, DroppedPhoneGets410FromEveryRoute) {
  // Marks the id directly in the registry. The phone never had a folder, so the last check proves
  // that no request made one.
  ASSERT_TRUE(devices_.Drop("gone"));
  struct Case {
    std::string method, target;
  };
  // PUT on favorites and GET on delete_orphan would be 405 for a live phone. The 410 shows that
  // the dropped mark is looked at before the method.
  for (const auto& c : std::vector<Case>{{"GET", "/thumbnail/gone/x.jpg"},
                                         {"GET", "/thumbnail/x.jpg?device=gone"},
                                         {"GET", "/videoproxy/gone/x.mp4"},
                                         {"GET", "/videotinyproxy/gone/Trip/x.mp4"},
                                         {"GET", "/file/gone/x.jpg"},
                                         {"PUT", "/favorites?device=gone"},
                                         {"GET", "/delete_orphan?device=gone&filename=x.jpg"}}) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, 410) << c.target;
    EXPECT_EQ(r.body, phone::kDroppedBody) << c.target;
    EXPECT_EQ(r.Header("X-Tolvo-Dev"), "false");
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin")) << c.target;
  }
  EXPECT_FALSE(fs::exists(phoneDir("gone")));
}

TEST_F(MediaRoutesTest, FavoritesAreListedAddedAndDeleted) {
  auto empty = Phone("GET", "/favorites", "dev1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"items\":[]}\n");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_FALSE(empty.Has("Access-Control-Allow-Origin"));

  EXPECT_EQ(Phone("POST", "/favorites", "dev1", R"({"filename":"a.jpg"})").body, "{\"ok\":true}\n");
  // The upper-case key is still taken as the folder, so body keys match without regard to case.
  EXPECT_EQ(Phone("POST", "/favorites", "dev1", R"({"FOLDER":"Trip","filename":"b.jpg"})").body, "{\"ok\":true}\n");
  // An empty folder means the default one, which makes this a repeat of the first entry. It is
  // answered with success and adds no row, so the list holds two items and not three.
  EXPECT_EQ(Phone("POST", "/favorites", "dev1", R"({"filename":"a.jpg","folder":""})").status, 200);
  auto list = Parse(Phone("GET", "/favorites", "dev1").body);
  ASSERT_EQ(list["items"].size(), 2u);
  for (const auto& item : list["items"]) {
    // The key order is part of the contract: folder, filename, added_at. Parse() returns ordered
    // JSON, which keeps the keys as they were sent.
    EXPECT_EQ(std::vector<std::string>({"folder", "filename", "added_at"}),
              (std::vector<std::string>{item.begin().key(), std::next(item.begin()).key(),
                                        std::next(item.begin(), 2).key()}));
    // The check goes by file name, so the test does not depend on the order of the two items.
    EXPECT_EQ(item["folder"], item["filename"] == "a.jpg" ? "default" : "Trip");
    EXPECT_GT(item["added_at"].get<int64_t>(), 0);
  }

  EXPECT_EQ(Phone("DELETE", "/favorites?folder=Trip&filename=b.jpg", "dev1").body, "{\"ok\":true}\n");
  // Deleting a favourite that does not exist is a success, so a phone can repeat the request.
  EXPECT_EQ(Phone("DELETE", "/favorites?filename=never.jpg", "dev1").status, 200);
  EXPECT_EQ(Phone("DELETE", "/favorites?filename=a.jpg", "dev1").status, 200);
  EXPECT_EQ(Phone("GET", "/favorites", "dev1").body, "{\"items\":[]}\n");
}

TEST_F(MediaRoutesTest, FavoritesRefusals) {
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string answer;
  };
  const std::string id = "X-Tolvo-Device-Id: dev1\r\n";
  // A broken body, a filename that is not a string and an array are invalid JSON bodies, while
  // null is read like an empty object and lacks only the filename. PUT gives 405 with a known
  // phone but 404 without one, so the phone is settled before the method. Unusable ids count as no
  // phone.
  for (const auto& c : std::vector<Case>{
           {"POST", "/favorites", id, "{", 400, "Invalid JSON body"},
           {"POST", "/favorites", id, R"({"filename":5})", 400, "Invalid JSON body"},
           {"POST", "/favorites", id, "[]", 400, "Invalid JSON body"},
           {"POST", "/favorites", id, "{}", 400, "filename required"},
           {"POST", "/favorites", id, "null", 400, "filename required"},
           {"DELETE", "/favorites?folder=Trip", id, "", 400, "filename required"},
           {"PUT", "/favorites", id, "", 405, "Method not allowed"},
           {"PUT", "/favorites", "", "", 404, "device not found"},
           {"GET", "/favorites?device=a%00b", "", "", 404, "device not found"},
           {"GET", "/favorites?device=..", "", "", 404, "device not found"},
       }) {
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.answer)) << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(MediaRoutesTest, FavoritesPagesHoldAtMostAHundred) {
  // Rows go straight into the database, five more than a page can hold.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(ctx_->DB->InsertFavorite("default", fmt::format("f{}.jpg", i)));
  EXPECT_EQ(Parse(Phone("GET", "/favorites?limit=500", "dev1").body)["items"].size(), 100u);
  // A limit that is not a number falls back to a full page of 100, not to an error.
  EXPECT_EQ(Parse(Phone("GET", "/favorites?limit=abc", "dev1").body)["items"].size(), 100u);
  EXPECT_EQ(Parse(Phone("GET", "/favorites?limit=3", "dev1").body)["items"].size(), 3u);
  // Skipping 102 of the 105 rows leaves 3.
  EXPECT_EQ(Parse(Phone("GET", "/favorites?offset=102", "dev1").body)["items"].size(), 3u);
}

TEST_F(MediaRoutesTest, DeleteOrphanRemovesTheRowTheFileAndItsPreviews) {
  const std::string p = phoneDir("dev1");
  // Gives clip.mp4 a database row, which SetUp does not do: it only writes files. The deletion has
  // to clear both.
  ASSERT_TRUE(ctx_->DB->InsertWithSHA256("clip.mp4", "VID.mp4", 17, 5, 0, 1000, ""));
  auto r = Phone("DELETE", "/delete_orphan?filename=clip.mp4", "dev1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // A failed lookup becomes true here and so fails the test, instead of passing for a deleted row.
  EXPECT_FALSE(ctx_->DB->ExistsByFilename("clip.mp4").value_or(true));
  for (std::string gone : {"/clip.mp4", "/.videothumbnails480p/clip.mp4", "/.videothumbnails360p/clip.mp4"}) {
    EXPECT_FALSE(fs::exists(p + gone)) << gone;
  }

  // A file without a row still goes, and POST does the same.
  auto post = Phone("POST", "/delete_orphan?filename=IMG_1.jpg", "dev1");
  EXPECT_EQ(post.body, "{\"ok\":true}\n");
  for (std::string gone : {"/IMG_1.jpg", "/.thumbnails/IMG_1.jpg.thumb", "/.thumbnails48x48/IMG_1.jpg.thumb"}) {
    EXPECT_FALSE(fs::exists(p + gone)) << gone;
  }
  // A file that was not named stays.
  EXPECT_TRUE(fs::exists(p + "/A.PNG"));
}

TEST_F(MediaRoutesTest, DeleteOrphanRefusals) {
  // No id is given, so there is no phone to act on. This answer lacks the header that the refusals
  // below carry.
  auto none = Do("DELETE", "/delete_orphan?filename=IMG_1.jpg");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, ErrorBody("device not available"));
  EXPECT_FALSE(none.Has("Access-Control-Allow-Origin"));

  auto get = Phone("GET", "/delete_orphan?filename=IMG_1.jpg", "dev1");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "*");

  // Names are checked after decoding. Two dots are refused even inside a name, as in a..b. In the
  // last one the decoded NUL follows the name of a real file, which a C string cut at that point
  // would hit.
  for (std::string name : {"", ".", "..", "..%2FIMG_1.jpg", "a..b", "a%2Fb", "a%5Cb", "IMG_1.jpg%00x"}) {
    auto r = Phone("DELETE", "/delete_orphan?filename=" + name, "dev1");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, ErrorBody("Bad request: invalid filename")) << name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  // Shows that none of the refused names, two of which contain IMG_1.jpg, removed the photo.
  EXPECT_TRUE(fs::exists(phoneDir("dev1") + "/IMG_1.jpg"));
}

}  // namespace
}  // namespace tolvo::app::server::testing
