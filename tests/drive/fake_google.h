// A fake of Google's sign-in and Drive v3 on 127.0.0.1, for the Drive tests: the consent
// page (which answers at once with a redirect to the sign-in's callback), the token
// endpoint (code and refresh grants, checked like Google checks them), and an in-memory
// Drive with the calls and the query subset the program uses. Anything else it is asked
// is refused with 400, so a query the program builds wrongly fails the test.
//
// Serves from construction until destruction; every method may be called from the test's
// thread while the server's threads answer (one lock over the state).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <thread>

#include <httplib.h>

namespace tolvo::drive::testing {

class FakeGoogle {
 public:
  // How the consent page answers: a code with the sign-in's state, a code with another
  // state, or no code.
  enum class AuthMode { kGood, kWrongState, kNoCode };

  struct File {
    std::string id;
    std::string name;
    std::string mimeType;
    std::string parent;  // "" for the top of the Drive
    std::string content;
    std::string mediaType;  // the upload's media part type
    std::string createdTime;
  };

  FakeGoogle();
  ~FakeGoogle();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string authURI() const { return url() + "/o/oauth2/auth"; }
  std::string tokenURI() const { return url() + "/token"; }
  std::string apiBase() const { return url() + "/drive/v3"; }
  std::string uploadBase() const { return url() + "/upload/drive/v3"; }

  // The client the token endpoint accepts.
  const std::string clientId = "fake-client.apps.example";
  const std::string clientSecret = "fake-client-secret-0451";
  // Google's "installed" client file pointing at this fake.
  std::string ClientConfigJSON() const;

  // ---- sign-in
  void SetAuthMode(AuthMode m);
  // Whether a refresh answer carries a new refresh token.
  void SetRefreshRotates(bool on);
  // The lifetime given to new access tokens (expires_in).
  void SetAccessLifetime(int seconds);
  // The state and code_challenge of the last consent request.
  std::string lastState() const;
  std::string lastChallenge() const;
  // An access token Drive accepts / a refresh token the token endpoint accepts.
  std::string IssueAccessToken();
  std::string IssueRefreshToken();
  // Drive answers 401 to the token from now on.
  void ExpireAccessToken(const std::string& token);
  // Every token this fake has ever handed out (for the log checks).
  std::vector<std::string> AllSecrets() const;

  // ---- Drive
  void SetEmail(std::string email);  // "" leaves the address out of "about"
  std::string AddFolder(const std::string& name, const std::string& parent);
  std::string AddFile(const std::string& name, const std::string& parent, const std::string& content = "x");
  std::optional<File> Get(const std::string& id) const;
  // The non-trashed items directly in parent, in creation order.
  std::vector<File> Children(const std::string& parent) const;
  std::vector<std::string> ChildNames(const std::string& parent) const;
  // Folders of that name with that parent ("" for the top).
  std::vector<File> FoldersNamed(const std::string& name, const std::string& parent) const;

  // Requests that reached a route of that kind: "auth", "token", "about", "list", "create",
  // "get", "delete", "upload" (multipart, and both steps of a resumable upload), "update"
  // (media of an existing file).
  int Count(const std::string& kind) const;
  int TotalDriveRequests() const;
  // The next n requests of that kind are answered with status (a Drive error body).
  void FailNext(const std::string& kind, int status, int n = 1);
  // The next request of that kind waits this long (or until the fake is destroyed) before
  // it is answered.
  void StallNext(const std::string& kind, std::chrono::milliseconds wait);
  // The next request of that kind gets an answer that is cut off after its head: the
  // connection closes with the announced body missing.
  void CutNext(const std::string& kind);
  // The createdTime of files made from now on (RFC 3339).
  void SetClock(std::string rfc3339);
  // The q values that files.list received, in order.
  std::vector<std::string> Queries() const;
  // The connections that sent requests so far.
  int Connections() const;

  // A request to a counted route as it arrived, for replaying it elsewhere.
  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent
    std::string contentType;
    std::string authorization;
    std::string body;
  };
  // While on, every request to a counted route is kept.
  void SetRecording(bool on);
  std::vector<Recorded> Recording() const;

 private:
  struct State;
  // The state outlives the server, whose threads read it until it stops.
  std::unique_ptr<State> s_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tolvo::drive::testing
