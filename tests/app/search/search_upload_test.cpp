// The embedding of uploaded files (IndexUploadedCameraRollVector of the installed AI search)
// through the real upload route on 127.0.0.1, with the build's tiny CLIP model.
#include <chrono>
#include <thread>

#include "app/server/phone/phone_client.h"
#include "diag/activity.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "search_server.h"
#include "sqlite/db.h"
#include "vectordb/paths.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace tolvo::app::search {
namespace {

using namespace testing;
using server::testing::PhoneClient;
using server::testing::PhoneFile;

constexpr const char* kLabel = "Upload AI indexing queued or running";

std::string JPEG(uint8_t shade) {
  imaging::Image img(64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = shade, p[1] = uint8_t(x * 3), p[2] = uint8_t(y * 5), p[3] = 255;
    }
  }
  return *imaging::EncodeJPEG(img, 90);
}

bool Running() {
  for (const auto& l : diag::activityLabels()) {
    if (l == kLabel) return true;
  }
  return false;
}

class UploadVectorTest : public SearchServerTest {
 protected:
  std::string PhoneDir() const { return basePath() + "/" + kPhone; }

  // The phone's own album with an empty store for the active model.
  void MakeStore() {
    auto ctx = deviceMgr_->Get(kPhone);
    ASSERT_TRUE(ctx && *ctx);
    auto store = vectordb::OpenOrCreate(PhoneDir(), kCLIP);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Close());
  }

  // The stored file names, read straight from the store's file.
  std::vector<std::string> Stored(const std::string& model = kCLIP) {
    std::vector<std::string> names;
    auto pool = sqlite::DB::Open(vectordb::DBPath(PhoneDir(), model));
    if (!pool) return names;
    (void)(*pool)->Query("SELECT filename FROM embeddings ORDER BY filename",
                         [&](const sqlite::Row& r) { names.push_back(r.Text(0)); });
    (void)(*pool)->Close();
    return names;
  }

  // Waits (bounded) until no upload-embedding task runs.
  void WaitIdle() {
    for (int i = 0; i < 3000 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(Running());
  }

  std::string Upload(const std::string& name, uint8_t shade) {
    PhoneClient phone(server_->port(), kPhone);
    auto r = phone.Upload(PhoneFile{.fileName = name, .data = JPEG(shade)});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? j->value("filename", std::string()) : std::string();
  }

  size_t RefreshEvents() {
    size_t n = 0;
    for (const auto& e : shell_->Events()) n += e.name == "refreshUI";
    return n;
  }
};

TEST_F(UploadVectorTest, UploadedFileGetsItsRowAndTheUIRefreshes) {
  MakeStore();
  const size_t before = RefreshEvents();
  const std::string a = Upload("IMG_0001.jpg", 10);
  const std::string b = Upload("IMG_0002.jpg", 200);  // right after: the second task waits for the first
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  for (int i = 0; i < 3000 && Stored().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WaitIdle();
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Stored(), want);
  EXPECT_GE(RefreshEvents(), before + 2);
}

TEST_F(UploadVectorTest, GuardsStartNothing) {
  // No store: the upload is stored, nothing is embedded and no store appears.
  const std::string name = Upload("IMG_0003.jpg", 30);
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(Running());
  EXPECT_FALSE(vectordb::Exists(PhoneDir(), kCLIP));

  MakeStore();
  struct Case {
    std::string id, file;
    int64_t row;
  };
  const Case cases[] = {
      {kPhone, name, 0}, {kPhone, "  ", 5}, {"", name, 5}, {kPhone, "missing.jpg", 5}, {"..", name, 5},
  };
  for (const Case& c : cases) {
    search_->IndexUploadedCameraRollVector(c.id, c.file, c.row);
    EXPECT_FALSE(Running()) << c.id << " " << c.file << " " << c.row;
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(UploadVectorTest, FamilySwitchedBetweenQueueAndRunWritesNothing) {
  MakeStore();
  const std::string name = Upload("IMG_0004.jpg", 90);
  for (int i = 0; i < 3000 && Stored().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  WaitIdle();
  ASSERT_EQ(Stored(), std::vector<std::string>{name});
  {
    auto db = vectordb::Open(PhoneDir(), kCLIP);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->DeleteFilenames(std::vector<std::string>{name}));
    ASSERT_TRUE(db->Close());
  }
  {
    // The task queues behind the lock; the family changes before it runs.
    std::lock_guard hold(app_->uploadVectorIndexMu());
    search_->IndexUploadedCameraRollVector(kPhone, name, 1);
    EXPECT_TRUE(Running());
    ASSERT_TRUE(settings_.SetActiveAISearchFamily("siglip2"));
  }
  WaitIdle();
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(vectordb::Exists(PhoneDir(), "siglip2-large-patch16-256"));
}

}  // namespace
}  // namespace tolvo::app::search
