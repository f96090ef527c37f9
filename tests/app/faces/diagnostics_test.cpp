/*
 * Checks the face diagnostics on real albums with small made-up face databases: finding the album
 * from what the user typed, producing the reports, and opening the written pages. The fixture
 * helpers create album folders, registry entries and clustered faces, and read cluster and link
 * ids back, so a test can compare the state before and after a report. OpenerTest builds on the
 * same fixture and replaces the desktop opener with a recording script. The last test needs no
 * fixture, as it checks the bound operations while no diagnostics are installed.
 */
#include "app/faces/diagnostics.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/fakes.h"
#include "app/faces/persons.h"
#include "app/seams/persons.h"
#include "base/files.h"
#include "base/json.h"
#include "devicectx/devicectx.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "facerec/descriptor.h"
#include "globalfaces/globalfaces.h"
#include "platform/platform.h"
#include "testutil/env_guard.h"
#include "testutil/status.h"

namespace tolvo::app::faces {
namespace {

namespace fs = std::filesystem;
using testutil::Get;

// A 64 by 64 box in the middle of a 1000 by 1000 image: 468 plus half of 64 is 500.
constexpr const char* kBox = R"({"X":468,"Y":468,"W":64,"H":64,"ImgW":1000,"ImgH":1000,"detScore":1})";

// An unreadable file yields a visible marker instead of an error, so a comparison with expected
// text fails with a clear message.
std::string readFile(const std::string& path) {
  auto got = base::ReadFile(path);
  return got ? *got : std::string("<unreadable>");
}

class DiagnosticsTest : public core::testing::AppTest {
 protected:
  void SetUp() override {
    app = MakeApp();
    ASSERT_TRUE(app);
    fs::create_directories(configDir());
    // The cluster report relinks persons through this seam, so it must be installed before a
    // report runs.
    seams::Install(std::make_shared<GlobalPersons>(*app));
    diag = std::make_shared<FaceDiagnostics>(*app, [](const std::string& p) { return platform::OpenFolder(p); });
  }
  void TearDown() override { seams::Install(std::shared_ptr<seams::GlobalPersons>()); }

  std::string phoneDir(const std::string& phone) { return Get(deviceMgr_->Get(phone))->Path; }
  std::string albumDir(const std::string& phone, const std::string& album) {
    return phoneDir(phone) + "/Albums/" + album;
  }
  // Makes only the folder. The registry and the face database are separate steps, so a test can
  // have an album with any one of them missing.
  void makeAlbum(const std::string& phone, const std::string& album) { fs::create_directories(albumDir(phone, album)); }
  // Adds a registry row without touching the disk, which lets a test register an album whose
  // folder does not exist.
  void registerAlbum(const std::string& phone, const std::string& name, const std::string& display) {
    auto ctx = Get(deviceMgr_->Get(phone));
    ASSERT_TRUE(ctx->AlbumsDB);
    ASSERT_OK(ctx->AlbumsDB->UpsertFolder(name, "", display, "", 0, ""));
  }

