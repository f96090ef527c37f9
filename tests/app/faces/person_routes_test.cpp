// The face and person routes over real HTTP on 127.0.0.1, served by the whole route table
// with global persons installed: album crops (per-model and legacy folders), an album's
// local persons and their media, person crops, the paged person list, bad paths and ids,
// the dropped phone and the store failure's bare empty list. Face databases, stores and
// media databases are real files made here.
#include "app/faces/persons.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/app.h"
#include "app/core/device_status.h"
#include "app/server/bootstrap/route_table.h"
#include "app/server/diag/udp_sniffer.h"
#include "app/server/phone/protocol.h"
#include "app/server/test_server.h"
#include "config/config.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "ffmpeg/ffmpeg.h"
#include "globalfaces/globalfaces.h"
#include "testutil/status.h"
#include "testutil/tempdir.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;
using server::testing::Client;
using server::testing::RoundTrip;
using server::testing::TestServer;

// The box sits in the middle of its image (468 + 64 / 2 = 500 of 1000). Both helpers that insert
// faces pass this same box for each face, so faces differ in vector and source file, not in place,
// size or detection score.
constexpr const char* kBox = R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})";
constexpr const char* kPhone = "dev";
// Begins and ends with the JPEG start and end markers around plain text, so it serves for
// comparing bytes, not for decoding. The space after \xe0 is no hex digit and so ends that escape.
constexpr std::string_view kJPEG = "\xff\xd8\xff\xe0 tiny crop \xff\xd9";

// The plain-text error bodies end in a newline and the tests compare whole bodies, so the newline
// has to be part of the expected text.
std::string Plain(std::string_view text) { return std::string(text) + "\n"; }

class PersonRoutesTest : public ::testing::Test {
 protected:
  // The order matters: settings and devices are loaded before the app is built on them, the
  // library folder exists before the manager is given it, and the global persons are installed
  // before the route table is built and the server starts to answer.
  PersonRoutesTest() {
    EXPECT_TRUE(settings_.loadStatus());
    EXPECT_TRUE(devices_.loadStatus());
    fs::create_directories(basePath());
    deviceMgr_ = std::make_shared<devicectx::Manager>(basePath());
    app_ = core::NewApp(basePath(), configDir(), settings_, devices_, tools_, nullptr, deviceMgr_);
    status_ = std::make_unique<core::DeviceStatusBook>(*app_);
    persons_ = std::make_shared<GlobalPersons>(*app_);
    // The installed pointer is held outside this fixture, so the destructor has to replace it with
    // an empty one. The object was built from *app_, which goes away with the fixture.
    seams::Install(persons_);
    deps_ = std::make_unique<server::bootstrap::RouteTableDeps>(server::bootstrap::RouteTableDeps{
        *app_, *status_, settings_, devices_, tools_, deviceMgr_, std::make_shared<server::NetworkLog>(),
        std::make_shared<server::diag::UdpSniffer>()});
    server::ServerOptions options;
    options.uiOrigins = {"tolvo://app"};
    server_ = std::make_unique<TestServer>(server::bootstrap::buildServerHandler(*deps_), options);
    devices_.RegisterOrTouch(kPhone, "Pixel 8");
  }
  // Takes things down in reverse of use: the server first, so that no request arrives while the
  // rest goes, then the installed persons and the route table's dependencies, and the device
  // manager last. The members left over are destroyed after this body, in reverse order of
  // declaration.
  ~PersonRoutesTest() override {
    server_.reset();
    seams::Install(std::shared_ptr<seams::GlobalPersons>());
    deps_.reset();
    deviceMgr_->Close();
  }

  // Called from the initialisers of settings_ and devices_, so it may use nothing but dir_, the
  // one member already built at that point.
  std::string configDir() const { return dir_ / "config"; }
  std::string basePath() const { return dir_ / "library"; }
  // This folder is itself the album that the routes call "default"; the phone's other albums lie
  // below it under Albums.
  std::string phoneDir() const { return basePath() + "/" + kPhone; }
  std::string albumDir(const std::string& album) const { return phoneDir() + "/Albums/" + album; }
  // Looked up from the settings at each call. Its ModelID goes into the crop folder and database
  // paths, so tests must take those paths from here to name the places the server reads.
  facerec::Descriptor desc() const { return facerec::ActiveDescriptor(settings_); }

  // Sends the target exactly as written, which lets tests pass raw escapes such as %2e%2e or %00.
  // The Host header says port 8765 while the connection goes to the server's real port; links in
  // the answers follow the header, which keeps expected bodies constant. Each line of extraHeaders
  // must end in \r\n, because the blank line that closes the request follows directly.
  Client::Response Get(const std::string& target, const std::string& extraHeaders = "") {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + extraHeaders + "\r\n";
    auto r = RoundTrip(server_->port(), req);
    EXPECT_TRUE(r.has_value()) << target;
    // A failed round trip has been recorded as a test failure by now; the default response lets
    // the caller go on to its own checks without reading an empty optional.
    return r.value_or(Client::Response{});
  }

