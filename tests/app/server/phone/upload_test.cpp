// "/upload" as phones use it over HTTP: stored files with their previews, refused hashes,
// duplicates, repairs and their locks, malformed bodies, a client that goes away, and eight
// phones at once.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/media/upload_integrity.h"
#include "base/files.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "phone_fixture.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::server::testing {
namespace {

using UploadTest = PhoneServerTest;

// The red and green shades are what set two pictures of the same size apart: tests pass other
// shades to get other bytes, and so another hash. Every fourth byte is alpha and stays opaque. A
// failed encoding comes back as an empty string.
std::string jpeg(int w, int h, uint8_t r, uint8_t g) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r, img.pix[i + 1] = g, img.pix[i + 2] = static_cast<uint8_t>(i % 251), img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 85).value_or("");
}

// Fills all four channels, alpha included, with a pattern that wraps at 256, so the picture is not
// one flat colour.
std::string png(int w, int h) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 7);
  return imaging::EncodePNG(img).value_or("");
}

// A one-second H.264 clip made with the ffmpeg of tools.
std::string mp4(const ffmpeg::Tools& tools, const std::string& dir) {
  auto tool = tools.FFmpegPath();
  EXPECT_TRUE(tool.has_value());
  const std::string out = dir + "/clip.mp4";
  auto run = ffmpeg::RunTool(*tool,
                             {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", out},
                             std::chrono::seconds(60));
  EXPECT_TRUE(run.status) << run.combined;
  return testutil::ReadAll(out);
}

// The stored-name pattern of a new upload of a phone file with this stem and extension.
bool storedAs(const std::string& name, const std::string& stem, const std::string& ext) {
  // The whole name has to match, and both arguments are regex text, so callers escape the dot of
  // the extension. The 19 digits are the time put between stem and extension, as in
  // IMG_0001_1734790000123456789.jpg.
  return std::regex_match(name, std::regex(stem + "_[0-9]{19}" + ext));
}

class UploadedFileTest : public UploadTest {
 protected:
  // Checks what a stored upload left: the file, its row and its hash.
  void expectStored(const std::string& id, const Client::Response& r, const PhoneFile& file) {
    // A fatal failure here leaves this helper alone; the calling test carries on with its next
    // line.
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = base::ParseJSON(r.body).value();
    const std::string name = answer["filename"];
    // Compared as one string, which pins the key order, the spacing and the final newline. The
    // name and id are copied from the answer itself, so what is checked against the upload here is
    // the hash; the reads below tie the name to the file and the row.
    EXPECT_EQ(r.body, fmt::format("{{\"filename\":\"{}\",\"id\":{},\"ok\":true,\"repaired\":false,\"sha256\":\"{}\"}}\n",
                                  name, answer["id"].get<int64_t>(), Sha256Hex(file.data)));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(testutil::ReadAll(phoneDir(id) + "/" + name), file.data);
    auto row = ctx(id)->DB->GetByFilename(name).value();
    ASSERT_TRUE(row.has_value());
    // The row keeps the name the phone sent beside the stored one, which differs by the added
    // time.
    EXPECT_EQ(row->OriginalName, file.fileName);
    EXPECT_EQ(row->MediaID, file.mediaId);
    EXPECT_EQ(row->OriginalDateAdded, file.dateAdded);
    EXPECT_EQ(row->DurationMs, file.durationMs);
    EXPECT_EQ(row->SizeBytes, static_cast<int64_t>(file.data.size()));
    EXPECT_EQ(ctx(id)->DB->SHA256(name).value(), Sha256Hex(file.data));
  }
  std::string thumbDir(const std::string& id) { return ctx(id)->ThumbDir; }
};

TEST_F(UploadedFileTest, PhotosAndAVideoAreStoredWithTheirPreviewsBeforeTheAnswer) {
  PhoneClient p = phone("phone-1");
  const std::vector<PhoneFile> files = {
      {.fileName = "IMG_0001.jpg", .data = jpeg(640, 480, 200, 40), .mediaId = 101},
      {.fileName = "Screenshot.png", .data = png(300, 200), .mediaId = 102},
      {.fileName = "VID_0001.mp4", .data = mp4(tools_, dir_.path()), .mediaId = 103, .durationMs = 1000},
  };
  std::vector<std::string> names;
  for (const auto& file : files) {
    auto r = p.Upload(file);
    expectStored("phone-1", r, file);
    names.push_back(base::ParseJSON(r.body).value()["filename"]);
  }
  // The names were collected in upload order, so index 0 is the photo, 1 the screenshot and 2 the
  // video.
  EXPECT_TRUE(storedAs(names[0], "IMG_0001", "\\.jpg"));
  EXPECT_TRUE(storedAs(names[1], "Screenshot", "\\.png"));
  EXPECT_TRUE(storedAs(names[2], "VID_0001", "\\.mp4"));
  // There is no waiting before these checks: a preview written after the answer would make them
  // fail. Thumbnails append ".thumb" to the full stored name, extension included, in both the
  // normal and the tiny folder.
  for (const auto& n : names) {
    EXPECT_TRUE(base::FileExists(thumbDir("phone-1") + "/" + n + ".thumb")) << n;
    EXPECT_TRUE(base::FileExists(thumbnail::TinyDirAdjacent(thumbDir("phone-1")) + "/" + n + ".thumb")) << n;
  }
  // Video proxies keep the stored name as it is, with no added suffix, in two folders of their own
  // beside the thumbnails.
  EXPECT_TRUE(base::FileExists(thumbnail::VideoProxyDirAdjacent(thumbDir("phone-1")) + "/" + names[2]));
  EXPECT_TRUE(base::FileExists(thumbnail::VideoTinyProxyDirAdjacent(thumbDir("phone-1")) + "/" + names[2]));

  auto rec = app_->deviceRecords().get("phone-1");
  EXPECT_EQ(rec->status, "File received!");
  EXPECT_EQ(rec->filesCount, 3);
  // lastFile holds the phone's own name for the file, lastFileSaved the stored name with its time.
  EXPECT_EQ(rec->lastFile, "VID_0001.mp4");
  EXPECT_EQ(rec->lastFileSaved, names[2]);
  auto monitor = status_->monitorSnapshot();
  ASSERT_EQ(monitor.size(), 3u);
  // The monitor lists the newest upload first, so the video sent last is at index 0.
  EXPECT_EQ(monitor[0].Filename, names[2]);
  EXPECT_EQ(monitor[0].DeviceName, "Pixel 8");
  EXPECT_FALSE(monitor[0].OnDrive);
  const int64_t rowId = ctx("phone-1")->DB->GetByFilename(names[0]).value()->ID;
  auto calls = seamLog_->Calls();
  // Three files with three calls each: Drive, the vector index, then the face index. The vector
  // call carries the row id, so the row has to exist before that call is made.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0], "drive.add phone-1 " + names[0]);
  EXPECT_EQ(calls[1], "vector phone-1 " + names[0] + " " + std::to_string(rowId));
  EXPECT_EQ(calls[2], "face phone-1 " + names[0]);
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
  EXPECT_FALSE(app_->uploads().inProgress());
}

TEST_F(UploadedFileTest, AThumbnailOnDriveMarksTheMonitorRow) {
  // Set before the upload, because the fake Drive is asked while the upload is being handled.
  drive_->onDrive = true;
  auto r = phone("phone-1").Upload(PhoneFile{.data = jpeg(64, 48, 1, 2), .mediaId = 5});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(status_->monitorSnapshot().size(), 1u);
  EXPECT_TRUE(status_->monitorSnapshot()[0].OnDrive);
  // The event names the stored file, not the phone's name for it, so a listener can match it to
  // its monitor row.
  auto updates = events("monitorUpdate");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["filename"], base::ParseJSON(r.body).value()["filename"]);
}