  // The album's face database of the active model: two faces per given axis, clustered.
  void faceAlbum(const std::string& dir, const std::vector<int>& axes) {
    auto d = facerec::ActiveDescriptor(settings_);
    auto db = face::NewFaceDB(dir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    ASSERT_OK(db);
    int n = 0;
    for (int axis : axes) {
      for (int k = 0; k < 2; ++k, ++n) {
        std::vector<float> v(d.EmbeddingDim, 0.0f);
        // Each face is a unit vector along one axis: the two faces of an axis are identical and
        // faces of different axes are orthogonal, so clustering is unambiguous. Axes {0, 1} give
        // f_0 and f_1 as one person and f_2 and f_3 as another, four faces in two clusters. An
        // axis must be smaller than the embedding dimension.
        v[axis] = 1;
        ASSERT_OK((*db)->Insert(fmt::format("IMG_{}.jpg", n), fmt::format("all/f_{}.jpg", n), v, 0, kBox));
      }
    }
    // Inserting alone does not settle the clusters the tests count, so they are built here before
    // the database is closed.
    ASSERT_OK((*db)->ReclusterAll());
    ASSERT_OK((*db)->Close());
  }

  std::set<int64_t> clusterIds(const std::string& dir) {
    auto d = facerec::ActiveDescriptor(settings_);
    auto opened = face::OpenFaceDB(dir, d.ModelID, d.ClusterMetric, d.ClusterThreshold, d.ClusterCentroidThreshold);
    EXPECT_OK(opened);
    // ASSERT macros return void and cannot be used in a function with a result, so a failed open
    // is recorded by the EXPECT above and left here by hand.
    if (!opened) return {};
    auto& db = *opened;
    std::set<int64_t> ids;
    for (const auto& p : db->ListLocalPersonsForGlobal().persons) ids.insert(p.LocalPersonID);
    (void)db->Close();
    return ids;
  }

  // The ids the phone's global links point to. After a successful relink they must equal
  // clusterIds of its only album with faces.
  std::set<int64_t> linkedIds(const std::string& phone) {
    auto opened = globalfaces::DB::Open(phoneDir(phone));
    EXPECT_OK(opened);
    if (!opened) return {};
    auto& store = *opened;
    std::set<int64_t> ids;
    for (const auto& l : Get(store->listAllLinks())) ids.insert(l.LocalPersonID);
    (void)store->Close();
    return ids;
  }

  std::string page(const char* file) { return configDir() + "/" + file; }

  std::unique_ptr<core::App> app;
  std::shared_ptr<FaceDiagnostics> diag;
};

// The typed name is tried as a listed folder, then in cleaned form, then against registry display
// names, and the result carries the real folder name. Display names match without regard to case
// or outer spaces.
TEST_F(DiagnosticsTest, AlbumLookupByFolderCleanedAndDisplayName) {
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> registry;  // name, display name
    std::string typed;
    std::string want;  // the folder found, or the error
  };
  // Default typed as it stands finds the album of that name, while lowercase default is refused as
  // no album name. The not-found message quotes the input untrimmed, as the row with spaces around
  // Nope shows.
  const std::vector<Case> cases = {
      {{"Trip 2024"}, {}, "  Trip 2024  ", "Trip 2024"},
      {{"Trip_2024"}, {}, " Trip 2024 ", "Trip_2024"},
      {{"Summer"}, {{"Summer", "Trip 2024"}}, "trip 2024", "Summer"},
      {{"Summer"}, {{"Summer", "  TRIP 2024 "}}, "Trip 2024", "Summer"},
      // A listed folder name wins over a registry display name.
      {{"Aaa", "Trip_2024"}, {{"Aaa", "Trip 2024"}}, "Trip 2024", "Trip_2024"},
      {{"Default"}, {}, "Default", "Default"},
      {{"Trip"}, {}, "default", "error:memory album folder name required"},
      {{"Trip"}, {}, " \t ", "error:memory album folder name required"},
      {{"Trip"}, {}, " Nope ", "error:folder \" Nope \" not found"},
      // The registry names an album whose folder is gone: GetSubfolder's own error.
      {{}, {{"Gone", "Trip 2024"}}, "Trip 2024", "error-prefix:"},
      // A typed path never reaches the disk as a path, even when it names a real album.
      {{"Trip"}, {}, "../../other/Albums/Trip", "error:folder \"../../other/Albums/Trip\" not found"},
  };
  // Gives the path in the last row a real album, so a lookup that followed it would succeed and be
  // noticed.
  makeAlbum("other", "Trip");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A phone of its own for each case keeps folders and registry rows of one case out of the
    // next.
    const std::string phone = fmt::format("phone{}", i);
    for (const auto& f : c.folders) makeAlbum(phone, f);
    for (const auto& [name, display] : c.registry) registerAlbum(phone, name, display);
    auto got = resolveFaceDebugSubfolder(deviceMgr_.get(), phone, c.typed);
    SCOPED_TRACE(c.typed);
    // Here only the source of the error is checked: it must not be the lookup's own text, which
    // starts with the word folder. The exact wording is left open.
    if (c.want.starts_with("error-prefix:")) {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().message().starts_with("folder ")) << got.error().message();
    } else if (c.want.starts_with("error:")) {
      ASSERT_FALSE(got);
      // Cuts off the six characters of the error: mark, leaving the full expected message.
      EXPECT_EQ(got.error().message(), c.want.substr(6));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(got->folder, c.want);
      ASSERT_TRUE(got->ctx);
      // The opened context must belong to the folder that was reported, not to the name that was
      // typed.
      EXPECT_EQ(got->ctx->Path, albumDir(phone, c.want));
    }
  }
}

TEST_F(DiagnosticsTest, AlbumLookupOfAPhoneThatCannotBeListed) {
  // A phone id that would leave the library: neither the listing nor the album opens.
  auto got = resolveFaceDebugSubfolder(deviceMgr_.get(), "../x", "Trip");
  ASSERT_FALSE(got);
  // The failure to list the phone is not passed on; the caller gets the same message as for a
  // missing album.
  EXPECT_EQ(got.error().message(), "folder \"Trip\" not found");
  // An unknown phone has no albums.
  got = resolveFaceDebugSubfolder(deviceMgr_.get(), "ghost", "Trip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "folder \"Trip\" not found");
}

