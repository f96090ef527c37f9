// Google's answers as the Drive client reads them: a local server on 127.0.0.1 stands in for
// the token endpoint and Drive v3 and answers with the input's status and body. The input's
// first byte picks the call (the code exchange, a refresh, a client whose expired token is
// refreshed, or about, list, folder creation, webViewLink, delete on an authorised client);
// its first line is the answer's status, the rest its body. Every call either succeeds or
// fails with a text; a refusal never passes as success, and no error text carries the
// client secret or a token the program sent, unless the answer itself said it.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/paths.h"
#include "drive/client.h"
#include "drive/drive.h"
#include "drive/internal.h"
#include "drive/token.h"
#include "fuzz_http_sink.h"
#include "fuzz_input.h"
#include "fuzz_scratch.h"

namespace drive = tolvo::drive;

namespace {

constexpr const char* kSecret = "fuzz-client-secret-7731";
constexpr const char* kRefresh = "1//fuzz-refresh-token";
constexpr const char* kAccess = "ya29.fuzz-access-token";

struct Rig {
  drive::Options options;
  drive::ClientConfig config;
  std::string validPath, expiredPath;
  std::shared_ptr<drive::AuthorizedClient> client;

  Rig() {
    const auto& sink = tolvo::fuzz::HttpSink::Get();
    const std::string& dir = tolvo::fuzz::ScratchDir();
    options.configDir = dir;
    options.clientConfigPath = tolvo::base::JoinPath(dir, drive::kClientConfigFileName);
    options.apiBase = sink.url() + "/drive/v3";
    options.uploadBase = sink.url() + "/upload/drive/v3";
    options.allowLoopbackHTTP = true;
    config = {"fuzz-client.apps.example", kSecret, sink.url() + "/o/oauth2/auth", sink.url() + "/token"};
    const std::string installed = R"({"installed":{"client_id":")" + config.clientId + R"(","client_secret":")" +
                                  kSecret + R"(","auth_uri":")" + config.authURI + R"(","token_uri":")" +
                                  config.tokenURI + R"("}})";
    if (!tolvo::base::WriteFileAtomic(options.clientConfigPath, installed)) std::abort();
    drive::Configure(options);

    validPath = tolvo::base::JoinPath(dir, "drive_token_valid.json");
    expiredPath = tolvo::base::JoinPath(dir, "drive_token_expired.json");
    if (!drive::saveToken(validPath, {kAccess, "Bearer", kRefresh, std::nullopt, 0})) std::abort();
    auto made = drive::clientWithTokenRefresh(tolvo::base::Context::Background(), validPath);
    if (!made) std::abort();
    client = *made;
  }
};

// The answer of this input; an error may quote what it says (its error code), so a secret
// in an error counts only when the answer could not have carried it (no escapes, no copy).
std::string answerBody;

void CheckError(const tolvo::base::Error& e) {
  const std::string& text = e.message();
  if (text.empty()) std::abort();
  if (answerBody.find('\\') != std::string::npos) return;
  for (const char* secret : {kSecret, kRefresh, kAccess}) {
    if (text.find(secret) != std::string::npos && answerBody.find(secret) == std::string::npos) std::abort();
  }
}

template <typename R>
void Check(const R& r, bool refused) {
  if (!r) return CheckError(r.error());
  if (refused) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvo::fuzz::QuietLog();
  static Rig& rig = *new Rig();
  const auto ctx = tolvo::base::Context::Background();

  tolvo::fuzz::Input in(data, size);
  const uint8_t call = in.Byte() % 8;
  // The status line as digits; one that HTTP cannot carry becomes 500.
  int status = 0;
  for (char c : in.Line()) {
    if (c < '0' || c > '9' || status > 1000) break;
    status = status * 10 + (c - '0');
  }
  if (status < 200 || status > 599) status = 500;
  const bool refused = status > 299;
  tolvo::fuzz::HttpSink::Answer answer;
  answer.status = status;
  answer.body = std::string(in.rest());
  answerBody = answer.body;
  tolvo::fuzz::HttpSink::Get().SetAnswer(answer);

  drive::Service service(rig.client);
  switch (call) {
    case 0: {
      auto t = drive::exchangeCode(ctx, rig.options, rig.config, "4/fuzz-code", "http://127.0.0.1:8766/callback", "verifier");
      Check(t, refused);
      if (t && t->accessToken.empty()) std::abort();
      break;
    }
    case 1: {
      auto t = drive::refreshToken(ctx, rig.options, rig.config, kRefresh);
      Check(t, refused);
      if (t && (t->accessToken.empty() || t->refreshToken.empty())) std::abort();
      break;
    }
    case 2: {
      if (!drive::saveToken(rig.expiredPath, {kAccess, "Bearer", kRefresh, std::chrono::system_clock::now(), 0})) std::abort();
      auto c = drive::clientWithTokenRefresh(ctx, rig.expiredPath);
      Check(c, refused);
      if (c) Check((*c)->AccessToken(ctx), false);
      break;
    }
    case 3: Check(service.AboutEmail(ctx), refused); break;
    case 4: Check(service.List(ctx, "name = 'x' and trashed = false", "files(id,name),nextPageToken", 100, ""), refused); break;
    case 5: Check(service.CreateFolder(ctx, "Tolvo", {"root-id"}), refused); break;
    case 6: Check(service.GetWebViewLink(ctx, "file-id"), refused); break;
    default: {
      auto st = service.Delete(ctx, "file-id");
      if (!st) CheckError(st.error());
      else if (refused) std::abort();
      break;
    }
  }
  return 0;
}
