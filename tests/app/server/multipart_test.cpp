/*
 * Tests the streaming multipart reader on its own and then behind a running server. The reader
 * tests feed it bodies in small, uneven reads and compare the parts, the gathered form fields or
 * the exact error text. The server tests share one upload handler that keeps fields in memory and
 * writes file parts to a temporary directory, reporting its progress through atomics and a promise
 * that the test thread watches. One of them sends 64 MiB and regenerates the expected bytes from
 * their positions to check the file; the other sends broken uploads and confirms that the server
 * still answers afterwards.
 */
#include "app/server/multipart.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/server/test_server.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server {
namespace {

using testing::Client;
using testing::Get;
using testing::RoundTrip;
using testing::TestServer;

// A body that hands out at most a few bytes per read, so that every boundary and header
// falls across reads somewhere.
class TrickleBody : public BodyReader {
 public:
  explicit TrickleBody(std::string data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The read size cycles from 1 to step_: with the default 7 the calls give 1, 2, ... 7, 1 and
    // so on bytes. At the end of the data the remaining count makes k zero, which is how the
    // reader learns of the end.
    size_t k = std::min({n, data_.size() - pos_, 1 + (calls_++ % step_)});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0, calls_ = 0;
};

struct ReadPart {
  MultipartPart part;
  std::string data;
};

// Drains a reader completely and stops at the first error, dropping the parts gathered so far. The
// small default chunk makes most part bodies here take several Read calls.
base::Result<std::vector<ReadPart>> ReadAllParts(MultipartReader& r, size_t chunk = 5) {
  std::vector<ReadPart> out;
  for (;;) {
    auto p = r.NextPart();
    if (!p) return std::unexpected(p.error());
    // NextPart has three outcomes: an error, a part, or a success holding nothing, which means the
    // closing boundary was reached.
    if (!*p) return out;
    ReadPart rp{**p, {}};
    std::string buf(chunk, '\0');
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      // Zero bytes mark the end of this part, not of the body; the next NextPart call moves on.
      if (*n == 0) break;
      rp.data.append(buf.data(), *n);
    }
    out.push_back(std::move(rp));
  }
}

TEST(MultipartReaderTest, PartsAcrossTinyReads) {
  // The preamble and epilogue must vanish. In the file part, "--XyZnot-a-boundary" and "--Xy"
  // begin like the boundary but are data and must come through whole.
  std::string body =
      "preamble line\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"sha256\"\r\n"
      "\r\n"
      "abc\r\n"
      "--XyZ  \r\n"  // transport padding after the boundary
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\phone\\\\DCIM/IMG_0001.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n"
      "line1\r\n--XyZnot-a-boundary\r\n--Xy\r\nend\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  TrickleBody src(body);
  MultipartReader r(src, "XyZ");
  auto parts = ReadAllParts(r);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].part.formName, "sha256");
  EXPECT_FALSE((*parts)[0].part.isFile());
  EXPECT_EQ((*parts)[0].data, "abc");
  const MultipartPart& file = (*parts)[1].part;
  EXPECT_EQ(file.formName, "file");
  // The header carries doubled backslashes inside quotes, each pair standing for one. The raw name
  // keeps the path, while fileName keeps what follows the last separator, be it a slash or a
  // backslash.
  EXPECT_EQ(file.rawFileName, "C:\\phone\\DCIM/IMG_0001.jpg");
  EXPECT_EQ(file.fileName, "IMG_0001.jpg");
  EXPECT_EQ(file.contentType, "image/jpeg");
  // The line break just before a boundary belongs to the boundary, so the data ends at "end" with
  // no CRLF.
  EXPECT_EQ((*parts)[1].data, "line1\r\n--XyZnot-a-boundary\r\n--Xy\r\nend");
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(MultipartReaderTest, BareLineFeedsAndExtendedFileName) {
  std::string body =
      "--b\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x.jpg\"; filename*=UTF-8''%C3%A9t%C3%A9.jpg\n"
      "\n"
      "data\n"
      "--b--\n";
  TrickleBody src(body, 3);
  MultipartReader r(src, "b");
  auto parts = ReadAllParts(r);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  // The extended filename* parameter wins over the plain filename, and its percent escapes are
  // decoded as UTF-8.
  EXPECT_EQ((*parts)[0].part.fileName, "été.jpg");
  EXPECT_EQ((*parts)[0].data, "data");
}