  // What a GET of target must answer.
  struct Answer {
    std::string target;
    int status;
    std::string body;
  };
  // GETs each target and checks its status and body, then whatever more checks.
  void ExpectAnswers(const std::vector<Answer>& answers,
                     const std::function<void(const Answer&, const Client::Response&)>& more = {}) {
    for (const auto& c : answers) {
      SCOPED_TRACE(c.target);
      auto r = Get(c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      // An empty std::function converts to false, so callers that pass no extra check skip this.
      if (more) more(c, r);
    }
  }

  // Creates the parent folders as needed and replaces a file that is already there. Binary mode
  // keeps the bytes as given, so bodies can be compared with them.
  static void WriteFile(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A face database with one person per entry of sizes (that many faces each, on its own
  // axis); face n comes from IMG_<n>.jpg unless shared says otherwise.
  void FaceAlbum(const std::string& dir, const std::vector<int>& sizes) {
    // The ASSERT macros below return from this helper alone, not from the test that called it; the
    // test goes on, with the failure recorded.
    auto d = desc();
    auto db = face::NewFaceDB(dir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    // Runs on across persons and is not reset, so file names stay unique: sizes {3, 2} give IMG_0
    // to IMG_2 for the first person and IMG_3 and IMG_4 for the second.
    int n = 0;
    for (size_t p = 0; p < sizes.size(); ++p) {
      for (int k = 0; k < sizes[p]; ++k, ++n) {
        std::vector<float> v(static_cast<size_t>(d.EmbeddingDim), 0.0f);
        // Each person gets an axis of its own and its faces lean slightly towards the next one.
        // With {3, 2} the first person's faces are (1, 0), (1, 0.01) and (1, 0.02) on axes 0 and
        // 1, and the second's are (1, 0) and (1, 0.01) on axes 1 and 2: nearly parallel within a
        // person, nearly at right angles between persons. The modulo lets a person on the last
        // axis lean towards axis 0.
        v[p] = 1;
        v[(p + 1) % v.size()] = 0.01f * static_cast<float>(k);
        ASSERT_OK((*db)->Insert(fmt::format("IMG_{}.jpg", n), fmt::format("all/f_{}.jpg", n), v, 0, kBox));
      }
    }
    // Clustering runs after the last insert so that it sees all the faces, and the database is
    // closed before any request makes the server read it.
    ASSERT_OK((*db)->ReclusterAll());
    ASSERT_OK((*db)->Close());
  }

  // Must stay the first member: the initialisers below build their paths from it, and being
  // destroyed last it outlasts the objects that work on files inside it.
  testutil::TempDir dir_;
  config::Settings settings_{configDir()};
  devices::Registry devices_{configDir()};
  ffmpeg::Tools tools_{{.configDir = dir_ / "ffmpeg"}};
  std::shared_ptr<devicectx::Manager> deviceMgr_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::DeviceStatusBook> status_;
  std::shared_ptr<GlobalPersons> persons_;
  std::unique_ptr<server::bootstrap::RouteTableDeps> deps_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(PersonRoutesTest, AlbumCropsAreServedFromTheModelFolderAndTheLegacyFolder) {
  ASSERT_TRUE(deviceMgr_->Get(kPhone).has_value());
  std::string facesDir = face::FacesDirPath(phoneDir(), desc().ModelID);
  WriteFile(facesDir + "/all/x.jpg", kJPEG);
  WriteFile(phoneDir() + "/.faces/all/old.jpg", "legacy");
  fs::create_directories(albumDir("Trip"));
  WriteFile(face::FacesDirPath(albumDir("Trip"), desc().ModelID) + "/unique/person_0003.jpg", kJPEG);
  // A folder that bears a crop's name must answer 404 like an absent file.
  fs::create_directories(facesDir + "/all/dir.jpg");

  // The two routes differ on a short path: /face/ takes a bare x.jpg and looks under "all", while
  // /global-face/ wants device, album and a path with its folder, and answers 400 to the same
  // three pieces.
  ExpectAnswers(
      {
          {"/face/dev/default/x.jpg", 200, std::string(kJPEG)},      // found under "all"
          {"/face/dev/default/all/x.jpg", 200, std::string(kJPEG)},  // as stored
          {"/face/dev/Trip/unique/person_0003.jpg", 200, std::string(kJPEG)},
          {"/face/dev/default/all/old.jpg", 200, "legacy"},  // MobileFaceNet's legacy folder
          {"/face/dev/default/all/none.jpg", 404, Plain("Not found")},
          {"/face/dev/default/all/dir.jpg", 404, Plain("Not found")},
          {"/face/dev/Gone/x.jpg", 404, Plain("Not found")},
          {"/face/dev/default", 400, Plain("Bad request")},
          {"/global-face/dev/default/x.jpg", 400, Plain("Bad request")},  // three pieces
          {"/global-face/dev/default/all/x.jpg", 200, std::string(kJPEG)},
          {"/global-face/dev/Trip/unique/person_0003.jpg", 200, std::string(kJPEG)},
          {"/global-face/dev/default/all/none.jpg", 404, Plain("Not found")},
      },
      [](const Answer& c, const Client::Response& r) {
        // Crops carry no cross-origin header, in contrast to the JSON lists, which are checked for
        // "*" in the tests below.
        if (c.status == 200) {
          EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
          EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
        }
      });
  // Reading crops never creates a face database.
  EXPECT_FALSE(fs::exists(face::DBPath(phoneDir(), desc().ModelID)));
  EXPECT_FALSE(fs::exists(face::DBPath(albumDir("Trip"), desc().ModelID)));
}

TEST_F(PersonRoutesTest, BadPathsAndIdsAreRefusedAndCreateNothing) {
  ASSERT_TRUE(deviceMgr_->Get(kPhone).has_value());
  WriteFile(face::FacesDirPath(phoneDir(), desc().ModelID) + "/all/x.jpg", kJPEG);
  WriteFile(dir_ / "secret.jpg", "secret");
  // Refusals come at three levels. Dot segments, plain or escaped, are redirected; a ".." inside a
  // file name gives 400; a device or album that decodes to "..", or holds a backslash (%5C) or a
  // slash (%2F), gives 404, as does a zero byte in the file name.
  ExpectAnswers({
      // The router sends unclean paths to their clean form before any handler runs.
      {"/face/dev/default/../x.jpg", 301, "<a href=\"/face/dev/x.jpg\">Moved Permanently</a>.\n\n"},
      {"/face/dev/default/%2e%2e/x.jpg", 301, "<a href=\"/face/dev/x.jpg\">Moved Permanently</a>.\n\n"},
      {"/face/dev/default/a..b.jpg", 400, Plain("Bad request")},
      {"/global-face/dev/default/all/a..b.jpg", 400, Plain("Bad request")},
      {"/face/dev/default/all/x%00.jpg", 404, Plain("Not found")},
      {"/global-face/dev/default/all/x%00.jpg", 404, Plain("Not found")},
      {"/face/dev/a%5Cb/x.jpg", 404, Plain("Not found")},
      {"/face/a%5Cb/default/x.jpg", 404, Plain("Not found")},
      {"/api/faces/clusters?device=..&folder=default", 404, Plain("Not found")},
      {"/api/faces/clusters?device=dev&folder=..", 404, Plain("Not found")},
      {"/api/faces/clusters?device=dev&folder=a%5Cb", 404, Plain("Not found")},
      {"/api/faces/clusters?device=a%2Fb&folder=default", 404, Plain("Not found")},
      {"/api/faces/cluster/1/media?device=dev&folder=..", 404, Plain("Not found")},
      {"/api/faces/global/clusters?device=..", 404, Plain("Not found")},
  });
  // Searches the whole temporary tree, not just the phone's folder, for something a refused
  // request might have left behind. The paths are gathered first so that a failure prints the one
  // at fault.
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) made.push_back(e.path().string());
  for (const auto& p : made) {
    EXPECT_EQ(p.find("a\\b"), std::string::npos) << p;
    EXPECT_EQ(p.find("global_faces"), std::string::npos) << p;
    EXPECT_EQ(p.find("/faces-"), std::string::npos) << p;
  }
  // The device "a%2Fb" decodes to "a/b"; if it were used as a path, a folder "a" would appear in
  // the library.
  EXPECT_FALSE(fs::exists(basePath() + "/a"));
}

TEST_F(PersonRoutesTest, AlbumPersonsAreListedWithLinksAndEveryFace) {
  auto ctx = deviceMgr_->Get(kPhone);
  ASSERT_TRUE(ctx.has_value());
  FaceAlbum(phoneDir(), {3, 2});
  fs::create_directories(albumDir("Empty"));

  const std::string link = "http://127.0.0.1:8765/face/dev/default/";
  // Compared as one string, so key order and the closing newline count too. Sizes {3, 2} make
  // person 1 of IMG_0 to IMG_2 and person 2 of IMG_3 and IMG_4, and each is represented by the
  // first of its files.
  const std::string clusters =
      R"({"clusters":[{"clusterId":1,"bestFaceThumbnailUrl":")" + link +
      R"(unique/person_0001.jpg","bestFaceThumbPath":"unique/person_0001.jpg","originalMediaId":"IMG_0.jpg","count":3,)"
      R"("sourceFilenames":["IMG_0.jpg","IMG_1.jpg","IMG_2.jpg"]},{"clusterId":2,"bestFaceThumbnailUrl":")" +
      link +
      R"(unique/person_0002.jpg","bestFaceThumbPath":"unique/person_0002.jpg","originalMediaId":"IMG_3.jpg","count":2,)"
      R"("sourceFilenames":["IMG_3.jpg","IMG_4.jpg"]}]})"
      "\n";
  // An album that exists but has no faces is an empty list with status 200; an album that does not
  // exist is a 404, and an absent parameter a 400.
  ExpectAnswers(
      {
          {"/api/faces/clusters?device=dev&folder=default", 200, clusters},
          {"/api/faces/clusters?device=dev&folder=Empty", 200, "{\"clusters\":[]}\n"},
          {"/api/faces/clusters?device=dev", 400, Plain("device and folder query params required")},
          {"/api/faces/clusters?folder=default", 400, Plain("device and folder query params required")},
          {"/api/faces/clusters?device=dev&folder=Gone", 404, Plain("Not found")},
      },
      [](const Answer& c, const Client::Response& r) {
        if (c.status == 200) {
          EXPECT_EQ(r.Header("Content-Type"), "application/json");
          EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
        }
      });
  // Listing an album without faces must not leave a new database in it.
  EXPECT_FALSE(fs::exists(face::DBPath(albumDir("Empty"), desc().ModelID)));

