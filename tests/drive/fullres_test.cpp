// The full-resolution requests against the fake Drive, with a swapped clock and waits.
#include "drive/fullres.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "drive/drive_fixture.h"
#include "drive/sync.h"

namespace tolvo::drive::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Served = std::vector<std::pair<std::string, std::string>>;

// Fixture for the full-resolution requests: a signed-in device "phone", an empty local camera
// roll, and the request and temp folders on the fake Drive. Tests put photos and videos into the
// roll with Media and request files on Drive with Request, run one Poll, and then compare what was
// served with the files on Drive and the log.
class FullresTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // Signing in has to come before Service(), which cannot make a service for a device without a
    // token.
    SignedIn("phone");
    roll_ = dir_ / "roll";
    fs::create_directories(roll_);
    svc_.emplace(Service());
    auto req = svc_->ensureTolvoRequestsFolder(base::Context::Background());
    ASSERT_TRUE(req);
    requests_ = *req;
    auto temp = svc_->ensureTolvoTempFullresFolder(base::Context::Background());
    ASSERT_TRUE(temp);
    temp_ = *temp;
  }

  SyncService Service() {
    auto s = NewSyncService(base::Context::Background(), "phone");
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  void Media(const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(roll_) / name, std::ios::binary) << bytes;
  }
  // Puts a request file on Drive and returns its id. The default name for "a.jpg" is
  // "request_a.jpg.json"; tests pass requestName when the asked file name would make an awkward
  // one, such as an empty name or one with slashes.
  std::string Request(const std::string& fileName, const std::string& status = "pending",
                      const std::string& requestName = "") {
    const std::string content = encodeFullresRequest({fileName, "2026-12-27T01:00:00Z", status, ""});
    return google_.AddFile(requestName.empty() ? "request_" + fileName + ".json" : requestName, requests_, content);
  }
  // One poll with waits that only record what they were asked.
  Served Poll(int64_t chunkSize = kResumableChunkSize) {
    Served served;
    WatchTiming t;
    t.chunkSize = chunkSize;
    // Returning false lets the caller carry on at once, so no test really sleeps; returning true
    // would mean stop, as the watcher test uses it.
    t.wait = [this](const base::Context&, milliseconds d) {
      waits_.push_back(d);
      return false;
    };
    svc_->pollFullresRequests(base::Context::Background(), roll_,
                              [&served](const std::string& f, const std::string& s) { served.emplace_back(f, s); }, t);
    return served;
  }
  // The id must belong to a file that is still on the fake Drive, since the result of Get is used
  // unchecked. Content that does not decode gives "undecodable", which then shows up in the failed
  // comparison.
  std::string StatusOf(const std::string& requestId) {
    auto r = decodeFullresRequest(google_.Get(requestId)->content);
    return r ? r->status : "undecodable";
  }

  std::string roll_;
  std::optional<SyncService> svc_;
  // This and temp_ hold Drive folder ids, not names.
  std::string requests_;
  std::string temp_;
  // Collects over all polls of a test; a test that checks a second poll on its own has to clear it
  // first.
  std::vector<milliseconds> waits_;
};

TEST(FullresRequestTest, EncodesCompactInKeyOrderAndDecodesWhatThePhoneWrites) {
  EXPECT_EQ(encodeFullresRequest({"a.jpg", "t", "completed", "id1"}),
            R"({"file_name":"a.jpg","request_time":"t","status":"completed","drive_file_id":"id1"})");
  // An empty id leaves the drive_file_id key out altogether instead of writing an empty string.
  EXPECT_EQ(encodeFullresRequest({"a.jpg", "t", "pending", ""}), R"({"file_name":"a.jpg","request_time":"t","status":"pending"})");
  // Decoding depends neither on the order of the keys nor on unknown ones being absent, while a
  // wrong top-level type or a number as the file name is rejected.
  auto r = decodeFullresRequest(R"({"status":"pending","file_name":"b.mov","request_time":"x","extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fileName, "b.mov");
  EXPECT_EQ(r->requestTime, "x");
  for (const char* bad : {"[]", "not json", R"({"file_name":5})"}) EXPECT_FALSE(decodeFullresRequest(bad)) << bad;
}