// The report clusters the album afresh, which gives the persons new ids. Links made before it
// would then point to ids that no longer exist, so the report must relink them.
TEST_F(DiagnosticsTest, ClusterReportRelinksThePersonsAndWritesThePage) {
  makeAlbum("phone1", "Trip_2024");
  const std::string dir = albumDir("phone1", "Trip_2024");
  faceAlbum(dir, {0, 1});
  ASSERT_OK(seams::persons()->resolveGlobalFacesForAlbum("phone1", "Trip_2024"));
  const std::set<int64_t> before = clusterIds(dir);
  // The starting point must hold, or the comparison after the report would prove nothing: the
  // links name exactly the current clusters.
  ASSERT_EQ(linkedIds("phone1"), before);

  auto got = diag->DebugFaceClusterReport("phone1", " Trip 2024 ");
  ASSERT_OK(got);
  const std::set<int64_t> after = clusterIds(dir);
  ASSERT_EQ(after.size(), 2u);
  // No old id may survive. This shows that clustering really ran again and that the equal link set
  // below is not just the old one.
  for (int64_t id : after) EXPECT_FALSE(before.contains(id)) << id;
  EXPECT_EQ(linkedIds("phone1"), after);

  const base::OrderedJson& r = *got;
  EXPECT_EQ(r["deviceId"], "phone1");
  EXPECT_EQ(r["folder"], "Trip_2024");
  EXPECT_EQ(r["htmlPath"], page(kFaceClusterReportHTML));
  // Two axes with two faces each make 4 faces, and clustering must bring them back to 2 clusters.
  EXPECT_EQ(r["faceCount"], 4);
  EXPECT_EQ(r["clusterCount"], 2);
  const std::string text = r["logText"];
  auto d = facerec::ActiveDescriptor(settings_);
  // The head of the text is fixed line by line, including the folder's real name where the typed
  // one had a space.
  EXPECT_TRUE(text.starts_with("=== Face cluster report ===\nmodel id: " + d.ModelID + "\ncluster metric: " +
                               d.ClusterMetric + "\nfolder: Trip_2024\nfaces indexed: 4\nclusters in DB: 2\n"))
      << text;
  const std::string html = readFile(page(kFaceClusterReportHTML));
  EXPECT_NE(html.find("Face cluster report — Trip_2024"), std::string::npos);
  EXPECT_NE(html.find("device <code>phone1</code>"), std::string::npos);
  // The unique folder was rebuilt from the new clusters.
  EXPECT_TRUE(fs::exists(face::UniqueFacesDirPath(dir, d.ModelID)));
}