  // "all": one entry per face, its id as the cluster id.
  auto all = Get("/api/faces/clusters?folder=default", "X-Tolvo-Device-Id: dev\r\n");
  // This request names the phone in a header instead of the query, and without all=1 it still
  // yields the two persons.
  ASSERT_EQ(all.status, 200);
  auto j = base::ParseJSON(all.body);
  ASSERT_OK(j);
  EXPECT_EQ((*j)["clusters"].size(), 2u);
  auto every = base::ParseJSON(Get("/api/faces/clusters?device=dev&folder=default&all=1").body);
  ASSERT_OK(every);
  // Three faces and two faces make five entries. Face ids start at 1 and file numbers at 0, so the
  // last entry has id 5 and comes from IMG_4.jpg.
  ASSERT_EQ((*every)["clusters"].size(), 5u);
  EXPECT_EQ((*every)["clusters"][4]["clusterId"], 5);
  EXPECT_EQ((*every)["clusters"][4]["originalMediaId"], "IMG_4.jpg");
}

TEST_F(PersonRoutesTest, AlbumPersonMediaCarriesTheMediaRowsItKnows) {
  auto ctx = deviceMgr_->Get(kPhone);
  ASSERT_TRUE(ctx.has_value());
  FaceAlbum(phoneDir(), {3, 2});
  // One of the person's three files gets a media row, so the same answer shows both forms:
  // IMG_0.jpg with its name and folder alone, IMG_1.jpg with the row's fields, such as media id
  // 77.
  ASSERT_OK((*ctx)->DB->InsertWithSHA256("IMG_1.jpg", "PXL_1.jpg", 10, 77, 1700000000, 0, "ab"));

  auto r = Get("/api/faces/cluster/1/media?device=dev");
  ASSERT_EQ(r.status, 200);
  auto j = base::ParseJSON(r.body);
  ASSERT_OK(j);
  const auto& items = (*j)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(base::Marshal(items[0]), R"({"filename":"IMG_0.jpg","folder":"default"})");
  // A copy, since items refers to constant data and a key has to be removed. received_at has no
  // value the test could know beforehand, so it is checked to be positive and then taken out
  // before the exact comparison.
  auto known = items[1];
  EXPECT_GT(known["received_at"].get<int64_t>(), 0);
  known.erase("received_at");
  EXPECT_EQ(base::Marshal(known),
            R"({"duration_ms":0,"filename":"IMG_1.jpg","folder":"default","id":1,"media_id":77,)"
            R"("original_date_added":1700000000,"original_name":"PXL_1.jpg"})");

  // An id must be a positive number, so 0, abc and -2 are refused, but a well-formed id that no
  // person has, such as 12, is an empty list. A slash after "media" is accepted.
  ExpectAnswers({
      {"/api/faces/cluster/0/media?device=dev", 400, Plain("bad cluster id")},
      {"/api/faces/cluster/abc/media?device=dev", 400, Plain("bad cluster id")},
      {"/api/faces/cluster/-2/media?device=dev", 400, Plain("bad cluster id")},
      {"/api/faces/cluster/1/media", 400, Plain("device query param required")},
      {"/api/faces/cluster/12/media/?device=dev", 200, "{\"items\":[]}\n"},
      {"/api/faces/cluster/2/media?device=dev&folder=Gone", 404, Plain("Not found")},
  });
}

