// The relay against the real phone routes: what a phone away from home gets back for
// "/health" and for an upload whose multipart type the relay has to infer.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/remote/relay.h"
#include "app/server/phone/phone_fixture.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::app::server::testing {
namespace {

using base::OrderedJson;

// A data channel that keeps every frame it carries.
class KeepingChannel : public remote::RelayChannel {
 public:
  bool IsOpen() override { return true; }
  base::Status SendText(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(OrderedJson::parse(text));
    }
    // The lock has ended before the notify, so a waiter woken by it finds the mutex free.
    cv_.notify_all();
    return {};
  }
  // The frames of rid once its "end" has come.
  std::vector<OrderedJson> Wait(const std::string& rid) {
    std::unique_lock lock(mu_);
    std::vector<OrderedJson> out;
    // Rebuilds the list on each wake, since new frames may belong to any rid. The wait ends when
    // the newest frame of rid is its "end"; after 30 seconds it gives up and returns whatever has
    // come, so callers check the size before indexing.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      out.clear();
      for (const auto& f : frames_) {
        if (f["rid"] == rid) out.push_back(f);
      }
      return !out.empty() && out.back()["phase"] == "end";
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OrderedJson> frames_;
};

std::string B64(const std::string& s) {
  // Base64 takes four characters for every three bytes begun: 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()))));
  return out;
}

// Joins the decoded "data" frames in order of arrival; head and end frames carry no body and are
// passed over.
std::string Body(const std::vector<OrderedJson>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (f["phase"] != "data") continue;
    const std::string b = f["chunkB64"];
    std::string bytes(b.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. "QQ=="
    // gives 3, and taking off 2 leaves the single byte "A".
    bytes.resize(static_cast<size_t>(n) - (b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0));
    out += bytes;
  }
  return out;
}

class RelayServerTest : public PhoneServerTest {
 protected:
  RelayServerTest() {
    std::filesystem::create_directories(configDir());
    remote::RelayOptions o;
    o.origin = "http://127.0.0.1:" + std::to_string(port());
    o.spoolDir = configDir();
    o.spoolAbove = 1024;
    relay_ = std::make_shared<remote::Relay>(signaling_, devices_, o);
    relay_->setOffererRelayDataChannel("phone-1", channel_);
    // An unregistered sender would be refused by the relay, so the phone has to be in the registry
    // before a request starts.
    devices_.RegisterOrTouch("phone-1", "Pixel 8");
  }

  // Plays the phone's side of one request: the start frame, the body in pieces, then the end
  // frame, and waits for the answer. A 7000-byte body goes as 3000, 3000 and 1000 bytes; an empty
  // one sends no data frame.
  std::vector<OrderedJson> Relay(const std::string& rid, OrderedJson start, const std::string& body = "") {
    start["rid"] = rid;
    start["phase"] = "start";
    relay_->handleRelayH1FromMobile("phone-1", start);
    for (size_t at = 0; at < body.size(); at += 3000) {
      relay_->handleRelayH1FromMobile("phone-1", {{"rid", rid}, {"phase", "data"}, {"chunkB64", B64(body.substr(at, 3000))}});
    }
    relay_->handleRelayH1FromMobile("phone-1", {{"rid", rid}, {"phase", "end"}});
    return channel_->Wait(rid);
  }

  remote::SignalingClient signaling_;
  std::shared_ptr<KeepingChannel> channel_ = std::make_shared<KeepingChannel>();
  std::shared_ptr<remote::Relay> relay_;
};

TEST_F(RelayServerTest, HealthOfARegisteredPhoneComesBackWhole) {
  auto frames = Relay("h", {{"method", ""}, {"path", "/health"},
                            {"headers", OrderedJson::parse(R"([["x-tolvo-device-id","phone-1"],["X-Tolvo-Link-Kind","relay"]])")}});
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["status"], 200);
  EXPECT_NE(Body(frames).find("\"status\":\"ok\""), std::string::npos);
  EXPECT_EQ(app_->deviceRecords().get("phone-1")->linkKind, "relay");
}

TEST_F(RelayServerTest, UploadWithoutItsTypeIsInferredAndStoredWithItsHash) {
  imaging::Image img(32, 24);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 5);
  const std::string data = imaging::EncodeJPEG(img, 85).value_or("");
  ASSERT_FALSE(data.empty());
  const Multipart form = UploadForm(PhoneFile{.data = data, .mediaId = 7});
  // No content type is among the headers, so a 200 depends on the relay finding the multipart
  // boundary in the body itself.
  auto frames = Relay("u", {{"method", "POST"}, {"path", "/upload"},
                            {"headers", OrderedJson::parse(R"([["X-Tolvo-Device-Id","phone-1"]])")}},
                      form.Body());
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["status"], 200) << Body(frames);
  EXPECT_NE(Body(frames).find(Sha256Hex(data)), std::string::npos);
  auto rows = ctx("phone-1")->DB->ListAll();
  ASSERT_TRUE(rows);
  // The media id comes back from the phone's own database, so the rest of the form got through
  // along with the picture.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].MediaID, 7);
}

}  // namespace
}  // namespace tolvo::app::server::testing
