#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/internal.h"
#include "app/seams/persons.h"
#include "app/seams/records.h"
#include "app/seams/remote.h"
#include "base/context.h"
#include "base/json.h"

namespace tolvo::app::seams {
namespace {

// The error text of a failed call, or "<ok>".
template <typename R>
std::string ErrText(const R& r) {
  // error() is read only on failure, so a call that unexpectedly succeeds shows up as a text
  // mismatch.
  return r ? std::string("<ok>") : r.error().message();
}

// The JSON forms of the records that cross the seams, as the page reads them.
TEST(SeamsRecords, JSONFormsKeepTheirKeyOrderAndNulls) {
  PackStatus withFiles;
  // Filled lists must come out as arrays, while the same lists left empty in the first case below
  // must come out as null, not [].
  withFiles.files = {{"image.onnx", true, "vision"}};
  withFiles.issues = {"Missing or empty: text.onnx"};
  const auto packJSON = ToJSON(withFiles);
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Whole strings are compared, so a reordered key fails as surely as a wrong value.
  const Case cases[] = {
      {"pack status, empty lists as null", base::Marshal(ToJSON(PackStatus{})),
       R"({"dirSet":false,"dir":"","dirExists":false,"files":null,"manifestValid":false,"ready":false,)"
       R"("id":"","displayName":"","embeddingDim":0,"issues":null})"},
      {"pack status files", base::Marshal(packJSON["files"]),
       R"([{"name":"image.onnx","present":true,"purpose":"vision"}])"},
      {"pack status issues", base::Marshal(packJSON["issues"]), R"(["Missing or empty: text.onnx"])"},
      {"relay registration, field order", base::Marshal(ToJSON(RelayRegistrationStatus{})),
       R"({"deviceId":"","statusUrl":"","registered":false,"wsConnected":false})"},
      {"rebuild progress, keys in byte order", base::Marshal(ToJSON(GlobalFacesRebuildProgress{})),
       R"({"canceled":false,"current":"","deviceId":"","done":0,"elapsedSeconds":0,"error":"",)"
       R"("etaSeconds":-1,"failed":0,"running":false,"stopRequested":false,"total":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SeamsRecords, DriveLinkStateIsSignedInUnlessNotConnected) {
  EXPECT_FALSE(DriveLinkState{}.SignedIn());
  EXPECT_TRUE(DriveLinkState{"Connected (a@b.c)"}.SignedIn());
}

// The routes a later subsystem serves answer their errors as the local server's own do.
TEST(SeamsRecords, PlainErrorIsTheTextWithALineEndAsPlainText) {
  RouteAnswer a = internal::PlainError(503, "Global faces unavailable");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Global faces unavailable\n");
  // Pairs keeps order, so the two headers are checked in sequence as well as by value.
  EXPECT_EQ(a.headers, (Pairs{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
}

// A Drive sync that answers for one phone only; the calls it leaves alone stay inert.
class OnePhoneDrive : public DriveSync {
 public:
  DriveLinkState GetStatus(const base::Context&, const std::string& deviceId) override {
    ++calls;
    return deviceId == "phone" ? DriveLinkState{"Connected (me@example.com)"} : DriveLinkState{};
  }
  // Atomic because an installed implementation may be called from several threads.
  std::atomic<int> calls{0};
};

TEST(SeamsInstall, InstalledImplementationIsCalledAndNullRestoresInert) {
  // The test keeps its own pointer, so calls can still be read after the slot is cleared.
  auto impl = std::make_shared<OnePhoneDrive>();
  Install(impl);
  EXPECT_EQ(drive()->GetStatus(base::Context::Background(), "phone").status, "Connected (me@example.com)");
  EXPECT_FALSE(drive()->GetStatus(base::Context::Background(), "other").SignedIn());
  EXPECT_EQ(impl->calls, 2);
  // OnePhoneDrive does not override this call, so the base class answers with its error.
  EXPECT_EQ(ErrText(drive()->ConnectGoogleDrive("phone")), "drive sync unavailable");

  // The typed null tells Install which slot to clear.
  Install(std::shared_ptr<DriveSync>());
  EXPECT_FALSE(drive()->GetStatus(base::Context::Background(), "phone").SignedIn());
  // Still 2: the status call after the clearing did not reach impl.
  EXPECT_EQ(impl->calls, 2);
}

// A face queue that always has work pending.
class BusyQueue : public FaceIndexing {
 public:
  std::string uploadFaceQueueActivityStatus() override {
    return "Upload face processing: 1 files pending completion";
  }
};

// Four readers call through the slot while this thread keeps replacing and clearing it, so each
// replaced queue may be dropped while a reader is using it.
TEST(SeamsInstall, InstallWhileOthersCallIsRaceFree) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seenBusy{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::string s = faces()->uploadFaceQueueActivityStatus();
        // Empty text is the inert answer and is fine here; any other text must be whole.
        if (!s.empty()) {
          EXPECT_EQ(s, "Upload face processing: 1 files pending completion");
          ++seenBusy;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Install(std::make_shared<BusyQueue>());
    Install(std::shared_ptr<FaceIndexing>());
  }
  // Leaves a busy queue in place, so the wait below ends even if every reader met only the inert
  // one during the swaps. Setting done before that wait could stop the readers with seenBusy still
  // 0.
  Install(std::make_shared<BusyQueue>());
  while (seenBusy == 0) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faces()->uploadFaceQueueActivityStatus(), "Upload face processing: 1 files pending completion");
  // Clears the slot for later tests in this process and checks that the empty answer is back.
  Install(std::shared_ptr<FaceIndexing>());
  EXPECT_EQ(faces()->uploadFaceQueueActivityStatus(), "");
}

}  // namespace
}  // namespace tolvo::app::seams