TEST_F(UploadedFileTest, APhotoWithoutAThumbnailGoesNeitherToDriveNorToTheIndexes) {
  // 5000 letters are not a decodable picture, so no thumbnail can be made from them. The upload is
  // still answered with 200 and stored in full: a missing preview does not refuse a file.
  PhoneFile file{.fileName = "IMG_7.heic", .data = std::string(5000, 'h'), .mediaId = 7};
  auto r = phone("phone-1").Upload(file);
  expectStored("phone-1", r, file);
  // The saved name stays empty in both the record and the status event, although the file itself
  // is stored under a name.
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->lastFileSaved, "");
  EXPECT_EQ(events("status").back()["lastFileSaved"], "");
  EXPECT_TRUE(seamLog_->Calls().empty());
}

TEST_F(UploadedFileTest, AWrongHashIsRefusedAndNothingIsKept) {
  // The hash has the required 64 characters, so it passes the format check that answers 400 and
  // fails when compared with the received bytes, which answers 422.
  auto r = phone("phone-1").Upload(PhoneFile{.data = jpeg(64, 48, 1, 2), .sha256 = std::string(64, '0')});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "Upload not committed: upload SHA-256 mismatch\n");
  EXPECT_TRUE(mediaFiles(phoneDir("phone-1")).empty());
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 0u);
}

