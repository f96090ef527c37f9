/*
 * Exercises DeviceStatusBook against an App built in a temporary configuration folder, with a
 * FakeShell standing in for the window. A call on the book changes the App's device record or the
 * book's monitor rows, and many of them also send an event to the shell, so the tests check the
 * stored state and the events side by side. Total and backed-up counts go further, into
 * safe_status.json, and that file is compared as text, decoded again, or damaged on purpose before
 * the next load or save. The shell receives events only after attachShell(), which a test calls
 * before the actions whose events it wants to see.
 */
#include "app/core/device_status.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/core/fakes.h"
#include "base/json.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"

namespace tolvo::app::core {
namespace {

using testing::FakeShell;

class DeviceStatusTest : public testing::AppTest {
 protected:
  // book_ is built from *app_, so app_ must stay declared before it: members are initialised in
  // declaration order, whatever this list says.
  DeviceStatusTest() : app_(MakeApp()), book_(*app_) {}

  void attachShell() { app_->events().Attach(shell_); }

  // The payloads of the named events, parsed.
  std::vector<base::OrderedJson> events(std::string_view name) const {
    std::vector<base::OrderedJson> out;
    for (const auto& e : shell_->Events()) {
      // An event without a payload still takes a slot, as a null value, so indexes and sizes match
      // the number of events sent. A payload that is not JSON is not handled here, because the
      // parse result is dereferenced unchecked.
      if (e.name == name) out.push_back(e.payload ? *base::ParseJSON(*e.payload) : base::OrderedJson());
    }
    return out;
  }
  std::string safeStatusPath() const { return configDir() + "/safe_status.json"; }
  std::string readSafeStatus() const { return testutil::ReadAll(safeStatusPath()); }

  std::unique_ptr<App> app_;
  DeviceStatusBook book_;
  std::shared_ptr<core::testing::FakeShell> shell_ = std::make_shared<core::testing::FakeShell>();
};

TEST_F(DeviceStatusTest, SetStatusMakesTheRecordAndSendsItsValues) {
  attachShell();
  book_.SetStatus("p1", "Connected");
  ASSERT_EQ(shell_->Events().size(), 1u);
  EXPECT_EQ(shell_->Events()[0].name, "status");
  // Comparing the raw text also pins the key order, and shows that the total and backed-up counts
  // are not part of this event.
  EXPECT_EQ(*shell_->Events()[0].payload,
            R"({"deviceId":"p1","filesCount":0,"lastFile":"","lastFileSaved":"","status":"Connected"})");
  EXPECT_EQ(app_->deviceRecords().get("p1")->status, "Connected");
}

TEST_F(DeviceStatusTest, FileReceivedCountsAndRecordsTheFirstBackupOnce) {
  attachShell();
  book_.FileReceived("p1", "a.jpg", "a_1.jpg");
  // Kept to compare after two more files: the time is written with the first file only, so the
  // later calls must leave it unchanged.
  const std::string first = settings_.GetFirstBackupAt();
  EXPECT_FALSE(first.empty());
  book_.FileReceived("p1", "b.jpg", "");
  book_.FileReceived("p1", "c.jpg", "c_3.jpg");
  EXPECT_EQ(settings_.GetFirstBackupAt(), first);

  auto status = events("status");
  ASSERT_EQ(status.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The count includes the second file although its saved name is empty, so the three events
    // carry 1, 2 and 3.
    EXPECT_EQ(status[i]["filesCount"], i + 1);
    EXPECT_EQ(status[i]["status"], "File received!");
  }
  EXPECT_EQ(status[1]["lastFileSaved"], "");
  // Each file sends its status first and the refresh after it.
  EXPECT_EQ(shell_->EventNames(),
            (std::vector<std::string>{"status", "refreshUI", "status", "refreshUI", "status", "refreshUI"}));
}

TEST_F(DeviceStatusTest, FileReceivedForRequestKeepsTheCount) {
  attachShell();
  book_.FileReceived("p1", "a.jpg", "a.jpg");
  book_.FileReceived("p1", "b.jpg", "b.jpg");
  // Two counted files came before, so the third event still says 2, while lastFile moves on to the
  // requested file.
  book_.FileReceivedForRequest("p1", "full.jpg", "full.jpg");
  auto status = events("status");
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[2]["filesCount"], 2);
  EXPECT_EQ(status[2]["status"], "Uploading to drive upon request");
  EXPECT_EQ(status[2]["lastFile"], "full.jpg");
}

TEST_F(DeviceStatusTest, BeforeTheShellIsUpTheStateStillChanges) {
  // attachShell() is left out on purpose: the record and the first backup time must not depend on
  // a window being there.
  book_.FileReceived("p1", "a.jpg", "a.jpg");
  EXPECT_EQ(app_->deviceRecords().get("p1")->filesCount, 1);
  EXPECT_FALSE(settings_.GetFirstBackupAt().empty());
  EXPECT_TRUE(shell_->Events().empty());
}

TEST_F(DeviceStatusTest, LastContactIsZeroUntilReported) {
  EXPECT_EQ(book_.GetLastClientSeen("p1"), std::chrono::system_clock::time_point{});
  // Taken before the report, so the reported time can be equal on a coarse clock but not earlier;
  // hence the >= comparison.
  auto before = std::chrono::system_clock::now();
  book_.ReportClientActivity("p1");
  EXPECT_GE(book_.GetLastClientSeen("p1"), before);
  EXPECT_EQ(app_->deviceRecords().get("p1")->status, "");  // contact alone sets no status text
}

TEST_F(DeviceStatusTest, TheMonitorKeepsThe30NewestRows) {
  attachShell();
  // Adds f0 to f30, one more than the limit, so exactly the oldest row, f0, has to go.
  for (int i = 0; i < 31; ++i) book_.AddToMonitor("p1", "Pixel", "f" + std::to_string(i), false, "");
  auto rows = book_.monitorSnapshot();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().Filename, "f30");
  EXPECT_EQ(rows.back().Filename, "f1");
  auto added = events("monitorAdd");
  // Dropping a row from the list does not hold back its event: all 31 additions were announced.
  ASSERT_EQ(added.size(), 31u);
  EXPECT_EQ(added[0]["deviceName"], "Pixel");
  EXPECT_EQ(added[0]["thumbDataURL"], "");
  EXPECT_TRUE(added[0]["receivedAt"].is_number_integer());
}

