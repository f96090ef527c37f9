// The model pack downloads against a fake download service on 127.0.0.1.
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/bindings.h"
#include "app/models/fakes.h"
#include "testutil/fake_http.h"
#include "testutil/status.h"

namespace tolvo::app::models {
namespace {

using testing::ModelsTest;
namespace fs = std::filesystem;

// Hashes the whole string in one call and spells each byte as two lowercase hex digits, so the 32
// bytes of SHA-256 give 64 characters. The zero padding matters: byte 0x0a must become "0a", not
// "a".
std::string sha256hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing download shows up as a content mismatch and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no fixed order, hence the sort: expected lists must be written in byte
// order, not in download order. A missing directory throws.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Deriving the content from the name lets a test work out both the bytes and the digest of a file
// without asking the service.
std::string body(const std::string& name) { return "contents of " + name; }

class DownloadTest : public ModelsTest {
 protected:
  // The handlers capture the fixture and read big_, the gate and the service's address when a
  // request arrives, so a test may still set big_ after construction, as long as no download is
  // running yet.
  DownloadTest() {
    fake_.Get("/download", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(body(req.get_param_value("id")), "application/octet-stream");
    });
    // Serves the body made from the name after /files/, or big_ for every name once a test has
    // filled it.
    fake_.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      if (name == "blocked") {
        // Announces that the request has arrived, then parks the handler until release(). The wait
        // gives up gateMu_, which is what lets the test thread see entered_ and later set open_.
        std::unique_lock lock(gateMu_);
        entered_ = true;
        gateCv_.notify_all();
        gateCv_.wait(lock, [this] { return open_; });
      }
      res.set_content(big_.empty() ? body(name) : big_, "application/octet-stream");
    });
    // The mixed-case type with a charset suffix makes the web page check prove that it ignores
    // case and parameters.
    fake_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>warning</html>", "TEXT/HTML; charset=utf-8");
    });
    fake_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    fake_.Get("/r1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r2", 302); });
    // The first hop redirects to a relative path and this one to an absolute address, so one chain
    // covers both forms.
    fake_.Get("/r2", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fake_.url() + "/files/w600k_r50.onnx", 302);
    });
    fake_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1000 bytes but sends 500. The first call has offset 0 and writes half; the next
      // has offset 500 and returns false, which ends the response short of its declared length.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // close midway
                                 std::string half(500, 'x');
                                 sink.write(half.data(), half.size());
                                 return true;
                               });
    });
    // Sends headers but no byte of the body for 1500 ms, five times the 300 ms timeout that the
    // failure test configures.
    fake_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return false;
      });
    });
    fake_.Start();
  }
  // Opens the gate on every way out of a test, so a handler still parked there can finish.
  ~DownloadTest() override { release(); }

  // Nothing closes the gate again within a test: after this call, requests for "blocked" pass
  // straight through, and calling it twice does no harm.
  void release() {
    std::lock_guard lock(gateMu_);
    open_ = true;
    gateCv_.notify_all();
  }

  // The digest is that of the body made from the name, whatever path is given.
  DownloadEntry plain(const std::string& name, const std::string& path = "") {
    return {name, fake_.url() + (path.empty() ? "/files/" + name : path), sha256hex(body(name))};
  }

  // Tests change entries by position, so the order is part of the contract: siglip2[0] is
  // image.onnx, buffalo[0] is det_10g.onnx and buffalo[1] is w600k_r50.onnx.
  DownloadConfig config() {
    DownloadConfig c;
    c.endpoint = fake_.url();
    // The fake service speaks plain HTTP on loopback, which is refused without this flag.
    c.allowLoopbackHTTP = true;
    for (const char* n : {"image.onnx", "text_model.onnx_data", "text.onnx", "tokenizer.model"}) c.siglip2.push_back(plain(n));
    // The one entry with a share link. It is rewritten to the endpoint's /download route, which
    // builds its body from the id, so the digest is of MANIFESTID's body and not of
    // manifest.json's.
    c.siglip2.push_back({"manifest.json", "https://drive.google.com/file/d/MANIFESTID/view?usp=sharing",
                         sha256hex(body("MANIFESTID"))});
    for (const char* n : {"det_10g.onnx", "w600k_r50.onnx", "manifest.json"}) c.buffalo.push_back(plain(n));
    return c;
  }

  testutil::FakeHTTPService fake_;
  std::string big_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool entered_ = false, open_ = false;
};