TEST(MultipartReaderTest, FormGathersFieldsAndStreamsFiles) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"media_id\"\r\n\r\n42\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp4\"\r\n\r\nVIDEO\r\n"
      "--b\r\nContent-Disposition: form-data\r\n\r\nno name: skipped\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"media_id\"\r\n\r\n43\r\n"
      "--b--";
  TrickleBody src(body);
  MultipartReader r(src, "b");
  std::string file;
  // The callback gets the part that has a filename; parts without one are gathered as fields. It
  // reads until zero, and an error it returns becomes the result of the whole form read.
  auto form = ReadMultipartForm(r, [&](const MultipartPart& part, MultipartReader& data) -> base::Status {
    EXPECT_EQ(part.fileName, "a.mp4");
    char c;
    for (;;) {  // one byte at a time: the reader never needs the part whole
      auto n = data.Read(&c, 1);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      file.push_back(c);
    }
  });
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(file, "VIDEO");
  EXPECT_EQ(form->Value("media_id"), "42");  // the first value wins
  // Both media_id values are kept, though Value() gives the first. The file and the nameless part
  // add no entry.
  EXPECT_EQ(form->fields().size(), 2u);
}

TEST(MultipartReaderTest, MalformedBodiesAreBadRequests) {
  const std::string field = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  std::string manyFields;
  // Each of the 65 parts is valid by itself, so their number alone causes the refusal.
  for (int i = 0; i < 65; ++i) manyFields += "--b\r\n" + field + "v\r\n";
  manyFields += "--b--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The cut bodies show two different errors: running out inside a part's data is "unexpected EOF
  // in part", while running out before a part has been opened is reported by NextPart.
  const Case cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"no boundary at all", "just text\r\n", "multipart: NextPart: EOF"},
      {"unterminated part", "--b\r\n" + field + "value", "multipart: unexpected EOF in part"},
      {"ends after a boundary", "--b\r\n" + field + "value\r\n--b", "multipart: NextPart: EOF"},
      {"header cut", "--b\r\nContent-Disposition: form-da", "multipart: NextPart: EOF"},
      {"bad header line", "--b\r\nnot a header\r\n\r\nx\r\n--b--", "malformed MIME header line: not a header"},
      {"junk after boundary", "--b\r\n" + field + "v\r\n--b junk\r\n", "multipart: unexpected line after boundary"},
      {"too many parts", manyFields, "multipart: too many parts"},
      {"field too large", "--b\r\n" + field + std::string(70 << 10, 'x') + "\r\n--b--", "multipart: field too large"},
      {"header too large", "--b\r\nX-Pad: " + std::string(20 << 10, 'x') + "\r\n\r\n\r\n--b--",
       "multipart: part header too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The large step lets reads grow by one byte each call, so a 70 KiB body takes some 380 reads
    // at most-growing size instead of about 18,000 with the default step.
    TrickleBody src(c.body, 4096);
    MultipartReader r(src, "b");
    auto form = ReadMultipartForm(r, [](const MultipartPart&, MultipartReader&) -> base::Status { return {}; });
    ASSERT_FALSE(form.has_value());
    // The error kind matters as well as the text: the upload handler below relies on it to choose
    // between 400 and 500.
    EXPECT_TRUE(form.error().Is(errBadRequestBody));
    EXPECT_EQ(form.error().message(), c.error);
  }
}

