/*
 * Runs the re-sync engine on real temporary album folders with a real database and checks what it
 * leaves behind. Each engine test builds files, rows and previews through an Album, calls
 * RunResyncWithOptions, then compares the returned counters with the rows, the files on disk and
 * what the fakes and the captured log recorded. Plain albums go through the base fixture, while
 * the Camera Roll fixture adds a device manager, so that duplicate removal, Drive and the phone's
 * locks come into play. Seams such as search and Drive are installed per test and must be in place
 * before the run starts.
 */
#include "app/media/resync_engine.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/media/resync_fakes.h"
#include "app/media/resync_helpers.h"
#include "app/media/upload_integrity.h"
#include "base/log.h"
#include "config/config.h"
#include "crashlog/crashlog.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/codec.h"
#include "sqlite/db.h"
#include "thumbnail/thumbnail.h"
#include "testutil/env_guard.h"
#include "testutil/tempdir.h"

namespace tolvo::app::media {
namespace {

namespace fs = std::filesystem;
using testing::FakeDrive;
using testing::FakeHost;
using testing::FakeSearch;
using testing::Installed;
using testing::Jpeg;
using testing::ProgressCall;
using testing::ProgressLog;
using testing::SHA256Of;
using testing::BytesReader;
using testutil::WriteAll;

// Looks at the entry itself and does not follow links, so a dangling symlink still counts as
// existing.
bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// One album folder with its database and preview folders.
struct Album {
  // A caller that already has the folder's database open passes it in, and both then share one
  // handle. Otherwise the folder is created first, because the database file lives inside it.
  explicit Album(std::string d, std::shared_ptr<db::DB> open = nullptr)
      : dir(std::move(d)), thumbs(dir + "/.thumbnails"), db(std::move(open)) {
    fs::create_directories(dir);
    if (!db) db = db::DB::New(dir).value();
  }
  // The suffix is added to the whole file name, extension included: a.jpg becomes
  // .thumbnails/a.jpg.thumb. Video proxies below keep the bare file name instead.
  std::string Thumb(const std::string& name) const { return thumbs + "/" + name + ".thumb"; }
  std::string Tiny(const std::string& name) const { return thumbnail::TinyDirAdjacent(thumbs) + "/" + name + ".thumb"; }
  std::string Proxy(const std::string& name) const { return thumbnail::VideoProxyDirAdjacent(thumbs) + "/" + name; }
  std::string TinyProxy(const std::string& name) const {
    return thumbnail::VideoTinyProxyDirAdjacent(thumbs) + "/" + name;
  }
  // The empty last argument leaves the row without a stored hash, which the hash-filling tests
  // depend on. The function has to return void for ASSERT_TRUE to compile, and a failure leaves
  // only this helper, not the calling test.
  void AddRow(const std::string& name, int64_t size = 1) {
    ASSERT_TRUE(db->InsertResyncWithSHA256(name, name, size, 1000, 0, ""));
  }
  // Sorted, so that expectations do not depend on the order in which the database lists its rows.
  std::vector<std::string> Rows() const {
    std::vector<std::string> names;
    const auto rows = db->ListAll().value();
    for (const auto& r : rows) names.push_back(r.Filename);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before thumbs, whose initializer reads it.
  std::string dir;
  std::string thumbs;
  std::shared_ptr<db::DB> db;
};

class ResyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetLogCapture(true); }
  // Takes and drops whatever the test left in the capture before switching it off, so that no log
  // text is carried into the next test.
  void TearDown() override {
    base::TakeLogCapture();
    base::SetLogCapture(false);
  }

  // An empty scanDir means the album's own folder is scanned. A separate one lets a test break the
  // listing while the database and previews stay intact.
  ResyncResult Run(Album& a, const std::string& album = "Trip", const StopFn& stop = {}, ResyncOptions opts = {},
                   const std::string& scanDir = "") {
    return RunResyncWithOptions(scanDir.empty() ? a.dir : scanDir, a.thumbs, a.dir, a.db, "dev1", album, host,
                                progress.Fn(), stop, opts);
  }

