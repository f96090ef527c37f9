// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the tests' own
// fixtures: pictures and EXIF blocks made in code, requests and forms as the phone sends
// them, and the configuration files as the program writes them. Run by hand when a seed is
// added (`fuzz_make_corpus fuzz/corpus`); its output is checked in.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "imaging/codec.h"
#include "imaging/fixtures.h"

namespace fs = std::filesystem;
namespace fx = tolvo::imaging::fixtures;

namespace {

using Seeds = std::vector<std::pair<std::string, std::string>>;

// Creates the folder when needed and replaces a seed of the same name. Files whose seed was
// dropped or renamed in the lists below stay on disk, since nothing is deleted here.
void Write(const fs::path& root, const std::string& target, const Seeds& seeds) {
  fs::create_directories(root / target);
  for (const auto& [name, data] : seeds) {
    // Binary mode and the string's own length keep CRLFs, NULs and bytes that are not text exactly
    // as built.
    std::ofstream(root / target / name, std::ios::binary) << data;
  }
}

// The line end is a parameter so that one form serves as a CRLF and as a bare LF seed. A doubled
// nl ends a part's headers; the single nl after a value belongs to the delimiter that follows, not
// to the value.
std::string MultipartUpload(const std::string& boundary, const std::string& nl) {
  std::string b = "--" + boundary + nl;
  b += "Content-Disposition: form-data; name=\"sha256\"" + nl + nl;
  b += "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" + nl;
  b += "--" + boundary + nl + "Content-Disposition: form-data; name=\"media_id\"" + nl + nl + "42" + nl;
  b += "--" + boundary + nl;
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"DCIM/Camera/IMG_0001.jpg\"" + nl;
  b += "Content-Type: image/jpeg" + nl + nl;
  b += std::string("\xff\xd8\xff\xe0 file bytes\r\n--" + boundary.substr(0, 3) + " not the end", 30) + nl;
  b += "--" + boundary + "--" + nl;
  return b;
}

// The head must end with the line break of its last header, as only the blank line is added here.
// No Content-Length is worked out: a caller that passes a body states its framing in the head.
std::string Request(const std::string& head, const std::string& body = "") { return head + "\r\n" + body; }

}  // namespace

