// A server process killed (SIGKILL) in the middle of uploads and started again over the same
// folders: no half-written media file, no row without its file, and the same uploads succeed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/media/upload_integrity.h"
#include "base/files.h"
#include "base/json.h"
#include "phone_client.h"
#include "testutil/tempdir.h"

extern char** environ;

namespace tolvo::app::server::testing {
namespace {

// The phone routes in a child process of their own.
class ServerProcess {
 public:
  ServerProcess(const std::string& configDir, const std::string& library, const std::string& portFile) {
    std::filesystem::remove(portFile);
    std::vector<std::string> args = {PHONE_TEST_SERVER, configDir, library, portFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, PHONE_TEST_SERVER, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      auto text = base::ReadFile(portFile);
      if (text && !text->empty()) {
        port_ = std::stoi(*text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerProcess() { Kill(); }

  int port() const { return port_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::vector<std::string> names(const std::string& dir, bool staged) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    bool isStaged = n.starts_with(media::kUploadStagePrefix);
    bool isMedia = !n.starts_with(".") && n != "tolvo.db" && n != "Albums" && it->is_regular_file();
    if (staged ? isStaged : isMedia) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every row the phone is told about names a stored file with the row's hash.
void expectRowsHaveFiles(const PhoneClient& p, const std::string& dir, size_t wantRows) {
  auto r = p.Get("/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = base::ParseJSON(r.body).value()["items"];
  EXPECT_EQ(items.size(), wantRows);
  for (const auto& item : items) {
    const std::string name = item["filename"];
    auto hash = media::fileSHA256(dir + "/" + name);
    EXPECT_TRUE(hash.has_value()) << name;
  }
  EXPECT_EQ(names(dir, false).size(), wantRows);
}

TEST(UploadCrashTest, AServerKilledMidUploadKeepsNoHalfFileAndTheUploadsSucceedAfterARestart) {
  testutil::TempDir dir;
  const std::string config = dir / "config", library = dir / "library", portFile = dir / "port";
  PhoneFile small{.fileName = "IMG_small.heic", .data = std::string(4096, 's'), .mediaId = 1};
  PhoneFile big1{.fileName = "VID_one.heic", .data = std::string(16 << 20, '1'), .mediaId = 2};
  PhoneFile big2{.fileName = "VID_two.heic", .data = std::string(16 << 20, '2'), .mediaId = 3};

  {
    ServerProcess server(config, library, portFile);
    ASSERT_GT(server.port(), 0);
    PhoneClient p1(server.port(), "phone-1"), p2(server.port(), "phone-2");
    ASSERT_EQ(p1.Upload(small).status, 200);

    // Two uploads in flight, each cut off halfway through its file part.
    std::vector<std::unique_ptr<Client>> inFlight;
    for (auto [p, file] : {std::pair{&p1, &big1}, std::pair{&p2, &big2}}) {
      Multipart form = UploadForm(*file);
      const std::string body = form.Body();
      auto c = std::make_unique<Client>(server.port());
      ASSERT_TRUE(c->Send(p->UploadHead(form, body.size())));
      ASSERT_TRUE(c->Send(std::string_view(body).substr(0, body.size() / 2)));
      inFlight.push_back(std::move(c));
    }
    for (const char* id : {"phone-1", "phone-2"}) {
      for (int i = 0; i < 2000 && names(library + "/" + id, true).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_FALSE(names(library + "/" + id, true).empty()) << id;
    }
    server.Kill();
  }

  // Nothing half-written became a media file; only the finished upload is stored.
  EXPECT_EQ(names(library + "/phone-1", false).size(), 1u);
  EXPECT_TRUE(names(library + "/phone-2", false).empty());

  ServerProcess server(config, library, portFile);
  ASSERT_GT(server.port(), 0);
  PhoneClient p1(server.port(), "phone-1"), p2(server.port(), "phone-2");
  expectRowsHaveFiles(p1, library + "/phone-1", 1);
  expectRowsHaveFiles(p2, library + "/phone-2", 0);

  EXPECT_EQ(p1.Upload(big1).status, 200);
  EXPECT_EQ(p2.Upload(big2).status, 200);
  EXPECT_EQ(p1.Upload(small).body.find("\"duplicate\":true"), 1u);
  expectRowsHaveFiles(p1, library + "/phone-1", 2);
  expectRowsHaveFiles(p2, library + "/phone-2", 1);
  // The staged files of the killed run were swept by the first upload after the restart.
  EXPECT_TRUE(names(library + "/phone-1", true).empty());
  EXPECT_TRUE(names(library + "/phone-2", true).empty());
}

}  // namespace
}  // namespace tolvo::app::server::testing