TEST_F(DeviceStatusTest, DriveUploadedMarksOnlyTheNewestMatchingRow) {
  attachShell();
  book_.AddToMonitor("p1", "Pixel", "a.jpg", false, "");
  book_.AddToMonitor("p2", "Pixel", "a.jpg", false, "");
  book_.AddToMonitor("p1", "Pixel", "a.jpg", false, "");
  book_.MonitorSetDriveUploaded("p1", "a.jpg");
  book_.MonitorSetDriveUploaded("p1", "missing.jpg");
  auto rows = book_.monitorSnapshot();
  // The snapshot is newest first: index 0 is the third addition, 1 is the row of p2, and 2 is the
  // first addition, which has the same phone and name as index 0 but stays unmarked.
  EXPECT_TRUE(rows[0].OnDrive);
  EXPECT_FALSE(rows[1].OnDrive);
  EXPECT_FALSE(rows[2].OnDrive);
  auto updates = events("monitorUpdate");
  ASSERT_EQ(updates.size(), 2u);  // also for a file without a row
  EXPECT_EQ(base::Marshal(updates[1]), R"({"deviceId":"p1","filename":"missing.jpg","onDrive":true})");
}

TEST_F(DeviceStatusTest, CountsAreSavedWholeAndNegativeOnesIgnored) {
  book_.SetTotalCount("p1", -1);
  // A negative count must return before anything is created, neither a record nor a file.
  EXPECT_FALSE(app_->deviceRecords().get("p1").has_value());
  EXPECT_FALSE(base::FileExists(safeStatusPath()));

  // Zero is a real count, unlike -1, and is saved. The count that was never set is written as 0
  // beside it.
  book_.SetTotalCount("p1", 0);
  EXPECT_EQ(readSafeStatus(), "{\n  \"p1\": {\n    \"totalCount\": 0,\n    \"backedUpCount\": 0\n  }\n}");
  // p0 is added after p1 but comes first in the file, so entries are ordered by id and not by time
  // of arrival.
  book_.SetTotalCount("p0", 120);
  book_.SetBackedUpCount("p0", 7);
  EXPECT_EQ(readSafeStatus(),
            "{\n  \"p0\": {\n    \"totalCount\": 120,\n    \"backedUpCount\": 7\n  },\n"
            "  \"p1\": {\n    \"totalCount\": 0,\n    \"backedUpCount\": 0\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(safeStatusPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner may write, everyone may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DeviceStatusTest, ConcurrentSavesOfSeveralPhonesKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (const std::string id : {"p1", "p2", "p3"}) {
    // id is captured by value because the loop variable is gone at the end of its iteration, while
    // the thread may still be running.
    threads.emplace_back([this, id] {
      for (int i = 1; i <= 20; ++i) book_.SetTotalCount(id, i);
    });
  }
  for (auto& t : threads) t.join();
  auto doc = decodeSafeStatus(readSafeStatus());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.entries.size(), 3u);
  // Each thread ends at 20. A save that wrote an older state over a newer one could leave a lower
  // number here or lose a phone altogether.
  for (const auto& [id, e] : doc.entries) EXPECT_EQ(e.totalCount, 20) << id;
}