// 250 persons of the phone's own album, each shown by three faces.
class PersonPageTest : public PersonRoutesTest {
 protected:
  // Runs after the fixture's constructor, so the server is already up. The store is filled through
  // a handle of its own and closed before the first request.
  void SetUp() override {
    auto ctx = deviceMgr_->Get(kPhone);
    ASSERT_TRUE(ctx.has_value());
    // The fixed seed gives the same centroids on each run with the same standard library. They are
    // independent random directions, so no two should be taken for the same person; the check that
    // 250 were created confirms it.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<face::LocalPersonSummary> persons;
    for (int i = 1; i <= 250; ++i) {
      face::LocalPersonSummary p;
      p.LocalPersonID = i;
      p.RepresentativeThumb = face::UniquePersonThumbRel(i);
      p.RepresentativeFilename = fmt::format("IMG_{}.jpg", i);
      p.Size = 3;
      p.Centroid.resize(static_cast<size_t>(desc().EmbeddingDim));
      for (auto& x : p.Centroid) x = normal(rng);
      // Gives the random vector unit length, so that persons are compared by direction and not by
      // size.
      globalfaces::normalize(p.Centroid);
      persons.push_back(std::move(p));
    }
    auto store = globalfaces::DB::Open(phoneDir());
    ASSERT_OK(store);
    auto res = (*store)->ResolveAlbum("default", persons);
    ASSERT_FALSE(res.error.has_value());
    // The tests below count on this: 250 new persons in a fresh store get the ids 1 to 250 in the
    // order of the list, so that person 201 comes from IMG_201.jpg.
    ASSERT_EQ(res.Created, 250);
    // The one named person of the set. The minCount=4 case needs it, because a name keeps a person
    // listed who has too few faces.
    ASSERT_OK((*store)->SetDisplayName(201, "Ada"));
    ASSERT_OK((*store)->Close());
  }