// Three reports share one set of checks. Each gets a good run, then a series of failing ones that
// must leave its page byte for byte as it was.
TEST_F(DiagnosticsTest, AlbumReportsNameTheAlbumAndAFailedRunKeepsThePreviousPage) {
  // Found by its registry display name, reported under its folder name.
  makeAlbum("phone1", "Summer");
  registerAlbum("phone1", "Summer", "Trip 2024");
  // Crops f_0 and f_1 belong to one person, f_2 and f_3 to the other, so the merge case below
  // compares two different persons.
  faceAlbum(albumDir("phone1", "Summer"), {0, 1});
  using Run = std::function<base::Result<base::OrderedJson>(const std::string& folder, const std::string& crop)>;
  struct Case {
    std::string name;
    Run run;
    const char* page;
    std::string prefix;
    std::string textStart;
    std::string pageMark;
  };
  // The run functions share one signature. Nearest takes a single crop, merge adds f_2 as the
  // second, and the cluster report ignores the crop.
  const std::vector<Case> cases = {
      {"merge",
       [&](const std::string& f, const std::string& c) { return diag->DebugFaceMerge("phone1", f, c, "f_2"); },
       kFaceMergeDebugHTML, "face merge debug: ", "=== Face merge debug ===\n", "<title>Face merge debug</title>"},
      {"nearest", [&](const std::string& f, const std::string& c) { return diag->DebugFaceNearest("phone1", f, c); },
       kFaceNearestDebugHTML, "face nearest debug: ", "=== Face nearest debug ===\n",
       "<title>Face nearest debug</title>"},
      {"cluster", [&](const std::string& f, const std::string&) { return diag->DebugFaceClusterReport("phone1", f); },
       kFaceClusterReportHTML, "face cluster report: ", "=== Face cluster report ===\n",
       "<title>Face cluster report — Summer</title>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Upper-case F_0 must find the stored all/f_0.jpg, and the spaces and lower case of the folder
    // must still match the display name.
    auto got = c.run(" trip 2024 ", "F_0");
    ASSERT_OK(got);
    EXPECT_EQ((*got)["deviceId"], "phone1");
    EXPECT_EQ((*got)["folder"], "Summer");
    EXPECT_EQ((*got)["htmlPath"], page(c.page));
    EXPECT_TRUE((*got)["logText"].get<std::string>().starts_with(c.textStart)) << (*got)["logText"];
    const std::string first = readFile(page(c.page));
    EXPECT_NE(first.find(c.pageMark), std::string::npos);
    EXPECT_NE(first.find("folder <code>Summer</code> · device <code>phone1</code>"), std::string::npos);

    struct Bad {
      std::string folder, crop, error;
    };
    std::vector<Bad> bad = {
        {"default", "f_0", c.prefix + "memory album folder name required"},
        {"  ", "f_0", c.prefix + "memory album folder name required"},
        {"Nope", "f_0", c.prefix + "folder \"Nope\" not found"},
    };
    // The cluster report takes no crop and so cannot fail on one. Merge and nearest share the crop
    // lookup, hence the merge prefix in both cases.
    if (c.name != "cluster") bad.push_back({"Summer", "nobody", "face merge debug: \"nobody\" not found in "});
    // A blank crop is refused by merge with a message of its own, before it is looked up.
    if (c.name == "merge") bad.push_back({"Summer", " ", "face merge debug: both thumb filenames required"});
    for (const Bad& b : bad) {
      auto failed = c.run(b.folder, b.crop);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message().starts_with(b.error)) << failed.error().message();
    }
    // Checked after the whole series, so a write by any one of the failed runs would show.
    EXPECT_EQ(readFile(page(c.page)), first);
  }
  // A face database that cannot be opened: a folder stands where its file would be.
  makeAlbum("phone1", "Broken");
  auto d = facerec::ActiveDescriptor(settings_);
  const std::string before = readFile(page(kFaceClusterReportHTML));
  // A directory at the database's path makes the open fail at a later point than the name checks
  // above, after the album has been found.
  fs::create_directories(face::DBPath(albumDir("phone1", "Broken"), d.ModelID));
  ASSERT_FALSE(diag->DebugFaceClusterReport("phone1", "Broken"));
  EXPECT_EQ(readFile(page(kFaceClusterReportHTML)), before);
}

TEST_F(DiagnosticsTest, GlobalFaceReportOfThePhone) {
  makeAlbum("phone1", "Trip");
  faceAlbum(albumDir("phone1", "Trip"), {0, 1});
  ASSERT_OK(seams::persons()->resolveGlobalFacesForAlbum("phone1", "Trip"));
  auto got = diag->DebugGlobalFaceReport("phone1");
  ASSERT_OK(got);
  const std::string path = globalfaces::Layout(phoneDir("phone1")).ReportPath;
  // Doubled braces are how fmt writes a literal brace. One album with two clusters gives two
  // persons and two links. The comparison is on the whole text, so the order of the keys counts
  // too.
  EXPECT_EQ(base::Marshal(*got), fmt::format(R"({{"HTMLPath":"{}","Persons":2,"Links":2}})", path));
  EXPECT_TRUE(fs::exists(path));

  // Without a device the report must fail with the device error rather than write a page
  // somewhere.
  auto none = diag->DebugGlobalFaceReport("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "device \"\" not found");
}