TEST_F(UploadedFileTest, ABadOrMissingHashFieldIsA400) {
  const std::string want = "a 64-character sha256 checksum is required; update the mobile app if needed\n";
  // Three characters instead of 64. The second request below has no sha256 field at all and gets
  // the same answer.
  auto r = phone("phone-1").Upload(PhoneFile{.data = "abc", .sha256 = "abc"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, want);
  r = phone("phone-1").Upload(Multipart().Field("media_id", "3").File("file", "a.jpg", "abc"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, want);
  EXPECT_TRUE(mediaFiles(phoneDir("phone-1")).empty());
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
}

// The media id finds the earlier upload, and the hash then decides: equal bytes are answered with
// the stored name and id, other bytes are refused without touching the stored file.
TEST_F(UploadedFileTest, AKnownMediaIdIsADuplicateWithTheSameBytesAndA409WithOthers) {
  PhoneClient p = phone("phone-1");
  PhoneFile file{.data = jpeg(64, 48, 9, 9), .mediaId = 42};
  auto first = p.Upload(file);
  ASSERT_EQ(first.status, 200);
  auto stored = base::ParseJSON(first.body).value();

  auto again = p.Upload(file);
  EXPECT_EQ(again.status, 200);
  // The duplicate answer has no "repaired" key, and its name and id are those of the first upload,
  // not new ones.
  EXPECT_EQ(again.body, fmt::format("{{\"duplicate\":true,\"filename\":\"{}\",\"id\":{},\"ok\":true,\"sha256\":\"{}\"}}\n",
                                    stored["filename"].get<std::string>(), stored["id"].get<int64_t>(),
                                    Sha256Hex(file.data)));
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 1u);
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->filesCount, 1);  // a duplicate changes no status

  // Same size and media id but another red shade, so the bytes and the hash differ.
  auto other = p.Upload(PhoneFile{.data = jpeg(64, 48, 200, 9), .mediaId = 42});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "Upload not committed: existing backup does not match upload; repair required\n");
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 1u);
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + stored["filename"].get<std::string>()), file.data);
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 1u);
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
}