  // The query is appended to an existing one, so it must be empty or start with "&". A body that
  // does not parse is recorded as a failure and comes back as an empty value.
  base::OrderedJson Page(const std::string& query) {
    auto r = Get("/api/faces/global/clusters?device=dev" + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(base::OrderedJson());
  }
  // Works on a copy without the persons, which leaves the paging fields to be compared as one
  // short string.
  static std::string Tail(const base::OrderedJson& page) {
    auto rest = page;
    rest.erase("clusters");
    return base::Marshal(rest);
  }
};

TEST_F(PersonPageTest, PagesAreCutAtTheOffsetAndTheLimit) {
  auto r = Get("/api/faces/global/clusters?device=dev&limit=100&offset=200");
  ASSERT_EQ(r.status, 200);
  auto page = base::ParseJSON(r.body);
  ASSERT_OK(page);
  // 250 persons minus the offset of 200 leave 50, fewer than the limit of 100, and nothing follows
  // them, so hasMore is false.
  ASSERT_EQ((*page)["clusters"].size(), 50u);
  EXPECT_EQ(Tail(*page), R"({"offset":200,"limit":100,"total":250,"hasMore":false,"minCount":3})");
  const std::string link = "http://127.0.0.1:8765/global-face/dev/default/unique/person_0201.jpg";
  // Paths here begin with the album ("default/unique/...") because a global person can span
  // albums, and the links go to /global-face/, which expects that form. The entry is person 201 at
  // offset 200, so having a name does not move a person to the front.
  EXPECT_EQ(base::Marshal((*page)["clusters"][0]),
            R"({"clusterId":201,"globalPersonId":201,"globalPersonIds":[201],"displayName":"Ada",)"
            R"("bestFaceThumbnailUrl":")" +
                link + R"(","bestFaceThumbPath":"default/unique/person_0201.jpg","representatives":[)"
                       R"({"thumbPath":"default/unique/person_0201.jpg","thumbnailUrl":")" +
                link + R"(","isSystemFirst":true}],"originalMediaId":"IMG_201.jpg","count":3,)"
                       R"("albumCount":1,"localPersonCount":1})");
  EXPECT_EQ((*page)["clusters"][49]["clusterId"], 250);

  struct Case {
    std::string query;
    size_t entries;
    std::string tail;
  };
  // An offset past the end is cut to the total (300 becomes 250) and a negative one to 0. A limit
  // of 0 or one that is no number falls back to 100, and 5000 is cut to 1000. Escaped spaces
  // around a number are ignored. With minCount=4 the persons of three faces drop out and the named
  // one stays, so the total is 1.
  for (const auto& c : std::vector<Case>{
           {"&limit=100&offset=300", 0, R"({"offset":250,"limit":100,"total":250,"hasMore":false,"minCount":3})"},
           {"&limit=100", 100, R"({"offset":0,"limit":100,"total":250,"hasMore":true,"minCount":3})"},
           {"&limit=0", 100, R"({"offset":0,"limit":100,"total":250,"hasMore":true,"minCount":3})"},
           {"&limit=abc&offset=-3", 100, R"({"offset":0,"limit":100,"total":250,"hasMore":true,"minCount":3})"},
           {"&limit=5000", 250, R"({"offset":0,"limit":1000,"total":250,"hasMore":false,"minCount":3})"},
           {"&limit=%2010%20&offset=%205", 10, R"({"offset":5,"limit":10,"total":250,"hasMore":true,"minCount":3})"},
           {"&minCount=1", 100, R"({"offset":0,"limit":100,"total":250,"hasMore":true,"minCount":1})"},
           {"&minCount=4", 1, R"({"offset":0,"limit":100,"total":1,"hasMore":false,"minCount":4})"},  // named
       }) {
    SCOPED_TRACE(c.query);
    auto p = Page(c.query);
    EXPECT_EQ(p["clusters"].size(), c.entries);
    EXPECT_EQ(Tail(p), c.tail);
  }
  // The setting gives the limit when the query does not.
  ASSERT_OK(settings_.SetGlobalFacesPageLimit(20));
  // The running server shares settings_ with the test, so the new limit applies to the next
  // request without a restart.
  EXPECT_EQ(Tail(Page("")), R"({"offset":0,"limit":20,"total":250,"hasMore":true,"minCount":3})");
}

TEST_F(PersonRoutesTest, PersonPageAnswersItsErrorsAndABareEmptyListForABrokenStore) {
  EXPECT_EQ(Get("/api/faces/global/clusters").body, Plain("device query param required"));
  auto empty = Get("/api/faces/global/clusters?device=dev");
  // A phone that simply has no persons still gets the paging fields; that tells it apart from the
  // broken store below, whose answer is the bare list.
  EXPECT_EQ(empty.body, R"({"clusters":[],"offset":0,"limit":100,"total":0,"hasMore":false,"minCount":3})" "\n");

  // A store folder that is a file cannot be opened.
  ASSERT_TRUE(deviceMgr_->Get("other").has_value());
  // Removes whatever holds the name before a file takes its place; remove_all accepts a path that
  // does not exist, so this works whether or not the folder was made.
  fs::remove_all(basePath() + "/other/global_faces");
  WriteFile(basePath() + "/other/global_faces", "not a folder");
  auto r = Get("/api/faces/global/clusters?device=other");
  // The failure shows in the headers, not in the status: text/plain and no cross-origin header,
  // where a working store answers JSON with "*".
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"clusters\":[]}\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
}

TEST_F(PersonRoutesTest, DroppedPhoneGetsExactlyTheDroppedAnswer) {
  // "gone" was never registered in this fixture, and dropping it still succeeds.
  ASSERT_TRUE(devices_.Drop("gone"));
  for (const std::string target : {"/face/gone/default/x.jpg", "/global-face/gone/default/all/x.jpg",
                                   "/api/faces/clusters?device=gone&folder=default",
                                   "/api/faces/cluster/1/media?device=gone", "/api/faces/global/clusters?device=gone"}) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, server::phone::kDroppedBody);
  }
  // The refusal comes before anything opens the phone, so no folder is made for it.
  EXPECT_FALSE(fs::exists(basePath() + "/gone"));
}