// The openers hand the page to xdg-open, which a script first on PATH records.
class OpenerTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    tool = dir_ / "bin/xdg-open";
    fs::create_directories(dir_ / "bin");
    // The script writes to a temporary name and renames it, so the .out file appears with its full
    // content and opened() cannot read half a path. printf adds no newline, which keeps the
    // recorded path equal to the one passed.
    ASSERT_OK(base::WriteFileAtomic(tool, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n"));
    // Without the execute bit the search along PATH would pass the script over.
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    // The script's folder comes first so it wins over an installed xdg-open. The system folders
    // stay behind it because the script itself needs mv.
    path = std::make_unique<testutil::EnvGuard>("PATH", dir_ / "bin" + ":/usr/bin:/bin");
  }
  // What xdg-open was last given, once it has run.
  std::string opened() {
    // The opener may return before the script has run, so this polls up to 500 times 10 ms, about
    // five seconds. If nothing came, the marker text of readFile is returned and the caller's
    // comparison fails.
    for (int i = 0; i < 500 && !fs::exists(tool + ".out"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string got = readFile(tool + ".out");
    // Removed so that the next call waits for its own result and does not read the previous one.
    fs::remove(tool + ".out");
    return got;
  }

  std::string tool;
  std::unique_ptr<testutil::EnvGuard> path;
};

// Each opener is tried twice: before its page exists it must name the missing file and the report
// to run first, and after the page is written it must pass on that exact path.
TEST_F(OpenerTest, PagesOpenOnlyOnceWritten) {
  // This page lies in the phone's folder, while the other four lie in the configuration folder.
  const std::string phonePage = globalfaces::Layout(phoneDir("phone1")).ReportPath;
  struct Case {
    std::function<base::Status()> open;
    std::string page;
    std::string notFound;
  };
  const std::vector<Case> cases = {
      {[&] { return diag->OpenFaceMergeDebugHTML(); }, page(kFaceMergeDebugHTML),
       "face_merge_debug.html not found — run Face merge debug first"},
      {[&] { return diag->OpenFaceNearestDebugHTML(); }, page(kFaceNearestDebugHTML),
       "face_nearest_debug.html not found — run Nearest 20 first"},
      {[&] { return diag->OpenFaceClusterReportHTML(); }, page(kFaceClusterReportHTML),
       "face_cluster_report.html not found — run Cluster report first"},
      {[&] { return diag->OpenFaceEmbedProbeHTML(); }, page(kFaceEmbedProbeHTML),
       "face_embed_probe.html not found — run Embed probe first"},
      {[&] { return diag->OpenGlobalFaceReportHTML("phone1"); }, phonePage,
       "global_face_report.html not found - run Global face report first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto st = c.open();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.notFound);
    // The folder of the phone's report may not exist yet, as no report has run in this test. For
    // the other pages this changes nothing.
    fs::create_directories(fs::path(c.page).parent_path());
    // The content does not matter: the openers look for the file and do not need a page made by a
    // real report.
    ASSERT_OK(base::WriteFileAtomic(c.page, "<!DOCTYPE html>"));
    ASSERT_OK(c.open());
    EXPECT_EQ(opened(), c.page);
  }
  auto st = diag->OpenGlobalFaceReportHTML("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device \"\" not found");
}

TEST_F(OpenerTest, NoConfigurationFolder) {
  // Built by hand because the fixture's own App has a configuration folder. It shares the
  // fixture's settings and devices.
  auto bare = core::NewApp(basePath(), "", settings_, devices_, tools_, nullptr, deviceMgr_);
  ASSERT_TRUE(bare);
  FaceDiagnostics d(*bare, [](const std::string& p) { return platform::OpenFolder(p); });
  // The four openers whose page lies in the configuration folder. They take no arguments and have
  // one type, which lets them stand in a single list. The global report's opener is left out
  // because it depends on the phone instead.
  for (auto open : {&FaceDiagnostics::OpenFaceMergeDebugHTML, &FaceDiagnostics::OpenFaceNearestDebugHTML,
                    &FaceDiagnostics::OpenFaceClusterReportHTML, &FaceDiagnostics::OpenFaceEmbedProbeHTML}) {
    auto st = (d.*open)();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "config dir not set");
  }
}

// The operations are bound without an object and find the diagnostics through the seam when
// called, so they can be registered before anything is installed.
TEST(FaceDiagnosticsOperations, TheTenAreBoundWithTheirArgumentCounts) {
  core::Bindings b;
  RegisterFaceDiagnosticsOperations(b);
  const std::vector<std::pair<std::string, size_t>> ops = {
      {"DebugFaceMerge", 4},          {"DebugFaceNearest", 3},          {"DebugFaceClusterReport", 2},
      {"DebugFaceEmbedProbe", 3},     {"DebugGlobalFaceReport", 1},     {"OpenFaceMergeDebugHTML", 0},
      {"OpenFaceNearestDebugHTML", 0}, {"OpenFaceClusterReportHTML", 0}, {"OpenFaceEmbedProbeHTML", 0},
      {"OpenGlobalFaceReportHTML", 1},
  };
  // Together with the calls by name below, the count rules out an operation that is bound but not
  // listed here.
  EXPECT_EQ(b.Names().size(), ops.size());
  for (const auto& [name, n] : ops) {
    SCOPED_TRACE(name);
    // With face diagnostics absent every call with the right count reaches the seam.
    auto got = b.Call(name, base::OrderedJson(std::vector<std::string>(n, "x")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), seams::kFaceDiagnosticsUnavailable);
    // One argument too many must be refused earlier, with a different message. If the count were
    // not checked, the unavailable message would appear here as well.
    auto wrong = b.Call(name, base::OrderedJson(std::vector<std::string>(n + 1, "x")));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message(), seams::kFaceDiagnosticsUnavailable);
  }
}

}  // namespace
}  // namespace tolvo::app::faces