// The id is the text between "/d/" and the next slash, here ABC_123. A link with no slash after
// the id, or without "/d/", comes back unchanged.
TEST_F(DownloadTest, ShareLinkRewrite) {
  EXPECT_EQ(directDownloadURL("https://e.example", "https://drive.google.com/file/d/ABC_123/view?usp=sharing"),
            "https://e.example/download?id=ABC_123&export=download&authuser=0&confirm=t");
  EXPECT_EQ(directDownloadURL("https://e.example", "https://host/d/noslash"), "https://host/d/noslash");
  EXPECT_EQ(directDownloadURL("https://e.example", "https://host/files/x"), "https://host/files/x");
}

TEST_F(DownloadTest, OneFileEventsAndRewrite) {
  auto shell = attachPicker(std::string(dir_ / "out/sig"));
  auto m = managerWith(config());
  auto r = m->DownloadSigLIP2ModelFiles("manifest.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::Marshal(ToJSON(*r)), "{\"directory\":\"" + dir_ / "out/sig" + "\",\"files\":[\"manifest.json\"]}");
  EXPECT_EQ(readFile(dir_ / "out/sig/manifest.json"), body("MANIFESTID"));
  // A single name also shows that no temporary file stays beside the finished one.
  EXPECT_EQ(listDir(dir_ / "out/sig"), std::vector<std::string>{"manifest.json"});
  ASSERT_EQ(fake_.received().size(), 1u);
  EXPECT_EQ(fake_.received()[0].target, "/download?id=MANIFESTID&export=download&authuser=0&confirm=t");
  const auto events = shell->Events();
  // One file gives three events: progress with done 0 before the transfer, progress with done 1
  // after it, then completion with the same JSON as the returned result.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "siglip2DownloadProgress");
  EXPECT_EQ(*events[0].payload, "{\"done\":0,\"file\":\"manifest.json\",\"total\":1}");
  EXPECT_EQ(*events[1].payload, "{\"done\":1,\"file\":\"manifest.json\",\"total\":1}");
  EXPECT_EQ(events[2].name, "siglip2DownloadComplete");
  EXPECT_EQ(*events[2].payload, "{\"directory\":\"" + dir_ / "out/sig" + "\",\"files\":[\"manifest.json\"]}");
  EXPECT_EQ(shell->titles, std::vector<std::string>{"Select folder to download SigLIP2 files"});
}

TEST_F(DownloadTest, AllFilesInTableOrder) {
  auto shell = attachPicker(std::string(dir_ / "buf"));
  auto m = managerWith(config());
  // A blank name counts as empty and selects the whole table.
  auto r = m->DownloadBuffaloModelFiles("  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Files, (std::vector<std::string>{"det_10g.onnx", "w600k_r50.onnx", "manifest.json"}));
  // Sorted, so manifest.json comes before w600k_r50.onnx here, although it is downloaded last.
  EXPECT_EQ(listDir(dir_ / "buf"), (std::vector<std::string>{"det_10g.onnx", "manifest.json", "w600k_r50.onnx"}));
  EXPECT_EQ(readFile(dir_ / "buf/w600k_r50.onnx"), body("w600k_r50.onnx"));
  // Two progress events for each of three files, then a single completion: 3 * 2 + 1 = 7.
  EXPECT_EQ(shell->EventNames(),
            (std::vector<std::string>{"buffaloDownloadProgress", "buffaloDownloadProgress", "buffaloDownloadProgress",
                                      "buffaloDownloadProgress", "buffaloDownloadProgress", "buffaloDownloadProgress",
                                      "buffaloDownloadComplete"}));
  std::vector<std::string> paths;
  for (const auto& rec : fake_.received()) paths.push_back(rec.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/files/det_10g.onnx", "/files/w600k_r50.onnx", "/files/manifest.json"}));
}

// Padding is not forgiven: manifest.json is in the table, yet the padded name does not match it.
// The message quotes the argument as given, hence two spaces after the colon, and no request goes
// out.
TEST_F(DownloadTest, UnknownNameKeepsTheUntrimmedArgument) {
  attachPicker(std::string(dir_ / "sig"));
  auto m = managerWith(config());
  auto r = m->DownloadSigLIP2ModelFiles(" manifest.json ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown SigLIP2 file:  manifest.json ");
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(DownloadTest, CancelDialogErrorAndNoWindow) {
  auto m = managerWith(config());
  // No shell is attached yet, so the call fails before a folder can be asked for.
  auto r = m->DownloadSigLIP2ModelFiles("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window shell context is missing");
  auto shell = attachPicker(std::string());
  r = m->DownloadSigLIP2ModelFiles("");
  ASSERT_TRUE(r);
  // Cancelling is a success with an empty directory, and its file list is null, not an empty
  // array.
  EXPECT_EQ(base::Marshal(ToJSON(*r)), "{\"directory\":\"\",\"files\":null}");
  shell->answer = base::Fail("no portal");
  r = m->DownloadBuffaloModelFiles("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no portal");
  EXPECT_TRUE(shell->Events().empty());
  EXPECT_TRUE(fake_.received().empty());
}

// Each case breaks only the second entry of the table. The first file must stay, the third must
// never appear, and the old copy of the second must survive untouched.
TEST_F(DownloadTest, FailuresKeepEarlierFilesAndLeaveNoPartial) {
  struct Case {
    const char* name;
    std::string path;
    std::string sha;  // "" keeps the table's digest of the plain body
    std::string want;  // the cause after "download w600k_r50.onnx: "; "*" any transfer error
  };
  const Case cases[] = {
      {"web page", "/page", "", "Google Drive returned a web page instead of the file"},
      {"not found", "/missing", "", "HTTP 404"},
      {"cut body", "/cut", "", "*"},
      {"stall", "/stall", "", "*"},
      {"wrong digest", "", std::string(64, '0'), "sha256 mismatch"},
      {"no digest", "", "-", "no checksum configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / ("out-" + std::string(c.name));
    fs::create_directories(out);
    // An earlier copy under the final name, so that a failed download which wrote straight to its
    // target would be noticed.
    std::ofstream(out + "/w600k_r50.onnx") << "old";
    auto shell = attachPicker(out);
    auto cfg = config();
    cfg.timeout = std::chrono::milliseconds(300);
    if (!c.path.empty()) cfg.buffalo[1].link = fake_.url() + c.path;
    // An empty sha in a case means "keep the table's digest", so a separate mark, "-", is needed
    // to configure an empty one.
    if (c.sha == "-") cfg.buffalo[1].sha256 = "";
    else if (!c.sha.empty()) cfg.buffalo[1].sha256 = c.sha;
    auto m = managerWith(cfg);
    auto r = m->DownloadBuffaloModelFiles("");
    ASSERT_FALSE(r);
    const std::string prefix = "download w600k_r50.onnx: ";
    ASSERT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    // Transfer errors carry the HTTP library's own wording, so for those only a non-empty cause
    // after the prefix is required.
    if (c.want != "*") EXPECT_EQ(r.error().message(), prefix + c.want);
    else EXPECT_GT(r.error().message().size(), prefix.size());
    // The absence of manifest.json shows that the run stopped at the failure, and the absence of
    // other names that no partial file was left.
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"det_10g.onnx", "w600k_r50.onnx"}));
    EXPECT_EQ(readFile(out + "/det_10g.onnx"), body("det_10g.onnx"));
    EXPECT_EQ(readFile(out + "/w600k_r50.onnx"), "old");
    for (const auto& e : shell->Events()) EXPECT_NE(e.name, "buffaloDownloadComplete");
  }
}

// Follows /r1 to /r2 to /files/w600k_r50.onnx. The table's digest still applies, since the chain
// ends at the ordinary body.
TEST_F(DownloadTest, RedirectChain) {
  attachPicker(std::string(dir_ / "buf"));
  auto cfg = config();
  cfg.buffalo[1].link = fake_.url() + "/r1";
  auto m = managerWith(cfg);
  auto r = m->DownloadBuffaloModelFiles("w600k_r50.onnx");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dir_ / "buf/w600k_r50.onnx"), body("w600k_r50.onnx"));
}