// Covers both ways to name the target: by stored file name, then by media id. In both the stored
// name survives with its original time, while the bytes and, as checked after the first repair,
// the hash are the new ones.
TEST_F(UploadedFileTest, ARepairReplacesTheStoredFileInPlace) {
  PhoneClient p = phone("phone-1");
  auto first = p.Upload(PhoneFile{.data = jpeg(64, 48, 9, 9), .mediaId = 42});
  const std::string name = base::ParseJSON(first.body).value()["filename"];

  const std::string fixed = jpeg(64, 48, 100, 100);
  auto r = p.Upload(PhoneFile{.data = fixed, .mediaId = 42, .extraFields = {{"repair_filename", name}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = base::ParseJSON(r.body).value();
  EXPECT_EQ(answer["filename"], name);
  EXPECT_EQ(answer["repaired"], true);
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + name), fixed);
  EXPECT_EQ(ctx("phone-1")->DB->SHA256(name).value(), Sha256Hex(fixed));
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->status, "File repaired!");

  // The target found by the media id alone.
  const std::string again = jpeg(64, 48, 30, 30);
  r = p.Upload(PhoneFile{.data = again, .mediaId = 42, .extraFields = {{"repair", "true"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::ParseJSON(r.body).value()["filename"], name);
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + name), again);
  // Three uploads in all, yet one file and one row: a repair updates the existing row instead of
  // adding another.
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 1u);
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 1u);
  // The first upload made calls 0 to 2, so index 3 is the first call of the first repair: the old
  // copy leaves Drive before anything else is reported.
  EXPECT_EQ(seamLog_->Calls()[3], "drive.remove phone-1 " + name);
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
}