// Persons of two albums: in the phone's own album A (IMG_a1, IMG_a2, IMG_s), B (IMG_b1,
// IMG_s) and C (IMG_b1, IMG_c1); in Trip one person on A's direction (IMG_t1). Resolved,
// they are the persons 1 (A and Trip's), 2 (B) and 3 (C).
class PersonWorkTest : public PersonRoutesTest {
 protected:
  void SetUp() override {
    auto ctx = deviceMgr_->Get(kPhone);
    ASSERT_TRUE(ctx.has_value());
    fs::create_directories(albumDir("Trip"));
    // The numbers are directions, one per person. IMG_s.jpg shows A and B, and IMG_b1.jpg shows B
    // and C; the filter tests live on these overlaps.
    Faces(phoneDir(), {{0, "IMG_a1.jpg"}, {0, "IMG_a2.jpg"}, {0, "IMG_s.jpg"}, {1, "IMG_b1.jpg"}, {1, "IMG_s.jpg"},
                       {2, "IMG_b1.jpg"}, {2, "IMG_c1.jpg"}});
    // Two faces from the same file, so that the media lists can show that a file is given once
    // however many faces of the person it has.
    Faces(albumDir("Trip"), {{0, "IMG_t1.jpg"}, {0, "IMG_t1.jpg"}});
    auto trip = deviceMgr_->GetSubfolder(kPhone, "Trip");
    ASSERT_TRUE(trip.has_value() && *trip);
    // A row added by this call reports its date, 1700000000, as received_at too and has media id
    // 0, so the media test can compare the whole body without removing a field.
    ASSERT_OK((*trip)->DB->InsertResyncWithSHA256("IMG_t1.jpg", "beach.jpg", 5, 1700000000, 0, "cd"));
    // The phone's own album is resolved first and creates persons 1 to 3; Trip's person then finds
    // A's direction already there and joins person 1. The other way round, the ids that the tests
    // name could come out differently.
    ASSERT_OK(persons_->resolveGlobalFacesForAlbum(kPhone, "default"));
    ASSERT_OK(persons_->resolveGlobalFacesForAlbum(kPhone, "Trip"));
  }

  // One face per entry (direction, source file), then the clusters.
  void Faces(const std::string& dir, const std::vector<std::pair<int, std::string>>& faces) {
    auto d = desc();
    auto db = face::NewFaceDB(dir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    int n = 0;
    for (const auto& [axis, source] : faces) {
      std::vector<float> v(static_cast<size_t>(d.EmbeddingDim), 0.0f);
      v[static_cast<size_t>(axis)] = 1;
      // The small part goes on axes 5 to 7 for the directions 0 to 2, so it never falls on another
      // person's main axis. n counts over all faces of the call and reaches 6 in the larger album,
      // a lean of 0.06 at most, which keeps a person's faces nearly parallel.
      v[static_cast<size_t>(axis + 5)] = 0.01f * static_cast<float>(n);
      ASSERT_OK((*db)->Insert(source, fmt::format("all/f_{}.jpg", n++), v, 0, kBox));
    }
    ASSERT_OK((*db)->ReclusterAll());
    ASSERT_OK((*db)->Close());
  }

  // Like Get, but with a method and a body; Content-Length is taken from the body, so the server
  // knows where it ends even when it is empty.
  Client::Response Send(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = RoundTrip(server_->port(), req);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(Client::Response{});
  }

  // The file names of an items answer, "album:name" each.
  std::string Names(const Client::Response& r) {
    auto j = base::ParseJSON(r.body);
    // Returns the raw text instead of failing here, so the caller's comparison fails and prints
    // what the server sent.
    if (!j) return "not JSON: " + r.body;
    std::vector<std::string> out;
    for (const auto& i : (*j)["items"]) {
      out.push_back(i["albumId"].get<std::string>() + ":" + i["filename"].get<std::string>());
    }
    return base::JoinStrings(out, " ");
  }
};

TEST_F(PersonWorkTest, PersonMediaSpansAlbumsWithTheirMediaRows) {
  auto r = Get("/api/faces/global/person/1/media?device=dev");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // IMG_t1.jpg appears once although two faces come from it. The files of the phone's own album
  // have no media rows here and carry just album and name.
  EXPECT_EQ(r.body,
            R"({"items":[{"albumId":"Trip","duration_ms":0,"filename":"IMG_t1.jpg",)"
            R"("folder":"Trip","id":1,"media_id":0,"original_date_added":1700000000,"original_name":"beach.jpg",)"
            R"("received_at":1700000000},{"albumId":"default","filename":"IMG_a1.jpg"},)"
            R"({"albumId":"default","filename":"IMG_a2.jpg"},{"albumId":"default","filename":"IMG_s.jpg"}]})"
            "\n");
  ExpectAnswers({
      {"/api/faces/global/person/999/media?device=dev", 200, "{\"items\":[]}\n"},
      {"/api/faces/global/person/2/media/?device=dev", 200,
       R"({"items":[{"albumId":"default","filename":"IMG_b1.jpg"},{"albumId":"default","filename":"IMG_s.jpg"}]})"
       "\n"},
      {"/api/faces/global/person/abc/media?device=dev", 400, Plain("bad global person id")},
      {"/api/faces/global/person/0/media?device=dev", 400, Plain("bad global person id")},
      {"/api/faces/global/person/1/media", 400, Plain("device query param required")},
  });
}

TEST_F(PersonWorkTest, FilterGivesTheUnionTheIntersectionAndOnlyThem) {
  struct Case {
    std::string query;
    std::string names;
  };
  // Without onlyThem the files follow the order of the ids and a repeated file or id counts once:
  // 2,2,1 starts with person 2's files. With two ids, onlyThem keeps what both share: IMG_s for 1
  // and 2, IMG_b1 for 2 and 3. With one id it removes files that also show someone else: person 1
  // loses IMG_s, and person 2 loses both of its files. "yes" does not switch it on.
  for (const auto& c : std::vector<Case>{
           {"ids=1,2", "Trip:IMG_t1.jpg default:IMG_a1.jpg default:IMG_a2.jpg default:IMG_s.jpg default:IMG_b1.jpg"},
           {"ids=%202%20,%202,1", "default:IMG_b1.jpg default:IMG_s.jpg Trip:IMG_t1.jpg default:IMG_a1.jpg "
                                  "default:IMG_a2.jpg"},
           {"ids=1,2&onlyThem=TRUE", "default:IMG_s.jpg"},
           {"ids=2,3&onlyThem=1", "default:IMG_b1.jpg"},
           {"ids=1&onlyThem=true", "Trip:IMG_t1.jpg default:IMG_a1.jpg default:IMG_a2.jpg"},
           {"ids=2&onlyThem=true", ""},
           {"ids=2&onlyThem=yes", "default:IMG_b1.jpg default:IMG_s.jpg"},
       }) {
    SCOPED_TRACE(c.query);
    auto r = Get("/api/faces/global/filter?device=dev&" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Names(r), c.names);
  }
  // One bad id refuses the whole list, and a blank list counts as none given.
  for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{
           {"ids=1,x", "bad ids"}, {"ids=0", "bad ids"}, {"ids=%20", "ids required"}, {"", "ids required"}}) {
    SCOPED_TRACE(query);
    auto r = Get("/api/faces/global/filter?device=dev&" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Plain(text));
  }
  // A member of a merge group stands for its group: 3 joins 2, and with onlyThem the group's
  // media minus those of person 1 remain.
  ASSERT_EQ(Send("POST", "/api/faces/global/merge?device=dev", R"({"globalPersonIdA":3,"globalPersonIdB":2})").status,
            200);
  // The group of 2 and 3 has IMG_b1, IMG_s and IMG_c1. IMG_s also shows person 1 and goes; IMG_b1
  // stays now, because both persons on it belong to the group.
  EXPECT_EQ(Names(Get("/api/faces/global/filter?device=dev&ids=3&onlyThem=1")),
            "default:IMG_b1.jpg default:IMG_c1.jpg");
  EXPECT_EQ(Names(Get("/api/faces/global/filter?device=dev&ids=2&onlyThem=1")),
            "default:IMG_b1.jpg default:IMG_c1.jpg");
}

