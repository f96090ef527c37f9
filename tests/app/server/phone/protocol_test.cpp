/*
 * Checks how the phone routes read a request and how they refuse a dropped phone, by calling the
 * functions directly without a server. Requests are made in memory with chosen targets and
 * headers, and the id and count readers must turn anything unusable into "" or -1 instead of
 * failing. The refusal is captured by a RecordingWriter, and whether a phone is dropped comes from
 * a Registry over a temporary folder. The TOLVO_DEV environment variable is shared by the whole
 * process, so the tests that depend on it clear it.
 */
#include "app/server/phone/protocol.h"

#include <gtest/gtest.h>

#include "app/remote/device_id.h"
#include "app/server/test_server.h"
#include "config/config.h"
#include "devices/devices.h"
#include "testutil/tempdir.h"

namespace tolvo::app::server {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

Request withHeaders(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Headers h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  return MakeRequest("GET", std::move(target), std::move(h));
}

TEST(GetDeviceIdTest, TakesTheHeaderElseTheQueryAndRefusesUnusableIds) {
  struct Case {
    std::string target;
    std::string header;  // "" = no header
    std::string want;
  };
  // The header wins over the query, and of two query values the first counts. The path checks
  // apply to the decoded value: a%2Fb becomes a/b and is refused just like the plain form.
  const std::vector<Case> cases = {
      {"/x", "phone-1", "phone-1"},
      {"/x?device=q-1", "", "q-1"},
      {"/x?device=q-1&device=q-2", "", "q-1"},
      {"/x?device=q-1", "phone-1", "phone-1"},
      {"/x", "..", ""},
      {"/x", ".", ""},
      {"/x", "a/b", ""},
      {"/x", "a\\b", ""},
      {"/x?device=..", "", ""},
      {"/x?device=a%2Fb", "", ""},
      {"/x", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.header.empty()) h.emplace_back("X-Tolvo-Device-Id", c.header);
    Request r = withHeaders(c.target, h);
    EXPECT_EQ(phone::getDeviceId(r), c.want) << c.target << " header " << c.header;
  }
}

TEST(GetDeviceIdTest, HeaderOnlyRoutesIgnoreTheQuery) {
  EXPECT_EQ(phone::headerDeviceId(withHeaders("/x?device=q-1", {})), "");
  EXPECT_EQ(phone::headerDeviceId(withHeaders("/x", {{"X-Tolvo-Device-Id", "p"}})), "p");
  EXPECT_EQ(phone::headerDeviceId(withHeaders("/x", {{"X-Tolvo-Device-Id", "../p"}})), "");
}

TEST(CountHeaderTest, ReadsTheLeadingIntegerAndRefusesNegativeOrMissing) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // Leading spaces and a plus sign are accepted, and reading stops at the first character that is
  // not a digit, so "12 photos" gives 12. A missing header and a refused value both give -1, which
  // keeps 0 free as a real count.
  const std::vector<Case> cases = {
      {std::nullopt, -1}, {"12", 12},  {"  12", 12}, {"12 photos", 12}, {"+7", 7},
      {"-3", -1},         {"x12", -1}, {"", -1},     {"0", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.value) {
      h.emplace_back("X-Tolvo-Total-Count", *c.value);
      h.emplace_back("X-Tolvo-Backed-Up-Count", *c.value);
    }
    Request r = withHeaders("/x", h);
    EXPECT_EQ(phone::parseTotalCount(r), c.want) << c.value.value_or("(none)");
    EXPECT_EQ(phone::parseBackedUpCount(r), c.want) << c.value.value_or("(none)");
  }
}

class RespondIfDroppedTest : public ::testing::Test {
 protected:
  RespondIfDroppedTest() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(devices_.loadStatus());
    ::unsetenv("TOLVO_DEV");
  }
  // Declared before devices_, which is built from its path; the folder is therefore also destroyed
  // after the registry.
  testutil::TempDir dir_;
  devices::Registry devices_{dir_.path()};
};

TEST_F(RespondIfDroppedTest, WritesNothingForAPhoneThatIsNotDropped) {
  RecordingWriter w;
  EXPECT_FALSE(phone::respondIfDropped(w, devices_, "phone-1"));
  // A request without an id is not treated as dropped, so the caller goes on to its own handling
  // of the missing id.
  EXPECT_FALSE(phone::respondIfDropped(w, devices_, ""));
  // Returning false must leave the response untouched, headers included, since the caller still
  // has to write its own answer.
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.body.empty());
  EXPECT_TRUE(w.headers.entries().empty());
}

TEST_F(RespondIfDroppedTest, AnswersADroppedPhoneWithTheExact410) {
  ASSERT_TRUE(devices_.Drop("phone-1"));
  RecordingWriter w;
  EXPECT_TRUE(phone::respondIfDropped(w, devices_, "phone-1"));
  EXPECT_EQ(w.status, 410);
  EXPECT_EQ(w.body,
            R"({"error":"device_dropped","message":"Device was cleared from server. Clear app data and reconnect."})");
  // The exact size rules out a trailing newline after the JSON.
  EXPECT_EQ(w.body.size(), 100u);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("X-Tolvo-Desktop-Id"), remote::getSignalingDeviceID());
  EXPECT_EQ(w.headers.Get("X-Tolvo-Dev"), "false");
}

TEST_F(RespondIfDroppedTest, TellsTheDevModeInItsHeader) {
  // Asserted before the variable is set, so a failure here returns with the environment still
  // clean.
  ASSERT_TRUE(devices_.Drop("phone-1"));
  ::setenv("TOLVO_DEV", "1", 1);
  RecordingWriter w;
  EXPECT_TRUE(phone::respondIfDropped(w, devices_, "phone-1"));
  ::unsetenv("TOLVO_DEV");
  EXPECT_EQ(w.headers.Get("X-Tolvo-Dev"), "true");
}

}  // namespace
}  // namespace tolvo::app::server