// Media id 555 is unknown to this phone, so there is nothing to replace. The file gets a fresh
// name with a new time, yet the answer still says repaired.
TEST_F(UploadedFileTest, ARepairWithoutATargetStoresANewFile) {
  auto r = phone("phone-1").Upload(
      PhoneFile{.fileName = "IMG_9.jpg", .data = jpeg(64, 48, 5, 5), .mediaId = 555, .extraFields = {{"repair", "true"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = base::ParseJSON(r.body).value();
  EXPECT_TRUE(storedAs(answer["filename"], "IMG_9", "\\.jpg"));
  EXPECT_EQ(answer["repaired"], true);
}

// tolvo.db does lie in the phone's folder, so being present is not enough: the target has to be a
// media file. Without that check a repair could overwrite the phone's database.
TEST_F(UploadedFileTest, ABadRepairTargetIsA409) {
  auto r = phone("phone-1").Upload(
      PhoneFile{.data = jpeg(64, 48, 5, 5), .mediaId = 5, .extraFields = {{"repair_filename", "tolvo.db"}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Upload not committed: repair target must be a media filename in this device's Camera Roll\n");
}

TEST_F(UploadedFileTest, ARepairNeverWaitsForALock) {
  auto c = ctx("phone-1");
  const std::string busyUpload =
      "Repair unavailable while desktop syncing or another upload is running. Wait and try again.\n";
  const std::string busyResync = "Repair unavailable while Camera Roll re-sync is running. Wait and try again.\n";
  PhoneFile repair{.data = jpeg(64, 48, 5, 5), .mediaId = 5, .extraFields = {{"repair", "true"}}};
  PhoneClient p = phone("phone-1");

  // The lock is held by this thread until the answer is back. A server that waited for it would
  // never answer, and the test would hang here instead of getting the 409.
  c->UploadMu.lock();
  auto r = p.Upload(repair);
  c->UploadMu.unlock();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busyUpload);

  // A shared hold is enough to turn the repair away, so the repair needs this lock for itself
  // alone. The answer names the re-sync, unlike the one for UploadMu.
  c->RepairMu.lock_shared();
  r = p.Upload(repair);
  c->RepairMu.unlock_shared();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busyResync);

  // Neither lock is held now; the running re-sync alone blocks the repair. It is for another
  // album, so the answer is the general busy text and not the Camera Roll one.
  ASSERT_TRUE(app_->resync().beginIfIdle("phone-1", "Trip"));  // a re-sync of another album runs
  r = p.Upload(repair);
  app_->resync().end("Trip", {});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, busyUpload);

  EXPECT_TRUE(mediaFiles(phoneDir("phone-1")).empty());
  // With everything released the same request succeeds, so the refusals above left no lock or
  // running mark behind.
  EXPECT_EQ(p.Upload(repair).status, 200);
}

// A multipart body arrives in order, so with the file first the server has to take in the bytes
// before it knows the hash they should have.
TEST_F(UploadedFileTest, FieldsAfterTheFileAndTheHashInTheQueryAreRead) {
  PhoneClient p = phone("phone-1");
  const std::string a = jpeg(64, 48, 1, 1), b = jpeg(64, 48, 2, 2);
  auto r = p.Upload(Multipart()
                        .File("file", "late.jpg", a)
                        .Field("sha256", Sha256Hex(a))
                        .Field("media_id", "11")
                        .Field("duration_ms", "0"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The row is found under media id 11, a field sent after the file part.
  EXPECT_EQ(ctx("phone-1")->DB->GetByMediaID(11).value()->OriginalName, "late.jpg");

  // The query's value comes first, as in a form value.
  r = p.Upload(Multipart().Field("sha256", std::string(64, 'f')).File("file", "q.jpg", b), "sha256=" + Sha256Hex(b));
  // The body field holds a well-formed but wrong hash, which would give 422 if it were used. The
  // 200 shows that the query's value won.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 2u);
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
}

TEST_F(UploadedFileTest, TheIdMayComeFromTheQueryButNeverNamesAPath) {
  // The empty id leaves the device parameter of the query as the one source of the phone's id.
  auto r = phone("").Upload(UploadForm(PhoneFile{.data = "x"}), "device=phone-q");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mediaFiles(phoneDir("phone-q")).size(), 1u);

  // The id becomes a folder name under the base path, so a parent step, a separator or the folder
  // itself must be refused. The answer is the one for a missing header.
  for (const char* bad : {"..", "a/b", "."}) {
    auto refused = phone(bad).Upload(PhoneFile{.data = "x"});
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "X-Tolvo-Device-Id header required\n");
  }
  std::vector<std::string> folders;
  // Lists the base folder to show that the refused ids created nothing; a single entry needs no
  // sorting.
  for (const auto& e : std::filesystem::directory_iterator(basePath())) folders.push_back(e.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{"phone-q"});
}

TEST_F(UploadedFileTest, UploadNamesAreCleanedAndKeptWithin255Bytes) {
  PhoneClient p = phone("phone-1");
  const std::string data = jpeg(64, 48, 3, 3);
  auto r = p.Upload(PhoneFile{.fileName = "../../evil\x01name.jpg", .data = data, .mediaId = 1});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = base::ParseJSON(r.body).value()["filename"];
  // The path steps and the control byte are both gone, and the row below keeps the cleaned name,
  // not the raw one.
  EXPECT_TRUE(storedAs(name, "evilname", "\\.jpg"));
  EXPECT_EQ(ctx("phone-1")->DB->GetByFilename(name).value()->OriginalName, "evilname.jpg");

  r = p.Upload(PhoneFile{.fileName = std::string(300, 'L') + ".jpg", .data = data, .mediaId = 2});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string longName = base::ParseJSON(r.body).value()["filename"];
  // 231 letters, 20 bytes of time and 4 of extension make exactly 255, and the file can be created
  // and read under that name.
  EXPECT_EQ(longName.size(), 255u);
  EXPECT_EQ(testutil::ReadAll(phoneDir("phone-1") + "/" + longName), data);
  // Both uploads carry the same bytes under different media ids and both are kept, so equal
  // content alone does not make a duplicate.
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 2u);
}

// The phone is recorded before the method is checked: even the refused request lists the device
// and sets its last-seen time.
TEST_F(UploadedFileTest, AGetRegistersThePhoneBeforeThe405) {
  auto r = phone("phone-1").Get("/upload");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_EQ(devices_.List().size(), 1u);
  EXPECT_NE(status_->GetLastClientSeen("phone-1"), std::chrono::system_clock::time_point{});
}

TEST_F(UploadedFileTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  const std::string data = jpeg(64, 48, 4, 4);
  Multipart form = UploadForm(PhoneFile{.data = data, .mediaId = 1});
  const std::string body = form.Body();
  PhoneClient p = phone("phone-1");
  std::string head = p.UploadHead(form, body.size());
  // The head ends with an empty line. Inserting before its last two bytes puts the new header
  // above that line, still inside the head; appended, it would be read as body.
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  Client c(port());
  ASSERT_TRUE(c.Send(head));
  // The body has not been sent yet, so a server that waited for it before answering would leave
  // both sides waiting.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

// ---- Malformed input

TEST_F(UploadedFileTest, MalformedBodiesGetClearErrorsAndTheServerGoesOn) {
  PhoneClient p = phone("phone-1");
  const std::string data = jpeg(64, 48, 1, 1);
  // A valid hash and media id but no file, so the missing file part is the reason for the refusal.
  Multipart fieldsOnly = Multipart().Field("sha256", Sha256Hex(data)).Field("media_id", "1");
  Multipart cut = UploadForm(PhoneFile{.data = data, .mediaId = 1});
  Multipart tooMany;
  // 70 small parts, enough to pass the limit on the number of parts while each one is far below
  // the field limit.
  for (int i = 0; i < 70; ++i) tooMany.Field("f" + std::to_string(i), "v");
  // 102400 bytes in one field. The refusal is about its size and comes as a parse error, not as
  // the message about a bad checksum.
  Multipart bigField = Multipart().Field("sha256", std::string(100 << 10, 'a'));
  struct Case {
    std::string what;
    Client::Response r;
    int status;
    std::string body;
  };
  // The requests are sent while this list is being built, one after another in the order written,
  // so the server has met all the bad bodies before the first answer is checked.
  const std::vector<Case> cases = {
      {"not multipart", p.Send("POST", "/upload", "", "{\"sha256\":\"x\"}", "application/json"), 400,
       "Failed to parse form: request Content-Type isn't multipart/form-data\n"},
      {"no boundary", p.Send("POST", "/upload", "", "x", "multipart/form-data"), 400,
       "Failed to parse form: no multipart boundary param in Content-Type\n"},
      {"no file part", p.Upload(fieldsOnly), 400, "No file in request: http: no such file\n"},
      {"unterminated", p.Send("POST", "/upload", "", cut.Unterminated(), cut.ContentType()), 400,
       "Failed to parse form: multipart: unexpected EOF in part\n"},
      {"too many parts", p.Upload(tooMany), 400, "Failed to parse form: multipart: too many parts\n"},
      {"huge field", p.Upload(bigField), 400, "Failed to parse form: multipart: field too large\n"},
      {"huge header", p.Send("POST", "/upload", "X-Big: " + std::string(2 << 20, 'h') + "\r\n", "x", "text/plain"),
       431, "431 Request Header Fields Too Large"},
  };
  // The expectations do not stop the loop, so each case is reported under its own label even when
  // an earlier one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what;
    EXPECT_EQ(c.r.body, c.body) << c.what;
  }
  EXPECT_TRUE(mediaFiles(phoneDir("phone-1")).empty());
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 0u);
  EXPECT_EQ(p.Get("/health").status, 200);
  // The media id and bytes are those of the refused requests. No row existed just before, so this
  // 200 is a first store and not a duplicate.
  EXPECT_EQ(p.Upload(PhoneFile{.data = data, .mediaId = 1}).status, 200);
}

TEST_F(UploadedFileTest, AClientThatGoesAwayMidUploadLeavesNothingBehind) {
  PhoneClient p = phone("phone-1");
  PhoneFile file{.data = std::string(8 << 20, 'v'), .mediaId = 77};
  file.fileName = "VID_big.heic";
  Multipart form = UploadForm(file);
  const std::string body = form.Body();
  {
    Client c(port());
    ASSERT_TRUE(c.Send(p.UploadHead(form, body.size())));
    // The head announced the full length, so after half of the body the server is still waiting
    // for about 4 MiB.
    ASSERT_TRUE(c.Send(std::string_view(body).substr(0, body.size() / 2)));
    // The staged file exists once the server streams the part into it.
    for (int i = 0; i < 2000 && stagedFiles(phoneDir("phone-1")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without a staged file at this point the checks below would prove nothing, since there would
    // be nothing to clean up. The wait above lasts up to about ten seconds.
    ASSERT_FALSE(stagedFiles(phoneDir("phone-1")).empty());
  }
  // The server notices the lost connection in its own time, so the folder and the upload count are
  // checked once it has gone idle.
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(mediaFiles(phoneDir("phone-1")).empty());
  EXPECT_TRUE(stagedFiles(phoneDir("phone-1")).empty());
  EXPECT_EQ(ctx("phone-1")->DB->ListAll().value().size(), 0u);
  EXPECT_FALSE(app_->uploads().inProgress());

  // Sends the same media id again, complete this time: the broken attempt must not have left a row
  // that makes it a duplicate or a conflict.
  auto r = p.Upload(form);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mediaFiles(phoneDir("phone-1")).size(), 1u);
}

// ---- Many phones at once

TEST_F(UploadedFileTest, EightPhonesUploadingFiftyFilesEachStoreEveryFileOnce) {
  constexpr int kPhones = 8, kFiles = 50;
  std::vector<std::thread> phones;
  std::atomic<int> failures{0};
  for (int ph = 0; ph < kPhones; ++ph) {
    // The phone number is captured by value because the loop changes it while the threads run; the
    // rest is shared by reference and outlives them through the joins below.
    phones.emplace_back([&, ph] {
      PhoneClient p = phone("phone-" + std::to_string(ph), "Model " + std::to_string(ph));
      for (int i = 0; i < kFiles; ++i) {
        // Names and media ids repeat on every phone, so a mix-up between phones would show as a
        // duplicate, a conflict or a wrong count. The size and shades vary with both numbers,
        // which keeps the pictures different.
        PhoneFile file{.fileName = fmt::format("IMG_{:04}.jpg", i),
                        .data = jpeg(32 + i, 24 + ph, static_cast<uint8_t>(i * 5), static_cast<uint8_t>(ph * 30)),
                        .mediaId = 1000 + i};
        if (p.Upload(file).status != 200) ++failures;
      }
    });
  }
  for (auto& t : phones) t.join();
  EXPECT_EQ(failures.load(), 0);

  for (int ph = 0; ph < kPhones; ++ph) {
    const std::string id = "phone-" + std::to_string(ph);
    auto rows = ctx(id)->DB->ListAll().value();
    EXPECT_EQ(rows.size(), static_cast<size_t>(kFiles)) << id;
    // 50 rows with 50 distinct media ids mean that no file was stored twice and none was lost.
    std::set<int64_t> mediaIds;
    for (const auto& row : rows) {
      mediaIds.insert(row.MediaID);
      // Hashes the file as it lies on disk and compares it with the database, which would reveal
      // bytes of two parallel uploads mixed in one file.
      auto onDisk = media::fileSHA256(phoneDir(id) + "/" + row.Filename);
      ASSERT_TRUE(onDisk.has_value()) << row.Filename;
      EXPECT_EQ(ctx(id)->DB->SHA256(row.Filename).value(), *onDisk) << row.Filename;
    }
    EXPECT_EQ(mediaIds.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(mediaFiles(phoneDir(id)).size(), static_cast<size_t>(kFiles)) << id;
    EXPECT_TRUE(stagedFiles(phoneDir(id)).empty()) << id;
    EXPECT_EQ(app_->deviceRecords().get(id)->filesCount, kFiles);
  }
  // 400 uploads went through, but the monitor is shared by all phones and stops at its capacity.
  EXPECT_EQ(status_->monitorSnapshot().size(), core::kMonitorCapacity);
}

}  // namespace
}  // namespace tolvo::app::server::testing