TEST(MultipartReaderTest, AllFieldsTogetherAreBounded) {
  std::string body;
  // Twenty fields of 60 KiB make 1200 KiB. Each is below the size that gets a single field
  // refused, and twenty parts are few enough, so the sum is what trips the limit.
  for (int i = 0; i < 20; ++i) {
    body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(60 << 10, 'x') + "\r\n";
  }
  body += "--b--";
  TrickleBody src(body, 65536);
  MultipartReader r(src, "b");
  auto form = ReadMultipartForm(r, [](const MultipartPart&, MultipartReader&) -> base::Status { return {}; });
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message(), "multipart: form fields too large");
}

// The deterministic content of the big upload: position-dependent bytes with a near-miss of
// the boundary now and then.
char BigByte(size_t i) {
  // Every 100003 bytes, starting at 0, eight bytes copy the real delimiter except for its last
  // letter, X in place of B. The odd period puts them at shifting offsets within the reader's
  // buffer; 64 MiB holds 672 of them.
  if (i % 100003 < 8) return "\r\n--BigX"[i % 100003];
  // The byte depends on the index alone, so sender and checker can each compute it without keeping
  // the 64 MiB.
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  return static_cast<char>(x >> 56);
}

// The upload handler the way the upload route uses the reader: fields in memory, the file
// part written straight into a file while it arrives.
struct UploadProbe {
  std::string path;
  // Atomic because the handler updates them while the test thread reads them in mid-upload. They
  // are not reset between requests, so a probe's counts run over all uploads it serves.
  std::atomic<size_t> chunks = 0, maxChunk = 0, bytes = 0;
  std::promise<void> firstMiB;
  std::atomic<bool> signalled = false;

  void Serve(ResponseWriter& w, Request& req) {
    auto reader = MultipartReader::ForRequest(req);
    if (!reader) return Error(w, "Failed to parse form: " + reader.error().message(), 400);
    auto form = ReadMultipartForm(*reader, [&](const MultipartPart& part, MultipartReader& data) -> base::Status {
      // The stream is local to the callback, so the file is flushed and closed before the answer
      // is written; a client that has the answer can read the complete file. Since fileName has no
      // directories, "DCIM/VID_1.mp4" lands as VID_1.mp4 directly in the directory.
      std::ofstream out(path + "/" + part.fileName, std::ios::binary);
      std::vector<char> buf(256 << 10);  // larger than the reader's own buffer
      for (;;) {
        auto n = data.Read(buf.data(), buf.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        ++chunks;
        maxChunk = std::max(maxChunk.load(), *n);
        bytes += *n;
        out.write(buf.data(), static_cast<std::streamsize>(*n));
        // The condition stays true for each chunk after the first MiB, and setting a promise twice
        // throws, so the exchange lets just the first one through.
        if (bytes >= (1u << 20) && !signalled.exchange(true)) firstMiB.set_value();
      }
    });
    if (!form) {
      // A malformed body is the client's fault and gives 400; other failures, such as an error
      // from the connection, give 500.
      int status = form.error().Is(errBadRequestBody) ? 400 : 500;
      return Error(w, "Failed to parse form: " + form.error().message(), status);
    }
    WriteJSON(w, base::OrderedJson{{"sha256", form->Value("sha256")}, {"bytes", bytes.load()}});
  }
};

TEST(MultipartServerTest, BigFilePartIsStreamedToDiskInChunks) {
  testutil::TempDir dir;
  UploadProbe probe;
  probe.path = dir.path();
  // Created after the probe and the directory, so it is destroyed before them while its handler
  // refers to both.
  TestServer server([&](ResponseWriter& w, Request& r) { probe.Serve(w, r); });

  constexpr size_t kSize = 64u << 20;
  std::string head =
      "--BigB\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\nfeed\r\n"
      "--BigB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"DCIM/VID_1.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n";
  std::string tail = "\r\n--BigB--\r\n";
  Client c(server.port());
  // The length announced covers head, file and tail, although only the head goes out now; the
  // server has to start on a body that is still incomplete.
  ASSERT_TRUE(c.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: multipart/form-data; boundary=BigB\r\nContent-Length: {}\r\n\r\n",
                                 head.size() + kSize + tail.size()) +
                     head));
  std::string block(1 << 20, '\0');
  size_t sent = 0;
  auto sendBlock = [&] {
    size_t n = std::min(block.size(), kSize - sent);
    // Fills the block from the running offset, so the bytes continue across blocks instead of
    // repeating.
    for (size_t i = 0; i < n; ++i) block[i] = BigByte(sent + i);
    sent += n;
    return c.Send(std::string_view(block.data(), n));
  };
  ASSERT_TRUE(sendBlock());
  ASSERT_TRUE(sendBlock());
  // The handler holds data while most of the body is still to come: it is streamed.
  ASSERT_EQ(probe.firstMiB.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Just two blocks have been sent, so the handler can't have seen more than 2 MiB of file data.
  EXPECT_LE(probe.bytes.load(), 2u << 20);
  // Sending stops at the first failure instead of asserting, because the server may have answered
  // early; the answer is then read first, and its body explains the failure.
  bool sentAll = true;
  while (sent < kSize && sentAll) sentAll = sendBlock();
  sentAll = sentAll && c.Send(tail);

  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  ASSERT_TRUE(sentAll) << resp->body;
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->body, fmt::format("{{\"sha256\":\"feed\",\"bytes\":{}}}\n", kSize));
  // 64 MiB in pieces of at most 64 KiB takes at least 1024 reads, even though the handler offers a
  // 256 KiB buffer.
  EXPECT_GE(probe.chunks.load(), kSize / (64u << 10));  // no read handed over more than the reader's buffer
  EXPECT_LE(probe.maxChunk.load(), 64u << 10);

  std::ifstream in(dir / "VID_1.mp4", std::ios::binary);
  std::vector<char> got(1 << 20);
  size_t at = 0;
  bool same = true;
  // A short last read sets the stream's fail state yet still delivers bytes, hence the gcount()
  // test; the loop ends when a read yields nothing.
  while (in.read(got.data(), static_cast<std::streamsize>(got.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) same = same && got[static_cast<size_t>(i)] == BigByte(at + static_cast<size_t>(i));
    at += static_cast<size_t>(in.gcount());
  }
  // Checked apart from the contents, since a file cut short would match in all the bytes it has.
  EXPECT_EQ(at, kSize);
  EXPECT_TRUE(same);
}

