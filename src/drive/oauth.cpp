// The HTTP exchange with Google's services and the OAuth 2.0 client for installed
// applications.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "drive/internal.h"
#include "httpclient/httpclient.h"

namespace tolvo::drive {
namespace {

// What is kept of an answer's body: Drive's metadata answers and list pages are far smaller.
constexpr size_t kAnswerLimit = 32u << 20;

// Go's net/url names a failed request by its method in this form ("Get", "Post").
std::string Verb(std::string_view method) {
  // Lower-casing first and then raising one letter gives the same form for any input case: "POST"
  // becomes "post", then 'p' - 'a' + 'A' makes "Post". The arithmetic expects a letter in first
  // place, which holds for HTTP method names; the length test covers an empty method.
  std::string v = base::ToLowerASCII(method);
  if (!v.empty()) v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return v;
}

std::string RequestPrefix(const Call& call) { return fmt::format("{} {}: ", Verb(call.method), base::Quote(call.url)); }

}  // namespace

base::Status checkAddress(const std::string& url, const Options& options) {
  auto parts = httpclient::ParseURL(url);
  if (!parts) return base::Fail(parts.error());
  const std::string scheme = base::ToLowerASCII(parts->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && options.allowLoopbackHTTP && parts->host == "127.0.0.1") return {};
  return base::Fail(fmt::format("insecure address {}: HTTPS required", base::Quote(url)));
}

// Checks the address and the context, fills an httpclient request, runs it to its end and sorts
// the outcome. An HTTP error status such as 404 still comes back as an Answer, so callers must
// test the status themselves, as tokenRequest does.
base::Result<Answer> send(const base::Context& ctx, const Options& options, const Call& call) {
  if (auto st = checkAddress(call.url, options); !st) return base::Fail(st.error());
  if (auto st = ctx.Err(); !st) return base::FailWrap(RequestPrefix(call), st.error());
  httpclient::Request r;
  r.method = call.method;
  r.url = call.url;
  r.headers = call.headers;
  r.body = call.body;
  // A caller's bodySource wins over the body string; its bodySize must match what the source
  // delivers.
  if (call.bodySource) {
    r.bodySource = call.bodySource;
    r.bodySize = call.bodySize;
  } else if (call.method != "GET" && call.method != "POST" && call.method != "HEAD" && !call.body.empty()) {
    // Only POST sends a plain body; any other method with one reads it from a source.
    auto offset = std::make_shared<size_t>(0);
    // The source reads the caller's string in place, which works because Send returns before call
    // can go away. The offset is shared so that copies of the std::function continue from one
    // position.
    const std::string* body = &call.body;
    r.bodySource = [body, offset](char* buf, size_t max) -> int64_t {
      // The offset grows by at most what is left, so the subtraction cannot wrap. A 10-byte body
      // read with max 4 yields 4, 4, 2 and then 0.
      const size_t n = std::min(max, body->size() - *offset);
      std::copy_n(body->data() + *offset, n, buf);
      *offset += n;
      return static_cast<int64_t>(n);
    };
    r.bodySize = static_cast<int64_t>(call.body.size());
  }
  // An upload's duration depends on the file's size, so it gets a connection limit and a minimum
  // speed; call.timeout is not applied to it.
  if (call.upload) {
    r.connectTimeout = kUploadConnectTimeout;
    r.lowSpeedLimit = kUploadLowSpeedBytes;
    r.lowSpeedTime = kUploadLowSpeedTime;
  } else {
    r.timeout = call.timeout;
  }
  r.httpsOnly = !options.allowLoopbackHTTP;
  r.followRedirects = true;
  r.reuseConnections = true;
  r.keepBody = kAnswerLimit;
  // Answering false once the context has ended asks the client to give up the running transfer.
  // The reference to ctx need only last until Send returns.
  r.progress = [&ctx](int64_t, int64_t) { return !ctx.Done(); };
  auto out = httpclient::Send(r);
  if (!out) return base::FailWrap(RequestPrefix(call), out.error());
  // The context is asked before the transport's own error text, so a cancelled call reports the
  // context's error and not the broken transfer that the cancellation caused. An answer that
  // arrives just as the context ends is dropped as well.
  if (auto st = ctx.Err(); !st) return base::FailWrap(RequestPrefix(call), st.error());
  if (!out->error.empty()) return base::Fail(RequestPrefix(call) + out->error);
  return Answer{out->status, std::move(out->body)};
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "é" (C3 A9) gives "%C3%A9", and
// "a b&c" gives "a+b%26c". The loop variable must be unsigned, since a negative char would be
// invalid for isalnum and would index outside kHex.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Testing out is enough to place the separator, because even a pair of two empty strings adds
    // a "=".
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string base64URL(std::string_view bytes) {
  // Base64 writes 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra 1. For 32 bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL: 44 for 32 bytes, of which one is padding, so 43
  // characters remain.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::Result<ClientConfig> loadClientConfig(const Options& options) {
  auto text = base::ReadFile(options.clientConfigPath);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(fmt::format("{}: {}", options.clientConfigPath, doc.error().message()));
  // The pointer refers into doc, so doc must stay alive until the decoder below has read its
  // fields.
  const base::OrderedJson* installed = doc->is_object() && doc->contains("installed") ? &(*doc)["installed"] : nullptr;
  if (installed == nullptr || !installed->is_object()) {
    return base::Fail(options.clientConfigPath + ": no \"installed\" client");
  }
  ClientConfig cfg;
  base::ObjectDecoder d(*installed, "google.cred");
  d.Field("client_id", cfg.clientId);
  d.Field("client_secret", cfg.clientSecret);
  d.Field("auth_uri", cfg.authURI);
  d.Field("token_uri", cfg.tokenURI);
  if (auto st = d.status(); !st) return base::Fail(fmt::format("{}: {}", options.clientConfigPath, st.error().message()));
  // The client secret is not among the required parts; tokenRequest leaves it out of the form when
  // it is empty.
  for (const auto& [value, key] : {std::pair{&cfg.clientId, "client_id"}, std::pair{&cfg.authURI, "auth_uri"},
                                   std::pair{&cfg.tokenURI, "token_uri"}}) {
    if (value->empty()) return base::Fail(fmt::format("{}: missing {}", options.clientConfigPath, key));
  }
  // The consent page and the token endpoint obey the same address rules as every call.
  for (const std::string* uri : {&cfg.authURI, &cfg.tokenURI}) {
    // Checking here reports a bad address when the configuration is loaded. For authURI it matters
    // more, since authCodeURL builds its result without a check, whereas send checks tokenURI
    // again.
    if (auto st = checkAddress(*uri, options); !st) return base::Fail(st.error());
  }
  return cfg;
}

// Hashes the verifier's text as it stands; the 32-byte SHA-256 digest becomes 43 characters. The
// same verifier must later go to exchangeCode, where the server hashes it and compares it with
// this challenge.
std::string pkceChallenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64URL(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string authCodeURL(const ClientConfig& cfg, const std::string& redirectURI, const std::string& state,
                        const std::string& codeChallenge) {
  // Keys in byte order, as OAuth clients usually send them.
  const std::string query = formEncode({{"access_type", "offline"},
                                        {"client_id", cfg.clientId},
                                        {"code_challenge", codeChallenge},
                                        {"code_challenge_method", "S256"},
                                        {"prompt", "consent"},
                                        {"redirect_uri", redirectURI},
                                        {"response_type", "code"},
                                        {"scope", kDriveFileScope},
                                        {"state", state}});
  // An authURI that already carries a query is extended with "&", because a second "?" would
  // become part of the last value.
  return cfg.authURI + (cfg.authURI.find('?') == std::string::npos ? "?" : "&") + query;
}

namespace {

// Google's token answer, or its refusal in the words of the "error" member.
base::Result<Token> tokenRequest(const base::Context& ctx, const Options& options, const ClientConfig& cfg,
                                 std::vector<std::pair<std::string, std::string>> form) {
  // The client's identity is added here, so both grants pass just their own fields.
  form.emplace_back("client_id", cfg.clientId);
  if (!cfg.clientSecret.empty()) form.emplace_back("client_secret", cfg.clientSecret);
  Call call;
  call.method = "POST";
  call.url = cfg.tokenURI;
  call.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  call.body = formEncode(form);
  auto answer = send(ctx, options, call);
  if (!answer) return base::Fail(answer.error());
  // Parsed before the status is judged because a refusal may carry JSON too. A refusal that does
  // not parse is reported by its status, while a success that does not parse is an error of its
  // own.
  auto doc = base::ParseJSON(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    // The answer's body is not quoted: only its error code and description are known to
    // hold nothing secret.
    if (doc && doc->is_object() && (*doc)["error"].is_string() && !(*doc)["error"].get<std::string>().empty()) {
      std::string text = "oauth2: " + base::Quote((*doc)["error"].get<std::string>());
      if (auto desc = doc->find("error_description"); desc != doc->end() && desc->is_string()) {
        text += " " + base::Quote(desc->get<std::string>());
      }
      return base::Fail(text);
    }
    return base::Fail(fmt::format("oauth2: cannot fetch token: {}", answer->status));
  }
  if (!doc || !doc->is_object()) return base::Fail("oauth2: cannot parse token answer");
  Token t;
  base::ObjectDecoder d(*doc, "oauth2.tokenJSON");
  d.Field("access_token", t.accessToken);
  d.Field("token_type", t.tokenType);
  d.Field("refresh_token", t.refreshToken);
  d.Field("expires_in", t.expiresIn);
  if (!d.status()) return base::Fail("oauth2: cannot parse token answer");
  if (t.accessToken.empty()) return base::Fail("oauth2: server response missing access_token");
  // The answer gives a lifetime in seconds, turned here into a point on the local clock: 3600
  // means one hour after the answer was read. Without a positive lifetime, expiry keeps its
  // initial value.
  if (t.expiresIn > 0) t.expiry = std::chrono::system_clock::now() + std::chrono::seconds(t.expiresIn);
  return t;
}

}  // namespace

// The redirect URI must equal the one given to authCodeURL, and the verifier must be the one its
// challenge was made from; otherwise the server refuses the code.
base::Result<Token> exchangeCode(const base::Context& ctx, const Options& options, const ClientConfig& cfg,
                                 const std::string& code, const std::string& redirectURI,
                                 const std::string& verifier) {
  return tokenRequest(ctx, options, cfg,
                      {{"grant_type", "authorization_code"},
                       {"code", code},
                       {"redirect_uri", redirectURI},
                       {"code_verifier", verifier}});
}

base::Result<Token> refreshToken(const base::Context& ctx, const Options& options, const ClientConfig& cfg,
                                 const std::string& refresh) {
  auto t = tokenRequest(ctx, options, cfg, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  // A refresh answer may omit the refresh token when the old one stays valid. Without this line, a
  // caller that stores the result would lose the means to refresh again.
  if (t && t->refreshToken.empty()) t->refreshToken = refresh;
  return t;
}

}  // namespace tolvo::drive