TEST(FullresRequestTest, SavedNamesAndTransientErrors) {
  EXPECT_EQ(savedNameFor("IMG_1.jpg"), "IMG_1.jpg");
  // A photo keeps its name, whereas a video gives the empty string; Poll reports the same values
  // as the second half of each pair.
  EXPECT_EQ(savedNameFor("clip.MOV"), "");
  EXPECT_EQ(savedNameFor("clip.webm"), "");
  struct Case {
    const char* text;
    bool transient;
  };
  // Only broken or refused connections count as transient. An error that Drive itself answered and
  // a timeout do not, so neither leads to a retry.
  for (const Case& c : {Case{"read: connection reset by peer", true}, Case{"wsarecv: forcibly closed", true},
                        Case{"GET \"u\": Failed to connect to 127.0.0.1 port 9: Connection refused", true},
                        Case{"GET \"u\": Empty reply from server", true},
                        Case{"PUT \"u\": Send failure: Broken pipe", true},
                        Case{"GET \"u\": Recv failure: Connection reset by peer", true},
                        Case{"googleapi: Error 404: File not found: x.", false},
                        Case{"GET \"u\": Operation timed out after 30000 milliseconds", false}}) {
    EXPECT_EQ(isTransientNetworkError(base::Error(c.text)), c.transient) << c.text;
  }
}

TEST_F(FullresTest, APhotoRequestIsUploadedAndCompletedWithTheNewFilesId) {
  Media("IMG_1.jpg", "\xFF\xD8\xFFphoto");
  Media("clip.MOV", "video");
  const std::string photo = Request("IMG_1.jpg");
  const std::string video = Request("clip.MOV");
  EXPECT_EQ(Poll(), (Served{{"IMG_1.jpg", "IMG_1.jpg"}, {"clip.MOV", ""}}));

  auto uploaded = google_.Children(temp_);
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0].name, "IMG_1.jpg");
  EXPECT_EQ(uploaded[0].content, "\xFF\xD8\xFFphoto");
  // The whole request file is compared: name and time must survive the rewrite, while the status
  // changes and the new file's id is added.
  EXPECT_EQ(google_.Get(photo)->content,
            encodeFullresRequest({"IMG_1.jpg", "2026-12-27T01:00:00Z", "completed", uploaded[0].id}));
  EXPECT_EQ(StatusOf(video), "completed");
  EXPECT_NE(Log().find("drive: processed fullres request: IMG_1.jpg"), std::string::npos);
  // Completed requests are not served again.
  EXPECT_TRUE(Poll().empty());
}

TEST_F(FullresTest, OnlyMediaFilesOfTheCameraRollAreServed) {
  // This folder lies beside the roll, so "../secret/x.jpg" leads to a real image. The request must
  // be turned down because of its name, not because nothing is there.
  fs::create_directories(dir_ / "secret");
  std::ofstream(fs::path(dir_ / "secret") / "x.jpg") << "secret";
  Media("tolvo.db", "db");
  Media("notes.txt", "text");
  // A folder and a symbolic link with photo names: the extension alone must not be enough. The
  // link even points at an existing image.
  fs::create_directories(fs::path(roll_) / "dir.jpg");
  fs::create_symlink(fs::path(dir_ / "secret") / "x.jpg", fs::path(roll_) / "link.jpg");
  std::vector<std::string> ids;
  int n = 0;
  // The last name is built with an explicit length of 8, because a plain literal would end at the
  // NUL and ask for "nul" instead.
  for (const std::string& name : {std::string("../secret/x.jpg"), std::string("a/b.jpg"), std::string("..\\x.jpg"),
                                  std::string(".."), std::string(""), std::string("c:x.jpg"), std::string("tolvo.db"),
                                  std::string("notes.txt"), std::string("dir.jpg"), std::string("link.jpg"),
                                  std::string("missing.jpg"), std::string("nul\0.jpg", 8)}) {
    // The request files are numbered because the asked names hold slashes, a NUL or nothing at
    // all.
    ids.push_back(Request(name, "pending", "request_" + std::to_string(n++) + ".json"));
  }
  EXPECT_TRUE(Poll().empty());
  EXPECT_TRUE(google_.Children(temp_).empty());
  // A refused request is left as it was on Drive, neither completed nor marked as failed.
  for (const auto& id : ids) EXPECT_EQ(StatusOf(id), "pending");
  // The log gives the same "not found" wording although the file exists outside the roll.
  EXPECT_NE(Log().find("drive: process fullres request ../secret/x.jpg: local file not found: ../secret/x.jpg"),
            std::string::npos);
}