TEST_F(DeviceStatusTest, LoadTakesOnlyEntriesWithACount) {
  // Three cases: "a" has no count above zero and must not create a record, "b" lacks one field,
  // which loads as 0, and "c" spells its key in capitals, which still matches.
  testutil::WriteAll(safeStatusPath(), R"({"a": {"totalCount": 0, "backedUpCount": -1},
    "b": {"totalCount": 120}, "c": {"TOTALCOUNT": 5, "backedUpCount": 3}})");
  // A second App and book read the file, so nothing the fixture's own objects hold can affect the
  // result.
  auto app = MakeApp();
  DeviceStatusBook book(*app);
  book.loadSafeStatus();
  EXPECT_FALSE(app->deviceRecords().get("a").has_value());
  ASSERT_TRUE(app->deviceRecords().get("b").has_value());
  EXPECT_EQ(app->deviceRecords().get("b")->totalCount, 120);
  EXPECT_EQ(app->deviceRecords().get("b")->backedUpCount, 0);
  EXPECT_EQ(app->deviceRecords().get("b")->status, "");
  EXPECT_EQ(app->deviceRecords().get("c")->totalCount, 5);
  EXPECT_EQ(app->deviceRecords().get("c")->backedUpCount, 3);
}

TEST_F(DeviceStatusTest, AFileThatIsNotJSONIsLoggedAndReplacedAtTheNextSave) {
  testutil::WriteAll(safeStatusPath(), "not json");
  base::SetLogCapture(true);
  book_.loadSafeStatus();
  std::string log = base::TakeLogCapture();
  base::SetLogCapture(false);
  // The parser takes the leading 'n' for the start of null and stops at the 'o' that follows.
  EXPECT_NE(log.find("load safe_status: invalid character 'o' in literal null (expecting 'u')"), std::string::npos)
      << log;
  // The failed load does not block saving: the next count writes a complete new file.
  book_.SetBackedUpCount("p9", 4);
  EXPECT_EQ(readSafeStatus(), "{\n  \"p9\": {\n    \"totalCount\": 0,\n    \"backedUpCount\": 4\n  }\n}");
}

TEST_F(DeviceStatusTest, ADamagedFileIsKeptAsBadBeforeTheNextSaveReplacesIt) {
  // Two kinds of damage: text cut off inside a key, and well-formed JSON with a string where a
  // number belongs.
  for (const char* content : {"{\"p1\": {\"totalCount\": 12, \"backedUp", "{\"p1\": {\"totalCount\": \"12\"}}"}) {
    SCOPED_TRACE(content);
    // Written anew on each pass, since the save of the pass before has already replaced the file
    // with a good one.
    testutil::WriteAll(safeStatusPath(), content);
    base::SetLogCapture(true);
    // The second pass sets the same count of 3 again and the file is still rewritten, so a save
    // happens even when the value has not changed.
    book_.SetTotalCount("p2", 3);
    std::string log = base::TakeLogCapture();
    base::SetLogCapture(false);
    // There is one .bad name, so the second pass overwrites the copy that the first one kept.
    EXPECT_EQ(testutil::ReadAll(safeStatusPath() + ".bad"), content);
    EXPECT_NE(log.find("safe_status.json: could not be read, kept as "), std::string::npos) << log;
    EXPECT_NE(readSafeStatus().find("\"p2\""), std::string::npos);
  }
  // A file that decodes is replaced without a copy.
  book_.SetTotalCount("p2", 4);
  // Still the content from the second pass. Had the last save made a copy, the entry of p2 would
  // be here instead.
  EXPECT_EQ(testutil::ReadAll(safeStatusPath() + ".bad"), "{\"p1\": {\"totalCount\": \"12\"}}");
}

TEST(SafeStatusDecodeTest, AWronglyTypedFieldKeepsWhatDidDecode) {
  auto doc = decodeSafeStatus(R"({"a": {"totalCount": "x", "backedUpCount": 2}, "b": {"totalCount": 3}})");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.status.error().message(),
            "json: cannot unmarshal string into Go struct field safeStatusEntry.totalCount of type int");
  // The bad field stays 0 while its neighbour is read, and decoding goes on to "b" after the
  // error.
  EXPECT_EQ(doc.entries["a"], (safeStatusEntry{0, 2}));
  EXPECT_EQ(doc.entries["b"], (safeStatusEntry{3, 0}));

  // A top-level array is an error, whereas null gives no entries.
  EXPECT_FALSE(decodeSafeStatus("[1]").ok());
  EXPECT_TRUE(decodeSafeStatus("null").entries.empty());
}

}  // namespace
}  // namespace tolvo::app::core
