// The sign-in, the token's life in the authorised client, the status and the sign-out,
// against the fake Google.
#include "drive/drive.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "drive/client.h"
#include "drive/drive_fixture.h"
#include "drive/sync.h"
#include "testutil/status.h"

namespace tolvo::drive::testing {
namespace {

using namespace std::chrono_literals;

// Whether a server could bind the port on 127.0.0.1 now (closed connections that linger
// in TIME_WAIT do not count, as for the listener itself).
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asks for this exact port, where 0 would let the system choose one. Binding alone answers the
  // question, so there is no need to listen.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The query goes in as it stands, so callers must pass text that is already encoded.
std::string CallbackURL(int port, const std::string& query) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback?" + query;
}

using SignInTest = DriveTest;

// The fixture's browser fetches the consent page and follows its redirect to the callback before
// it returns, so the listener has to answer while openBrowser is still running. It also means that
// callback_ is filled by the time Connect returns.
TEST_F(SignInTest, SuccessLeavesAPrivateTokenFileWithTheRecordsKeys) {
  ASSERT_OK(Connect(base::Context::Background(), "phone-1"));

  EXPECT_EQ(callback_.status, 200);
  EXPECT_EQ(callback_.contentType, "text/html; charset=utf-8");
  EXPECT_NE(callback_.body.find("<h2>Tolvo \xE2\x80\x93 Google Drive connected</h2>"), std::string::npos);
  EXPECT_NE(callback_.body.find("You can close this window and return to Tolvo."), std::string::npos);

  const std::string path = TokenFile("phone-1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto doc = base::ParseJSON(testutil::Get(base::ReadFile(path)));
  ASSERT_OK(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this checks the order in which the record
  // was written as well as its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "refresh_token", "expiry", "expires_in"}));
  EXPECT_EQ((*doc)["token_type"], "Bearer");
  EXPECT_EQ((*doc)["expires_in"], 3599);
  EXPECT_EQ(GetStatus(base::Context::Background(), "phone-1"), "Connected (user@example.com)");
  // The listener is gone when Connect returns, so another sign-in can start at once.
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(SignInTest, ConsentAddressCarriesStatePKCEAndOfflineConsent) {
  ASSERT_OK(Connect(base::Context::Background(), "p"));
  ASSERT_EQ(opened_.size(), 1u);
  const std::string& url = opened_[0];
  EXPECT_TRUE(url.starts_with(google_.authURI() + "?")) << url;
  // Each part is searched for on its own, so the order of the query parameters is left open. The
  // scope is compared in its percent-encoded form.
  for (const char* part :
       {"access_type=offline", "prompt=consent", "response_type=code", "code_challenge_method=S256",
        "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part;
  }
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port_) + "%2Fcallback"),
            std::string::npos);
  // 128 random bits of state, a 43-character verifier's 43-character challenge.
  EXPECT_EQ(google_.lastState().size(), 22u);
  EXPECT_EQ(google_.lastChallenge().size(), 43u);
  // The address is handed to a browser, so the client secret must not be part of it.
  EXPECT_EQ(url.find(google_.clientSecret), std::string::npos);
}

TEST_F(SignInTest, CallbackOutcomes) {
  // The browser gets a short fixed text, while the caller of Connect gets the precise reason; each
  // case lists both.
  struct Case {
    const char* name;
    FakeGoogle::AuthMode mode;
    bool badSecret;
    long status;
    std::string page;
    std::string error;
  } cases[] = {
      {"wrong state", FakeGoogle::AuthMode::kWrongState, false, 400, "Invalid state\n", "invalid state parameter"},
      {"no code", FakeGoogle::AuthMode::kNoCode, false, 400, "No code received\n", "no authorization code in callback"},
      {"exchange refused", FakeGoogle::AuthMode::kGood, true, 500, "Token exchange failed\n",
       "token exchange: oauth2: \"invalid_client\" \"Bad Request\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.SetAuthMode(c.mode);
    std::string cfg = google_.ClientConfigJSON();
    // Only the client file gets the wrong secret. The fake still expects its own, so consent
    // succeeds and the exchange of the code is what fails.
    if (c.badSecret) cfg.replace(cfg.find(google_.clientSecret), google_.clientSecret.size(), "wrong");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Connect reads it. Rewriting it in each round also undoes a wrong secret from an earlier one.
    std::ofstream(dir_ / "drive_client.json") << cfg;
    auto st = Connect(base::Context::Background(), "p");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(callback_.status, c.status);
    EXPECT_EQ(callback_.body, c.page);
    EXPECT_FALSE(base::FileExists(TokenFile("p")));
    // The sign-in is over: a later callback finds no listener.
    EXPECT_NE(Fetch(CallbackURL(port_, "state=x&code=y")).error, "");
  }
}

TEST_F(SignInTest, SecondSignInMeetsTheBusyPortAndAForeignStateEndsTheFirst) {
  std::promise<void> firstOpened;
  Options waiting = BaseOptions();
  // This browser reports success but does not visit the page, so the first sign-in stays waiting
  // for its callback. The promise can be set only once, so this function must not serve a second
  // sign-in.
  waiting.openBrowser = [&](const std::string&) {
    firstOpened.set_value();
    return base::Status();
  };
  Configure(waiting);
  auto first = std::async(std::launch::async, [] { return Connect(base::Context::Background(), "a"); });
  // The settings are shared, so they may change only after the first sign-in has called its own
  // browser. By then it also holds the port, which the second attempt needs to find busy.
  firstOpened.get_future().wait();

  Configure(BaseOptions());
  auto second = Connect(base::Context::Background(), "b");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos) << second.error().message();

  // The user finishes the second sign-in's page: its state is not the first one's.
  Page page = Fetch(CallbackURL(port_, "state=someone-else&code=c"));
  EXPECT_EQ(page.status, 400);
  auto st = first.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid state parameter");
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(SignInTest, ListenerServesOnlyGetCallback) {
  std::promise<void> opened;
  Options o = BaseOptions();
  o.openBrowser = [&](const std::string&) {
    opened.set_value();
    return base::Status();
  };
  Configure(o);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context, and cancel() below still reaches it.
  auto signIn = std::async(std::launch::async, [ctx = ctx] { return Connect(ctx, "a"); });
  opened.get_future().wait();
  // The wrong path gives 404, and the right path with the wrong method gives 405. Neither may end
  // the sign-in, or a stray request could stop it.
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(port_) + "/other").status, 404);
  httpclient::Request post;
  post.method = "POST";
  post.url = CallbackURL(port_, "state=x");
  post.noProxy = true;
  EXPECT_EQ(testutil::Get(httpclient::Send(post)).status, 405);
  // Neither settled the sign-in; the end of the application does.
  cancel();
  auto st = signIn.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(SignInTest, GivesUpAfterItsLimitAndFreesThePort) {
  Options o = BaseOptions();
  // The browser "opens" but nobody answers, so the time limit is the only thing that can end the
  // wait.
  o.openBrowser = [](const std::string&) { return base::Status(); };
  o.signInLimit = 200ms;
  Configure(o);
  auto st = Connect(base::Context::Background(), "a");
  ASSERT_FALSE(st);
  // Running out of time is reported differently from the cancellation in the test above, so
  // callers can tell the two apart.
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded));
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(SignInTest, BrowserThatCannotOpenClosesTheListener) {
  Options o = BaseOptions();
  // The listener is started before the browser, so this failure comes with the port already taken
  // and has to release it.
  o.openBrowser = [](const std::string&) { return base::Status(base::Fail("exec: \"xdg-open\": not found")); };
  Configure(o);
  auto st = Connect(base::Context::Background(), "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open browser: exec: \"xdg-open\": not found");
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(SignInTest, MissingClientConfigurationIsAParseFailure) {
  ::unlink((dir_ / "drive_client.json").c_str());
  auto st = Connect(base::Context::Background(), "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse credentials: open ")) << st.error().message();
  // The client file is read before the browser opens, so nobody is sent to a consent page for a
  // sign-in that cannot finish.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(SignInTest, TokenThatCannotBeSavedFailsTheConnect) {
  // The token folder cannot be made: a file stands where it would go.
  std::ofstream(dir_ / "blocker") << "x";
  Options o = BaseOptions();
  // Named outright because configDir is about to point elsewhere, and the client file would
  // otherwise not be found there.
  o.clientConfigPath = dir_ / "drive_client.json";
  o.configDir = dir_ / "blocker/cfg";
  Configure(o);
  auto st = Connect(base::Context::Background(), "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("save token: mkdir ")) << st.error().message();
  // The failure is both logged and returned to the caller.
  EXPECT_NE(Log().find("drive: failed to save token: mkdir "), std::string::npos);
  // The page does not depend on the save: the browser shows success even though Connect fails
  // afterwards.
  EXPECT_EQ(callback_.status, 200);
}

TEST_F(SignInTest, AuthBridgeWithoutForceTakesAValidStoredToken) {
  const std::string access = SignedIn("a");
  // The stored token has an hour left, so without force it is returned as it is and no browser
  // opens.
  auto tok = AuthBridge(base::Context::Background(), TokenFile("a"), false);
  ASSERT_OK(tok);
  EXPECT_EQ(tok->accessToken, access);
  EXPECT_TRUE(opened_.empty());
}

using TokenLifeTest = DriveTest;

TEST_F(TokenLifeTest, ExpiredTokenIsRefreshedAndRewritten) {
  const std::string old = google_.IssueAccessToken();
  // The token is expired at the fake as well as in the file, so the address in the status below
  // can only come from a call made with a new token.
  google_.ExpireAccessToken(old);
  const std::string refresh = google_.IssueRefreshToken();
  WriteToken("p", old, refresh, -60);

  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Connected (user@example.com)");
  auto tok = tokenFromFile(TokenFile("p"));
  ASSERT_OK(tok);
  EXPECT_NE(tok->accessToken, old);
  EXPECT_EQ(tok->refreshToken, refresh);  // the answer had none: the old one stays
  ASSERT_TRUE(tok->expiry);
  // Far below the 3599 seconds seen in the sign-in test, so the time the test itself takes cannot
  // matter.
  EXPECT_GT(*tok->expiry, std::chrono::system_clock::now() + 3000s);
  // One refresh serves the whole status call.
  EXPECT_EQ(google_.Count("token"), 1);
}

TEST_F(TokenLifeTest, RotatedRefreshTokenIsKept) {
  // From here on the fake sends a new refresh token along with each refresh, so keeping the old
  // one would be wrong.
  google_.SetRefreshRotates(true);
  const std::string refresh = google_.IssueRefreshToken();
  WriteToken("p", "gone", refresh, -60);
  // Building the client is enough to refresh the token and rewrite the file; no Drive call is
  // made.
  ASSERT_OK(clientWithTokenRefresh(base::Context::Background(), TokenFile("p")));
  auto tok = tokenFromFile(TokenFile("p"));
  ASSERT_OK(tok);
  EXPECT_NE(tok->refreshToken, refresh);
  EXPECT_FALSE(tok->refreshToken.empty());
}

TEST_F(TokenLifeTest, ClientFailures) {
  struct Case {
    const char* name;
    // Run inside the loop, after the token file of the previous case has been deleted, so each
    // case starts with no file.
    std::function<void()> setUp;
    std::string error;
  } cases[] = {
      {"no file", [] {}, "no token"},
      {"undecodable", [this] { std::ofstream(TokenFile("p")) << "{"; }, "no token"},
      {"expired without refresh", [this] { WriteToken("p", "old", "", -60); }, "token expired and no refresh token"},
      {"refresh refused", [this] { WriteToken("p", "old", "revoked", -60); },
       "token refresh failed: oauth2: \"invalid_grant\" \"Bad Request\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(TokenFile("p").c_str());
    c.setUp();
    auto client = clientWithTokenRefresh(base::Context::Background(), TokenFile("p"));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.error);
    // The status turns each of these failures into the same text; the reason is available only
    // from the client call.
    EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Not Connected");
  }
}

TEST_F(TokenLifeTest, FirstTokenAClientUsesIsWrittenBack) {
  const std::string access = SignedIn("p");
  // A record in another layout (indented) comes back in the file's own form once used.
  auto before = testutil::Get(tokenFromFile(TokenFile("p")));
  // The record has no expiry, and the token is still used as it is: the check below finds the same
  // access token, so no refresh replaced it.
  std::ofstream(TokenFile("p")) << "{\n  \"access_token\": \"" << access << "\",\n  \"refresh_token\": \""
                                << before.refreshToken << "\"\n}";
  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Connected (user@example.com)");
  auto text = testutil::Get(base::ReadFile(TokenFile("p")));
  // The file's own form has no spaces or line breaks. Only the start is compared, because the rest
  // is not fixed by this test.
  EXPECT_TRUE(text.starts_with("{\"access_token\":\"" + access + "\"")) << text;
}

TEST_F(TokenLifeTest, StatusWithoutAnAddressOrWithAFailingAbout) {
  SignedIn("p");
  google_.SetEmail("");
  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Connected");
  google_.SetEmail("x@example.com");
  // Applies to a single call, so the first status loses the address and the second one shows it.
  // The phone still counts as connected, because the token itself is good.
  google_.FailNext("about", 500);
  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Connected");
  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Connected (x@example.com)");
}

TEST_F(TokenLifeTest, RequestsEndWithTheApplicationContext) {
  SignedIn("p");
  // Built with a context that stays alive. The context that matters for a request is the one
  // passed to the call.
  auto client = clientWithTokenRefresh(base::Context::Background(), TokenFile("p"));
  ASSERT_OK(client);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto email = Service(*client).AboutEmail(ctx);
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().Is(base::kErrCanceled));
  // The context had ended before the call, so nothing may reach the server.
  EXPECT_EQ(google_.Count("about"), 0);
}

TEST_F(TokenLifeTest, AStalledCallEndsWhenTheApplicationContextEnds) {
  SignedIn("p");
  auto client = clientWithTokenRefresh(base::Context::Background(), TokenFile("p"));
  ASSERT_OK(client);
  // The fake holds its answer for 60 seconds, so an early return shows that cancelling breaks off
  // a transfer already under way.
  google_.StallNext("about", 60s);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&google = google_, cancel = cancel] {
    // Once the call has reached the fake and waits there.
    while (google.Count("about") == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto email = Service(*client).AboutEmail(ctx);
  // Joined before the first assertion: leaving the test with the thread still joinable would end
  // the whole program.
  canceller.join();
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().Is(base::kErrCanceled)) << email.error().message();
}

TEST_F(TokenLifeTest, PlainHTTPIsRefusedOutsideTheTestPolicy) {
  SignedIn("p");
  Options o = BaseOptions();
  o.allowLoopbackHTTP = false;
  Configure(o);
  // The client file names plain-http endpoints: refused before anything is sent.
  auto client = clientWithTokenRefresh(base::Context::Background(), TokenFile("p"));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("insecure address \"http://127.0.0.1:")) << client.error().message();
  auto st = Connect(base::Context::Background(), "p");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse credentials: insecure address ")) << st.error().message();
  EXPECT_TRUE(opened_.empty());