TEST_F(FullresTest, OnlyPendingRequestFilesAreLookedAt) {
  Media("a.jpg", "a");
  google_.AddFile("a.json", requests_, encodeFullresRequest({"a.jpg", "", "pending", ""}));
  google_.AddFile("request_a.txt", requests_, encodeFullresRequest({"a.jpg", "", "pending", ""}));
  // The status is compared exactly, so "Pending" with a capital is not served, although its file
  // is downloaded to find that out.
  Request("a.jpg", "Pending");
  // One byte over the limit: 65537 against the 65536 named in the log line.
  google_.AddFile("request_big.json", requests_, std::string(kMaxRequestFileBytes + 1, ' '));
  // Taken after the setup, so that only downloads made by the poll are counted.
  const int gets = google_.Count("get");
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(google_.Count("get") - gets, 2);  // the two request_*.json files
  EXPECT_NE(Log().find("drive: download request request_big.json: file larger than 65536 bytes"), std::string::npos);
}

TEST_F(FullresTest, RequestsPastTheFirstPageAreServed) {
  for (int i = 0; i < 150; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    Media(name, name);
    Request(name);
  }
  // Every one of the 150 requests has its photo in the roll, so a listing that stopped after its
  // first page would return fewer.
  EXPECT_EQ(Poll().size(), 150u);
  EXPECT_EQ(google_.Children(temp_).size(), 150u);
}

TEST_F(FullresTest, AnUndownloadableRequestIsSkippedWhileTheOthersAreServed) {
  Media("a.jpg", "a");
  Media("b.jpg", "b");
  Request("a.jpg");
  Request("b.jpg");
  // The failure hits the first download of the poll, which is the request for a.jpg. Since 404 is
  // an answer from Drive and not a broken connection, no wait is recorded.
  google_.FailNext("get", 404);
  EXPECT_EQ(Poll(), (Served{{"b.jpg", "b.jpg"}}));
  EXPECT_NE(Log().find("drive: download request request_a.jpg.json: googleapi: Error 404"), std::string::npos);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(FullresTest, AVideoLargerThanOneChunkGoesUpInSeveral) {
  std::string bytes(600 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes, which could make chunks look alike. Adding i / 1000
  // shifts the pattern along the file, so a swapped or repeated chunk shows up in the content
  // comparison below.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  Media("long.mp4", bytes);
  Request("long.mp4");
  const int uploads = google_.Count("upload");
  EXPECT_EQ(Poll(kResumableChunkUnit), (Served{{"long.mp4", ""}}));
  EXPECT_EQ(google_.Count("upload") - uploads, 1 + 3);  // the session, then three chunks
  auto uploaded = google_.Children(temp_);
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].content, bytes);
}

TEST_F(FullresTest, TheCleanUpDeletesWhatIsOlderThanADay) {
  const base::SystemTime now = *base::ParseRFC3339("2026-12-27T12:00:00Z");
  // The two files lie a minute on either side of the limit: with now at noon on the 27th,
  // young.jpg dates from 12:01 on the 26th and old.jpg from 11:59. The fake stamps files with the
  // clock set at that moment, so each SetClock must precede its AddFile.
  google_.SetClock(base::FormatRFC3339UTC(now - std::chrono::hours(23) - std::chrono::minutes(59)));
  const std::string young = google_.AddFile("young.jpg", temp_);
  google_.SetClock(base::FormatRFC3339UTC(now - std::chrono::hours(24) - std::chrono::minutes(1)));
  const std::string old = google_.AddFile("old.jpg", temp_);
  svc_->cleanupOldTempFullres(base::Context::Background(), now);
  EXPECT_TRUE(google_.Get(young));
  EXPECT_FALSE(google_.Get(old));
  EXPECT_NE(Log().find("drive: cleaned up old temp fullres: old.jpg"), std::string::npos);
}