  // Declared first and so destroyed last, after the host and the derived fixture's members that
  // use paths inside it.
  testutil::TempDir tmp;
  FakeHost host;
  ProgressLog progress;
};

// An empty but readable folder is a valid listing: every row has lost its file and must go.
// Compare the next test, where the listing itself fails.
TEST_F(ResyncEngineTest, EmptyFolderDropsEveryRowAndEveryPreview) {
  Album a(tmp / "Trip");
  a.AddRow("a.jpg");
  a.AddRow("b.mp4");
  // Previews of the two rows, and orphans of files that never had one.
  const std::vector<std::string> previews = {a.Thumb("a.jpg"),  a.Tiny("a.jpg"),  a.Proxy("b.mp4"),
                                             a.TinyProxy("b.mp4"), a.Thumb("c.jpg"), a.Tiny("c.jpg"),
                                             a.Proxy("d.mp4"),  a.TinyProxy("d.mp4")};
  for (const auto& p : previews) WriteAll(p, "x");
  WriteAll(a.thumbs + "/notes.txt", "kept: not a thumbnail");
  // A directory whose name ends in .thumb matches the preview pattern by name only, and the
  // clean-up must leave it alone.
  fs::create_directories(a.thumbs + "/folder.thumb");

  ResyncResult r = Run(a);

  // Eight preview files disappear but ThumbnailsRemoved is 2, so the counter is not a count of
  // deleted files.
  EXPECT_EQ(r, (ResyncResult{.Removed = 2, .ThumbnailsRemoved = 2}));
  EXPECT_TRUE(a.Rows().empty());
  for (const auto& p : previews) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_TRUE(Exists(a.thumbs + "/notes.txt"));
  EXPECT_TRUE(Exists(a.thumbs + "/folder.thumb"));
  // Even with nothing to do, the run reports once, with a total of 0.
  EXPECT_EQ(progress.Calls(), (std::vector<ProgressCall>{{0, 0, ""}}));
  EXPECT_EQ(host.invalidated, std::vector<std::string>{"dev1"});
}

// A failed listing must not be taken for an empty folder, or every row and preview of the album
// would be deleted. The scan path here is a regular file, so it cannot be listed.
TEST_F(ResyncEngineTest, UnreadableFolderChangesNothing) {
  Album a(tmp / "Trip");
  a.AddRow("a.jpg");
  WriteAll(a.Thumb("a.jpg"), "x");
  WriteAll(a.Thumb("orphan.jpg"), "x");
  const std::string notAFolder = tmp / "source";
  WriteAll(notAFolder, "a file where the source folder should be");

  ResyncResult r = Run(a, "Trip", {}, {}, notAFolder);

  EXPECT_EQ(r, ResyncResult{});
  EXPECT_EQ(a.Rows(), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(Exists(a.Thumb("a.jpg")));
  EXPECT_TRUE(Exists(a.Thumb("orphan.jpg")));
  EXPECT_TRUE(progress.Calls().empty());
  // The cached storage size is invalidated even when the run gives up early.
  EXPECT_EQ(host.invalidated, std::vector<std::string>{"dev1"});
}

// A stored hash is the upload's own record: the re-sync keeps it even when the file on disk
// now hashes otherwise, and fills only the rows without one.
TEST_F(ResyncEngineTest, StoredHashesStayAndMissingOnesAreFilled) {
  Album a(tmp / "Trip");
  const std::string photo = Jpeg(40);
  WriteAll(a.dir + "/kept.jpg", photo);
  WriteAll(a.dir + "/filled.jpg", photo);
  // Has the length of a SHA-256 in hex but is not the photo's hash, so a run that recomputed it
  // would be noticed below.
  const std::string recorded(64, 'a');
  ASSERT_TRUE(a.db->InsertResyncWithSHA256("kept.jpg", "kept.jpg", static_cast<int64_t>(photo.size()), 1000, 0, recorded));
  a.AddRow("filled.jpg", static_cast<int64_t>(photo.size()));

  // All counters stay zero: filling in a hash or making a preview for a file that already has a
  // row is not counted as a change.
  EXPECT_EQ(Run(a), ResyncResult{});

  EXPECT_EQ(a.db->SHA256("kept.jpg").value(), recorded);
  EXPECT_EQ(a.db->SHA256("filled.jpg").value(), fileSHA256(a.dir + "/filled.jpg").value());
  EXPECT_TRUE(Exists(a.Thumb("kept.jpg")));
  EXPECT_TRUE(Exists(a.Thumb("filled.jpg")));
}

TEST_F(ResyncEngineTest, MissingThumbnailOfAKnownFileIsMadeAgain) {
  Album a(tmp / "Trip");
  const std::string photo = Jpeg(40);
  WriteAll(a.dir + "/a.jpg", photo);
  a.AddRow("a.jpg", static_cast<int64_t>(photo.size()));

  ResyncResult r = Run(a);

  EXPECT_EQ(r, ResyncResult{});
  EXPECT_TRUE(Exists(a.Thumb("a.jpg")));
  EXPECT_TRUE(Exists(a.Tiny("a.jpg")));
  EXPECT_EQ(a.db->SHA256("a.jpg").value(), fileSHA256(a.dir + "/a.jpg").value());
  // The first call announces the total with nothing done, then one call follows per finished name.
  // The empty phase marks the file loop, as opposed to "video" for the proxies.
  EXPECT_EQ(progress.Calls(), (std::vector<ProgressCall>{{0, 1, ""}, {1, 1, ""}}));
}

// A one-second H.264 clip made with the ffmpeg of tools.
std::string Mp4(const ffmpeg::Tools& tools, const std::string& out) {
  // EXPECT is used rather than ASSERT because ASSERT macros only compile in functions that return
  // void.
  auto tool = tools.FFmpegPath();
  EXPECT_TRUE(tool.has_value());
  // The picture comes from ffmpeg's own test source, so no sample file is needed: 10 frames a
  // second for one second gives 10 frames of 160x120. Logging only errors keeps run.combined short
  // enough to print on failure.
  auto run = ffmpeg::RunTool(*tool,
                             {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", out},
                             std::chrono::seconds(60));
  EXPECT_TRUE(run.status) << run.combined;
  return testutil::ReadAll(out);
}

// A preview that exists can still be useless, so the run has to look at its contents and not just
// its name. The cases cover zero-length files and JPEG previews cut off part way.
TEST_F(ResyncEngineTest, EmptyOrCutOffPreviewsOfKnownFilesAreMadeAgain) {
  Album a(tmp / "Trip");
  const std::string photo = Jpeg(40);
  WriteAll(a.dir + "/cut.jpg", photo);
  WriteAll(a.dir + "/empty.jpg", photo);
  const std::string clip = Mp4(host.tools(), a.dir + "/v.mp4");
  for (const char* name : {"cut.jpg", "empty.jpg"}) a.AddRow(name, static_cast<int64_t>(photo.size()));
  a.AddRow("v.mp4", static_cast<int64_t>(clip.size()));
  // What a power loss can leave under the previews' real names.
  const std::string wholeThumb = thumbnail::Generate(a.dir + "/cut.jpg", a.thumbs).value();
  // The intact bytes are kept as the reference for the regenerated thumbnail, since the next line
  // overwrites the file with only its first half.
  const std::string thumbBytes = testutil::ReadAll(wholeThumb);
  WriteAll(a.Thumb("cut.jpg"), thumbBytes.substr(0, thumbBytes.size() / 2));
  WriteAll(a.Tiny("cut.jpg"), thumbBytes.substr(0, 10));
  WriteAll(a.Thumb("empty.jpg"), "");
  WriteAll(a.Tiny("empty.jpg"), "");
  WriteAll(a.Thumb("v.mp4"), "");
  WriteAll(a.Tiny("v.mp4"), "");
  WriteAll(a.Proxy("v.mp4"), "");
  WriteAll(a.TinyProxy("v.mp4"), "");

  // Previews and proxies belong to the catalogue part of a run, so the shorter run is enough here.
  ResyncResult r = Run(a, "Trip", {}, ResyncOptions{.CatalogOnly = true});

  EXPECT_EQ(r, ResyncResult{});
  for (const auto& p : {a.Thumb("cut.jpg"), a.Tiny("cut.jpg"), a.Thumb("empty.jpg"), a.Tiny("empty.jpg"),
                        a.Thumb("v.mp4"), a.Tiny("v.mp4")}) {
    EXPECT_FALSE(thumbnail::PreviewMissing(p, thumbnail::PreviewKind::kImage)) << p;
    EXPECT_TRUE(imaging::DecodeFile(p)) << p;
  }
  // Generating from the same photo must give the same bytes again, which proves the cut file was
  // replaced and not merely accepted.
  EXPECT_EQ(testutil::ReadAll(a.Thumb("cut.jpg")), thumbBytes);
  for (const auto& p : {a.Proxy("v.mp4"), a.TinyProxy("v.mp4")}) EXPECT_GT(fs::file_size(p), 0u) << p;
  // Taking the capture also empties it, so the second take at the end sees only what the second
  // run logged.
  const std::string log = base::TakeLogCapture();
  for (const char* name : {"cut.jpg", "empty.jpg", "v.mp4"}) {
    EXPECT_NE(log.find(std::string("resync: ensured main thumbnail ") + name), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("resync: ensured micro thumbnail ") + name), std::string::npos) << log;
  }

  // Whole previews stay as they are: a second run makes nothing.
  Run(a, "Trip", {}, ResyncOptions{.CatalogOnly = true});
  EXPECT_EQ(base::TakeLogCapture().find("resync: ensured"), std::string::npos);
}

TEST_F(ResyncEngineTest, NewFilesAreDatedByTheirNameOrNow) {
  // POSIX TZ strings count westwards, so JST-9 means nine hours ahead of UTC. It must be set
  // before the run, because the date in a file name is read as local time.
  testutil::EnvGuard zone("TZ", "JST-9");
  Album a(tmp / "Trip");
  WriteAll(a.dir + "/20230701_102030.jpg", Jpeg(10));
  WriteAll(a.dir + "/PARTY.JPG", Jpeg(200));
  // Together with the time taken after the run, this brackets the moment the undated file may be
  // given, so the test needs no fixed clock.
  const int64_t before = std::time(nullptr);

  ResyncResult r = Run(a);
  const int64_t after = std::time(nullptr);

  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(r.ThumbnailsCreated, 2);
  // 10:20:30 in Tokyo is 01:20:30 UTC.
  auto named = a.db->GetByFilename("20230701_102030.jpg").value().value();
  EXPECT_EQ(named.ReceivedAt, 1688174430);
  EXPECT_EQ(named.OriginalDateAdded, 1688174430);
  // Has no date in its name, and its upper-case extension must still be recognised as a photo.
  auto undated = a.db->GetByFilename("PARTY.JPG").value().value();
  EXPECT_GE(undated.ReceivedAt, before);
  EXPECT_LE(undated.ReceivedAt, after);
  EXPECT_EQ(undated.OriginalName, "PARTY.JPG");
  EXPECT_EQ(undated.SizeBytes, static_cast<int64_t>(fs::file_size(a.dir + "/PARTY.JPG")));
  EXPECT_EQ(a.db->SHA256("PARTY.JPG").value(), fileSHA256(a.dir + "/PARTY.JPG").value());
  EXPECT_TRUE(Exists(a.Thumb("PARTY.JPG")));
  EXPECT_TRUE(Exists(a.Tiny("PARTY.JPG")));
}

// New rows are stored in batches; a row the database refuses (as it refuses a name that an
// upload stored meanwhile) costs only that file: the rest of its batch is stored, counted
// and previewed, and the refused file gets neither a preview nor a video proxy.
TEST_F(ResyncEngineTest, ARefusedRowCostsOnlyItsOwnFile) {
  Album a(tmp / "Trip");
  for (const char* name : {"a.jpg", "b.jpg", "c.mp4", "d.jpg"}) {
    // The first letter serves as the shade, so each file has different bytes. c.mp4 holds JPEG
    // data too, which is enough because it never gets as far as a proxy.
    WriteAll(a.dir + "/" + name, Jpeg(static_cast<uint8_t>(name[0])));
  }
  // A second connection to the album's database file. The trigger becomes part of the schema, so
  // it also applies to inserts made through the engine's own connection.
  auto raw = sqlite::DB::Open(a.dir + "/tolvo.db").value();
  // ABORT undoes only the failing statement and leaves the surrounding transaction open, so the
  // other inserts of the batch can still be committed.
  ASSERT_TRUE(raw->Exec("CREATE TRIGGER refuse_c BEFORE INSERT ON backed_up_files WHEN NEW.filename = 'c.mp4' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));

  ResyncResult r = Run(a, "Trip", {}, ResyncOptions{.CatalogOnly = true});
  (void)raw->Close();

  EXPECT_EQ(r, (ResyncResult{.Added = 3, .ThumbnailsCreated = 3}));
  EXPECT_EQ(a.Rows(), (std::vector<std::string>{"a.jpg", "b.jpg", "d.jpg"}));
  for (const char* name : {"a.jpg", "b.jpg", "d.jpg"}) EXPECT_TRUE(Exists(a.Thumb(name))) << name;
  EXPECT_FALSE(Exists(a.Thumb("c.mp4")));
  // This would be the opening call of the proxy phase with one video queued. Its absence shows the
  // refused file was never queued.
  EXPECT_FALSE(progress.Saw({0, 1, "video"})) << "no proxy for a file without a row";
  const std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("resync: insert c.mp4: refused by the test"), std::string::npos) << log;
  EXPECT_EQ(log.find("resync: added c.mp4"), std::string::npos);
}

// A stop ends the work on further names but keeps finished rows. Names are handled in order, so
// a.jpg and b.mp4 get rows while c.jpg and d.jpg are never reached.
TEST_F(ResyncEngineTest, StopDuringTheFileLoopKeepsWhatWasDone) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Album a(tmp / "Trip");
  WriteAll(a.dir + "/a.jpg", Jpeg(1));
  WriteAll(a.dir + "/b.mp4", "not really a video");
  WriteAll(a.dir + "/c.jpg", Jpeg(2));
  WriteAll(a.dir + "/d.jpg", Jpeg(3));
  WriteAll(a.Thumb("gone.jpg"), "orphan");
  // Asks to stop once two names are done.
  StopFn stop = [&] {
    // The answer does not last: once {0, 1, "video"} is the latest call, done is 0 and this
    // returns false again. A run that relied on asking anew at that point would carry on, so the
    // checks below also need the first stop to be remembered.
    auto calls = progress.Calls();
    return !calls.empty() && calls.back().done >= 2;
  };

  ResyncResult r = Run(a, "Trip", stop);

  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(a.Rows(), (std::vector<std::string>{"a.jpg", "b.mp4"}));
  EXPECT_TRUE(Exists(a.Thumb("a.jpg"))) << "a queued thumbnail is still made";
  // The proxy phase still announces its one video, but ends before that video is counted as done.
  EXPECT_TRUE(progress.Saw({0, 1, "video"}));
  EXPECT_FALSE(progress.Saw({1, 1, "video"}));
  EXPECT_EQ(base::TakeLogCapture().find("video proxy"), std::string::npos);
  EXPECT_TRUE(Exists(a.Thumb("gone.jpg"))) << "no orphan clean-up after a stop";
  EXPECT_EQ(r.Embedded, 0);
  EXPECT_TRUE(search->encoded.empty());
  EXPECT_EQ(host.claims, 0) << "the face phase does not start";
}

TEST_F(ResyncEngineTest, CatalogueOnlyRunsStopAfterTheProxies) {
  Installed<FakeSearch> search(std::make_shared<FakeSearch>());
  Album a(tmp / "Trip");
  WriteAll(a.dir + "/a.jpg", Jpeg(5));
  // The orphan shows which run cleans up: it must survive the catalogue run and go in the full
  // one.
  WriteAll(a.Thumb("gone.jpg"), "orphan");

  ResyncResult catalogue = Run(a, "Trip", {}, ResyncOptions{.CatalogOnly = true});

  EXPECT_EQ(catalogue, (ResyncResult{.Added = 1, .ThumbnailsCreated = 1}));
  EXPECT_TRUE(Exists(a.Thumb("gone.jpg")));
  EXPECT_EQ(search->listings, 0);
  EXPECT_EQ(host.claims, 0);

  ResyncResult full = Run(a);

  // Added is 0 because the first run already stored a.jpg. The full run only makes up the later
  // phases: one orphan removed and one picture embedded.
  EXPECT_EQ(full, (ResyncResult{.ThumbnailsRemoved = 1, .Embedded = 1}));
  EXPECT_FALSE(Exists(a.Thumb("gone.jpg")));
  // The encoder is given the thumbnail, not the original photo.
  EXPECT_EQ(search->encoded, std::vector<std::string>{a.Thumb("a.jpg")});
  EXPECT_EQ(host.claims, 1);
}

// The Camera Roll of phone "dev1" under a device context manager.
class CameraRollTest : public ResyncEngineTest {
 protected:
  // The initializers build on each other in declaration order: the manager yields the context, and
  // the context yields the folder and the open database that roll shares. The host gets the same
  // manager, so the run and the tests meet on the same context and locks.
  CameraRollTest() : mgr(tmp.path()), ctx(mgr.Get("dev1").value()), roll(ctx->Path, ctx->DB), rollHost(&mgr) {}

  ResyncResult RunRoll(const StopFn& stop = {}) {
    // Scans with the context's ThumbDir while the tests check paths through roll.Thumb, so both
    // must name the same folder.
    return RunResyncWithOptions(ctx->Path, ctx->ThumbDir, ctx->Path, ctx->DB, "dev1", std::string(kDefaultAlbum),
                                rollHost, progress.Fn(), stop, {});
  }

  // A phone's row: its name, the phone's name for it, its stored hash and phone date.
  void PhoneRow(const std::string& name, const std::string& original, int64_t size, int64_t mediaID, int64_t date,
                const std::string& sha) {
    ASSERT_TRUE(ctx->DB->InsertWithSHA256(name, original, size, mediaID, date, 0, sha));
  }

  devicectx::Manager mgr;
  std::shared_ptr<devicectx::Ctx> ctx;
  Album roll;
  FakeHost rollHost;
};

// A shared phone name and size only make two rows candidates. The undated copy may be deleted only
// after the bytes of both files on disk prove equal, since a wrong match would destroy a photo.
TEST_F(CameraRollTest, DuplicatesGoOnlyWhenBothCopiesHoldTheSameBytes) {
  struct Case {
    const char* what;
    std::string dup;                    // bytes of the undated copy (always on disk)
    std::optional<std::string> kept;    // bytes of the dated copy; nullopt: its file is gone
    bool storedHashOfKeptIsDups;        // the dated row claims the undated copy's hash
    int64_t deduped;
  };
  // Both strings are 600 bytes long, matching the size in every row, so size can never tell the
  // copies apart.
  const std::string same(600, 'A');
  const std::string other(600, 'B');
  const std::vector<Case> cases = {
      {"same bytes: the undated copy goes", same, same, false, 1},
      {"different photos sharing a phone name and size", same, other, false, 0},
      {"the dated copy's file is missing", same, std::nullopt, false, 0},
      {"the dated copy's file no longer matches its stored hash", same, other, true, 0},
  };
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Numbering the names keeps the cases apart in the one roll they share. Files left by earlier
    // cases are scanned again and must not add to a later case's count.
    n += 1;
    const std::string original = "IMG_" + std::to_string(n) + ".jpg";
    const std::string dupName = "dup" + std::to_string(n) + ".jpg", keptName = "kept" + std::to_string(n) + ".jpg";
    // In the last case both rows carry the same hash while the dated file really holds B bytes, so
    // comparing stored hashes alone would delete the wrong copy. Elsewhere the dated row has no
    // hash and its file has to be read.
    const std::string dupSHA = SHA256Of(c.dup), keptSHA = c.storedHashOfKeptIsDups ? dupSHA : "";
    // The undated copy has the lower id: the phone date decides, not the id.
    PhoneRow(dupName, original, 600, 10 * n, 0, dupSHA);
    PhoneRow(keptName, original, 600, 10 * n + 1, 1700000000, keptSHA);
    WriteAll(roll.dir + "/" + dupName, c.dup);
    WriteAll(roll.Thumb(dupName), "preview");
    if (c.kept) WriteAll(roll.dir + "/" + keptName, *c.kept);

    ResyncResult r = RunRoll();

    EXPECT_EQ(r.Deduped, c.deduped);
    const bool dupGone = c.deduped == 1;
    EXPECT_EQ(Exists(roll.dir + "/" + dupName), !dupGone);
    EXPECT_EQ(ctx->DB->ExistsByFilename(dupName).value(), !dupGone);
    EXPECT_EQ(Exists(roll.Thumb(dupName)), !dupGone);
    // When the dated copy's file is gone, its row is dropped as for any missing file, and the
    // undated copy stays as the only one left.
    EXPECT_EQ(ctx->DB->ExistsByFilename(keptName).value(), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(testutil::ReadAll(roll.dir + "/" + keptName), *c.kept);
    }
  }
}

// A phone upload as the upload route makes it: under the phone's upload lock, the verified
// file and its row, then its previews and its Drive copy.
void Upload(devicectx::Ctx& ctx, const std::string& name, const std::string& bytes) {
  // Held until the end, so a run that takes the same lock sees either none of the upload or the
  // file, row, previews and Drive copy together.
  std::lock_guard lock(ctx.UploadMu);
  const std::string sha = SHA256Of(bytes);
  // Staging checks the bytes against the hash before anything appears under the final name. The
  // commit then puts the file and its row in place.
  StagedUpload staged = stageVerifiedUpload(ctx.Path, BytesReader(bytes), sha);
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  UploadRecord rec{ctx.Path, staged.path, name, name, staged.bytes, 77, 1700000000, 0, sha};
  ASSERT_TRUE(commitVerifiedUpload(*ctx.DB, rec));
  auto thumb = thumbnail::Generate(ctx.Path + "/" + name, ctx.ThumbDir);
  ASSERT_TRUE(thumb);
  // The tiny preview is derived from the thumbnail just made, so the two steps cannot be swapped.
  ASSERT_TRUE(thumbnail::GenerateTinyFromExistingThumb(*thumb, thumbnail::TinyDirAdjacent(ctx.ThumbDir)));
  seams::drive()->AddThumbnailToDrive("dev1", name);
}

// A file that arrives after the listing was taken is in the database but not in that listing. It
// must not be mistaken for a deleted file, which would cost it its row, previews and Drive copy.
TEST_F(CameraRollTest, AnUploadDuringTheRunKeepsItsRowPreviewsAndDriveCopy) {
  Installed<FakeDrive> drive(std::make_shared<FakeDrive>());
  rollHost.drive = true;
  WriteAll(roll.dir + "/old.jpg", Jpeg(7));
  roll.AddRow("old.jpg");
  roll.AddRow("gone.jpg");
  WriteAll(roll.Thumb("gone.jpg"), "preview of a deleted file");
  // The upload lands at the first poll of the stop function at which the phone's upload lock
  // is free: a run that read its listing and its rows apart would let it in between them.
  bool uploaded = false;
  // Starts true and is combined with each poll's answer, so a single poll that finds the repair
  // lock free makes it false for good.
  bool repairRefused = true;
  StopFn stop = [&] {
    // The probe runs on a thread of its own because the polling thread may already hold the lock,
    // and calling try_lock on a std::mutex one already owns is undefined behaviour.
    repairRefused = repairRefused && std::async(std::launch::async, [&] {
                                       if (!ctx->RepairMu.try_lock()) return true;
                                       ctx->RepairMu.unlock();
                                       return false;
                                     }).get();
    if (uploaded) return false;
    auto lockFree = std::async(std::launch::async, [&] {
      if (!ctx->UploadMu.try_lock()) return false;
      ctx->UploadMu.unlock();
      return true;
    });
    // While the run holds the upload lock, the upload waits for a later poll. Returning false lets
    // the run continue, and this function never asks for a stop.
    if (!lockFree.get()) return false;
    // Upload takes the lock itself, after the probe has released it. Joining at once makes the
    // whole upload happen within this one poll.
    std::thread phone([&] { Upload(*ctx, "new.jpg", Jpeg(99)); });
    phone.join();
    uploaded = true;
    return false;
  };

  ResyncResult r = RunRoll(stop);

  // Without this check the test could pass with no upload having taken place.
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(repairRefused) << "a repair upload cannot take the repair lock during the run";
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(roll.Rows(), (std::vector<std::string>{"new.jpg", "old.jpg"}));
  EXPECT_TRUE(Exists(roll.Thumb("new.jpg")));
  EXPECT_TRUE(Exists(roll.Tiny("new.jpg")));
  EXPECT_FALSE(Exists(roll.Thumb("gone.jpg")));
  // The fake joins album and file name with a slash, so the leading slash shows that the Camera
  // Roll is passed as an empty album name. No removal is recorded for new.jpg.
  EXPECT_EQ(drive->Removed(), std::vector<std::string>{"/gone.jpg"});
}

TEST_F(CameraRollTest, NewCameraRollThumbnailsGoToDriveWhenSignedIn) {
  Installed<FakeDrive> drive(std::make_shared<FakeDrive>());
  rollHost.drive = true;
  WriteAll(roll.dir + "/a.jpg", Jpeg(11));

  ResyncResult r = RunRoll();

  // DriveUploaded counts the thumbnail because the fake reports that each one reached Drive.
  EXPECT_EQ(r, (ResyncResult{.Added = 1, .ThumbnailsCreated = 1, .DriveUploaded = 1}));
  EXPECT_EQ(drive->added, std::vector<std::string>{"a.jpg"});
}

TEST(ThumbnailWorkers, ClampedToOneToTen) {
  const std::vector<std::pair<int, int>> cases = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}, {10, 10}, {11, 10}, {50, 10}};
  for (auto [setting, workers] : cases) EXPECT_EQ(resyncThumbnailWorkers(setting), workers) << setting;
}