// A seed must follow the layout its target reads: options or chunk seed first, then the data. When
// a target changes how it takes its leading bytes, the seeds here have to change with it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  // Shared by the HTTP upload seed, which takes its Content-Length from this string's size, and by
  // the first multipart seed. Both repeat the boundary by hand, so the three spellings must stay
  // equal.
  const std::string up = MultipartUpload("tolvoB0undary", "\r\n");
  // These inputs are whole connections with no option byte in front. The chunked body carries 5 +
  // 6 bytes, the same "hello world" that sync_length declares as 11. In unread_body the PUT goes
  // to the route that leaves its body unread, so the DELETE behind it shows what the connection
  // does with the 4 bytes left over. bad_head brings its own blank line and so bypasses Request.
  Write(root, "http_request",
        {{"health", Request("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nX-Tolvo-Device-Id: phone-1\r\n"
                            "X-Tolvo-Device: Pixel 8\r\n")},
         {"sync_length", Request("POST /sync?limit=5&media_id=12 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n",
                                 "hello world")},
         {"chunked", Request("POST /sync HTTP/1.1\r\nHost: tolvo-host.local\r\nTransfer-Encoding: chunked\r\n",
                             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n")},
         {"pipelined", Request("GET /a/../b//c/./d HTTP/1.1\r\nHost: [::1]:8765\r\n") +
                           Request("GET http://127.0.0.1/health?device=x HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           Request("GET /thumbnail/phone-1/IMG.jpg HTTP/1.0\r\nConnection: keep-alive\r\n")},
         {"upload", Request("POST /upload HTTP/1.1\r\nHost: 192.168.1.20:8765\r\nExpect: 100-continue\r\n"
                            "Content-Type: multipart/form-data; boundary=tolvoB0undary\r\nContent-Length: " +
                                std::to_string(up.size()) + "\r\n",
                            up)},
         {"unread_body", Request("PUT /thumbnail/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n", "abcd") +
                             Request("DELETE /health HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.test\r\n")},
         {"foreign_host", Request("GET / HTTP/1.1\r\nHost: evil.example:8765\r\n")},
         {"bad_head", "GET /%zz HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n"}});

  // Layout: a chunk seed byte, the boundary up to "\n", the body. The seed also sets the read
  // size: 0x07 asks for 1 + 7 = 8 bytes at a time. "\x1f" is kept apart from "b" because a hex
  // escape would swallow the b as another digit.
  Write(root, "multipart",
        {{"upload_crlf", std::string("\x07") + "tolvoB0undary\n" + up},
         {"upload_lf", std::string("\x1f") + "b\n" + MultipartUpload("b", "\n")},
         {"padding_and_preamble", std::string("\x03") + "XyZ\n" +
                                      "preamble\r\n--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                                      "line1\r\n--XyZnot-a-boundary\r\n--Xy\r\nend\r\n--XyZ--\r\n"},
         {"rfc2231_name", std::string("\x41") + "q\n" +
                              "--q\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC.jpg\r\n\r\n"
                              "x\r\n--q--"}});

  // The escapes seed holds a lone surrogate and a raw 0xff byte, neither of which is valid Unicode
  // text; the numbers seed sits at and beyond the 64-bit integer limits.
  Write(root, "json_parse",
        {{"settings", "{\n  \"basePath\": \"C:\\\\Users\\\\me\\\\Pictures\",\n  \"thumbnailParallelism\": 0,\n"
                      "  \"searchMinScore\": 0.23\n}"},
         {"devices", "[{\"id\":\"a\",\"name\":\"Pixel\",\"firstSeen\":1700000000,\"lastSeen\":1700000100}]"},
         {"escapes", "[\"\\u00e9\\ud83d\\ude00\\ud800 \\n\\t\\\"\", \"\xc3\xa9\xff\"]"},
         {"numbers", "[0, -0, 1e21, 1e-7, 123456789012345678901, -9223372036854775808, 18446744073709551615, 0.1]"},
         {"nested", "{\"a\":{\"b\":[[{\"c\":null,\"c\":true}]],\"d\":false}}"}});

  // BASEPATH and basePath name the same field when letter case is ignored, and 9999999999 does not
  // fit the 32-bit int it is decoded into. The list seed also has elements that are not objects,
  // as the target decodes each element in turn.
  Write(root, "json_decode",
        {{"record", "{\"BASEPATH\":\"/x\",\"basePath\":\"/y\",\"firstSeen\":5,\"thumbnailParallelism\":3,"
                    "\"searchMinScore\":0.5,\"warmModelsOnStartup\":true,\"names\":[\"a\",null],\"raw\":{}}"},
         {"wrong_types", "{\"basePath\":1,\"firstSeen\":1.5,\"thumbnailParallelism\":9999999999,"
                         "\"warmModelsOnStartup\":\"yes\",\"names\":\"a\"}"},
         {"list", "[{\"id\":\"a\"},{\"id\":null},3,\"s\",[]]"}});

  auto names = [](const std::string& time4, const std::string& rest) { return time4 + rest; };
  // The four leading bytes are built with an explicit length, since a NUL would otherwise end the
  // string early. Three lines follow, and the middle one may be empty. The 60 bytes of 0xe2 in
  // long_utf8 are lead bytes without their continuation.
  Write(root, "upload_names",
        {{"plain", names(std::string("\x17\x3a\x5c\x01", 4), "IMG_0001.jpg\nphone-1\nmedia_id=12")},
         {"windows_path", names(std::string("\0\0\0\1", 4), "C:\\DCIM\\Camera\\VID 2024.MP4\n\ndevice=abc&media_id=-3")},
         {"dots_and_controls", names(std::string("\xff\xff\xff\xff", 4), "..\x01\x7f.heic\n..\ndevice=a%2Fb")},
         {"long_utf8", names(std::string("\x7f\0\0\0", 4),
                             std::string(80, 'n') + std::string(60, '\xe2') + "\xe2\x82\xac\xe2\x82\xac.jpeg\n"
                             "\xc3\xa9t\xc3\xa9\ndevice=%00")}});

  const std::string jpeg = fx::MustJPEG(fx::RedTopLeft(32, 24));
  const std::string rotated = fx::WithExif(jpeg, {.orientation = 6, .dateTimeOriginal = "2024:05:01 10:20:30"});
  const auto png = tolvo::imaging::EncodePNG(fx::Solid(17, 9, 10, 200, 30, 128)).value_or("");
  const auto opaque = tolvo::imaging::EncodePNG(fx::RedTopLeft(8, 8)).value_or("");
  // A JPEG whose frame header declares 60000 x 60000 pixels.
  std::string hugeJpeg = jpeg;
  // After the two marker bytes come a two-byte length and one byte of precision, so height is at
  // offsets 5 and 6 and width at 7 and 8, high byte first: 0xea60 is 60000. Without the marker the
  // picture stays unchanged.
  if (size_t sof = hugeJpeg.find("\xff\xc0"); sof != std::string::npos) {
    hugeJpeg[sof + 5] = '\xea', hugeJpeg[sof + 6] = '\x60', hugeJpeg[sof + 7] = '\xea', hugeJpeg[sof + 8] = '\x60';
  }
  // In the option byte, bit 0 leaves the orientation unapplied and the next three bits pick the
  // short side: 0x04 gives index 2, 16 pixels, and 0x06 index 3, 48 pixels. Both huge seeds
  // declare far more than the target's cap of 4 million pixels.
  Write(root, "image_decode",
        {{"jpeg", std::string("\x00", 1) + jpeg},
         {"jpeg_exif_rotated", std::string("\x04", 1) + rotated},
         {"jpeg_exif_raw_orientation", std::string("\x01", 1) + fx::WithExif(jpeg, {.orientation = 8})},
         {"png_rgba", std::string("\x00", 1) + png},
         {"png_opaque", std::string("\x06", 1) + opaque},
         {"png_header_huge", std::string("\x00", 1) + fx::PNGHeaderOnly(50000, 50000)},
         {"jpeg_declared_huge", std::string("\x02", 1) + hugeJpeg},
         {"gif", std::string("\x00", 1) + fx::kGIF}});

  // bad_date has the right shape but impossible values, and its orientation 9 lies outside the 1
  // to 8 that the target insists on getting back.
  Write(root, "exif_date",
        {{"original_with_offset", fx::ExifBlock({.orientation = 3, .dateTimeOriginal = "2024:05:01 10:20:30",
                                                 .offsetTimeOriginal = "+02:00"})},
         {"datetime_only", fx::ExifBlock({.dateTime = "2023:12:31 23:59:59", .offsetTime = "-05:30"})},
         {"bad_date", fx::ExifBlock({.orientation = 9, .dateTimeOriginal = "2024:13:45 99:99:99"})},
         {"in_jpeg", rotated}});

  Write(root, "settings_file",
        {{"base_only", "{\n  \"basePath\": \"/home/me/Pictures/Tolvo\",\n  \"thumbnailParallelism\": 0,\n"
                       "  \"searchMinScore\": 0\n}"},
         {"full", "{\n  \"basePath\": \"/srv/tolvo\",\n  \"thumbnailParallelism\": 50,\n  \"searchMinScore\": 0.3,\n"
                  "  \"firstBackupAt\": \"2025-03-01T09:30:00Z\",\n  \"customModelDir\": \"/models/old\",\n"
                  "  \"activeAISearchFamily\": \"siglip2\",\n  \"facePackDir\": \"/models/face\",\n"
                  "  \"activeFaceFamily\": \"buffalo_l\",\n  \"warmModelsOnStartup\": true,\n"
                  "  \"globalFacesPageLimit\": 5000,\n  \"globalFacesMinCount\": -4,\n  \"unknown\": [1]\n}"},
         {"wrong_type", "{\"basePath\": 3}"},
         {"not_json", "base_path=/x\n"}});

  // Kept apart because truncated reuses it: its first 60 bytes end inside the first phone's
  // "firstSeen" key.
  const std::string devicesList =
      "[\n  {\n    \"id\": \"phone-1\",\n    \"name\": \"Pixel 8\",\n    \"firstSeen\": 1700000000,\n"
      "    \"lastSeen\": 1700000500\n  },\n  {\n    \"id\": \"phone-2\",\n    \"name\": \"(re-paired)\",\n"
      "    \"firstSeen\": 1700001000,\n    \"lastSeen\": 1700001000\n  }\n]";
  // One NUL separates two JSON texts in a single input, hence the explicit lengths: "null", NUL,
  // "null" is 4 + 1 + 4 = 9 bytes. The truncated seed has no separator at all.
  Write(root, "devices_file",
        {{"two_phones", devicesList + std::string("\0", 1) + "[\n  \"phone-2\",\n  \"phone-2\",\n  null\n]"},
         {"null_lists", std::string("null\0null", 9)},
         {"wrong_types", std::string("[{\"id\": 7}]\0{\"a\": 1}", 21)},
         {"truncated", devicesList.substr(0, 60)}});
  return 0;
}
