// The Drive tests' common ground: a fake Google, a configuration folder of the test's own
// with the fake's client file, the drive settings pointed at both, and a browser that walks
// the consent page's redirect to the sign-in's callback like a user who clicks "Allow".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <fstream>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "drive/drive.h"
#include "drive/fake_google.h"
#include "httpclient/httpclient.h"
#include "testutil/tempdir.h"

namespace tolvo::drive::testing {

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What the browser saw of one page.
struct Page {
  long status = 0;
  std::string body;
  std::string contentType;
  std::string location;
  std::string error;
};

// A plain GET without redirects, as the test's browser makes it.
inline Page Fetch(const std::string& url) {
  Page p;
  httpclient::Request r;
  r.url = url;
  r.keepBody = 1 << 20;
  r.noProxy = true;
  r.timeout = std::chrono::seconds(20);
  r.headerSink = [&p](std::string_view line) {
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
      return std::string(line.substr(name.size()));
    };
    if (auto v = value("Location: ")) p.location = *v;
    if (auto v = value("Content-Type: ")) p.contentType = *v;
  };
  auto out = httpclient::Send(r);
  if (!out) {
    p.error = out.error().message();
    return p;
  }
  p.status = out->status;
  p.body = out->body;
  p.error = out->error;
  return p;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "drive_client.json") << google_.ClientConfigJSON();
    port_ = FreePort();
    Configure(BaseOptions());
    base::SetLogCapture(true);
  }
  void TearDown() override {
    log_ += base::TakeLogCapture();
    base::SetLogCapture(false);
    for (const auto& secret : google_.AllSecrets()) {
      EXPECT_EQ(log_.find(secret), std::string::npos) << "a secret reached the log: " << secret;
    }
    Configure({});
  }

  // The settings pointed at the fake, with the clicking browser.
  Options BaseOptions() {
    Options o;
    o.configDir = dir_.path();
    o.apiBase = google_.apiBase();
    o.uploadBase = google_.uploadBase();
    o.callbackPort = port_;
    o.allowLoopbackHTTP = true;
    o.openBrowser = [this](const std::string& url) { return ClickAllow(url); };
    return o;
  }

  // The consent page, then its redirect: the callback's page is kept.
  base::Status ClickAllow(const std::string& url) {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    Page consent = Fetch(url);
    if (consent.status != 302) return base::Fail("consent page answered " + std::to_string(consent.status));
    callback_ = Fetch(consent.location);
    return {};
  }

  std::string Log() {
    log_ += base::TakeLogCapture();
    return log_;
  }

  std::string TokenFile(const std::string& device) { return TokenPathForDevice(device); }
  // A token file for device holding access (and refresh, when given) that expires in
  // secondsLeft seconds.
  void WriteToken(const std::string& device, const std::string& access, const std::string& refresh,
                  int secondsLeft) {
    Token t;
    t.accessToken = access;
    t.tokenType = "Bearer";
    t.refreshToken = refresh;
    t.expiry = std::chrono::system_clock::now() + std::chrono::seconds(secondsLeft);
    ASSERT_TRUE(saveToken(TokenFile(device), t));
  }
  // A device signed in with a fresh token.
  std::string SignedIn(const std::string& device) {
    const std::string access = google_.IssueAccessToken();
    WriteToken(device, access, google_.IssueRefreshToken(), 3600);
    return access;
  }

  FakeGoogle google_;
  testutil::TempDir dir_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> opened_;
  Page callback_;
  std::string log_;
};

}  // namespace tolvo::drive::testing