  // With https endpoints in the file, the Drive address itself is still checked.
  std::string cfg = google_.ClientConfigJSON();
  // Each round turns one "http" into "https", and the changed address no longer matches the search
  // text, so the loop ends once the last plain one is gone.
  for (size_t at; (at = cfg.find("http://127.0.0.1")) != std::string::npos;) cfg.replace(at, 4, "https");
  std::ofstream(dir_ / "drive_client.json") << cfg;
  client = clientWithTokenRefresh(base::Context::Background(), TokenFile("p"));
  // The stored token still has an hour left, so no refresh is tried at the https endpoints, which
  // have passed the address check.
  ASSERT_OK(client);
  auto email = Service(*client).AboutEmail(base::Context::Background());
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().message().starts_with("insecure address \"http://127.0.0.1:")) << email.error().message();
  EXPECT_EQ(google_.TotalDriveRequests(), 0);
}

using DisconnectTest = DriveTest;

TEST_F(DisconnectTest, WithoutATokenFileNothingHappensOnDrive) {
  ASSERT_OK(Disconnect(base::Context::Background(), "p"));
  // With no token file there is nothing to sign in with, so the call succeeds without contacting
  // Drive.
  EXPECT_EQ(google_.TotalDriveRequests(), 0);
}

TEST_F(DisconnectTest, RemovesThePhonesTreeAndTokenButLeavesTheRoot) {
  SignedIn("p");
  // The tree is Tolvo/p with a file and the album Holidays, next to Tolvo/q for another phone. The
  // folder p is found by the device id, and q and the root must survive.
  const std::string root = google_.AddFolder("Tolvo", "");
  const std::string phone = google_.AddFolder("p", root);
  const std::string other = google_.AddFolder("q", root);
  google_.AddFile("a.jpg.thumb", phone);
  const std::string album = google_.AddFolder("Holidays", phone);
  google_.AddFile("b.jpg.thumb", album);

  ASSERT_OK(Disconnect(base::Context::Background(), "p"));
  EXPECT_FALSE(base::FileExists(TokenFile("p")));
  EXPECT_FALSE(google_.Get(phone));
  EXPECT_FALSE(google_.Get(album));
  EXPECT_TRUE(google_.Get(root));
  EXPECT_TRUE(google_.Get(other));
  EXPECT_EQ(GetStatus(base::Context::Background(), "p"), "Not Connected");
}

