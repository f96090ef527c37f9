// The fake Google's calls that the full-resolution uploads rely on, spoken to directly.
#include "drive/fake_google.h"

#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace tolvo::drive::testing {
namespace {

// Sends one authorized request and returns the answer. A POST carries its body in the request;
// with other methods a non-empty body is streamed through bodySource, and an empty one leaves the
// request without a body. If sending fails, the test is marked failed and a default Response comes
// back, so callers can compare fields without checking first.
httpclient::Response Call(const std::string& method, const std::string& url, const std::string& token,
                          const std::string& body = "", const std::string& type = "") {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.noProxy = true;
  r.keepBody = 1 << 20;
  r.headers = {"Authorization: Bearer " + token, "Expect:"};
  if (!type.empty()) r.headers.push_back("Content-Type: " + type);
  // The read position sits behind a shared pointer because the lambda's captures are const, and
  // copies of the lambda then go on from the same place.
  auto offset = std::make_shared<size_t>(0);
  if (method == "POST") {
    r.body = body;
  } else if (!body.empty()) {
    r.bodySize = static_cast<int64_t>(body.size());
    r.bodySource = [body, offset](char* buf, size_t max) -> int64_t {
      // For the 10 bytes of "full bytes" and a buffer of 4, the calls return 4, 4, 2 and then 0 at
      // the end.
      const size_t n = std::min(max, body.size() - *offset);
      body.copy(buf, n, *offset);
      *offset += n;
      return static_cast<int64_t>(n);
    };
  }
  r.headerSink = [](std::string_view) {};
  auto out = httpclient::Send(r);
  EXPECT_TRUE(out);
  return out ? *out : httpclient::Response{};
}

TEST(FakeGoogleTest, ResumableUploadMediaUpdateAndDownload) {
  FakeGoogle g;
  const std::string token = g.IssueAccessToken();
  const std::string folder = g.AddFolder("Tolvo_Temp_Fullres", "");
  g.SetClock("2026-12-27T01:00:00.000Z");

  std::string location;
  httpclient::Request start;
  start.method = "POST";
  start.url = g.uploadBase() + "/files?uploadType=resumable";
  start.noProxy = true;
  start.body = "{\"name\":\"IMG_1.jpg\",\"parents\":[\"" + folder + "\"]}";
  start.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  start.headerSink = [&](std::string_view line) {
    // "Location: " is 10 characters long, so substr(10) leaves only the session's address.
    if (line.starts_with("Location: ")) location = std::string(line.substr(10));
  };
  auto started = httpclient::Send(start);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  ASSERT_FALSE(location.empty());

  auto put = Call("PUT", location, token, "full bytes", "image/jpeg");
  EXPECT_EQ(put.status, 200);
  const auto files = g.Children(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "IMG_1.jpg");
  EXPECT_EQ(files[0].content, "full bytes");
  EXPECT_EQ(files[0].createdTime, "2026-12-27T01:00:00.000Z");

  EXPECT_EQ(Call("PATCH", g.uploadBase() + "/files/" + files[0].id + "?uploadType=media", token, "newer", "image/jpeg").status,
            200);
  auto media = Call("GET", g.apiBase() + "/files/" + files[0].id + "?alt=media", token);
  EXPECT_EQ(media.body, "newer");
  // The start of the session and the PUT of the bytes count as "upload"; the PATCH counts as
  // "update".
  EXPECT_EQ(g.Count("upload"), 2);
  EXPECT_EQ(g.Count("update"), 1);

  EXPECT_EQ(Call("GET", g.apiBase() + "/files/" + files[0].id + "?alt=media", "wrong").status, 401);
  EXPECT_EQ(Call("GET", g.apiBase() + "/files?q=" + "fullText%20contains%20%27x%27", token).status, 400);
}

}  // namespace
}  // namespace tolvo::drive::testing
