/*
 * Posts bodies to the developer echo route, which returns them unchanged, logs their length, both
 * ends and SHA-256, and adds a monitor row when a phone is named. Echo() sends a body; the tests
 * then read the captured log or the monitorAdd events. For previews, OpaqueJPEG() and PNG() make
 * images of a known size, LastPreview() takes the data URL from the newest row and PreviewSize()
 * decodes it back to width and height.
 */
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "diag/debuglog.h"
#include "diag_fixture.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::app::server::testing {
namespace {

constexpr std::string_view kDataURLPrefix = "data:image/jpeg;base64,";

// A pixel takes four bytes. The first one cycles through 0 to 250 with the pixel's index, so pixel
// 251 starts again at 0, and the fourth is 255 throughout.
std::string OpaqueJPEG(int w, int h) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = static_cast<uint8_t>(i / 4 % 251);
    img.pix[i + 3] = 255;
  }
  return imaging::EncodeJPEG(img, 90).value();
}

std::string PNG(int w, int h) { return imaging::EncodePNG(imaging::Image(w, h)).value(); }

// The size of the image a preview data URL holds; {0, 0} when it holds none.
std::pair<int, int> PreviewSize(const std::string& url) {
  if (!url.starts_with(kDataURLPrefix)) return {0, 0};
  std::string b64 = url.substr(kDataURLPrefix.size());
  // Four base64 characters hold three bytes, so this is the room the decoder needs, padding
  // included.
  std::string raw(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {0, 0};
  // EVP_DecodeBlock counts the padding as decoded zero bytes. For "QQ==" it returns 3, and taking
  // off 2 leaves the single real byte.
  raw.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  auto d = imaging::Decode(raw);
  if (!d) return {0, 0};
  EXPECT_EQ(d->format, "jpeg");
  return {d->image.width, d->image.height};
}

// Captures the log for as long as the fixture lives and switches the capture off afterwards, so
// later tests are not affected.
class DevEchoTest : public DiagServerTest {
 protected:
  DevEchoTest() { base::SetLogCapture(true); }
  ~DevEchoTest() override { base::SetLogCapture(false); }

  Client::Response Echo(const std::string& body, const std::string& headers = "") {
    return Do("POST", "/__tolvo_dev__/echo-bytes", headers, body);
  }
  // The preview of the newest monitor row.
  std::string LastPreview() {
    auto rows = events("monitorAdd");
    // The marker text differs from an empty preview, so a row that was never added cannot pass a
    // check for "".
    return rows.empty() ? std::string("<no row>") : rows.back()["thumbDataURL"].get<std::string>();
  }
};

TEST_F(DevEchoTest, EchoesTheBodyAndLogsWhetherItCameWhole) {
  // Two start bytes, five letters and two end bytes make 9. That is shorter than both logged
  // ranges, so the first and last dumps each show the whole body.
  const std::string body = std::string("\xFF\xD8", 2) + "hello" + std::string("\xFF\xD9", 2);
  auto r = Echo(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Content-Length"), "9");

  const std::string log = base::TakeLogCapture();
  for (const char* line : {
           "[Tolvo dev echo-bytes] Content-Length 9 matches read size 9 (complete body)\n",
           "[Tolvo dev echo-bytes] first 9 bytes hex: ffd868656c6c6fffd9\n",
           "[Tolvo dev echo-bytes] last 9 bytes hex: ffd868656c6c6fffd9\n",
           "[Tolvo dev echo-bytes] JPEG SOI (FFD8)=true EOI (FFD9 at end)=true\n",
           "[Tolvo dev echo-bytes] SHA256(full body)=",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  bool debugLine = false;
  for (const auto& l : tolvo::diag::getDebugLogs())
    debugLine |= l.find("echo-bytes: 9 B complete | JPEG EOI=true | sha256=") != std::string::npos;
  EXPECT_TRUE(debugLine);
  EXPECT_TRUE(events("monitorAdd").empty()) << "no phone named, no monitor row";
}

TEST_F(DevEchoTest, LogsTheEndsOfALongBodyAnEmptyOneAndAMissingLength) {
  std::string body(100, 'a');
  body.back() = 'z';
  Echo(body);
  std::string hexA;
  for (int i = 0; i < 64; ++i) hexA += "61";
  std::string log = base::TakeLogCapture();
  EXPECT_NE(log.find("first 64 bytes hex: " + hexA + "\n"), std::string::npos) << log;
  // The last 32 bytes are 31 times 'a' and the final 'z', hence 62 hex digits of 61 followed by
  // 7a.
  EXPECT_NE(log.find("last 32 bytes hex: " + hexA.substr(0, 62) + "7a\n"), std::string::npos) << log;
  EXPECT_NE(log.find("JPEG SOI (FFD8)=false EOI (FFD9 at end)=false"), std::string::npos);

  EXPECT_EQ(Echo("").status, 200);
  log = base::TakeLogCapture();
  EXPECT_NE(log.find("Content-Length 0 matches read size 0 (complete body)"), std::string::npos) << log;
  EXPECT_NE(log.find("[Tolvo dev echo-bytes] POST received 0 bytes"), std::string::npos);
  EXPECT_NE(log.find("SHA256(full body)=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            std::string::npos);

  // Written by hand because a chunked request carries no Content-Length. The answer has one all
  // the same: 5, the number of bytes read.
  auto chunked = RoundTrip(port(),
                           "POST /__tolvo_dev__/echo-bytes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "hello");
  EXPECT_EQ(chunked->Header("Content-Length"), "5");
  EXPECT_NE(base::TakeLogCapture().find("[Tolvo dev echo-bytes] read 5 bytes (no Content-Length on request)"),
            std::string::npos);
}

TEST_F(DevEchoTest, OnlyPost) {
  auto r = Do("GET", "/__tolvo_dev__/echo-bytes");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");
}

TEST_F(DevEchoTest, ANamedPhoneGetsAMonitorRowWithAPreview) {
  struct Case {
    std::string body;
    std::pair<int, int> preview;  // {0, 0}: no preview
  };
  // The longer side is reduced to 128 and the other in proportion: 4000x3000 gives 3000 * 128 /
  // 4000 = 96. For 129x1 the short side would fall below one pixel and is kept at 1.
  const std::vector<Case> cases = {
      {OpaqueJPEG(4000, 3000), {128, 96}},
      {OpaqueJPEG(3000, 4000), {96, 128}},
      {PNG(100, 50), {100, 50}},  // small images keep their size
      {PNG(129, 1), {128, 1}},    // never below one pixel
      {"not an image at all", {0, 0}},
  };
  for (const Case& c : cases) {
    auto r = Echo(c.body, "X-Tolvo-Device-Id: p1\r\nX-Tolvo-Device: Pixel 8\r\nX-Tolvo-Echo-Filename: IMG_1.jpg\r\n");
    EXPECT_EQ(r.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a whole binary image.
    EXPECT_TRUE(r.body == c.body) << "echoed unchanged";
    // Events pile up over the cases, so only the last row belongs to the current one.
    auto rows = events("monitorAdd");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()["deviceId"], "p1");
    EXPECT_EQ(rows.back()["deviceName"], "Pixel 8");
    EXPECT_EQ(rows.back()["filename"], "IMG_1.jpg");
    EXPECT_EQ(rows.back()["onDrive"], false);
    // A body that is no image still gets its row, only with an empty preview.
    if (c.preview.first == 0) {
      EXPECT_EQ(LastPreview(), "");
    } else {
      EXPECT_EQ(PreviewSize(LastPreview()), c.preview);
    }
  }
  // Without the file name header the row is named "echo-bytes"; the phone may name itself by query.
  Do("POST", "/__tolvo_dev__/echo-bytes?device=p2", "", "x");
  EXPECT_EQ(events("monitorAdd").back()["deviceId"], "p2");
  EXPECT_EQ(events("monitorAdd").back()["filename"], "echo-bytes");
}

TEST_F(DevEchoTest, PreviewNeedsMoreThanNineBytesAndASideAboveSeven) {
  const std::string png = PNG(20, 20);
  // The second argument is the limit for the longer side: 8 still gives an 8x8 preview of the
  // 20x20 image, while 7 gives none.
  EXPECT_EQ(PreviewSize(diag::thumbDataURLFromImageBytes(png, 8)), (std::pair{8, 8}));
  EXPECT_EQ(diag::thumbDataURLFromImageBytes(png, 7), "");
  // The length is passed explicitly because the text ends in a zero byte, which would otherwise be
  // cut off.
  EXPECT_EQ(diag::thumbDataURLFromImageBytes(std::string("\x89PNG\r\n\x1a\n\0", 9), 128), "");
}

TEST_F(DevEchoTest, BodiesAreBoundedAt100MiB) {
  // 100 << 20 is 104857600 bytes. A body of exactly this size is accepted, and a single byte more
  // is refused with 413.
  const std::string limit(size_t{100} << 20, 'x');
  auto whole = Echo(limit);
  EXPECT_EQ(whole.status, 200);
  // Checked before the content, so a shortened echo is reported with its size.
  EXPECT_EQ(whole.body.size(), limit.size());
  EXPECT_TRUE(whole.body == limit);

  auto refused = Echo(limit + "x");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "body too large\n");
}

}  // namespace
}  // namespace tolvo::app::server::testing