// A listener that takes connections and closes them unanswered.
class Hangup {
 public:
  Hangup() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0 for bind, which makes the system choose a free one; getsockname reads
    // back which it was.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Ends the thread when accept fails or when a connection arrives after the destructor has
        // begun; such a late connection is closed but not counted.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // Counted before the close, so that once a client notices the hang-up, accepted() already
        // includes its connection.
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Hangup() {
    // The flag is set before the socket is shut down, so the accept thread finds it set when it
    // wakes. The join must come before the members go, as destroying a joinable std::thread ends
    // the program.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // This and accepted_ are atomic because the accept thread and the test's thread both use them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(FullresTest, ATransientListingFailureIsRetriedOnceAfterTwoSeconds) {
  Hangup hangup;
  Options o = BaseOptions();
  o.apiBase = hangup.url();
  Configure(o);
  // The service made in SetUp is replaced after Configure, so that the poll runs with the changed
  // API base.
  svc_.emplace(Service());
  Poll();
  // One wait of two seconds between two connections: the first listing and its single retry. Both
  // are hung up on, yet only one log line may result, which the second find checks.
  EXPECT_EQ(waits_, std::vector<milliseconds>{std::chrono::seconds(2)});
  EXPECT_EQ(hangup.accepted(), 2);
  const std::string log = Log();
  const size_t first = log.find("drive: list pending requests: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("drive: list pending requests: ", first + 1), std::string::npos);

  // Drive's own refusal is not retried.
  Configure(BaseOptions());
  svc_.emplace(Service());
  // The two seconds from the first half are still recorded here and would make the last check
  // fail.
  waits_.clear();
  google_.FailNext("list", 500);
  Poll();
  EXPECT_TRUE(waits_.empty());
}

TEST_F(FullresTest, TheWatcherPollsAndCleansUpOnItsIntervals) {
  Media("a.jpg", "a");
  Request("a.jpg");
  const base::SystemTime now = *base::ParseRFC3339("2026-12-27T12:00:00Z");
  // At 25 hours old, old.jpg is due for deletion at the first clean-up.
  google_.SetClock(base::FormatRFC3339UTC(now - std::chrono::hours(25)));
  const std::string old = google_.AddFile("old.jpg", temp_);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<milliseconds> waits;
  bool oldGoneAtThirdWait = false;
  WatchTiming t;
  // 20 seconds is not a multiple of the 7 seconds between polls, so the watcher has to shorten its
  // waits to meet both intervals.
  t.cleanup = std::chrono::seconds(20);
  // The clock stands still, so the watcher's progress through its schedule can only come from the
  // waits it asked for.
  t.now = [now] { return now; };
  t.wait = [&](const base::Context&, milliseconds d) {
    waits.push_back(d);
    // When the fourth wait begins, the first three have ended, 7 + 7 + 6 = 20 seconds, and the
    // clean-up must have run.
    if (waits.size() == 4) oldGoneAtThirdWait = !google_.Get(old).has_value();
    // The fifth wait returns true, which ends the watcher; cancel is called only after it has
    // returned.
    return waits.size() > 4;
  };
  Served served;
  runFullresWatcher(ctx, *svc_, roll_, [&](const std::string& f, const std::string& s) { served.emplace_back(f, s); },
                    t);
  cancel();
  using std::chrono::seconds;
  // Polls fall at 7, 14, 21 and 28 seconds and the clean-up at 20. So the third wait is cut to 6
  // seconds, and the fourth lasts only the 1 second left until the poll at 21.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(7), seconds(7), seconds(6), seconds(1), seconds(7)}));
  // Several polls ran, but the request was completed by the first one that served it.
  EXPECT_EQ(served, (Served{{"a.jpg", "a.jpg"}}));
  EXPECT_TRUE(oldGoneAtThirdWait);
}

}  // namespace
}  // namespace tolvo::drive::testing