TEST_F(DisconnectTest, DriveFailuresAreIgnoredButATokenFileThatStaysIsNot) {
  SignedIn("p");
  // Fails ten list calls in a row, so trying again a few times would not get past it. The local
  // token must go even when Drive cannot be cleaned up.
  google_.FailNext("list", 503, 10);
  ASSERT_OK(Disconnect(base::Context::Background(), "p"));
  EXPECT_FALSE(base::FileExists(TokenFile("p")));

  // A token path that cannot be removed (here a folder stands there).
  ASSERT_EQ(::mkdir(TokenFile("q").c_str(), 0700), 0);
  auto st = Disconnect(base::Context::Background(), "q");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("drive: remove token: remove ")) << st.error().message();
}

TEST_F(DisconnectTest, EmptyDeviceIdDeletesNothingOnDrive) {
  // Stores a valid token for the empty id, so a sign-out could reach Drive if it tried.
  SignedIn("");
  const std::string root = google_.AddFolder("Tolvo", "");
  const std::string phone = google_.AddFolder("p", root);
  ASSERT_OK(Disconnect(base::Context::Background(), ""));
  EXPECT_TRUE(google_.Get(root));
  EXPECT_TRUE(google_.Get(phone));
  // An empty id names no phone folder, and a search with it must not end up deleting the root or
  // another phone's files. The token file stored for it is still removed.
  EXPECT_EQ(google_.Count("delete"), 0);
  EXPECT_FALSE(base::FileExists(TokenFile("")));
}

}  // namespace
}  // namespace tolvo::drive::testing