TEST_F(PersonWorkTest, SimilarityNamesAndMerges) {
  auto sim = [&](const std::string& q) { return Get("/api/faces/global/similarity?device=dev&" + q); };
  // Comparing a person with itself is answered with ok false and score 0, not with an error
  // status.
  EXPECT_EQ(sim("globalPersonIdA=1&globalPersonIdB=1").body, "{\"ok\":false,\"score\":0}\n");
  EXPECT_EQ(sim("globalPersonIdA=abc&globalPersonIdB=1").body, Plain("bad global person ids"));
  EXPECT_EQ(sim("globalPersonIdA=1&globalPersonIdB=0").status, 400);
  auto apart = base::ParseJSON(sim("globalPersonIdA=1&globalPersonIdB=2").body);
  ASSERT_OK(apart);
  EXPECT_EQ((*apart)["ok"], true);
  // Persons 1 and 2 lie on different axes, so their similarity is close to 0.
  EXPECT_LT((*apart)["score"].get<double>(), 0.1);

  // Names.
  auto name = [&](const std::string& body) { return Send("POST", "/api/faces/global/name?device=dev", body); };
  EXPECT_EQ(name(R"({"globalPersonId":0})").body, Plain("globalPersonId required"));
  EXPECT_EQ(name("not json").body, Plain("Bad request"));
  EXPECT_EQ(name(R"({"globalPersonId":"1"})").body, Plain("Bad request"));
  EXPECT_EQ(Send("POST", "/api/faces/global/name", R"({"globalPersonId":1})").body, Plain("device required"));
  // Naming a person who does not exist is answered ok as well, so this answer does not prove that
  // a name was stored; the page read below does that for person 2.
  EXPECT_EQ(name(R"({"globalPersonId":999,"displayName":"Nobody"})").body, "{\"ok\":true}\n");
  auto named = name(R"({"globalPersonId":2,"displayName":" Ada "})");
  EXPECT_EQ(named.body, "{\"ok\":true}\n");
  EXPECT_EQ(named.Header("Access-Control-Allow-Origin"), "*");
  // Person 2 has two faces, below the default minimum of 3. Asking for minCount=1 lists it without
  // leaning on the rule that keeps named persons.
  auto page = base::ParseJSON(Get("/api/faces/global/clusters?device=dev&minCount=1").body);
  ASSERT_OK(page);
  std::string shown;
  for (const auto& c : (*page)["clusters"]) {
    if (c["clusterId"] == 2) shown = c["displayName"].get<std::string>();
  }
  // The name was sent with a space on each side and is stored trimmed.
  EXPECT_EQ(shown, "Ada");
  EXPECT_EQ(name(R"({"globalPersonId":2,"displayName":"   "})").body, "{\"ok\":true}\n");

  // Merges: stored with A the smaller, listed with a crop link for a person whose crop is
  // on disk and an empty one for a person whose crops are all missing.
  std::string crops = face::FacesDirPath(phoneDir(), desc().ModelID);
  // Clears the folder of person crops and puts back the one for person 1, so that of the merged
  // pair one has a crop on disk and the other has none.
  fs::remove_all(crops + "/unique");
  WriteFile(crops + "/unique/person_0001.jpg", kJPEG);
  auto merge = [&](const std::string& body) { return Send("POST", "/api/faces/global/merge?device=dev", body); };
  EXPECT_EQ(merge(R"({"globalPersonIdA":2,"globalPersonIdB":1})").body, "{\"ok\":true}\n");
  // A person merged with itself and an empty object are both answered ok but store nothing: the
  // list read below holds the single pair 1 and 2.
  EXPECT_EQ(merge(R"({"globalPersonIdA":4,"globalPersonIdB":4})").body, "{\"ok\":true}\n");
  EXPECT_EQ(merge("{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(merge("[").body, Plain("bad request"));
  EXPECT_EQ(Send("POST", "/api/faces/global/merge", "{}").body, Plain("device query param required"));
  auto together = base::ParseJSON(sim("globalPersonIdA=1&globalPersonIdB=2").body);
  ASSERT_OK(together);
  EXPECT_EQ((*together)["ok"], true);
  // The same question scored below 0.1 before the merge; two members of one group now count as the
  // same person.
  EXPECT_NEAR((*together)["score"].get<double>(), 1.0, 1e-9);

  auto listed = Get("/api/faces/global/merges?device=dev");
  EXPECT_EQ(listed.status, 200);
  auto j = base::ParseJSON(listed.body);
  ASSERT_OK(j);
  ASSERT_EQ((*j)["merges"].size(), 1u);
  auto entry = (*j)["merges"][0];
  // The two times change from run to run, so they are removed before the exact comparison;
  // createdAt is at least checked to be filled.
  EXPECT_FALSE(entry["createdAt"].get<std::string>().empty());
  entry.erase("createdAt");
  entry.erase("updatedAt");
  EXPECT_EQ(base::Marshal(entry),
            R"({"id":1,"globalPersonIdA":1,"globalPersonIdB":2,)"
            R"("thumbnailUrlA":"http://127.0.0.1:8765/global-face/dev/default/unique/person_0001.jpg",)"
            R"("thumbnailUrlB":""})");
  // Follows the link from the merge entry, to show that it leads to the crop's own bytes.
  EXPECT_EQ(Get("/global-face/dev/default/unique/person_0001.jpg").body, kJPEG);

  // Unmerge, in either order of the pair; a pair that is not stored answers ok as well.
  EXPECT_EQ(Send("DELETE", "/api/faces/global/merges?device=dev", R"({"globalPersonIdA":2,"globalPersonIdB":1})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(Send("DELETE", "/api/faces/global/merges?device=dev", R"({"globalPersonIdA":7,"globalPersonIdB":9})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(Send("DELETE", "/api/faces/global/merges?device=dev", "x").body, Plain("bad request"));
  // The list is empty, so the first DELETE did remove the pair 1 and 2 although it named them the
  // other way round.
  EXPECT_EQ(Get("/api/faces/global/merges?device=dev").body, "{\"merges\":[]}\n");

  // A wrong method is answered once the store is open, which creates it.
  ASSERT_TRUE(deviceMgr_->Get("fresh").has_value());
  auto put = Send("PUT", "/api/faces/global/merges?device=fresh", "");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, Plain("Method not allowed"));
  // The database file exists after a 405, which shows that the store was opened before the method
  // was looked at.
  EXPECT_TRUE(fs::exists(globalfaces::Layout(basePath() + "/fresh").DBPath));
}

TEST_F(PersonRoutesTest, PersonRoutesGiveEmptyListsForABrokenStoreAndTheirOwnErrorsOtherwise) {
  ASSERT_TRUE(deviceMgr_->Get("other").has_value());
  fs::remove_all(basePath() + "/other/global_faces");
  WriteFile(basePath() + "/other/global_faces", "not a folder");
  for (const std::string target :
       {"/api/faces/global/person/1/media?device=other", "/api/faces/global/filter?device=other&ids=1"}) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"items\":[]}\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
  }
  // Content-Length must match the body below, which is 20 bytes long: 16 for the quoted key, 2
  // braces, the colon and the digit.
  std::string req = "POST /api/faces/global/name?device=other HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n"
                    R"({"globalPersonId":1})";
  auto name = RoundTrip(server_->port(), req);
  ASSERT_TRUE(name.has_value());
  // Reading routes hide the broken store behind an empty list, but a name that cannot be stored
  // has to be reported, here as 503; the list of merges answers 500.
  EXPECT_EQ(name->status, 503);
  EXPECT_EQ(name->body, Plain("Global faces unavailable"));
  auto merges = Get("/api/faces/global/merges?device=other");
  EXPECT_EQ(merges.status, 500);
}

TEST_F(PersonRoutesTest, DroppedPhoneGetsExactlyTheDroppedAnswerFromThePersonRoutes) {
  ASSERT_TRUE(devices_.Drop("gone"));
  // The POST requests have no body and PUT is a method the merges route refuses, yet all get 410:
  // the check for a dropped phone comes before the body is parsed and before the method is looked
  // at.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/faces/global/similarity?device=gone&globalPersonIdA=1&globalPersonIdB=2"},
           {"GET", "/api/faces/global/filter?device=gone&ids=1"},
           {"GET", "/api/faces/global/person/1/media?device=gone"},
           {"POST", "/api/faces/global/name?device=gone"},
           {"POST", "/api/faces/global/merge?device=gone"},
           {"GET", "/api/faces/global/merges?device=gone"},
           {"PUT", "/api/faces/global/merges?device=gone"}}) {
    SCOPED_TRACE(method + " " + target);
    auto r = RoundTrip(server_->port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 410);
    EXPECT_EQ(r->body, server::phone::kDroppedBody);
  }
  EXPECT_FALSE(fs::exists(basePath() + "/gone"));
}

}  // namespace
}  // namespace tolvo::app::faces