TEST(MultipartServerTest, MalformedUploadsGet400AndServerGoesOn) {
  testutil::TempDir dir;
  UploadProbe probe;
  probe.path = dir.path();
  TestServer server([&](ResponseWriter& w, Request& r) {
    // GET gives a simple sign of life that doesn't touch the multipart code.
    if (r.method() == "GET") {
      w.Write("alive");
      return;
    }
    probe.Serve(w, r);
  });
  auto post = [&](std::string contentType, std::string body) {
    return RoundTrip(server.port(), fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\n"
                                                "Content-Length: {}\r\n\r\n{}",
                                                contentType, body.size(), body));
  };
  std::string many;
  for (int i = 0; i < 100; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  struct Case {
    std::string contentType, body, answer;
  };
  // The first two rows fail before any part is read, on the Content-Type alone. The cut file part
  // fails inside the handler's callback, and its error must still reach the client as a 400.
  const Case cases[] = {
      {"application/json", "{}", "Failed to parse form: request Content-Type isn't multipart/form-data\n"},
      {"multipart/form-data", "--b--", "Failed to parse form: no multipart boundary param in Content-Type\n"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nab",
       "Failed to parse form: multipart: unexpected EOF in part\n"},
      {"multipart/form-data; boundary=b", many + "--b--", "Failed to parse form: multipart: too many parts\n"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(1 << 20, 'v') + "\r\n--b--",
       "Failed to parse form: multipart: field too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto resp = post(c.contentType, c.body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body, c.answer);
    // Asked after each bad upload, not once at the end, so the trace names the row that stopped
    // the server.
    auto alive = RoundTrip(server.port(), Get("/"));
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->body, "alive");
  }
}

}  // namespace
}  // namespace tolvo::app::server