TEST(ThumbnailWorkers, AStoredCountAboveTenRunsTenWorkers) {
  testutil::TempDir tmp;
  WriteAll(tmp / "cfg/base_path.json", R"({"thumbnailParallelism": 50})");
  FakeHost host;
  host.settingsStore = std::make_unique<config::Settings>(tmp / "cfg");
  ASSERT_TRUE(host.settingsStore->loadStatus());
  // The setting keeps the stored 50. The limit is applied only where the worker count is derived
  // from it.
  EXPECT_EQ(host.settings().GetThumbnailParallelism(), 50);
  EXPECT_EQ(resyncThumbnailWorkers(host.settings().GetThumbnailParallelism()), 10);

  Album a(tmp / "Trip");
  // More files than the ten workers, so some must wait in the queue, and the counters below show
  // that none is lost or counted twice.
  for (int i = 0; i < 25; ++i) WriteAll(a.dir + "/p" + std::to_string(i) + ".jpg", Jpeg(static_cast<uint8_t>(i)));
  // Progress and stop are passed as empty functions, which the run has to accept.
  ResyncResult r = RunResyncWithOptions(a.dir, a.thumbs, a.dir, a.db, "dev1", "Trip", host, {}, {},
                                        ResyncOptions{.CatalogOnly = true});

  EXPECT_EQ(r, (ResyncResult{.Added = 25, .ThumbnailsCreated = 25}));
}

}  // namespace
}  // namespace tolvo::app::media