TEST_F(DownloadTest, PlainHTTPRefusedOutsideTheTestPolicy) {
  attachPicker(std::string(dir_ / "buf"));
  auto cfg = config();
  cfg.allowLoopbackHTTP = false;
  auto m = managerWith(cfg);
  auto r = m->DownloadBuffaloModelFiles("det_10g.onnx");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download det_10g.onnx: request: insecure address")) << r.error().message();
  EXPECT_TRUE(fake_.received().empty());
  // is_empty throws on a missing path, so this also requires that the chosen folder exists
  // although the address was refused.
  EXPECT_TRUE(fs::is_empty(dir_ / "buf"));
}

// Either thread may finish first. Both calls must succeed, and the folder must end with one
// complete file and no leftovers.
TEST_F(DownloadTest, TwoDownloadsOfOneFileLeaveOneWholeFile) {
  big_ = std::string(4 << 20, '\0');
  // The shift changes the pattern from one 4096-byte block to the next, so swapped neighbouring
  // blocks are detected: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + (i >> 12));
  auto cfg = config();
  cfg.buffalo[0].sha256 = sha256hex(big_);
  attachPicker(std::string(dir_ / "buf"));
  auto m = managerWith(cfg);
  base::Result<DownloadModelFilesResult> a, b;
  std::thread t1([&] { a = m->DownloadBuffaloModelFiles("det_10g.onnx"); });
  std::thread t2([&] { b = m->DownloadBuffaloModelFiles("det_10g.onnx"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(listDir(dir_ / "buf"), std::vector<std::string>{"det_10g.onnx"});
  // Compared as a bool, so a failure does not print two 4 MiB strings.
  EXPECT_TRUE(readFile(dir_ / "buf/det_10g.onnx") == big_);
}

TEST_F(DownloadTest, BusyDuringTransfer) {
  auto cfg = config();
  cfg.siglip2[0].link = fake_.url() + "/files/blocked";
  cfg.siglip2[0].sha256 = sha256hex(body("blocked"));
  attachPicker(std::string(dir_ / "sig"));
  auto m = managerWith(cfg);
  EXPECT_EQ(app_->updateBusyReason(), "");
  base::Result<DownloadModelFilesResult> r;
  // The call blocks until the gate opens, so it needs a thread of its own. Its result r may be
  // read only after the join.
  std::thread t([&] { r = m->DownloadSigLIP2ModelFiles("image.onnx"); });
  {
    std::unique_lock lock(gateMu_);
    // Waiting for the handler proves that the transfer is under way, so the busy check below does
    // not depend on timing.
    gateCv_.wait(lock, [this] { return entered_; });
  }
  EXPECT_EQ(app_->updateBusyReason(), "SigLIP2 model download in progress");
  release();
  t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(app_->updateBusyReason(), "");
}

}  // namespace
}  // namespace tolvo::app::models
